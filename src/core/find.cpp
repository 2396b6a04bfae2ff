// SPDX-License-Identifier: MIT
// Resource searches: the candidates are the configured LAN instruments,
// the serial ports present and what the passports find; each is matched
// against the expression by the services library, attribute parts through
// the core's callbacks (which answer from the name, never connecting).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/handles.h"
#include "core/os.h"
#include "core/rsrc_name.h"
#include "core/session.h"
#include "kxvisa/attrexpr.h"
#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/rsrcexpr.h"

namespace kxvisa::core {

namespace {

struct Candidates {
  std::vector<std::string> names;
  void Add(const std::string &name) {
    kxvisaRsrcDesc d;
    // Listed under the canonical name; a configured name that does not
    // parse is left out.
    if (ParseRsrcName(name.c_str(), &d) != VI_SUCCESS) return;
    for (const std::string &n : names)
      if (visaStricmp(n.c_str(), d.canonical)) return;
    names.push_back(d.canonical);
  }
};

void PassportFound(void *context, ViConstString name) { static_cast<Candidates *>(context)->Add(name); }

Candidates Gather() {
  Candidates c;
  for (const std::string &name : config::LanInstruments()) c.Add(name);
  for (const std::string &port : os::SerialPorts()) c.Add(SerialPortResource(port));
  for (const kxvisaPassport *p : Passports())
    if (p->find) p->find(PassportFound, &c);
  return c;
}

void FreeList(kxvisaFindList *list) {
  visaFree(list->rsrcNames);
  visaFree(list->tags);
  kxvisaFreeObject(KXVISA_KIND_FIND_LIST, list, 0);
}

}  // namespace

ViStatus CloseFindList(ViFindList vi) {
  auto fl = std::static_pointer_cast<FindList>(Handles().Remove(vi, Kind::kFindList));
  if (!fl) return VI_ERROR_INV_OBJECT;
  if (auto rm = std::static_pointer_cast<ResourceManager>(Handles().Find(fl->rm, Kind::kRm))) {
    std::lock_guard<std::mutex> lock(rm->mu);
    rm->findLists.erase(vi);
  }
  std::lock_guard<std::mutex> lock(fl->mu);
  FreeList(static_cast<kxvisaFindList *>(fl->object));
  fl->object = nullptr;
  return VI_SUCCESS;
}

bool LookupAttributeName(const char *name, ViUInt16 *typeCode, ViAttr *attr) {
  struct Row {
    const char *name;
    ViAttr attr;
    ViUInt16 type;
  };
  static const Row rows[] = {
      {"VI_ATTR_RSRC_CLASS", VI_ATTR_RSRC_CLASS, KXVISA_ATTR_TYPE_STRING},
      {"VI_ATTR_TCPIP_ADDR", VI_ATTR_TCPIP_ADDR, KXVISA_ATTR_TYPE_STRING},
      {"VI_ATTR_TCPIP_PORT", VI_ATTR_TCPIP_PORT, KXVISA_ATTR_TYPE_UINT16},
      {"VI_ATTR_TCPIP_DEVICE_NAME", VI_ATTR_TCPIP_DEVICE_NAME, KXVISA_ATTR_TYPE_STRING},
      {"VI_ATTR_GPIB_PRIMARY_ADDR", VI_ATTR_GPIB_PRIMARY_ADDR, KXVISA_ATTR_TYPE_UINT16},
      {"VI_ATTR_GPIB_SECONDARY_ADDR", VI_ATTR_GPIB_SECONDARY_ADDR, KXVISA_ATTR_TYPE_UINT16},
  };
  for (const Row &r : rows)
    if (visaStricmp(r.name, name)) {
      *typeCode = r.type;
      *attr = r.attr;
      return true;
    }
  return false;
}

}  // namespace kxvisa::core

using namespace kxvisa::core;

namespace {
ViStatus ProbeLookupName(kxvisaSession, ViConstString name, ViBoolean *known, ViUInt16 *typeCode, ViAttr *attr,
                         ViAddr) {
  *known = LookupAttributeName(name, typeCode, attr) ? VI_TRUE : VI_FALSE;
  return VI_SUCCESS;
}
}  // namespace

