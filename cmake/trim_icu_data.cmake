# Run as a script (cmake -P) at build time: cuts ICU's common data down to the
# items the module loads and writes it as assembly defining the data entry
# point (e.g. icudt72_dat), which the static ICU library looks for by name.
#
# Debian ships the data only inside libicudata (no .dat file), so the package
# is read back out of that archive's object, then ICU's own tools take the
# named items out of it (icupkg) and wrap the new package (genccode).
#
# Inputs (-D): ICU_DATA_ARCHIVE, ICU_MAJOR, ICU_ITEMS (;-list), AR, OBJCOPY,
# ICUPKG, GENCCODE, WORK_DIR, OUTPUT (the .S to write).
foreach(var ICU_DATA_ARCHIVE ICU_MAJOR ICU_ITEMS AR OBJCOPY ICUPKG GENCCODE WORK_DIR OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "trim_icu_data.cmake: ${var} is not set")
  endif()
endforeach()

# The package name is part of every item's path inside it, so the full and
# the trimmed package both carry the name the library opens (icudt72l).
set(package "icudt${ICU_MAJOR}l")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${shown}\n${out}${err}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/full" "${WORK_DIR}/items" "${WORK_DIR}/trimmed")

run("${AR}" x "${ICU_DATA_ARCHIVE}")
file(GLOB objects "${WORK_DIR}/*.o")
list(LENGTH objects count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one object in ${ICU_DATA_ARCHIVE}, found: ${objects}")
endif()
run("${OBJCOPY}" -O binary -j .rodata "${objects}" "full/${package}.dat")

string(REPLACE ";" "\n" item_list "${ICU_ITEMS}")
file(WRITE "${WORK_DIR}/items.txt" "${item_list}\n")
# -x fails when an item is missing: a new ICU that renamed one stops the build here.
run("${ICUPKG}" -x items.txt -d items "full/${package}.dat")
run("${ICUPKG}" -tl -s items -a items.txt new "trimmed/${package}.dat")
run("${ICUPKG}" -l "trimmed/${package}.dat" -o listed.txt)
file(STRINGS "${WORK_DIR}/listed.txt" listed)
list(SORT listed)
set(wanted ${ICU_ITEMS})
list(SORT wanted)
if(NOT listed STREQUAL wanted)
  message(FATAL_ERROR "trimmed ICU data holds '${listed}', expected '${wanted}'")
endif()

get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
get_filename_component(out_name "${OUTPUT}" NAME_WE)
run("${GENCCODE}" -q -a gcc -e "icudt${ICU_MAJOR}" --skip-dll-export -d "${out_dir}" -f "${out_name}"
    "trimmed/${package}.dat")
