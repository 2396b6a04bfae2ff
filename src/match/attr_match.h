// SPDX-License-Identifier: MIT
// Matching of a candidate resource's attributes against the attribute part
// of a resource expression: the registered library callbacks and the
// gathering of attribute values, below the export visaMatchAttrExpr, which
// adds the argument checks and the ViFindList list lock.
#ifndef KXVISA_SRC_MATCH_ATTR_MATCH_H
#define KXVISA_SRC_MATCH_ATTR_MATCH_H

#include "kxvisa/attrexpr.h"

namespace kxvisa::attr {

struct LibraryCallbacks {
  kxvisaOpenCallback open;
  kxvisaGetAttributeCallback getAttribute;
  kxvisaReservedCallback third;
  kxvisaCloseCallback close;
};

// The set stored by kxvisaSetLibraryCallbacks; all null before the first
// call. Each slot is read once: take one copy per search.
LibraryCallbacks RegisteredCallbacks();

// Opens rsrcName through callbacks.open, reads the values of the
// "VI_ATTR..." names of the attribute part of expression, evaluates it and
// closes the session again (whenever open stored a handle other than 0).
// expression must hold a '{'; open, getAttribute and close must be set;
// lookup may be null. The caller holds the ViFindList list lock.
// VI_SUCCESS, VI_ERROR_RSRC_NFOUND, VI_ERROR_INV_EXPR or VI_ERROR_ALLOC.
ViStatus MatchCandidate(const LibraryCallbacks &callbacks, ViSession session, const char *expression,
                        const char *rsrcName, kxvisaAttrLookup lookup, ViAddr lookupContext);

}  // namespace kxvisa::attr

#endif  // KXVISA_SRC_MATCH_ATTR_MATCH_H
