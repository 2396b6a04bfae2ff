// SPDX-License-Identifier: MIT
// Fault injection over the platform layer's system call table.
//
// Arm(call, n, err) makes the n-th call of that kind from now on fail (the
// entry returns its failure value with errno err); every call is counted
// whether or not it fails, so a first run with n = 0 (never fail) tells how
// many calls an operation makes and a sweep can then fail each one in turn.
// Kinds group the table's entries as a failure of the operating system
// would hit them: kHeap covers calloc, malloc and realloc of the library.
#ifndef KXVISA_TESTS_RELIABILITY_FAULTS_H
#define KXVISA_TESTS_RELIABILITY_FAULTS_H

#include <string>

namespace kxvisa::test {

enum class Fault {
  kShmOpen,
  kFtruncate,
  kMmap,
  kFcntl,
  kFstat,
  kMutexInit,
  kCondInit,
  kThreadCreate,
  kDlopen,
  kHeap,
  kCount
};

const char *FaultName(Fault f);
// The errno a failure of that kind reports.
int FaultErrno(Fault f);

// Installs the counting entries for every kind and makes call n (1-based)
// of kind f fail; n = 0 counts only.
void Arm(Fault f, long n);
// As Arm, but call n and every later call of that kind fail (a resource
// that stays exhausted).
void ArmPersistent(Fault f, long n);
// As Arm, but call n kills the process with SIGKILL instead (a crash at
// that point, for a forked child).
void ArmKill(Fault f, long n);
// Calls of kind f since the last Arm.
long Calls(Fault f);
// Whether the armed failure has happened.
bool Fired();
// Puts the system's functions back.
void Disarm();

// Names of the /dev/shm files of this test process's namespace, sorted,
// one per line (for messages).
std::string NamespaceListing();

}  // namespace kxvisa::test

#endif  // KXVISA_TESTS_RELIABILITY_FAULTS_H
