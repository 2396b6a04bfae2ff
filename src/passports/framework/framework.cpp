// SPDX-License-Identifier: MIT
#include "framework.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "kxvisa/platform.h"
#include "kxvisa/registry.h"
#include "visa.h"

namespace kxvisa::passport {

namespace {

// Registered tables keep no version; every passport gives this one.
constexpr ViUInt32 kTableVersion = 0x00500800u;

}  // namespace

// Creates the table in the registry and fills it with the typed operations, then with those in
// ops.more. Returns nullptr as soon as the registry refuses the table or an entry.
kxvisaVectorTable *RegisterTable(const char *name, const Operations &ops) {
  kxvisaVectorTable *table = nullptr;
  if (visaRegisterTable(name, kTableVersion, 0, &table) != VI_SUCCESS) return nullptr;
  const NamedOperation typed[] = {
      {"viRead", Proc(ops.read)},
      {"viWrite", Proc(ops.write)},
      {"viGetAttribute", Proc(ops.getAttribute)},
      {"viSetAttribute", Proc(ops.setAttribute)},
      {"viClear", Proc(ops.clear)},
      {"viReadSTB", Proc(ops.readSTB)},
      {"viAssertTrigger", Proc(ops.assertTrigger)},
      {"viFlush", Proc(ops.flush)},
      {"viGpibControlREN", Proc(ops.gpibControlREN)},
      {"viLock", Proc(ops.lock)},
      {"viUnlock", Proc(ops.unlock)},
  };
  // An operation the passport leaves null is skipped and counts as success, so it does not make
  // the registration fail.
  auto put = [table](const NamedOperation &op) {
    return !op.proc || visaRegisterOper(table, op.name, op.proc) == VI_SUCCESS;
  };
  for (const NamedOperation &op : typed)
    if (!put(op)) return nullptr;
  for (const NamedOperation &op : ops.more)
    if (!put(op)) return nullptr;
  return table;
}

// The address of the description is the key, and eventTypes points into its event list, so d must
// live as long as the process.
const kxvisaPassport *Enter(ViUInt32 coreVersion, const Description &d) {
  if (coreVersion != KXVISA_PASSPORT_VERSION) return nullptr;
  // One kxvisaPassport per description, made at the first entry and kept
  // for the life of the process (the core and the sessions refer to it).
  static std::mutex mu;
  static std::map<const Description *, kxvisaPassport> made;
  // Held during registration as well, so two threads entering together cannot register the same
  // table twice.
  std::lock_guard<std::mutex> lock(mu);
  auto found = made.find(&d);
  if (found != made.end()) return &found->second;
  kxvisaVectorTable *table = RegisterTable(d.table, d.ops);
  // Nothing is stored in made on failure, so a later entry tries again.
  if (!table) return nullptr;
  kxvisaPassport p{};
  p.version = KXVISA_PASSPORT_VERSION;
  p.name = d.name;
  p.table = table;
  p.serves = d.serves;
  p.identify = d.identify;
  p.open = d.open;
  p.close = d.close;
  p.find = d.find;
  p.cancel = d.cancel;
  p.abort = d.abort;
  p.eventTypes = d.events.size() ? d.events.begin() : nullptr;
  p.eventTypeCount = ViUInt16(d.events.size());
  p.enableEvent = d.enableEvent;
  // Nodes of a std::map do not move, so the pointer stays valid when other descriptions are added.
  return &made.emplace(&d, p).first->second;
}

ViUInt32 Remaining(ViUInt32 timeout, ViUInt32 start) {
  if (timeout == VI_TMO_INFINITE) return timeout;
  // Unsigned subtraction survives a wrap of the tick count: from 0xFFFFFFF0 to 0x10 is 32 ms,
  // which leaves 68 of 100.
  ViUInt32 used = visaGetTickCount() - start;
  return used >= timeout ? 0 : timeout - used;
}

// value must have room for 256 bytes; longer text is cut to 255 characters and a terminating NUL.
ViStatus PutText(void *value, const std::string &text) {
  if (!value) return VI_ERROR_USER_BUF;
  snprintf(static_cast<char *>(value), 256, "%s", text.c_str());
  return VI_SUCCESS;
}

ViStatus ReadOnlyOrUnknown(ViAttr attribute, std::initializer_list<ViAttr> readOnly) {
  for (ViAttr a : readOnly)
    if (a == attribute) return VI_ERROR_ATTR_READONLY;
  return KXVISA_ERROR_NSUP_ATTR;
}

// An event may come as two nodes, one queued and one handled, and either can be null. The words go
// into both before visaRaiseEvent, so a receiver finds them complete.
ViStatus Raise(kxvisaSessionIO *session, ViEventType type, const EventWords *words) {
  kxvisaEventNode *queued = nullptr, *handled = nullptr;
  ViStatus status = visaCreateEvent(session->handle, type, &queued, &handled);
  if (status != VI_SUCCESS) return status;
  if (words) {
    for (kxvisaEventNode *n : {queued, handled}) {
      if (!n) continue;
      n->buffer = words->buffer;
      n->retCountLow = words->retCountLow;
      n->retCountHigh = words->retCountHigh;
      n->jobId = words->jobId;
      n->status = words->status;
    }
  }
  return visaRaiseEvent(session, queued, handled);
}

}  // namespace kxvisa::passport