extern "C" {

KXVISA_CORE_EXPORT ViStatus viFindRsrc(ViSession sesn, ViConstString expr, ViPFindList vi, ViPUInt32 retCnt,
                                       ViChar desc[]) {
  auto rm = std::static_pointer_cast<ResourceManager>(Handles().Find(sesn, Kind::kRm));
  if (!rm) return VI_ERROR_INV_OBJECT;
  if (!expr) return VI_ERROR_INV_EXPR;
  if (!vi) return VI_ERROR_INV_PARAMETER;
  // Whatever fails below leaves no list and no count behind.
  *vi = VI_NULL;
  if (retCnt) *retCnt = 0;
  kxvisaObject handle = 0;
  auto *list = static_cast<kxvisaFindList *>(kxvisaCreateObject(KXVISA_KIND_FIND_LIST, sizeof(kxvisaFindList), &handle));
  if (!list) return VI_ERROR_ALLOC;
  Probe probe{};
  ViStatus status = VI_SUCCESS;
  for (const std::string &name : Gather().names) {
    ViBoolean attrPresent = VI_FALSE;
    ViStatus match = visaMatchRsrcExpr(handle, expr, name.c_str(), &attrPresent);
    if (match == VI_ERROR_INV_EXPR) {
      status = match;
      break;
    }
    if (match != VI_SUCCESS) continue;
    if (attrPresent) {
      match = visaMatchAttrExpr(reinterpret_cast<kxvisaSession>(&probe), expr, name.c_str(), ProbeLookupName, nullptr);
      if (match == VI_ERROR_INV_EXPR) {
        status = match;
        break;
      }
      if (match != VI_SUCCESS) continue;
    }
    visaRsrcFound(list, name.c_str(), 0);
  }
  if (status == VI_SUCCESS) {
    // An expression that matches nothing is still checked for its form.
    ViBoolean attrPresent = VI_FALSE;
    if (list->rsrcCount == 0 && visaMatchRsrcExpr(handle, expr, "", &attrPresent) == VI_ERROR_INV_EXPR)
      status = VI_ERROR_INV_EXPR;
    else if (list->rsrcCount == 0)
      status = VI_ERROR_RSRC_NFOUND;
  }
  if (status != VI_SUCCESS) {
    FreeList(list);
    return status;
  }
  // What the caller gets is copied while the list is still this call's
  // alone: once its handle is registered, a close of the handle or of the
  // resource manager in another thread may free it at any moment.
  const ViUInt32 count = list->rsrcCount;
  char first[VI_FIND_BUFLEN];
  snprintf(first, sizeof first, "%s", list->rsrcNames[0]);
  auto fl = std::make_shared<FindList>();
  fl->object = list;
  fl->rm = sesn;
  ViFindList h = Handles().Insert(Kind::kFindList, fl);
  if (!h) {
    FreeList(list);
    return VI_ERROR_ALLOC;
  }
  bool closed;
  {
    std::lock_guard<std::mutex> lock(rm->mu);
    closed = rm->closed;
    if (!closed) rm->findLists.insert(h);
  }
  if (closed) {
    CloseFindList(h);
    return VI_ERROR_INV_OBJECT;
  }
  if (retCnt) *retCnt = count;
  if (desc) memcpy(desc, first, strlen(first) + 1);
  *vi = h;
  return VI_SUCCESS;
}

KXVISA_CORE_EXPORT ViStatus viFindNext(ViFindList vi, ViChar desc[]) {
  auto fl = std::static_pointer_cast<FindList>(Handles().Find(vi, Kind::kFindList));
  if (!fl) return VI_ERROR_INV_OBJECT;
  if (!desc) return VI_ERROR_INV_PARAMETER;
  std::lock_guard<std::mutex> lock(fl->mu);
  auto *list = static_cast<kxvisaFindList *>(fl->object);
  if (!list || fl->next >= list->rsrcCount) return VI_ERROR_RSRC_NFOUND;
  snprintf(desc, VI_FIND_BUFLEN, "%s", list->rsrcNames[fl->next++]);
  return VI_SUCCESS;
}

}  // extern "C"
