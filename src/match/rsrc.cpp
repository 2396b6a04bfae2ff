// SPDX-License-Identifier: MIT
// Resource expression front end: matching one resource name against an
// expression, splitting remote expressions, and collecting found names.
//
// Map of this file:
//   1. preparing the pattern (attribute part, white space, remote prefix)
//   2. bracketing alternatives
//   3. visaMatchRsrcExpr, visaIsRsrcExprRemote
//   4. visaRsrcFound and the find list arrays
#include "match/rsrc.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "kxvisa/platform.h"
#include "kxvisa/rsrcexpr.h"
#include "match/regex.h"
#include "platform/thread.h"

namespace kxvisa::match {

namespace {

constexpr const char *kRemotePrefixes[] = {"visa://", "visa:/", "//", "/"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length of s when it is below limit, else limit (s is not read further).
size_t BoundedLength(const char *s, size_t limit) { return strnlen(s, limit); }

}  // namespace

// Each `|` inside a group becomes `)|(`, and the group's alternatives get
// an opening `(` at its start and a `)` before its close, so that they take
// the whole text on either side: `(GPIB|VXI)` becomes `((GPIB)|(VXI))`.
//
// The engine binds `|` to the single items next to it. The whole pattern is
// treated like a group as well, so `GPIB?*INSTR|VXI?*INSTR` becomes
// `((GPIB?*INSTR)|(VXI?*INSTR))`; the implicit outer group does not count
// towards the nesting limit. Inside parentheses the scan looks at `(`, `|`
// and `)` alone, even in a class or after `\`; outside all parentheses a `|`
// in a class or after `\` is left alone, since it was never an alternative
// there.
//
// buf holds *length bytes and a terminator in room for 3 * *length + 5.
// Returns false for too deep a nesting (a tenth open group) or an
// unbalanced `)`.
//
// The text is first moved to the end of the room and read from there while
// the rewritten text is written from the front, so that the cost stays
// linear in the length. Each byte read adds at most three bytes (a rewritten
// group's `(` and `)` two each, a `|` three, the first `|` outside all
// groups one more), so the writing never overtakes the reading.
bool BracketAlternatives(char *buf, size_t *length) {
  struct Group {
    size_t start;  // in the output, just after its `(`
    bool rewritten;
  };
  Group groups[kMaxGroupDepth];
  int depth = 0;
  bool topRewritten = false;
  const size_t n = *length;
  const char *in = static_cast<const char *>(memmove(buf + 2 * n + 4, buf, n + 1));
  size_t out = 0;
  // Puts `(` at output position at; only the text written since moves.
  auto openAt = [&](size_t at) {
    memmove(buf + at + 1, buf + at, out - at);
    buf[at] = '(';
    ++out;
  };
  // How the engine will read each byte: after `\`, or inside a class.
  bool escaped = false, inClass = false;
  for (size_t i = 0; i < n; ++i) {
    char c = in[i];
    bool plain = !escaped && !inClass;
    if (escaped)
      escaped = false;
    else if (c == '\\')
      escaped = true;
    else if (!inClass && c == '[')
      inClass = true;
    else if (inClass && c == ']')
      inClass = false;

    if (c == '(') {
      if (depth == kMaxGroupDepth) return false;
      buf[out++] = '(';
      groups[depth++] = Group{out, false};
    } else if (c == '|' && (depth > 0 || plain)) {
      // The group is the innermost open one: no start recorded after its
      // own moves with the insertion.
      Group *group = depth > 0 ? &groups[depth - 1] : nullptr;
      bool &rewritten = group ? group->rewritten : topRewritten;
      if (!rewritten) {
        openAt(group ? group->start : 0);
        rewritten = true;
      }
      memcpy(buf + out, ")|(", 3);
      out += 3;
    } else if (c == ')') {
      if (depth == 0) return false;
      if (groups[depth - 1].rewritten) buf[out++] = ')';
      buf[out++] = ')';
      --depth;
    } else {
      buf[out++] = c;
    }
  }
  if (topRewritten) {
    memcpy(buf + out, "))", 2);
    out += 2;
    openAt(0);
  }
  buf[out] = 0;
  *length = out;
  return true;
}

// Steps 1-6 of matching: the pattern that the engine is given, in buf.
// Returns false when the expression is malformed.
bool PreparePattern(const char *expression, char *local, size_t localSize, char **pattern, char **buffer) {
  *buffer = nullptr;
  size_t length = strcspn(expression, "{");  // the attribute part is matched elsewhere
  if (length > (0xFFFFFFFFu - 5) / 3) return false;
  char *buf = local;
  if (3 * length + 5 > localSize) {
    buf = static_cast<char *>(visaCalloc(uint32_t(3 * length + 5), 1));
    if (!buf) return false;
    *buffer = buf;
  }
  memcpy(buf, expression, length);
  while (length > 0 && IsSpace(buf[length - 1])) --length;
  buf[length] = 0;
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i)
    if (IsSpace(buf[i])) return false;
  char *p = buf;
  for (const char *prefix : kRemotePrefixes) {
    size_t n = strlen(prefix);
    if (visaStrnicmp(p, prefix, ViUInt32(n))) {
      p += n;
      break;
    }
  }
  size_t patternLength = length - size_t(p - buf);
  if (strpbrk(p, "()|") && !BracketAlternatives(p, &patternLength)) return false;
  *pattern = p;
  return true;
}

}  // namespace kxvisa::match

