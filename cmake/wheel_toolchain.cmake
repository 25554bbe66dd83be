# Toolchain for the wheels (tools/build_wheels.sh): zig's clang, targeting an
# old glibc (ZELK_WHEEL_GLIBC, 2.17 by default) on x86_64 or aarch64
# (ZELK_WHEEL_ARCH), with GCC 12's libstdc++ linked in statically.
#
# zig links against stub libraries of exactly that glibc version, so every
# reference in the module, the prebuilt static archives included (OpenSSL,
# ICU, libstdc++), binds to a symbol version that glibc already had; one that
# did not exist then fails the link instead of raising the wheel's floor.
# zig's own C++ library (libc++) cannot be used: Debian's libicuuc.a calls
# into libstdc++ (std::condition_variable, std::call_once).
#
# Cache variables (set by tools/build_wheels.sh):
#   ZELK_WHEEL_ARCH   x86_64 or aarch64
#   ZELK_WHEEL_GLIBC  the glibc version to target (2.17)
#   ZELK_WHEEL_ZIG    the zig executable (from PyPI's ziglang)
#   ZELK_WHEEL_DEPS   a root with Debian's packages for the target unpacked:
#                     libssl-dev, libicu-dev, libstdc++-12-dev, libgcc-12-dev,
#                     libgcc-s1
# try_compile and the whole test projects of check_ipo_supported load this
# file again: the settings reach them through the environment.
foreach(var IN ITEMS ZELK_WHEEL_ARCH ZELK_WHEEL_GLIBC ZELK_WHEEL_ZIG ZELK_WHEEL_DEPS)
  if(${var})
    set(ENV{${var}} "${${var}}")
  elseif(DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  else()
    message(FATAL_ERROR "wheel_toolchain.cmake needs ${var}")
  endif()
endforeach()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${ZELK_WHEEL_ARCH}")
set(zelk_multiarch "${ZELK_WHEEL_ARCH}-linux-gnu")
set(CMAKE_LIBRARY_ARCHITECTURE "${zelk_multiarch}")

# The compilers: small scripts, as CMake wants one program per language.
set(zelk_wrappers "${ZELK_WHEEL_DEPS}/zelk-zig")
foreach(mode IN ITEMS cc c++ ar ranlib)
  if(NOT EXISTS "${zelk_wrappers}/${mode}")
    file(WRITE "${zelk_wrappers}/${mode}.tmp"
         "#!/bin/sh
# zig's linker has no --exclude-libs. The module's version script (local: *)
# keeps every archive's symbols out of its export table all the same, and
# binds the module's calls into them inside it.
for arg do
  shift
  [ \"$arg\" = -Wl,--exclude-libs,ALL ] || set -- \"$@\" \"$arg\"
done
exec \"${ZELK_WHEEL_ZIG}\" ${mode} \"$@\"
")
    file(CHMOD "${zelk_wrappers}/${mode}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(RENAME "${zelk_wrappers}/${mode}.tmp" "${zelk_wrappers}/${mode}")
  endif()
endforeach()
set(CMAKE_C_COMPILER "${zelk_wrappers}/cc")
set(CMAKE_CXX_COMPILER "${zelk_wrappers}/c++")
set(CMAKE_ASM_COMPILER "${zelk_wrappers}/cc")
# Archives of link-time optimized objects need the archiver of zig's LLVM.
set(CMAKE_AR "${zelk_wrappers}/ar")
set(CMAKE_RANLIB "${zelk_wrappers}/ranlib")
set(CMAKE_CXX_COMPILER_AR "${zelk_wrappers}/ar")
set(CMAKE_CXX_COMPILER_RANLIB "${zelk_wrappers}/ranlib")

# objcopy (ICU's data) and strip from the target's binutils.
if(ZELK_WHEEL_ARCH STREQUAL "x86_64")
  set(zelk_binutils_prefix "")
else()
  set(zelk_binutils_prefix "${zelk_multiarch}-")
endif()
find_program(CMAKE_OBJCOPY "${zelk_binutils_prefix}objcopy" REQUIRED)
find_program(CMAKE_STRIP "${zelk_binutils_prefix}strip" REQUIRED)

# -target: the architecture and glibc version. zig's libc headers know which
# functions each glibc version has. libstdc++'s headers come first (-I, so
# that their #include_next reaches the C headers after them); each says
# "#pragma GCC system_header", so the warnings still leave them out.
set(zelk_gxx_include "${ZELK_WHEEL_DEPS}/usr/include/c++/12")
set(zelk_gxx_lib "${ZELK_WHEEL_DEPS}/usr/lib/gcc/${zelk_multiarch}/12")
set(zelk_target_flags "-target ${zelk_multiarch}.${ZELK_WHEEL_GLIBC} -fno-sanitize=all")
set(zelk_cxx_flags "-nostdinc++ -isystem ${ZELK_WHEEL_DEPS}/usr/include/${zelk_multiarch} -I${CMAKE_CURRENT_LIST_DIR}/glibc_floor -I${zelk_gxx_include} -I${ZELK_WHEEL_DEPS}/usr/include/${zelk_multiarch}/c++/12 -I${zelk_gxx_include}/backward -include ${CMAKE_CURRENT_LIST_DIR}/glibc_floor/zelk_glibc_floor.h")
set(CMAKE_C_FLAGS_INIT "${zelk_target_flags}")
set(CMAKE_ASM_FLAGS_INIT "${zelk_target_flags}")
set(CMAKE_CXX_FLAGS_INIT "${zelk_target_flags} ${zelk_cxx_flags}")
# libstdc++ static: no libstdc++.so symbol version is needed. The unwinder is
# the system's shared libgcc_s, the one glibc itself loads to unwind a thread
# that pthread_exit ends: that unwind passes through the module's frames and
# calls libstdc++'s personality routine, which must read the unwinder's
# context through that same unwinder. (A static one, such as zig's
# libunwind, has another layout of that context: the host crashed.) The
# library is named by its path, as zig takes -lgcc_s for its own libunwind.
set(zelk_link_flags "-nostdlib++")
# Debian 12's libgcc_s.so.1, linked against for its symbol versions only,
# needs glibc 2.35: an executable (CMake's checks) links all the same, as the
# module does; on the target, the system's own libgcc_s is loaded.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${zelk_link_flags} -Wl,--allow-shlib-undefined")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${zelk_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${zelk_link_flags}")
set(CMAKE_CXX_STANDARD_LIBRARIES
    "${zelk_gxx_lib}/libstdc++.a ${ZELK_WHEEL_DEPS}/lib/${zelk_multiarch}/libgcc_s.so.1")

# OpenSSL and ICU from the unpacked packages only, never the build machine's.
set(CMAKE_FIND_ROOT_PATH "${ZELK_WHEEL_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
