# SPDX-License-Identifier: MIT
# Cross build for 32-bit x86 (ILP32) with Debian's i686-linux-gnu toolchain
# (package g++-i686-linux-gnu). The programs run natively on an x86_64 host
# that has the i386 loader and run-time libraries (libc6-i386, lib32stdc++6),
# so no emulator is set.
#
# Every 32-bit build uses a 64-bit time_t and off_t; the flags go into the
# initial C and C++ flags so that GoogleTest, built with this file too, sees
# the same types as the library.
#
# Cross-built packages (GoogleTest) are found under the directories given
# with -DCMAKE_PREFIX_PATH=...; nothing is taken from the host's /usr.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KXVISA_CROSS_TRIPLE i686-linux-gnu)

set(CMAKE_C_COMPILER ${KXVISA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KXVISA_CROSS_TRIPLE}-g++)
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")

set(CMAKE_FIND_ROOT_PATH /usr/${KXVISA_CROSS_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
