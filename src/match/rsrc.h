// SPDX-License-Identifier: MIT
// Internal steps of the resource expression front end, for its tests.
#ifndef KXVISA_MATCH_RSRC_H
#define KXVISA_MATCH_RSRC_H

#include <cstddef>

namespace kxvisa::match {

// Groups that may be open at once in a resource expression.
inline constexpr int kMaxGroupDepth = 9;

// Rewrites the alternatives of every group, and of the whole pattern, so
// that each takes the entire text on its side of the `|`. buf holds *length
// bytes plus a terminator, in room for 3 * *length + 5. False when a tenth
// group opens or a `)` has no `(`.
bool BracketAlternatives(char *buf, size_t *length);

// The pattern that the engine matches for expression: the attribute part
// cut off, trailing white space removed, the remote prefix skipped and the
// alternatives bracketed, in local (localSize bytes) when it fits there,
// else in a heap block *buffer (null otherwise; release it with visaFree,
// also on failure). The pattern starts at *pattern. False when the
// expression is malformed or no memory was left.
bool PreparePattern(const char *expression, char *local, size_t localSize, char **pattern, char **buffer);

// Frees the compiled expressions that the threads keep for
// visaMatchRsrcExpr; the threads' references stop counting. Only while no
// other thread can be inside visaMatchRsrcExpr (the unload, alone).
void ReleaseExpressionCache();

}  // namespace kxvisa::match

#endif  // KXVISA_MATCH_RSRC_H
