// SPDX-License-Identifier: MIT
// What every passport repeats, written once: the library entry with its
// vector table, the casts from the handle the core passes to the session
// and the passport's own state, the attribute and time-out plumbing, and
// raising an event. A passport is its functions and one Description:
//
//   const kxvisa::passport::Description kPassport = {
//       .name = "SIM", .table = "KX-VISA SIM", .serves = Serves, .identify = Identify,
//       .open = Open, .close = Close, .ops = {.read = Read, .write = Write}};
//
//   KXVISA_PASSPORT_EXPORT const kxvisaPassport *kxvisaPassportEntry(ViUInt32 coreVersion) {
//     return kxvisa::passport::Enter(coreVersion, kPassport);
//   }
//
// Passports whose callers open sessions without the core (tests,
// benchmarks) add host.h, which plays the core's part for them.
//
// The library calls only exports of the services library, so it links into
// a passport's shared library as into a test that carries the services'
// object code. It includes no standard header: with <visatype.h> ViSession
// is the application's 32-bit handle, and callers choose whether they want
// that.
#ifndef KXVISA_PASSPORTS_FRAMEWORK_FRAMEWORK_H
#define KXVISA_PASSPORTS_FRAMEWORK_FRAMEWORK_H

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>

#include "kxvisa/events.h"
#include "kxvisa/passport.h"

// The entry's linkage: the one symbol a passport library exports.
#define KXVISA_PASSPORT_EXPORT extern "C" __attribute__((visibility("default")))

