// SPDX-License-Identifier: MIT
// viGetAttribute / viSetAttribute. A session's passport is asked first;
// what it does not handle the core answers from the session's common
// fields and its resource name. Resource managers answer the attributes of
// the library itself.
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/events.h"
#include "core/handles.h"
#include "core/session.h"
#include "kxvisa/lock.h"
#include "kxvisa/resource.h"
#include "kxvisa/version.h"

using namespace kxvisa::core;

namespace {

constexpr ViUInt32 kImplVersion = KXVISA_VERSION_NUMBER;  // the release, as the services library states it
constexpr ViUInt16 kManfId = 0x3FFF;           // not a registered vendor
constexpr const char *kManfName = "KX-VISA";

// Writes at most 256 bytes including the terminator and cuts longer text, so the caller's buffer
// must have room for 256.
ViStatus Str(void *value, const char *text) {
  snprintf(static_cast<char *>(value), 256, "%s", text);
  return VI_SUCCESS;
}
template <class T>
ViStatus Put(void *value, T v) {
  // The width written is that of T, not of the caller's variable, which is why each call names T
  // explicitly: Put<ViUInt16> writes two bytes whatever type the argument had. The copy also makes
  // no demand on the alignment of value.
  memcpy(value, &v, sizeof v);
  return VI_SUCCESS;
}

// Serves resource managers and find lists directly and sessions as the last resort. SetAttribute
// also calls it, just to learn whether an attribute exists.
ViStatus LibraryAttribute(ViAttr attr, void *value) {
  switch (attr) {
    case VI_ATTR_RSRC_SPEC_VERSION: return Put<ViUInt32>(value, VI_SPEC_VERSION);
    case VI_ATTR_RSRC_IMPL_VERSION: return Put<ViUInt32>(value, kImplVersion);
    case VI_ATTR_RSRC_MANF_ID: return Put<ViUInt16>(value, kManfId);
    case VI_ATTR_RSRC_MANF_NAME: return Str(value, kManfName);
    default: return VI_ERROR_NSUP_ATTR;
  }
}

// Runs under the caller's SessionUse but outside the operation gate, so these values can be read
// while another session holds the lock.
ViStatus SessionAttribute(CoreSession *s, ViAttr attr, void *value) {
  const kxvisaRsrcDesc &d = s->p.rsrc;
  switch (attr) {
    case VI_ATTR_RSRC_NAME: return Str(value, d.canonical);
    case VI_ATTR_RSRC_CLASS: return Str(value, d.rsrcClass);
    case VI_ATTR_INTF_TYPE: return Put<ViUInt16>(value, d.intfType);
    case VI_ATTR_INTF_NUM: return Put<ViUInt16>(value, d.intfNum);
    // The name is joined from its two parts: intfName "GPIB" with board "0" gives "GPIB0". The
    // temporary string lives until Str has copied it.
    case VI_ATTR_INTF_INST_NAME: return Str(value, (std::string(d.intfName) + d.board).c_str());
    case VI_ATTR_RSRC_LOCK_STATE: {
      // The state comes from the resource's record, not from this session, and an invalid record
      // reads as unlocked.
      ViUInt32 state = kxvisaRsrcGetLockState(s->p.io.rsrcRecord);
      return Put<ViUInt32>(value, state == KXVISA_RSRC_INVALID ? VI_NO_LOCK : state);
    }
    case VI_ATTR_TMO_VALUE: return Put<ViUInt32>(value, s->p.timeout);
    case VI_ATTR_TERMCHAR: return Put<ViUInt8>(value, s->p.termChar);
    case VI_ATTR_TERMCHAR_EN: return Put<ViBoolean>(value, s->p.termCharEn);
    case VI_ATTR_SEND_END_EN: return Put<ViBoolean>(value, s->p.sendEndEn);
    case VI_ATTR_SUPPRESS_END_EN: return Put<ViBoolean>(value, s->p.suppressEndEn);
    case VI_ATTR_IO_PROT: return Put<ViUInt16>(value, s->p.ioProt);
    case VI_ATTR_MAX_QUEUE_LENGTH: return Put<ViUInt32>(value, s->maxQueueLength);
    case VI_ATTR_USER_DATA: return Put<ViAttrState>(value, s->userData);
    case VI_ATTR_FILE_APPEND_EN: return Put<ViBoolean>(value, s->fileAppendEn);
    case VI_ATTR_RD_BUF_OPER_MODE: return Put<ViUInt16>(value, s->rdBufOperMode);
    case VI_ATTR_WR_BUF_OPER_MODE: return Put<ViUInt16>(value, s->wrBufOperMode);
    case VI_ATTR_RD_BUF_SIZE: return Put<ViUInt32>(value, s->rdBufSize);
    case VI_ATTR_WR_BUF_SIZE: return Put<ViUInt32>(value, s->wrBufSize);
    case VI_ATTR_DMA_ALLOW_EN: return Put<ViBoolean>(value, VI_FALSE);
    default: return LibraryAttribute(attr, value);
  }
}

bool IsBool(ViAttrState v) { return v == VI_TRUE || v == VI_FALSE; }

// VI_ERROR_NSUP_ATTR from here means "not a core attribute" and sends the caller on to the
// passport; every other result is final. Values are checked before they are stored, so a refused
// one leaves the old setting in place.
ViStatus SetSessionAttribute(CoreSession *s, ViAttr attr, ViAttrState v) {
  switch (attr) {
    case VI_ATTR_TMO_VALUE:
      s->p.timeout = ViUInt32(v);
      return VI_SUCCESS;
    case VI_ATTR_TERMCHAR:
      // Bits above the low 32 are ignored, but those within them must fit a byte: 0x0A is stored,
      // 0x10A is refused rather than cut to 0x0A.
      if ((v & 0xFFFFFFFFu) > 0xFF) return VI_ERROR_NSUP_ATTR_STATE;
      s->p.termChar = ViUInt8(v);
      return VI_SUCCESS;
    case VI_ATTR_TERMCHAR_EN:
    case VI_ATTR_SEND_END_EN:
    case VI_ATTR_SUPPRESS_END_EN:
    case VI_ATTR_FILE_APPEND_EN: {
      // Clients may pass a 32-bit value in a wider argument: only the low
      // 16 bits of a ViBoolean count.
      ViAttrState b = v & 0xFFFF;
      if (!IsBool(b)) return VI_ERROR_NSUP_ATTR_STATE;
      // The last arm takes whatever the first three do not match, so a case label added above
      // needs its own arm here, or it would overwrite fileAppendEn.
      ViBoolean *field = attr == VI_ATTR_TERMCHAR_EN    ? &s->p.termCharEn
                         : attr == VI_ATTR_SEND_END_EN  ? &s->p.sendEndEn
                         : attr == VI_ATTR_SUPPRESS_END_EN ? &s->p.suppressEndEn
                                                           : &s->fileAppendEn;
      *field = ViBoolean(b);
      return VI_SUCCESS;
    }
    case VI_ATTR_IO_PROT: {
      ViAttrState p = v & 0xFFFF;
      if (p != VI_PROT_NORMAL && p != VI_PROT_4882_STRS) return VI_ERROR_NSUP_ATTR_STATE;
      s->p.ioProt = ViUInt16(p);
      return VI_SUCCESS;
    }
    case VI_ATTR_MAX_QUEUE_LENGTH:
      // The test is on the value as it will be stored: 0x100000000 in a 64-bit argument becomes 0
      // and is refused.
      if (ViUInt32(v) == 0) return VI_ERROR_NSUP_ATTR_STATE;
      s->maxQueueLength = ViUInt32(v);
      return VI_SUCCESS;
    case VI_ATTR_USER_DATA:
      s->userData = v;
      return VI_SUCCESS;
    case VI_ATTR_RD_BUF_OPER_MODE:
    case VI_ATTR_WR_BUF_OPER_MODE: {
      ViAttrState m = v & 0xFFFF;
      if (m != VI_FLUSH_ON_ACCESS && m != VI_FLUSH_WHEN_FULL && m != VI_FLUSH_DISABLE) return VI_ERROR_NSUP_ATTR_STATE;
      (attr == VI_ATTR_RD_BUF_OPER_MODE ? s->rdBufOperMode : s->wrBufOperMode) = ViUInt16(m);
      return VI_SUCCESS;
    }
    // Refused here, before the passport is asked. The two buffer sizes do change, but through
    // viSetBuf.
    case VI_ATTR_RSRC_NAME:
    case VI_ATTR_RSRC_CLASS:
    case VI_ATTR_INTF_TYPE:
    case VI_ATTR_INTF_NUM:
    case VI_ATTR_INTF_INST_NAME:
    case VI_ATTR_RSRC_LOCK_STATE:
    case VI_ATTR_RSRC_SPEC_VERSION:
    case VI_ATTR_RSRC_IMPL_VERSION:
    case VI_ATTR_RSRC_MANF_ID:
    case VI_ATTR_RSRC_MANF_NAME:
    case VI_ATTR_RD_BUF_SIZE:
    case VI_ATTR_WR_BUF_SIZE:
      return VI_ERROR_ATTR_READONLY;
    default:
      return VI_ERROR_NSUP_ATTR;
  }
}

ViStatus GetAttribute(ViObject vi, ViAttr attrName, void *attrValue) {
  if (!attrValue) return VI_ERROR_USER_BUF;
  switch (Kind(HandleTable::KindOf(vi))) {
    case Kind::kSession: {
      // Holds the session until this branch returns; a close from another thread waits for that
      // before it frees the object.
      SessionUse s(vi);
      if (!s) return VI_ERROR_INV_OBJECT;
      if (kxvisaVectorTable *t = s->passport->table)
        if (auto get = reinterpret_cast<kxvisaPassportGetAttrProc>(KXVISA_VT_SLOT(t, kxvisaSlotGetAttribute))) {
          ViStatus status = get(s->p.io.handle, attrName, attrValue);
          // Any other status is final, errors included, so a failed read in the passport is not
          // hidden behind a core value.
          if (status != KXVISA_ERROR_NSUP_ATTR) return status;
        }
      return SessionAttribute(s.get(), attrName, attrValue);
    }
    case Kind::kEvent:
      return GetEventAttribute(vi, attrName, attrValue);
    case Kind::kRm:
      if (!Handles().Find(vi, Kind::kRm)) return VI_ERROR_INV_OBJECT;
      return LibraryAttribute(attrName, attrValue);
    case Kind::kFindList:
      if (!Handles().Find(vi, Kind::kFindList)) return VI_ERROR_INV_OBJECT;
      return LibraryAttribute(attrName, attrValue);
    default:
      return VI_ERROR_INV_OBJECT;
  }
}

// The order is the reverse of GetAttribute: the core is tried first here, and the passport gets
// only what the core does not know.
ViStatus SetAttribute(ViObject vi, ViAttr attrName, ViAttrState attrValue) {
  switch (Kind(HandleTable::KindOf(vi))) {
    case Kind::kSession: {
      SessionUse s(vi);
      if (!s) return VI_ERROR_INV_OBJECT;
      // The core's common attributes belong to the session alone and are
      // set past other sessions' locks. The passport's may reach the
      // device, so changing them is kept out by a lock, as I/O is.
      ViStatus status = SetSessionAttribute(s.get(), attrName, attrValue);
      if (status != VI_ERROR_NSUP_ATTR) return status;
      ViUInt16 entered = 0;
      status = visaEnterLockOper(s->p.io.handle, &entered);
      // Nothing was entered on this path, so there is no exit to match it.
      if (status != VI_SUCCESS) return status;
      // Stands as the answer when the passport has no table or no set slot; that path still runs
      // through the gate's exit below.
      status = VI_ERROR_NSUP_ATTR;
      if (kxvisaVectorTable *t = s->passport->table)
        if (auto set = reinterpret_cast<kxvisaPassportSetAttrProc>(KXVISA_VT_SLOT(t, kxvisaSlotSetAttribute)))
          status = set(s->p.io.handle, attrName, attrValue);
      visaExitLockOper(&s->p.io, entered);
      // Turns the services' code into the one clients of the C API know.
      return status == KXVISA_ERROR_NSUP_ATTR ? VI_ERROR_NSUP_ATTR : status;
    }
    case Kind::kEvent:
      return SetEventAttribute(vi, attrName);
    case Kind::kRm:
    case Kind::kFindList:
      if (!Handles().Find(vi, Kind(HandleTable::KindOf(vi)))) return VI_ERROR_INV_OBJECT;
      {
        // The value read is thrown away; only the status counts. VI_ATTR_RSRC_MANF_ID is found and
        // so reported read-only, while VI_ATTR_TMO_VALUE is not supported on these objects. The
        // size matches the limit in Str.
        char scratch[256];
        return LibraryAttribute(attrName, scratch) == VI_ERROR_NSUP_ATTR ? VI_ERROR_NSUP_ATTR : VI_ERROR_ATTR_READONLY;
      }
    default:
      return VI_ERROR_INV_OBJECT;
  }
}

}  // namespace

extern "C" {

// Errors on a session go to its exception handlers; event objects and
// resource managers have none.
KXVISA_CORE_EXPORT ViStatus viGetAttribute(ViObject vi, ViAttr attrName, void *attrValue) {
  // GetAttribute has returned before Reported is called, so its SessionUse has already ended when
  // the error is handed on.
  return Reported(vi, "viGetAttribute", GetAttribute(vi, attrName, attrValue));
}

KXVISA_CORE_EXPORT ViStatus viSetAttribute(ViObject vi, ViAttr attrName, ViAttrState attrValue) {
  // Here the operation gate has been left as well before any error is reported.
  return Reported(vi, "viSetAttribute", SetAttribute(vi, attrName, attrValue));
}

}  // extern "C"