using namespace kxvisa;
using namespace kxvisa::match;

namespace {

// A resource search tests every candidate name against one expression, so
// each thread keeps the compiled form of the last expression it matched,
// whatever its length. The pattern a given expression compiles to never
// changes, so this changes no result.
//
// The entries form one process-wide list that only grows at its head (a
// compare-and-swap, no lock, so a fork at any point leaves it usable).
// Each entry belongs to one running thread, named by its thread stamp in
// `owner`; only the owner reads or changes the rest of the entry. A thread
// whose stamp has stopped running (it ended, or it ran in the parent of a
// fork) gives up its entry: the next thread that needs one takes it over
// with a compare-and-swap of `owner`, so the list stays as long as the
// largest number of threads that matched at the same time. A thread's own
// reference is trivially destructible (no thread-exit work, which would pin
// the library in memory) and counts only while its generation is the
// list's: the release at unload frees every entry and moves the generation
// on.
struct CachedExpression {
  CachedExpression *next;  // set before the entry is published, then fixed
  std::atomic<uint64_t> owner;
  char *text;  // the expression up to its attribute part, heap
  size_t length;
  size_t room;  // bytes allocated at text
  RxProgram program;  // head null: the expression is malformed
};

std::atomic<CachedExpression *> g_expressions{nullptr};
std::atomic<uint32_t> g_expressionGeneration{1};

struct ThreadExpression {
  CachedExpression *entry;
  uint32_t generation;
};
thread_local ThreadExpression tlsExpression;

uint64_t Packed(os::ThreadStamp stamp) { return uint64_t(stamp.slot) << 32 | stamp.generation; }

bool Running(uint64_t owner) {
  return owner && os::ThreadStampRunning(os::ThreadStamp{uint32_t(owner >> 32), uint32_t(owner)});
}

// The calling thread's entry, taken over or made when it has none; null
// when none can be had (no stamp, or no memory).
CachedExpression *OwnEntry() {
  ThreadExpression &mine = tlsExpression;
  const uint32_t generation = g_expressionGeneration.load(std::memory_order_acquire);
  if (mine.entry && mine.generation == generation) return mine.entry;
  const os::ThreadStamp stamp = os::CurrentThreadStamp();
  if (stamp.slot == 0) return nullptr;
  const uint64_t me = Packed(stamp);
  CachedExpression *entry = nullptr;
  for (CachedExpression *e = g_expressions.load(std::memory_order_acquire); e && !entry; e = e->next) {
    uint64_t owner = e->owner.load(std::memory_order_acquire);
    if (!Running(owner) && e->owner.compare_exchange_strong(owner, me, std::memory_order_acq_rel)) entry = e;
  }
  if (entry) {
    // The previous owner has stopped: what it left is ours to drop.
    RegexFreeProgram(&entry->program);
    entry->length = 0;
  } else {
    entry = static_cast<CachedExpression *>(visaCalloc(1, sizeof(CachedExpression)));
    if (!entry) return nullptr;
    entry->owner.store(me, std::memory_order_relaxed);
    CachedExpression *head = g_expressions.load(std::memory_order_relaxed);
    do entry->next = head;
    while (!g_expressions.compare_exchange_weak(head, entry, std::memory_order_release, std::memory_order_relaxed));
  }
  mine = ThreadExpression{entry, generation};
  return entry;
}

enum class Prepared { kReady, kMalformed, kFailed };

// Prepares and compiles expression (its first `length` bytes) into program.
Prepared CompileExpression(const char *expression, RxProgram *program) {
  program->head = nullptr;
  char local[3 * KXVISA_RSRC_NAME_SLOT + 5];
  char *buffer, *pattern;
  bool prepared = PreparePattern(expression, local, sizeof local, &pattern, &buffer);
  int status = prepared ? RegexCompileProgram(pattern, 0, program) : kRxOk;
  visaFree(buffer);
  if (!prepared || status != kRxOk) return status == kRxNoMemory ? Prepared::kFailed : Prepared::kMalformed;
  return Prepared::kReady;
}

// Whether the whole name matches program: VI_SUCCESS or VI_ERROR_RSRC_NFOUND,
// VI_ERROR_INV_EXPR when the search ran out of memory.
ViStatus MatchWhole(const RxProgram &program, const char *name, size_t nameLength) {
  int32_t whole = 0;
  int status = RegexProgramMatchesWhole(&program, name, int32_t(nameLength), 1, &whole);
  if (status < 0) return VI_ERROR_INV_EXPR;
  return whole ? VI_SUCCESS : VI_ERROR_RSRC_NFOUND;
}

}  // namespace

