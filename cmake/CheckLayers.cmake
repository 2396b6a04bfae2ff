# SPDX-License-Identifier: MIT
# Fails when a file under src/ includes a header of a higher layer.
#
# The layers are the directories of src/, numbered lowest first in the
# README's map (the table rows "| N | `src/DIR/` | ..."); the numbers are
# read from there, so that the order is written once. A file of src/DIR/
# (at any depth) may include "OTHER/..." only when OTHER is DIR or has a
# lower number. Every directory of src/ must have a number.
#
# The folders of src/passports/ are listed in the README's passport table
# (rows "| `src/passports/DIR/` | ..."): every folder must have a row, and
# the framework (src/passports/framework/), which every passport stands on,
# includes no header of a passport.
#
#   cmake -DSOURCE_DIR=<repository> -P cmake/CheckLayers.cmake
cmake_policy(SET CMP0057 NEW)  # if(... IN_LIST ...)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<repository> -P CheckLayers.cmake")
endif()

set(problems "")

file(STRINGS "${SOURCE_DIR}/README.md" rows REGEX "^\\| *[0-9]+ *\\| *`src/[a-z0-9_]+/`")
set(layers "")
foreach(row IN LISTS rows)
  string(REGEX MATCH "^\\| *([0-9]+) *\\| *`src/([a-z0-9_]+)/`" _ "${row}")
  set(number ${CMAKE_MATCH_1})
  set(dir ${CMAKE_MATCH_2})
  if(DEFINED layer_${dir})
    string(APPEND problems "README.md: src/${dir}/ has two layer numbers\n")
  endif()
  if(DEFINED owner_${number})
    string(APPEND problems "README.md: layer ${number} is given to both src/${owner_${number}}/ and src/${dir}/\n")
  endif()
  set(layer_${dir} ${number})
  set(owner_${number} ${dir})
  list(APPEND layers ${dir})
endforeach()
if(NOT layers)
  message(FATAL_ERROR "README.md: no layer table found (rows \"| N | `src/DIR/` | ...\")")
endif()

file(GLOB entries LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*")
foreach(dir IN LISTS entries)
  if(IS_DIRECTORY "${SOURCE_DIR}/src/${dir}" AND NOT DEFINED layer_${dir})
    string(APPEND problems "src/${dir}/ has no layer number in the README's map\n")
  endif()
endforeach()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}/src"
  "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.c" "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.inc")
list(SORT sources)
set(checked 0)
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" dir "${source}")
  if(source STREQUAL dir OR NOT DEFINED layer_${dir})
    continue()  # a file directly in src/, or a directory reported above
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS "${SOURCE_DIR}/src/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][a-z0-9_]+/")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "[<\"](([a-z0-9_]+)/[^>\"]*)" _ "${line}")
    set(header ${CMAKE_MATCH_1})
    set(target ${CMAKE_MATCH_2})
    if(DEFINED layer_${target} AND layer_${target} GREATER layer_${dir})
      string(APPEND problems
        "src/${source} includes ${header}: ${target} (layer ${layer_${target}}) is above ${dir} (layer ${layer_${dir}})\n")
    endif()
  endforeach()
endforeach()

file(STRINGS "${SOURCE_DIR}/README.md" rows REGEX "^\\| *`src/passports/[a-z0-9_]+/`")
set(passports "")
foreach(row IN LISTS rows)
  string(REGEX MATCH "^\\| *`src/passports/([a-z0-9_]+)/`" _ "${row}")
  list(APPEND passports ${CMAKE_MATCH_1})
endforeach()
file(GLOB entries LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}/src/passports" "${SOURCE_DIR}/src/passports/*")
foreach(dir IN LISTS entries)
  if(IS_DIRECTORY "${SOURCE_DIR}/src/passports/${dir}" AND NOT dir IN_LIST passports)
    string(APPEND problems "src/passports/${dir}/ has no row in the README's passport table\n")
  endif()
endforeach()
file(GLOB framework RELATIVE "${SOURCE_DIR}/src/passports/framework"
  "${SOURCE_DIR}/src/passports/framework/*.h" "${SOURCE_DIR}/src/passports/framework/*.cpp")
foreach(source IN LISTS framework)
  file(STRINGS "${SOURCE_DIR}/src/passports/framework/${source}" includes
    REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](\\.\\./|passports/)")
  foreach(line IN LISTS includes)
    string(APPEND problems "src/passports/framework/${source} includes a passport's header: ${line}\n")
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "${problems}")
endif()
message(STATUS "${checked} files of src/ include only their own layer or lower ones: ${layers}; passports: ${passports}")
