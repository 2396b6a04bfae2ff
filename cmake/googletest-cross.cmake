# SPDX-License-Identifier: MIT
# Builds GoogleTest (and GoogleMock) from the sources of Debian's googletest
# package for a cross target and installs it into a prefix, where a project
# configured with the same toolchain file finds it through
# -DCMAKE_PREFIX_PATH=<PREFIX>.
#
#   cmake -DTOOLCHAIN=cmake/toolchain-armhf.cmake -DPREFIX=build-armhf/googletest \
#         [-DSOURCE=/usr/src/googletest] [-DJOBS=n] -P cmake/googletest-cross.cmake
#
# The work tree is <PREFIX>-build, its log <PREFIX>-build.log. A prefix that was installed from the same
# toolchain file and sources is kept as it is, so a second run costs nothing.
cmake_minimum_required(VERSION 3.20)
foreach(var TOOLCHAIN PREFIX)
  if(NOT ${var})
    message(FATAL_ERROR "googletest-cross: -D${var}=... is required")
  endif()
endforeach()
if(NOT SOURCE)
  set(SOURCE /usr/src/googletest)
endif()
if(NOT EXISTS ${SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "googletest-cross: no GoogleTest sources in ${SOURCE} (install the googletest package)")
endif()
if(NOT JOBS)
  cmake_host_system_information(RESULT JOBS QUERY NUMBER_OF_LOGICAL_CORES)
endif()
get_filename_component(TOOLCHAIN ${TOOLCHAIN} ABSOLUTE)
get_filename_component(PREFIX ${PREFIX} ABSOLUTE)

file(SHA256 ${TOOLCHAIN} toolchain_hash)
file(SHA256 ${SOURCE}/CMakeLists.txt source_hash)
set(stamp_text "${toolchain_hash} ${source_hash}\n")
set(stamp ${PREFIX}/.kxvisa-stamp)
if(EXISTS ${stamp})
  file(READ ${stamp} old_stamp)
  if(old_stamp STREQUAL stamp_text AND EXISTS ${PREFIX}/lib/cmake/GTest/GTestConfig.cmake)
    message(STATUS "googletest-cross: ${PREFIX} is up to date")
    return()
  endif()
endif()

set(work ${PREFIX}-build)
set(log ${PREFIX}-build.log)
file(REMOVE_RECURSE ${work} ${PREFIX})
file(WRITE ${log} "")
# Each step appends its output to the log, which is shown only on failure.
function(run_step what)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  file(APPEND ${log} "${out}")
  if(NOT rc EQUAL 0)
    message("${out}")
    message(FATAL_ERROR "googletest-cross: ${what} failed (${rc}); the whole log is ${log}")
  endif()
endfunction()
run_step(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${work} -G Ninja
  -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DCMAKE_INSTALL_PREFIX=${PREFIX}
  -DCMAKE_INSTALL_LIBDIR=lib
  -DBUILD_GMOCK=ON)
run_step(build ${CMAKE_COMMAND} --build ${work} --parallel ${JOBS})
run_step(install ${CMAKE_COMMAND} --install ${work})
file(WRITE ${stamp} "${stamp_text}")
message(STATUS "googletest-cross: installed into ${PREFIX}")
