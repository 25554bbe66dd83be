# ZELK_PRIVATE_DEPS: OpenSSL and ICU linked statically into the module, for
# wheels. The interpreter's own ssl and hashlib load the system's shared
# OpenSSL, and other extensions may load another ICU; the module's copies must
# never meet theirs, so every symbol of the static libraries stays inside the
# module (src/init links with --exclude-libs,ALL and exports PyInit alone).
# ICU's 31 MB data library is replaced by the items the module uses.
#
# OpenSSL::SSL and OpenSSL::Crypto are the static archives then
# (find_package ran with OPENSSL_USE_STATIC_LIBS, and they bring libdl and
# threads along). ICU's data is not, so this defines zelk_icu, which src/url
# links: the shared system libicuuc without the option.

# What src/url/idna.cpp loads: uidna_openUTS46 opens the UTS #46 mapping and
# normalization data. Its other checks (bidi, joiners, combining classes) use
# property tables compiled into libicuuc itself.
set(ZELK_ICU_DATA_ITEMS "uts46.nrm" CACHE STRING "ICU data items kept in the module (;-list)")

add_library(zelk_icu INTERFACE)

if(NOT ZELK_PRIVATE_DEPS)
  target_link_libraries(zelk_icu INTERFACE ICU::uc)
  return()
endif()

foreach(lib IN ITEMS "${OPENSSL_SSL_LIBRARY}" "${OPENSSL_CRYPTO_LIBRARY}")
  if(NOT lib MATCHES "\\.a$")
    message(FATAL_ERROR "ZELK_PRIVATE_DEPS needs OpenSSL's static libraries, found ${lib}: "
                        "install libssl-dev")
  endif()
endforeach()

# ICU: the static common library, and the trimmed data in place of libicudata.
get_filename_component(icu_lib_dir "${ICU_UC_LIBRARY}" DIRECTORY)
find_library(ZELK_ICU_UC_STATIC NAMES libicuuc.a HINTS "${icu_lib_dir}")
find_library(ZELK_ICU_DATA_STATIC NAMES libicudata.a HINTS "${icu_lib_dir}")
if(NOT ZELK_ICU_UC_STATIC OR NOT ZELK_ICU_DATA_STATIC)
  message(FATAL_ERROR "ZELK_PRIVATE_DEPS needs ICU's static libraries (libicuuc.a, "
                      "libicudata.a): install libicu-dev")
endif()
find_program(ZELK_ICUPKG icupkg PATHS /usr/sbin /sbin)
find_program(ZELK_GENCCODE genccode PATHS /usr/sbin /sbin)
if(NOT ZELK_ICUPKG OR NOT ZELK_GENCCODE)
  message(FATAL_ERROR "ZELK_PRIVATE_DEPS trims ICU's data with icupkg and genccode: "
                      "install icu-devtools")
endif()
if(NOT CMAKE_AR OR NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "ZELK_PRIVATE_DEPS needs ar and objcopy: install binutils")
endif()

string(REGEX MATCH "^[0-9]+" icu_major "${ICU_VERSION}")
enable_language(ASM)
set(icu_data_source "${CMAKE_BINARY_DIR}/icu-data/zelk_icudt${icu_major}.S")
add_custom_command(
  OUTPUT "${icu_data_source}"
  COMMAND "${CMAKE_COMMAND}" "-DICU_DATA_ARCHIVE=${ZELK_ICU_DATA_STATIC}"
          "-DICU_MAJOR=${icu_major}" "-DICU_ITEMS=${ZELK_ICU_DATA_ITEMS}" "-DAR=${CMAKE_AR}"
          "-DOBJCOPY=${CMAKE_OBJCOPY}" "-DICUPKG=${ZELK_ICUPKG}" "-DGENCCODE=${ZELK_GENCCODE}"
          "-DWORK_DIR=${CMAKE_BINARY_DIR}/icu-data/work" "-DOUTPUT=${icu_data_source}"
          -P "${PROJECT_SOURCE_DIR}/cmake/trim_icu_data.cmake"
  DEPENDS "${PROJECT_SOURCE_DIR}/cmake/trim_icu_data.cmake" "${ZELK_ICU_DATA_STATIC}"
  COMMENT "Trimming ICU data to: ${ZELK_ICU_DATA_ITEMS}"
  VERBATIM)
add_library(zelk_icu_data STATIC "${icu_data_source}" "${PROJECT_SOURCE_DIR}/cmake/icu_glibc_standins.S")
# A wheel's toolchain targets an older glibc than libstdc++.a was built for:
# the stand-ins it needs (cmake/glibc_floor).
if(ZELK_WHEEL_GLIBC)
  target_sources(zelk_icu_data PRIVATE "${PROJECT_SOURCE_DIR}/cmake/glibc_floor/glibc_floor.S"
                                       "${PROJECT_SOURCE_DIR}/cmake/glibc_floor/thread_atexit.cpp"
                                       "${PROJECT_SOURCE_DIR}/cmake/glibc_floor/entropy.cpp")
endif()
# The entry point is only looked up from within the module.
set_source_files_properties("${icu_data_source}" PROPERTIES COMPILE_DEFINITIONS U_HIDE_DATA_SYMBOL)

# libicuuc.a with its two references to glibc's variables renamed (see
# icu_glibc_standins.S), so that it links into a shared object.
set(icu_uc_relinkable "${CMAKE_BINARY_DIR}/icu-data/libicuuc_module.a")
add_custom_command(
  OUTPUT "${icu_uc_relinkable}"
  COMMAND "${CMAKE_OBJCOPY}" --redefine-sym __timezone=zelk_icu_timezone_standin
          --redefine-sym tzname=zelk_icu_tzname_standin
          "${ZELK_ICU_UC_STATIC}" "${icu_uc_relinkable}"
  DEPENDS "${ZELK_ICU_UC_STATIC}"
  VERBATIM)
add_custom_target(zelk_icu_uc_relinkable DEPENDS "${icu_uc_relinkable}")
add_dependencies(zelk_icu zelk_icu_uc_relinkable)

# A system include, as ICU::uc gives it in the ordinary build: ICU's own
# headers are not held to our warnings (zig's clang flags the virtual
# methods of their final classes, which src/url/idna.cpp now includes).
target_include_directories(zelk_icu SYSTEM INTERFACE ${ICU_INCLUDE_DIRS})
target_link_libraries(zelk_icu INTERFACE "${icu_uc_relinkable}" zelk_icu_data ${CMAKE_DL_LIBS}
                                         Threads::Threads)
