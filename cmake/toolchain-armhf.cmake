# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM, hard float (ILP32), with Debian's
# arm-linux-gnueabihf toolchain (package g++-arm-linux-gnueabihf). Programs
# run under qemu-user (package qemu-user): binfmt_misc is not relied on, so
# CTest and test discovery start every program through qemu-arm, with the
# target's loader and libraries taken from /usr/arm-linux-gnueabihf.
#
# Every 32-bit build uses a 64-bit time_t and off_t; the flags go into the
# initial C and C++ flags so that GoogleTest, built with this file too, sees
# the same types as the library.
#
# Cross-built packages (GoogleTest) are found under the directories given
# with -DCMAKE_PREFIX_PATH=...; nothing is taken from the host's /usr.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KXVISA_CROSS_TRIPLE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${KXVISA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KXVISA_CROSS_TRIPLE}-g++)
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${KXVISA_CROSS_TRIPLE})

set(CMAKE_FIND_ROOT_PATH /usr/${KXVISA_CROSS_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