namespace kxvisa::passport {

// ---- the vector table -------------------------------------------------------

// A slot registered by its operation's name, for the operations that have
// no field in Operations.
struct NamedOperation {
  const char *name;  // "viMove"
  kxvisaOperProc proc;
};

template <class F>
kxvisaOperProc Proc(F f) {
  return reinterpret_cast<kxvisaOperProc>(f);
}

// The operations of a passport's vector table, each with its slot's own
// signature (a function of another signature does not compile); null ones
// are left empty. The core fills the asynchronous slots with the services'
// emulation when a passport leaves them empty.
struct Operations {
  kxvisaReadProc read = nullptr;
  kxvisaWriteProc write = nullptr;
  kxvisaPassportGetAttrProc getAttribute = nullptr;
  kxvisaPassportSetAttrProc setAttribute = nullptr;
  kxvisaPassportClearProc clear = nullptr;
  kxvisaPassportReadSTBProc readSTB = nullptr;
  kxvisaPassportTriggerProc assertTrigger = nullptr;
  kxvisaPassportFlushProc flush = nullptr;
  kxvisaPassportControlRenProc gpibControlREN = nullptr;
  kxvisaPassportLockProc lock = nullptr;
  kxvisaPassportUnlockProc unlock = nullptr;
  // Further slots by name, {"viMove", Proc(Move)}. Like events below, the
  // list lives as long as the Description that holds it: one at namespace
  // scope.
  std::initializer_list<NamedOperation> more = {};
};

// The vector table registered under name with ops in its slots, or null.
// A slot that already holds another function (a table left by an earlier
// load of the library at another address) is never replaced: the table is
// refused then, rather than run through a stale function.
kxvisaVectorTable *RegisterTable(const char *name, const Operations &ops);

// A passport: what kxvisaPassport describes (kxvisa/passport.h says what
// each function does), with its vector table by name and operations.
struct Description {
  const char *name = nullptr;   // short name, shown by tools
  const char *table = nullptr;  // the vector table's registered name
  ViBoolean (*serves)(const kxvisaRsrcDesc *rsrc) = nullptr;
  ViStatus (*identify)(const kxvisaRsrcDesc *rsrc, ViUInt32 timeout, kxvisaRsrcIdentity *id) = nullptr;
  ViStatus (*open)(kxvisaPassportSession *session, ViUInt32 timeout) = nullptr;
  void (*close)(kxvisaPassportSession *session) = nullptr;
  void (*find)(kxvisaPassportFoundProc found, void *context) = nullptr;
  void (*cancel)(kxvisaPassportSession *session) = nullptr;
  void (*abort)(kxvisaPassportSession *session) = nullptr;
  std::initializer_list<ViEventType> events = {};  // beside VI_EVENT_IO_COMPLETION
  ViStatus (*enableEvent)(kxvisaPassportSession *session, ViEventType eventType, ViBoolean on) = nullptr;
  Operations ops = {};
};

// The work of a passport's entry: for the core version the passport is
// built for, registers the vector table (once per process) and returns the
// passport's kxvisaPassport; null declines the load.
const kxvisaPassport *Enter(ViUInt32 coreVersion, const Description &passport);

// ---- sessions -----------------------------------------------------------------

// The session behind the handle the core passes to the slots.
inline kxvisaPassportSession *SessionOf(kxvisaSession vi) { return reinterpret_cast<kxvisaPassportSession *>(vi); }

// The passport's own state of a session, as its open stored it.
template <class State>
State *StateOf(kxvisaSession vi) {
  return static_cast<State *>(SessionOf(vi)->data);
}
template <class State>
State *StateOf(const kxvisaPassportSession *s) {
  return static_cast<State *>(s->data);
}

// The usual open: a fresh State, made ready by connect(State &); kept as
// the session's data when connect succeeds, gone otherwise (the core then
// calls no close).
template <class State, class Connect>
ViStatus OpenState(kxvisaPassportSession *s, Connect connect) {
  auto *st = new (std::nothrow) State;
  if (!st) return VI_ERROR_ALLOC;
  ViStatus status = connect(*st);
  if (status < VI_SUCCESS) {
    delete st;
    return status;
  }
  s->data = st;
  return status;
}

// The usual close: the state goes with the session.
template <class State>
void CloseState(kxvisaPassportSession *s) {
  delete static_cast<State *>(s->data);
  s->data = nullptr;
}

// ---- time -----------------------------------------------------------------

// What is left of timeout (ms, VI_TMO_INFINITE for ever) since start
// (visaGetTickCount).
ViUInt32 Remaining(ViUInt32 timeout, ViUInt32 start);

// The session's I/O time-out on a network: a reply is never there the
// instant it is asked for, so an immediate time-out waits 1 ms; the session
// reports that value, the one in use.
inline ViUInt32 NetworkTimeout(const kxvisaPassportSession *s) {
  return s->timeout == VI_TMO_IMMEDIATE ? 1 : s->timeout;
}

// ---- attributes -------------------------------------------------------------

// An attribute value handed out: VI_ERROR_USER_BUF without a place for it.
template <class T>
ViStatus Put(void *value, T v) {
  if (!value) return VI_ERROR_USER_BUF;
  std::memcpy(value, &v, sizeof v);
  return VI_SUCCESS;
}
inline ViStatus PutBoolean(void *value, bool b) { return Put<ViBoolean>(value, b ? VI_TRUE : VI_FALSE); }
// A string attribute: at most 255 characters and the NUL.
ViStatus PutText(void *value, const std::string &text);

// VI_ERROR_ATTR_READONLY for the attributes listed, KXVISA_ERROR_NSUP_ATTR
// (the core decides) for every other: the end of a passport's
// viSetAttribute.
ViStatus ReadOnlyOrUnknown(ViAttr attribute, std::initializer_list<ViAttr> readOnly);

// ---- device locks -----------------------------------------------------------

// The levels of the core's lock that a session holds, as a device with a
// lock of its own sees them: the device's lock goes with the first level of
// a kind and comes back with its last one. The core releases exclusive
// levels before shared ones, and so does Unlock.
class LockLevels {
 public:
  // One more level of the kind; take(exclusive) is called for the first
  // one, and its error refuses the level.
  template <class Take>
  ViStatus Lock(bool exclusive, Take take) {
    std::lock_guard<std::mutex> guard(mu_);
    unsigned &depth = exclusive ? exclusive_ : shared_;
    if (depth == 0) {
      ViStatus status = take(exclusive);
      if (status != VI_SUCCESS) return status;
    }
    ++depth;
    return VI_SUCCESS;
  }
  // One level fewer, the exclusive ones first; release(exclusive) is called
  // when the last level of that kind goes.
  template <class Release>
  ViStatus Unlock(Release release) {
    std::lock_guard<std::mutex> guard(mu_);
    bool exclusive = exclusive_ != 0;
    unsigned &depth = exclusive ? exclusive_ : shared_;
    if (depth == 0) return VI_SUCCESS;
    if (--depth) return VI_SUCCESS;
    return release(exclusive);
  }

 private:
  std::mutex mu_;
  unsigned exclusive_ = 0, shared_ = 0;
};

// ---- events -----------------------------------------------------------------

// The attribute words an event carries (I/O completion, triggers).
struct EventWords {
  ViAttrState buffer = 0;
  ViUInt32 retCountLow = 0;
  ViUInt32 retCountHigh = 0;
  ViJobId jobId = 0;
  ViStatus status = VI_SUCCESS;
};

// Raises an event of type for the session: to its queue and handlers as
// they are enabled, nothing when neither is. words, when given, fill the
// nodes. visaCreateEvent's status on failure, else visaRaiseEvent's.
ViStatus Raise(kxvisaSessionIO *session, ViEventType type, const EventWords *words = nullptr);

}  // namespace kxvisa::passport

#endif  // KXVISA_PASSPORTS_FRAMEWORK_FRAMEWORK_H
