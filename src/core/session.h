// SPDX-License-Identifier: MIT
// The core's objects behind application handles: resource manager
// sessions, I/O sessions and find lists, and the passports that serve the
// I/O sessions.
#ifndef KXVISA_CORE_SESSION_H
#define KXVISA_CORE_SESSION_H

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kxvisa/passport.h"
#include "visa.h"

namespace kxvisa::core {

// The I/O session object: a services object (kxvisaCreateObject, zero
// filled) that begins with the part passports see. Plain data only.
struct CoreSession {
  kxvisaPassportSession p;
  const kxvisaPassport *passport;
  ViSession vi;     // the application's handle
  ViSession rm;     // the resource manager it was opened from
  ViUInt32 maxQueueLength;
  ViAttrState userData;
  ViUInt16 rdBufOperMode, wrBufOperMode;
  ViUInt32 rdBufSize, wrBufSize;
  ViBoolean fileAppendEn;
  ViChar alias[KXVISA_RSRC_TEXT];
  void *events;  // the core's event state (core/events.cpp), from viOpen on
};

struct ResourceManager {
  void *object = nullptr;  // the services object of kind ViRsrcManager
  std::mutex mu;
  // Set by viClose under mu: a session or find list made from the manager
  // by another thread meanwhile is refused, not left without its manager.
  bool closed = false;
  std::set<ViSession> sessions;  // opened from it, still open
  std::set<ViFindList> findLists;
};

struct FindList {
  void *object = nullptr;  // services kxvisaFindList, owns the names
  ViSession rm = 0;
  std::mutex mu;
  ViUInt32 next = 1;  // the next name viFindNext returns
};

// A candidate of a search, opened for its attributes as its parsed name
// alone; its address is the handle the attribute callbacks get.
struct Probe {
  kxvisaRsrcDesc desc;
};

// A use of an open I/O session: while it exists the session is not freed.
class SessionUse {
 public:
  explicit SessionUse(ViSession vi);
  ~SessionUse();
  SessionUse(const SessionUse &) = delete;
  SessionUse &operator=(const SessionUse &) = delete;
  explicit operator bool() const { return s_ != nullptr; }
  CoreSession *operator->() const { return s_; }
  CoreSession *get() const { return s_; }

 private:
  CoreSession *s_ = nullptr;
};

// The loaded passports, loaded once per process.
const std::vector<const kxvisaPassport *> &Passports();
// Resolves an alias (case ignored) to its resource name; the name itself
// when it is no alias.
std::string Unalias(const std::string &name);
// The alias configured for a canonical name, or "".
std::string AliasOf(const std::string &canonical);

// Closes a session or find list; used by viClose and by closing their
// resource manager.
ViStatus CloseSession(ViSession vi);
ViStatus CloseFindList(ViFindList vi);

// Attribute names the core knows beyond the services' built-in ones, for
// attribute expressions: type code (kxvisa/attrexpr.h) and identifier.
bool LookupAttributeName(const char *name, ViUInt16 *typeCode, ViAttr *attr);

}  // namespace kxvisa::core

#endif
