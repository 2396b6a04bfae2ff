// SPDX-License-Identifier: MIT
// Facts about the machine the tests run on that change what a test can
// check. The armhf suite runs under qemu-user, which lacks some kernel
// services and cannot start a program of the target from a program of the
// target by itself (binfmt_misc is not relied on).
#ifndef KXVISA_TEST_EMULATION_H
#define KXVISA_TEST_EMULATION_H

#include <string>
#include <vector>

namespace kxvisa::test {

// True where the kernel, or the emulator standing in for it, cannot tell a
// waiter that the owner of a robust mutex died: get_robust_list fails with
// ENOSYS, as under qemu-user. A waiter there just times out instead of
// seeing EOWNERDEAD, so a test of abandonment does
//   if (RobustMutexAbandonmentUnsupported())
//     GTEST_SKIP() << kRobustMutexAbandonmentSkipReason;
// The answer is measured once per process.
bool RobustMutexAbandonmentUnsupported();
extern const char kRobustMutexAbandonmentSkipReason[];

// True where a limit on the address space (setrlimit RLIMIT_AS) is accepted
// but has no effect, as under qemu-user, which keeps the guest's address
// space reserved and ignores the call. A test that makes an allocation fail
// by lowering the limit would then really allocate, so it does
//   if (AddressSpaceLimitUnsupported())
//     GTEST_SKIP() << kAddressSpaceLimitSkipReason;
// Measured once per process, by lowering the soft limit by one byte and
// putting it back.
bool AddressSpaceLimitUnsupported();
extern const char kAddressSpaceLimitSkipReason[];

// True when the tests run behind an emulator (KXVISA_TEST_EMULATOR, or the
// compile definition of that name, names one). A program of the target
// started there runs inside the emulator's process, with the emulator's
// credentials: a set-user-ID or set-group-ID bit on the program has no
// effect, and the program cannot start another program of the target, or
// itself again, by itself.
bool RunsEmulated();

// The argument vector that starts a program of the build (the peer, the
// tool, the test program itself) from a test: `argv` unchanged natively,
// behind the emulator when the tests run emulated. The emulator comes from
// the environment setting KXVISA_TEST_EMULATOR, or else from the compile
// definition of the same name: words separated by ';' (as CMake writes
// CMAKE_CROSSCOMPILING_EMULATOR) or spaces, for example
// "qemu-arm;-L;/usr/arm-linux-gnueabihf"; empty or unset means native. An argv[0] of
// "/proc/self/exe" is replaced by the test program's path when emulated,
// and the emulator is named by its full path (found on PATH), so that the
// result suits execv and execve. Call it before fork: it allocates.
std::vector<std::string> EmulatedCommand(std::vector<std::string> argv);

}  // namespace kxvisa::test

#endif  // KXVISA_TEST_EMULATION_H