namespace kxvisa::match {

void ReleaseExpressionCache() {
  g_expressionGeneration.fetch_add(1, std::memory_order_acq_rel);
  CachedExpression *e = g_expressions.exchange(nullptr, std::memory_order_acq_rel);
  while (e) {
    CachedExpression *next = e->next;
    RegexFreeProgram(&e->program);
    visaFree(e->text);
    visaFree(e);
    e = next;
  }
}

}  // namespace kxvisa::match

extern "C" KXVISA_EXPORT ViStatus visaMatchRsrcExpr(ViObject handle, ViConstString expression,
                                                    ViConstString rsrcName, ViBoolean *attrPresent) {
  if (!handle) return VI_ERROR_INV_OBJECT;
  if (!expression || !rsrcName || !attrPresent) return VI_ERROR_USER_BUF;
  size_t nameLength = BoundedLength(rsrcName, KXVISA_RSRC_NAME_SLOT);
  if (nameLength >= KXVISA_RSRC_NAME_SLOT) return VI_ERROR_INV_RSRC_NAME;

  // Only a match of the whole name counts: a forward search, case ignored,
  // with the longest flag, that reports start 0 and the name's length.
  // The thread's kept expression holds no "{", so the expression is the
  // same exactly when it begins with that text and goes on with its end or
  // with "{"; one pass over it answers attrPresent as well.
  CachedExpression *entry = OwnEntry();
  if (entry && entry->text) {
    const size_t kept = entry->length;
    const char after = strncmp(entry->text, expression, kept) == 0 ? expression[kept] : 1;
    if (after == 0 || after == '{') {
      *attrPresent = after == '{' ? VI_TRUE : VI_FALSE;
      return entry->program.head ? MatchWhole(entry->program, rsrcName, nameLength) : VI_ERROR_INV_EXPR;
    }
  }
  *attrPresent = strchr(expression, '{') ? VI_TRUE : VI_FALSE;
  const size_t length = strcspn(expression, "{");

  RxProgram program;
  Prepared prepared = CompileExpression(expression, &program);
  if (prepared == Prepared::kFailed) return VI_ERROR_INV_EXPR;  // not kept: memory may come back
  // Keep it in the thread's entry; without one (or room for the text) the
  // program serves this call alone.
  if (entry && length + 1 > entry->room) {
    char *text = static_cast<char *>(visaCalloc(uint32_t(length + 1), 1));
    if (text) {
      visaFree(entry->text);
      entry->text = text;
      entry->room = length + 1;
    }
  }
  if (!entry || length + 1 > entry->room) {
    ViStatus status = prepared == Prepared::kReady ? MatchWhole(program, rsrcName, nameLength) : VI_ERROR_INV_EXPR;
    RegexFreeProgram(&program);
    return status;
  }
  RegexFreeProgram(&entry->program);
  memcpy(entry->text, expression, length);
  entry->text[length] = 0;
  entry->length = length;
  entry->program = program;
  return prepared == Prepared::kReady ? MatchWhole(entry->program, rsrcName, nameLength) : VI_ERROR_INV_EXPR;
}

