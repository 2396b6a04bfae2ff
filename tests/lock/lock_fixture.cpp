// SPDX-License-Identifier: MIT
#include "lock/lock_fixture.h"

namespace kxvisa::test {

// Builds a session that the lock calls accept: the constructor allocates the object, fills in its
// handle, owner process and resource, then opens it on the resource record. The lock and gate
// helpers work on that one object, and the destructor unwinds it in order: leave the gate, drop
// the locks, close the record, free the object.
TestSession::TestSession(ViUInt16 resource, ViUInt32 ownerProcess) {
  ViObject handle = 0;
  s_ = static_cast<kxvisaSessionIO *>(kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
  if (!s_) {
    ADD_FAILURE() << "cannot create a session object";
    return;
  }
  s_->handle = handle;
  s_->ownerProcess = ownerProcess;
  s_->rsrcIdA = resource;
  if (!kxvisaRsrcOpenSession(s_)) ADD_FAILURE() << "no resource record or mutex";
}

TestSession::~TestSession() {
  if (!s_) return;
  if (entered_) Exit();
  kxvisaRsrcRecord *r = s_->rsrcRecord;
  if (r) {
    kxvisaUnlockAllSessionLocks(s_);
    kxvisaRsrcCloseSession(r);
  }
  kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s_, s_->handle);
}

ViStatus TestSession::Lock(ViUInt32 type, ViUInt32 timeout, const char *key, std::string *keyOut) {
  char buf[KXVISA_ACCESS_KEY_SIZE];
  // If kxvisaLock writes no key, keyOut receives an empty string.
  memset(buf, 0, sizeof buf);
  ViStatus st = kxvisaLock(s_, type, timeout, key, buf);
  if (keyOut) *keyOut = buf;
  return st;
}

ViStatus TestSession::Enter() {
  kxvisaSessionIO *out = nullptr;
  ViStatus st = kxvisaEnterLockOperImpl(s_->handle, &entered_, &out);
  if (entered_ && out != s_) ADD_FAILURE() << "the gate handed out another session";
  return st;
}

ViStatus TestSession::Exit() {
  // The flag is cleared before the gate call, so the destructor does not leave again.
  ViUInt16 e = entered_;
  entered_ = 0;
  return visaExitLockOper(s_, e);
}

}  // namespace kxvisa::test
