# Fails when a source file of the repository lacks its licence line
# ("SPDX-License-Identifier: MIT" within its first three lines).
#
#   cmake -DSOURCE_DIR=<repository> -P cmake/CheckSpdx.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<repository> -P CheckSpdx.cmake")
endif()

set(patterns "")
foreach(dir bench cmake examples fuzz include man simulators src tests tools)
  foreach(ext c cc cpp h hpp inc cmake sh py gp map 1 5)
    list(APPEND patterns "${SOURCE_DIR}/${dir}/*.${ext}")
  endforeach()
  list(APPEND patterns "${SOURCE_DIR}/${dir}/CMakeLists.txt")
endforeach()
file(GLOB_RECURSE files ${patterns})
list(APPEND files "${SOURCE_DIR}/CMakeLists.txt" "${SOURCE_DIR}/bench/run" "${SOURCE_DIR}/.ci/run" "${SOURCE_DIR}/debian/rules")
file(GLOB ci_jobs "${SOURCE_DIR}/.ci/jobs/*.sh")
list(APPEND files ${ci_jobs})

set(missing "")
foreach(f IN LISTS files)
  if(f MATCHES "/fuzz/corpus/" OR NOT EXISTS "${f}")
    continue()
  endif()
  file(STRINGS "${f}" head LIMIT_COUNT 3)
  if(NOT head MATCHES "SPDX-License-Identifier: MIT")
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
    string(APPEND missing "  ${rel}\n")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "files without an SPDX-License-Identifier line (add one at the top):\n${missing}")
endif()