extern "C" KXVISA_EXPORT ViBoolean visaIsRsrcExprRemote(ViConstString expression, ViChar *host,
                                                        ViConstString *rest) {
  if (host) host[0] = 0;
  if (!expression) {
    if (rest) *rest = expression;
    return VI_FALSE;
  }
  const char *hostStart;
  if (visaStrnicmp(expression, "visa://", 7))
    hostStart = expression + 7;
  else if (expression[0] == '/' && expression[1] == '/')
    hostStart = expression + 2;
  else {
    if (rest) *rest = expression;
    return VI_FALSE;
  }
  const char *slash = strchr(hostStart, '/');
  if (!slash) {
    if (rest) *rest = hostStart;
    return VI_FALSE;
  }
  if (host) strncat(host, hostStart, size_t(slash - hostStart));
  if (rest) *rest = slash + 1;
  return VI_TRUE;
}

extern "C" KXVISA_EXPORT ViStatus visaRsrcFound(void *findList, ViConstString rsrcName, ViUInt32 tag) {
  if (!findList || !rsrcName) return VI_ERROR_USER_BUF;
  auto *list = static_cast<kxvisaFindList *>(findList);
  size_t nameLength = BoundedLength(rsrcName, KXVISA_RSRC_NAME_SLOT);
  if (nameLength >= KXVISA_RSRC_NAME_SLOT) return VI_ERROR_INV_RSRC_NAME;

  char stored[KXVISA_RSRC_NAME_SLOT];
  if (list->remoteNames && !visaStrnicmp(rsrcName, "visa:/", 6)) {
    int n = snprintf(stored, sizeof stored, "%s%s", "visa:/", rsrcName);
    if (n < 0 || n >= int(sizeof stored)) return VI_ERROR_INV_RSRC_NAME;
  } else {
    memcpy(stored, rsrcName, nameLength + 1);
  }

  for (ViUInt32 i = 0; i < list->rsrcCount; ++i)
    if (visaStricmp(list->rsrcNames[i], stored)) return VI_ERROR_INV_SETUP;

  if (list->rsrcCount >= list->rsrcCapacity) {
    const ViUInt32 maxSlots = 0xFFFFFFFFu / KXVISA_RSRC_NAME_SLOT;
    if (list->rsrcCapacity > maxSlots - KXVISA_FIND_LIST_GROWTH) return VI_ERROR_ALLOC;
    ViUInt32 capacity = list->rsrcCapacity + KXVISA_FIND_LIST_GROWTH;
    void *grown = visaRealloc(list->rsrcNames, capacity * KXVISA_RSRC_NAME_SLOT);
    if (!grown) return VI_ERROR_ALLOC;
    list->rsrcNames = static_cast<ViChar(*)[KXVISA_RSRC_NAME_SLOT]>(grown);
    list->rsrcCapacity = capacity;
  }

  if (tag != 0) {
    bool known = false;
    for (ViUInt16 i = 0; i < list->tagCount && !known; ++i) known = list->tags[i] == tag;
    if (!known) {
      // tagCount is 16 bits wide: a 65536th distinct tag has no place.
      if (list->tagCount == 0xFFFF) return VI_ERROR_ALLOC;
      void *grown = visaRealloc(list->tags, (ViUInt32(list->tagCount) + 1) * sizeof(ViUInt32));
      if (!grown) return VI_ERROR_ALLOC;
      list->tags = static_cast<ViUInt32 *>(grown);
      list->tags[list->tagCount++] = tag;
    }
  }

  memcpy(list->rsrcNames[list->rsrcCount], stored, strlen(stored) + 1);
  ++list->rsrcCount;
  return VI_SUCCESS;
}
