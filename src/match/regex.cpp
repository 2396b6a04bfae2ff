// Regular expression engine: tokeniser, parser, annotation and search.
//
// Map of this file:
//   1. node kinds (the node itself is in regex.h)
//   2. tokenising (one pass, class and range states)
//   3. parsing (recursive descent; an alternation binds single primaries)
//   4. annotation (first-byte sets, minimum lengths), compiling, freeing
//   5. the memory of inner results (hashed and direct tables)
//   6. search: Match, CanStart, the split search, Repeat, Choose, and their
//      remembered forms (RepeatFrom, ChooseFrom, Chain, TargetScan)
//   7. RegexSearch and compiled programs (start positions, both directions)
#include "match/regex.h"

#include <cstring>

#include "kxvisa/platform.h"

namespace kxvisa::match {

// ----------------------------------------------------------- 1. node kinds

enum RxKind : int32_t {
  kLiteral = 0,
  kAlternation = 1,
  kZeroOrMore = 2,
  kOneOrMore = 3,
  kGroup = 4,
  kCharSet = 5,
  kAnyChar = 6,
};

namespace {

uint8_t AsciiUpper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 'a' + 'A') : c; }
uint8_t AsciiLower(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c - 'A' + 'a') : c; }

// ----------------------------------------------------------- 2. tokenising

enum TokKind : uint8_t {
  kTokBar,
  kTokStar,
  kTokPlus,
  kTokAny,
  kTokOpen,
  kTokClose,
  kTokClassOpen,
  kTokClassClose,
  kTokNegate,
  kTokLiteral,  // lo is the byte
  kTokRange,    // lo..hi
};

struct Token {
  uint8_t kind, lo, hi;
};

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the escape whose `\` is at p[i]; on success *value is its byte and
// *used the bytes it took, the `\` included.
int ReadEscape(const uint8_t *p, size_t i, uint8_t *value, size_t *used) {
  uint8_t c = p[i + 1];
  if (c == 0) return kRxTrailingEscape;
  if (c == 't' || c == 'T') {
    *value = 9;
    *used = 2;
    return kRxOk;
  }
  if (c == 'x' || c == 'X') {
    if (p[i + 2] == 0 || p[i + 3] == 0) return kRxBadHexEscape;
    int hi = HexValue(p[i + 2]), lo = HexValue(p[i + 3]);
    if (hi < 0 || lo < 0) return kRxBadHexEscape;
    *value = uint8_t(hi * 16 + lo);
    *used = 4;
    return kRxOk;
  }
  *value = c;
  *used = 2;
  return kRxOk;
}

// Every token comes from at least one pattern byte, so `length` entries are
// always enough.
int Tokenise(const uint8_t *p, size_t length, Token *tokens, int32_t *count) {
  int32_t n = 0;
  int depth = 0;
  bool inClass = false;
  size_t classStart = 0;
  int rangeState = 0;  // 0 expecting a member, 1 after a member, 2 after '-'
  auto addMember = [&](uint8_t c) {
    if (rangeState == 2) {
      tokens[n - 1].hi = c;
      rangeState = 0;
    } else {
      tokens[n++] = Token{kTokRange, c, c};
      rangeState = 1;
    }
  };
  for (size_t i = 0; i < length;) {
    uint8_t c = p[i];
    if (!inClass) {
      switch (c) {
        case '|': tokens[n++] = Token{kTokBar, 0, 0}; break;
        case '*': tokens[n++] = Token{kTokStar, 0, 0}; break;
        case '+': tokens[n++] = Token{kTokPlus, 0, 0}; break;
        case '?': tokens[n++] = Token{kTokAny, 0, 0}; break;
        case '(':
          tokens[n++] = Token{kTokOpen, 0, 0};
          ++depth;
          break;
        case ')':
          if (depth == 0) return kRxUnbalanced;
          tokens[n++] = Token{kTokClose, 0, 0};
          --depth;
          break;
        case '[':
          tokens[n++] = Token{kTokClassOpen, 0, 0};
          inClass = true;
          classStart = i;
          rangeState = 0;
          break;
        case ']': return kRxUnbalanced;
        case '\\': {
          uint8_t value;
          size_t used;
          int status = ReadEscape(p, i, &value, &used);
          if (status != kRxOk) return status;
          tokens[n++] = Token{kTokLiteral, value, value};
          i += used;
          continue;
        }
        default: tokens[n++] = Token{kTokLiteral, c, c}; break;
      }
      ++i;
      continue;
    }
    switch (c) {
      case '[': return kRxBadClass;
      case ']':
        if (rangeState == 2) return kRxBadClass;
        tokens[n++] = Token{kTokClassClose, 0, 0};
        inClass = false;
        break;
      case '^':
        if (i == classStart + 1)
          tokens[n++] = Token{kTokNegate, 0, 0};
        else
          addMember(c);
        break;
      case '-':
        if (rangeState != 1) return kRxBadClass;
        rangeState = 2;
        break;
      case '\\': {
        uint8_t value;
        size_t used;
        int status = ReadEscape(p, i, &value, &used);
        if (status != kRxOk) return status;
        addMember(value);
        i += used;
        continue;
      }
      default: addMember(c); break;
    }
    ++i;
  }
  if (inClass || depth > 0) return kRxUnbalanced;
  *count = n;
  return kRxOk;
}

// -------------------------------------------------------------- 3. parsing

// Every node comes from a token of its own, so the pool has room for one
// node per token.
struct Parser {
  const Token *tokens;
  int32_t count;
  int32_t cursor;
  bool caseSensitive;
  RxNode *nodes;  // room for `count` nodes
  RxNode *pool;   // the heap block that holds them, or null
  int32_t nextId;
  int32_t compound;  // nodes of kinds 1-4 made so far

  const Token *Peek() const { return cursor < count ? &tokens[cursor] : nullptr; }
  bool PeekIs(uint8_t kind) const { return cursor < count && tokens[cursor].kind == kind; }
};

int NewNode(Parser &ps, int32_t kind, RxNode **out) {
  if (ps.nextId >= ps.count) return kRxNoMemory;  // cannot happen: one node per token at most
  // Counted before a group's terms are parsed, so that the parser's own
  // recursion stays within the limit too.
  if (kind != kLiteral && kind != kCharSet && kind != kAnyChar && ++ps.compound > kRxMaxCompound)
    return kRxTooComplex;
  RxNode *node = &ps.nodes[ps.nextId];
  node->kind = kind;
  node->id = ps.nextId++;
  node->pool = ps.pool;
  *out = node;
  return kRxOk;
}

int ParseTerm(Parser &ps, RxNode **out);

int ParseCharSet(Parser &ps, RxNode **out) {
  ++ps.cursor;  // '['
  bool negated = false;
  if (ps.PeekIs(kTokNegate)) {
    negated = true;
    ++ps.cursor;
  }
  int32_t first = ps.cursor;
  while (ps.PeekIs(kTokRange)) ++ps.cursor;
  int32_t end = ps.cursor;
  if (first == end) return kRxEmptyClass;
  for (int32_t i = first; i < end; ++i)
    if (ps.tokens[i].lo > ps.tokens[i].hi) return kRxReversedRange;
  if (!ps.PeekIs(kTokClassClose)) return kRxUnbalanced;  // the tokeniser rules this out
  ++ps.cursor;

  RxNode *node;
  int status = NewNode(ps, kCharSet, &node);
  if (status != kRxOk) return status;
  node->hasSet = true;
  ByteSet &set = node->set;
  for (int32_t i = first; i < end; ++i)
    for (int c = ps.tokens[i].lo; c <= ps.tokens[i].hi; ++c) set.Add(uint8_t(c));
  if (!ps.caseSensitive) {
    // 'A'-'Z' are bits 1-26 of word 1 and 'a'-'z' bits 33-58: a letter
    // flagged in either case is flagged in both.
    uint64_t letters = ((set.bits[1] >> 1) | (set.bits[1] >> 33)) & 0x3FFFFFFu;
    set.bits[1] |= (letters << 1) | (letters << 33);
  }
  // Inverted after the folding, so [^a] excludes both cases.
  if (negated)
    for (uint64_t &word : set.bits) word = ~word;
  *out = node;
  return kRxOk;
}

// A primary, or *out null (and nothing consumed) when the next token starts
// none.
int ParsePrimary(Parser &ps, RxNode **out) {
  *out = nullptr;
  const Token *tok = ps.Peek();
  if (!tok) return kRxOk;
  switch (tok->kind) {
    case kTokAny:
      ++ps.cursor;
      return NewNode(ps, kAnyChar, out);
    case kTokLiteral: {
      ++ps.cursor;
      int status = NewNode(ps, kLiteral, out);
      if (status != kRxOk) return status;
      uint8_t c = tok->lo;
      (*out)->upper = ps.caseSensitive ? c : AsciiUpper(c);
      (*out)->lower = ps.caseSensitive ? c : AsciiLower(c);
      return kRxOk;
    }
    case kTokClassOpen:
      return ParseCharSet(ps, out);
    case kTokOpen: {
      ++ps.cursor;
      RxNode *group;
      int status = NewNode(ps, kGroup, &group);
      if (status != kRxOk) return status;
      RxNode **tail = &group->operand;
      for (;;) {
        RxNode *term;
        status = ParseTerm(ps, &term);
        if (status != kRxOk) return status;
        if (!term) break;
        *tail = term;
        tail = &term->next;
      }
      if (!group->operand) return kRxEmptyGroup;
      if (!ps.PeekIs(kTokClose)) return kRxUnbalanced;  // the tokeniser rules this out
      ++ps.cursor;
      *out = group;
      return kRxOk;
    }
    default:
      return kRxOk;
  }
}

// A primary followed by any number of `*`, `+` and `|primary`, each wrapping
// everything built so far. *out null when no term starts here.
int ParseTerm(Parser &ps, RxNode **out) {
  *out = nullptr;
  RxNode *built;
  int status = ParsePrimary(ps, &built);
  if (status != kRxOk) return status;
  if (!built) {
    if (ps.PeekIs(kTokStar) || ps.PeekIs(kTokPlus)) return kRxNothingToRepeat;
    if (ps.PeekIs(kTokBar)) return kRxNothingBeforeBar;
    return kRxOk;
  }
  for (;;) {
    const Token *tok = ps.Peek();
    if (!tok || (tok->kind != kTokStar && tok->kind != kTokPlus && tok->kind != kTokBar)) break;
    ++ps.cursor;
    RxNode *right = nullptr;
    if (tok->kind == kTokBar) {
      status = ParsePrimary(ps, &right);
      if (status == kRxOk && !right) status = kRxNothingAfterBar;
      if (status != kRxOk) return status;
    }
    RxNode *wrap;
    int32_t kind = tok->kind == kTokStar ? kZeroOrMore : tok->kind == kTokPlus ? kOneOrMore : kAlternation;
    status = NewNode(ps, kind, &wrap);
    if (status != kRxOk) return status;
    wrap->operand = built;
    wrap->right = right;
    built = wrap;
  }
  *out = built;
  return kRxOk;
}

// ----------------------------------------------------------- 4. annotation

// Flags the bytes with which `node` and the rest of its sequence can begin.
// A node of kinds 1-4 whose set is already made stands for its own walk,
// which is exactly what its set holds.
void AddFirst(const RxNode *node, ByteSet *table) {
  for (;;) {
    if (!node || node->kind == kAnyChar) {
      table->AddAll();
      return;
    }
    if (node->kind == kLiteral) {
      table->Add(node->upper);
      table->Add(node->lower);
      return;
    }
    if (node->hasSet) {  // CharSet members, or the walk of kinds 1-4
      table->Merge(node->set);
      return;
    }
    switch (node->kind) {
      case kAlternation:
        AddFirst(node->operand, table);
        node = node->right;
        break;
      case kZeroOrMore:
        AddFirst(node->operand, table);
        node = node->next;
        break;
      default:  // OneOrMore, Group
        node = node->operand;
        break;
    }
  }
}

void AnnotateSequence(RxNode *head);

// Set and minimum length of one node, its operands first. The node's next
// must already be annotated (AddFirst uses its set).
void AnnotateNode(RxNode *node) {
  switch (node->kind) {
    case kLiteral:
    case kCharSet:
    case kAnyChar:
      node->minLength = 1;
      return;
    case kAlternation:
      AnnotateNode(node->operand);
      AnnotateNode(node->right);
      node->minLength = node->operand->minLength < node->right->minLength ? node->operand->minLength
                                                                          : node->right->minLength;
      break;
    case kZeroOrMore:
      AnnotateNode(node->operand);
      node->minLength = 0;
      break;
    case kOneOrMore:
      AnnotateNode(node->operand);
      node->minLength = node->operand->minLength;
      break;
    case kGroup: {
      AnnotateSequence(node->operand);
      int64_t sum = 0;
      for (const RxNode *n = node->operand; n; n = n->next) sum += n->minLength;
      node->minLength = sum > INT32_MAX ? INT32_MAX : int32_t(sum);
      break;
    }
  }
  AddFirst(node, &node->set);
  node->hasSet = true;
}

RxNode *Reverse(RxNode *head) {
  RxNode *reversed = nullptr;
  while (head) {
    RxNode *next = head->next;
    head->next = reversed;
    reversed = head;
    head = next;
  }
  return reversed;
}

// Annotates a sequence from its end, so that each node's next is done
// before the node itself: the links are turned round for the walk, and
// every node is annotated once its own next link is back in place.
void AnnotateSequence(RxNode *head) {
  RxNode *node = Reverse(head), *restored = nullptr;
  while (node) {
    RxNode *previous = node->next;
    node->next = restored;
    AnnotateNode(node);
    restored = node;
    node = previous;
  }
}

}  // namespace

namespace {

// localPool (room for localCount nodes, may be null) holds the nodes when
// they fit; the expression then has no pool block to free.
int Compile(const char *pattern, int caseSensitive, RxNode **out, int32_t *nodeCount, RxNode *localPool = nullptr,
            int32_t localCount = 0) {
  if (out) *out = nullptr;
  if (!pattern || !out) return kRxNoPattern;
  size_t length = strlen(pattern);
  if (length == 0) return kRxEmptyPattern;
  if (length >= 0x7FFFFFFF / sizeof(RxNode)) return kRxNoMemory;
  // Short patterns keep their tokens on the stack.
  Token local[256];
  Token *tokens = local;
  if (length >= sizeof local / sizeof local[0])
    tokens = static_cast<Token *>(visaCalloc(uint32_t(length + 1), sizeof(Token)));
  if (!tokens) return kRxNoMemory;
  int32_t count = 0;
  int status = Tokenise(reinterpret_cast<const uint8_t *>(pattern), length, tokens, &count);
  RxNode *head = nullptr, *pool = nullptr;
  RxNode *nodes = nullptr;
  if (status == kRxOk && count <= localCount) {
    memset(localPool, 0, size_t(count) * sizeof(RxNode));
    nodes = localPool;
  } else if (status == kRxOk) {
    nodes = pool = static_cast<RxNode *>(visaCalloc(uint32_t(count), sizeof(RxNode)));
    if (!pool) status = kRxNoMemory;
  }
  if (status == kRxOk) {
    Parser ps{tokens, count, 0, caseSensitive != 0, nodes, pool, 0, 0};
    RxNode **tail = &head;
    for (;;) {
      RxNode *term;
      status = ParseTerm(ps, &term);
      if (status != kRxOk || !term) break;
      *tail = term;
      tail = &term->next;
    }
    if (status == kRxOk && (ps.cursor != ps.count || !head)) status = kRxUnbalanced;
    *nodeCount = ps.nextId;
  }
  if (status == kRxOk) {
    AnnotateSequence(head);
    // A Literal or AnyChar head gets a set of its own, for the start test.
    if (!head->hasSet) {
      AddFirst(head, &head->set);
      head->hasSet = true;
    }
  }
  if (tokens != local) visaFree(tokens);
  if (status != kRxOk) {
    visaFree(pool);
    return status;
  }
  *out = head;
  return kRxOk;
}

}  // namespace

int RegexCompile(const char *pattern, int caseSensitive, RxNode **out) {
  int32_t count;
  return Compile(pattern, caseSensitive, out, &count);
}

void RegexFree(RxNode **expr) {
  if (!expr || !*expr) return;
  visaFree((*expr)->pool);
  *expr = nullptr;
}

namespace {

// ------------------------------------------------- 5. memory of results

enum Outcome : int8_t { kNoMatch = 0, kMatched = 1, kImpossible = 2 };

struct Result {
  Outcome outcome;
  int32_t end;
};

// Open-addressed table of Repeat and Choose results, keyed by (node id,
// position, minimum end), for the length of one search. It is made only once
// a search has done some work, so that ordinary patterns never pay for it.
class Memo {
 public:
  ~Memo() { visaFree(slots_); }

  // False when the table could not be made or grown.
  bool Find(uint64_t key, Result *result) const {
    if (!slots_) return false;
    for (uint32_t i = Hash(key) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].key == 0) return false;
      if (slots_[i].key == key) {
        *result = Result{Outcome(slots_[i].outcome), slots_[i].end};
        return true;
      }
    }
  }

  bool Store(uint64_t key, Result result) {
    if (!slots_ || (used_ + 1) * 2 > mask_ + 1) {
      if (!Grow()) return false;
    }
    uint32_t i = Hash(key) & mask_;
    while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & mask_;
    if (slots_[i].key == 0) ++used_;
    slots_[i] = Slot{key, result.end, result.outcome};
    return true;
  }

 private:
  struct Slot {
    uint64_t key;  // 0: empty (stored keys are never 0)
    int32_t end;
    int8_t outcome;
  };

  static uint32_t Hash(uint64_t key) {
    key *= 0x9E3779B97F4A7C15ull;
    return uint32_t(key >> 32);
  }

  bool Grow() {
    uint32_t capacity = slots_ ? (mask_ + 1) * 2 : 1024;
    if (capacity == 0 || capacity > (1u << 23)) return false;
    auto *fresh = static_cast<Slot *>(visaCalloc(capacity, sizeof(Slot)));
    if (!fresh) return false;
    uint32_t freshMask = capacity - 1;
    if (slots_) {
      for (uint32_t j = 0; j <= mask_; ++j) {
        if (slots_[j].key == 0) continue;
        uint32_t i = Hash(slots_[j].key) & freshMask;
        while (fresh[i].key != 0) i = (i + 1) & freshMask;
        fresh[i] = slots_[j];
      }
      visaFree(slots_);
    }
    slots_ = fresh;
    mask_ = freshMask;
    return true;
  }

  Slot *slots_ = nullptr;
  uint32_t mask_ = 0;
  uint32_t used_ = 0;
};

// Direct tables for the same results: per (tag, node) a table of
// (length + 1) rows of (length + 1) 16-bit entries, each row made when
// first used (most tables are sparse), while their total stays within a
// budget; beyond it the hashed memory takes over. An entry is 0 while
// unknown, else 0x8000 | outcome << 13 | end.
class DenseMemo {
 public:
  static constexpr int kTags = 5;
  static constexpr int32_t kMaxLength = 8190;  // entries hold up to length + 1 in 13 bits
  static constexpr size_t kBudget = size_t(32) << 20;

  DenseMemo(int32_t nodeCount, int32_t length) : nodeCount_(nodeCount), side_(uint32_t(length) + 1) {}
  ~DenseMemo() {
    if (!tables_) return;
    for (int32_t i = 0; i < nodeCount_ * kTags; ++i) {
      if (!tables_[i]) continue;
      for (uint32_t r = 0; r < side_; ++r) visaFree(tables_[i][r]);
      visaFree(tables_[i]);
    }
    visaFree(tables_);
  }

  // The entry for (tag, node, a, b), or null when it is not kept here.
  // Sets *failed when memory ran out.
  uint16_t *Entry(int tag, int32_t id, int32_t a, int32_t b, bool *failed) {
    if (side_ > uint32_t(kMaxLength) + 1 || id >= nodeCount_) return nullptr;
    if (!tables_) {
      tables_ = static_cast<uint16_t ***>(visaCalloc(uint32_t(nodeCount_) * kTags, sizeof(uint16_t **)));
      if (!tables_) return Fail(failed);
    }
    uint16_t **&rows = tables_[id * kTags + tag];
    if (!rows) {
      if (!Spend(side_ * sizeof(uint16_t *))) return nullptr;
      rows = static_cast<uint16_t **>(visaCalloc(side_, sizeof(uint16_t *)));
      if (!rows) return Fail(failed);
    }
    uint16_t *&row = rows[a];
    if (!row) {
      if (!Spend(side_ * sizeof(uint16_t))) return nullptr;
      row = static_cast<uint16_t *>(visaCalloc(side_, sizeof(uint16_t)));
      if (!row) return Fail(failed);
    }
    return &row[b];
  }

 private:
  static uint16_t *Fail(bool *failed) {
    *failed = true;
    return nullptr;
  }

  bool Spend(size_t bytes) {
    if (used_ + bytes > kBudget) return false;
    used_ += bytes;
    return true;
  }

  int32_t nodeCount_;
  uint32_t side_;
  size_t used_ = 0;
  uint16_t ***tables_ = nullptr;
};

// ---------------------------------------------------------------- 6. search

// Positions are offsets in the whole text. Trying start position s works on
// the text from s to the end; because no step looks before its position and
// every length test is against the end of the text, a match from s is the
// same computation in whole-text offsets, so remembered results serve every
// start position of one search.
//
// The steps of Repeat are split in two: the split points, and what happens
// at one split (SplitOutcome), which depends only on the node, its position
// and the split. That outcome is the iteration chain of a repetition
// (Chain) over the descending scan of targets (TargetScan). Unbounded, all
// three are computed afresh every time. Bounded, each is remembered, and a
// Repeat whose node ends its sequence (no next, so its splits are simply
// max(first, minimum end) onwards) is answered by RepeatFrom, which
// remembers its result for every first split.
class Searcher {
 public:
  Searcher(const uint8_t *text, int32_t length, bool longest, RxWork work, int32_t nodeCount)
      : text_(text),
        length_(length),
        longest_(longest),
        bounded_(work != RxWork::kPlain),
        work_(work == RxWork::kRememberAtOnce ? kMemoAfter + 1 : 0),
        dense_(nodeCount, length) {}

  Result Match(const RxNode *node, int32_t pos, int32_t minEnd) {
    for (; node; node = node->next) {
      switch (node->kind) {
        case kLiteral:
          if (pos >= length_ || (text_[pos] != node->upper && text_[pos] != node->lower)) return {kNoMatch, 0};
          ++pos;
          break;
        case kCharSet:
          if (pos >= length_ || !node->set.Has(text_[pos])) return {kNoMatch, 0};
          ++pos;
          break;
        case kAnyChar:
          if (pos >= length_) return {kNoMatch, 0};
          ++pos;
          break;
        default:
          return Compound(node, pos, minEnd);
      }
    }
    return {kMatched, pos};
  }

  bool OutOfMemory() const { return outOfMemory_; }

 private:
  // What one split of a Repeat leads to. `recorded`: best becomes the
  // rest's end of this split. kNext: go on with the next split; kReturn:
  // return Matched with best (only without the longest flag).
  enum Step : int8_t { kNext = 0, kFinish = 1, kReturnImpossible = 2, kReturn = 3 };
  struct StepResult {
    bool recorded;
    Step step;
  };

  // Remembered results, one table with a tag per kind of entry.
  enum Tag : uint64_t { kTagMatch = 0, kTagFrom = 1, kTagTarget = 2, kTagChain = 3, kTagResolve = 4 };

  struct Key {
    Tag tag;
    const RxNode *node;
    int32_t a, b;
    uint64_t Hashed() const {
      return (uint64_t(tag) << 61) | (uint64_t(uint32_t(node->id) + 1) << 40) | (uint64_t(uint32_t(a)) << 20) |
             uint32_t(b);
    }
  };

  // The memory is set up only once a search has done some work, so that
  // ordinary patterns never pay for it.
  bool Remembering() {
    if (!bounded_) return false;
    if (work_ <= kMemoAfter) ++work_;
    return work_ > kMemoAfter;
  }

  // Counts work against the limit; true (and the search is over) once the
  // limit is passed.
  bool Spend(uint32_t units) {
    if (!bounded_) return false;
    steps_ += units;
    if (steps_ > kMaxSteps) outOfMemory_ = true;
    return outOfMemory_;
  }

  bool Recall(const Key &key, Result *result) {
    if (uint16_t *entry = dense_.Entry(key.tag, key.node->id, key.a, key.b, &outOfMemory_)) {
      if (!*entry) return false;
      *result = Result{Outcome((*entry >> 13) & 3), int32_t(*entry & 0x1FFF)};
      return true;
    }
    return memo_.Find(key.Hashed(), result);
  }

  void Remember(const Key &key, Result result) {
    if (Spend(1)) return;
    if (uint16_t *entry = dense_.Entry(key.tag, key.node->id, key.a, key.b, &outOfMemory_)) {
      *entry = uint16_t(0x8000 | (int(result.outcome) << 13) | (result.end & 0x1FFF));
      return;
    }
    if (!outOfMemory_ && !memo_.Store(key.Hashed(), result)) outOfMemory_ = true;
  }

  // Alternation, repetitions and groups. Any minimum end at or below pos
  // gives the same result, because every end that a match reports is at
  // least its position: such minimum ends are folded together.
  Result Compound(const RxNode *node, int32_t pos, int32_t minEnd) {
    if (minEnd < pos) minEnd = pos;
    if (outOfMemory_) return {kNoMatch, 0};
    if (bounded_ && Spend(1)) return {kNoMatch, 0};
    bool remember = Remembering();
    if (remember && node->kind == kAlternation && !node->next) return ChooseFrom(node, pos, minEnd);
    if (remember && node->kind != kAlternation && !node->next) {
      int minCount = node->kind == kZeroOrMore ? 0 : 1;
      if (!CanStart(node, pos)) return {kNoMatch, 0};
      int64_t first = int64_t(pos) + node->minLength;
      if (first > length_) return {kNoMatch, 0};
      int32_t split = first > minEnd ? int32_t(first) : minEnd;
      return RepeatFrom(node, pos, split, minCount, node->kind != kGroup);
    }
    Key key{kTagMatch, node, pos, minEnd};
    if (remember) {
      Result known;
      if (Recall(key, &known)) return known;
    }
    Result result;
    switch (node->kind) {
      case kAlternation: result = Choose(node, pos, minEnd); break;
      case kZeroOrMore: result = Repeat(node, pos, minEnd, 0, true); break;
      case kOneOrMore: result = Repeat(node, pos, minEnd, 1, true); break;
      default: result = Repeat(node, pos, minEnd, 1, false); break;  // Group
    }
    if (remember) Remember(key, result);
    return result;
  }

  // The quick test before trying a node at p; past the end the byte is 0.
  bool CanStart(const RxNode *node, int32_t p) const {
    if (!node) return true;
    uint8_t c = p < length_ ? text_[p] : 0;
    if (node->kind == kLiteral) return c == node->upper || c == node->lower;
    if (node->hasSet) return node->set.Has(c);
    return true;
  }

  struct Split {
    bool ok;
    int32_t split;
    int32_t restEnd;
  };

  // Where the rest of the sequence (node's next) begins, from the first
  // candidate f, and where it ends.
  Split SplitSearch(const RxNode *node, int32_t f, int32_t minEnd) {
    if (!node->next) {
      int32_t split = f > minEnd ? f : minEnd;
      return {true, split, split};
    }
    Split found{false, 0, 0};
    int32_t split = f;
    for (; split <= length_; ++split) {
      if (!CanStart(node->next, split)) continue;
      Result rest = Match(node->next, split, minEnd);
      if (rest.outcome == kImpossible) break;
      if (rest.outcome == kMatched && rest.end >= minEnd) {
        found = {true, split, rest.end};
        break;
      }
    }
    if (Spend(uint32_t(split - f) / 16)) return {false, 0, 0};
    return found;
  }

  static bool IsSingleByte(const RxNode *node) {
    return node->kind == kLiteral || node->kind == kCharSet || node->kind == kAnyChar;
  }

  // Match(operand, seg, target) for target = split, split - 1, ..., seg,
  // up to the first result that is not NoMatch.
  Result TargetScan(const RxNode *operand, int32_t seg, int32_t split) {
    // A single byte matches the same whatever the minimum end.
    if (IsSingleByte(operand)) return Match(operand, seg, split);
    if (!Remembering()) {
      Result t{kNoMatch, 0};
      for (int32_t target = split; target >= seg; --target) {
        t = Match(operand, seg, target);
        if (t.outcome != kNoMatch) break;
      }
      return t;
    }
    // Every target between the split and the one that decides has the
    // same answer.
    Result t{kNoMatch, 0};
    int32_t target = split;
    for (; target >= seg; --target) {
      if (Recall(Key{kTagTarget, operand, seg, target}, &t)) break;
      t = Match(operand, seg, target);
      if (t.outcome != kNoMatch) break;
    }
    int32_t low = target < seg ? seg : target;
    for (int32_t k = split; k >= low; --k) Remember(Key{kTagTarget, operand, seg, k}, t);
    return t;
  }

  // One step of a repetition's iteration chain at seg: its Matched end in
  // *end, or how the chain stops.
  bool ChainStep(const RxNode *node, int32_t split, int32_t seg, int minCount, int32_t *end, bool *recorded,
                 StepResult *stop) {
    Result t = TargetScan(node->operand, seg, split);
    *recorded = false;
    if (t.outcome == kImpossible) {
      *stop = {false, minCount == 1 ? kReturnImpossible : kFinish};
      return false;
    }
    if (t.outcome == kNoMatch) {
      *stop = {false, kFinish};
      return false;
    }
    *recorded = t.end == split;
    *end = t.end;
    if (*recorded && !longest_) {
      *stop = {true, kReturn};
      return false;
    }
    if (t.end == seg) {
      *stop = {*recorded, kFinish};
      return false;
    }
    if (t.end > split) {
      *stop = {*recorded, kNext};
      return false;
    }
    return true;
  }

  bool ByteMatches(const RxNode *node, int32_t p) const {
    if (p >= length_) return false;
    uint8_t c = text_[p];
    if (node->kind == kLiteral) return c == node->upper || c == node->lower;
    if (node->kind == kCharSet) return node->set.Has(c);
    return true;  // AnyChar
  }

  // The chain of a repeated single byte: each step takes one byte, so it
  // reaches the split (recording) unless a byte before it fails, and the
  // step from the split decides between going on and finishing.
  StepResult ByteChain(const RxNode *operand, int32_t split, int32_t seg) {
    if (Spend(uint32_t(split - seg) / 32)) return {false, kFinish};
    for (int32_t k = seg; k < split; ++k)
      if (!ByteMatches(operand, k)) return {false, kFinish};
    if (!longest_) return {true, kReturn};
    return {true, ByteMatches(operand, split) ? kNext : kFinish};
  }

  // The iterations of ZeroOrMore and OneOrMore at one split, from seg.
  StepResult Chain(const RxNode *node, int32_t split, int32_t seg, int minCount) {
    if (seg < split && IsSingleByte(node->operand)) return ByteChain(node->operand, split, seg);
    int32_t end;
    bool recorded;
    StepResult stop;
    if (!Remembering()) {
      bool any = false;
      for (;;) {
        bool more = ChainStep(node, split, seg, minCount, &end, &recorded, &stop);
        any = any || recorded;
        if (!more) return {any, stop.step};
        seg = end;
      }
    }
    // First pass: follow the chain to its stop or to a remembered step,
    // counting the steps that record.
    int records = 0;
    bool tailRecorded = false;
    Step kind;
    for (int32_t at = seg;;) {
      Result known;
      if (Recall(Key{kTagChain, node, split, at}, &known)) {
        kind = Step(known.outcome);
        tailRecorded = known.end != 0;
        break;
      }
      bool more = ChainStep(node, split, at, minCount, &end, &recorded, &stop);
      if (recorded) ++records;
      if (!more) {
        kind = stop.step;
        break;
      }
      at = end;
    }
    StepResult result{records > 0 || tailRecorded, kind};
    // Second pass (over remembered target scans): every step passed stops
    // the same way, and records when a record lies at or after it.
    for (int32_t at = seg; !outOfMemory_;) {
      Result known;
      if (Recall(Key{kTagChain, node, split, at}, &known)) break;
      Remember(Key{kTagChain, node, split, at}, Result{Outcome(kind), records > 0 || tailRecorded});
      bool more = ChainStep(node, split, at, minCount, &end, &recorded, &stop);
      if (recorded) --records;
      if (!more) break;
      at = end;
    }
    return result;
  }

  // Steps 5 to 7 of Repeat for one split.
  StepResult SplitOutcome(const RxNode *node, int32_t pos, int32_t split, int minCount, bool repeating) {
    if (minCount == 0 && split == pos) return {true, longest_ ? kNext : kReturn};
    if (!repeating) {
      Result t = Match(node->operand, pos, split);
      if (t.outcome == kImpossible) return {false, kReturnImpossible};
      if (t.outcome == kNoMatch || t.end < split) return {false, kFinish};
      if (t.end == split) return {true, longest_ ? kNext : kReturn};
      return {false, kNext};
    }
    return Chain(node, split, pos, minCount);
  }

  Result Repeat(const RxNode *node, int32_t pos, int32_t minEnd, int minCount, bool repeating) {
    bool haveBest = false;
    int32_t best = 0;
    auto finish = [&]() -> Result { return haveBest ? Result{kMatched, best} : Result{kNoMatch, 0}; };
    if (!CanStart(node, pos)) return {kNoMatch, 0};
    int64_t first = int64_t(pos) + node->minLength;
    if (first > length_) return {kNoMatch, 0};
    int32_t f = int32_t(first);
    for (;;) {
      Split sp = SplitSearch(node, f, minEnd);
      if (!sp.ok) return f == pos ? Result{kImpossible, 0} : finish();
      f = sp.split + 1;
      StepResult o = SplitOutcome(node, pos, sp.split, minCount, repeating);
      if (o.recorded) {
        best = sp.restEnd;
        haveBest = true;
      }
      if (o.step == kReturn) return {kMatched, best};
      if (o.step == kReturnImpossible) return {kImpossible, 0};
      if (o.step == kFinish || f > length_) return finish();
    }
  }

  // Repeat of a node without next, from the split `from` on: its splits
  // are from, from + 1, ..., and each one's rest ends at the split itself.
  // Remembers the result for every split passed.
  Result RepeatFrom(const RxNode *node, int32_t pos, int32_t from, int minCount, bool repeating) {
    int32_t lastRecord = -1;
    Result tail{kNoMatch, 0};  // what follows the splits scanned here
    int32_t split = from;
    for (;; ++split) {
      if (Recall(Key{kTagFrom, node, pos, split}, &tail)) break;
      StepResult o = SplitOutcome(node, pos, split, minCount, repeating);
      if (outOfMemory_) return {kNoMatch, 0};
      if (o.recorded) lastRecord = split;
      if (o.step == kReturnImpossible) {
        tail = {kImpossible, 0};
        ++split;
        break;
      }
      if (o.step != kNext || split + 1 > length_) {
        tail = {kNoMatch, 0};
        ++split;
        break;
      }
    }
    // From each split passed, the result is the tail's when it decides,
    // else the last record at or after that split.
    for (int32_t k = from; k < split; ++k) {
      Result r = tail;
      if (r.outcome == kNoMatch && lastRecord >= k) r = {kMatched, lastRecord};
      Remember(Key{kTagFrom, node, pos, k}, r);
    }
    Result r = tail;
    if (r.outcome == kNoMatch && lastRecord >= from) r = {kMatched, lastRecord};
    return r;
  }

  // The first split at or after `from` at which operand's match from pos
  // does not end beyond the split, and how it ends there: kMatched exactly
  // at the split, kNoMatch (no match, or ending before the split) or
  // kImpossible. A split of length + 1 means none. Remembered for every
  // split passed.
  Result Resolve(const RxNode *operand, int32_t pos, int32_t from) {
    Result event{kNoMatch, length_ + 1};
    int32_t split = from;
    for (; split <= length_; ++split) {
      if (Recall(Key{kTagResolve, operand, pos, split}, &event)) break;
      Result t = Match(operand, pos, split);
      if (t.outcome == kImpossible || t.outcome == kNoMatch || t.end <= split) {
        event = {t.outcome == kMatched && t.end == split ? kMatched : t.outcome == kImpossible ? kImpossible : kNoMatch,
                 split};
        ++split;
        break;
      }
    }
    for (int32_t k = from; k < split && k <= length_; ++k) Remember(Key{kTagResolve, operand, pos, k}, event);
    return event;
  }

  // Choose of an alternation without next: its splits are max(pos, minEnd)
  // onwards and each one's rest ends at the split itself, so the first
  // split at which either operand resolves decides.
  Result ChooseFrom(const RxNode *node, int32_t pos, int32_t minEnd) {
    if (!CanStart(node, pos)) return {kNoMatch, 0};
    int32_t from = pos > minEnd ? pos : minEnd;
    Result left = Resolve(node->operand, pos, from);
    Result right = Resolve(node->right, pos, from);
    if (outOfMemory_) return {kNoMatch, 0};
    int32_t first = left.end < right.end ? left.end : right.end;
    if (first > length_) return {kNoMatch, 0};
    if (left.end == first && left.outcome == kMatched) return {kMatched, first};
    if (right.end == first && right.outcome == kMatched) return {kMatched, first};
    // One operand or both ended at `first` without matching there.
    const Result &later = left.end == first ? right : left;
    bool bothEnded = left.end == right.end;
    if (!bothEnded) {
      if (later.end > length_) return {kNoMatch, 0};
      if (later.outcome == kMatched) return {kMatched, later.end};
    }
    return left.outcome == kImpossible && right.outcome == kImpossible ? Result{kImpossible, 0} : Result{kNoMatch, 0};
  }

  Result Choose(const RxNode *node, int32_t pos, int32_t minEnd) {
    if (!CanStart(node, pos)) return {kNoMatch, 0};
    const RxNode *operands[2] = {node->operand, node->right};
    bool live[2] = {true, true}, impossible[2] = {false, false};
    int32_t f = pos;
    for (;;) {
      Split sp = SplitSearch(node, f, minEnd);
      if (!sp.ok) return f == pos ? Result{kImpossible, 0} : Result{kNoMatch, 0};
      f = sp.split + 1;
      for (int k = 0; k < 2; ++k) {
        if (!live[k]) continue;
        Result t = Match(operands[k], pos, sp.split);
        if (t.outcome == kImpossible) {
          impossible[k] = true;
          live[k] = false;
        } else if (t.outcome == kNoMatch || t.end < sp.split) {
          live[k] = false;
        } else if (t.end == sp.split) {
          return {kMatched, sp.restEnd};
        }
      }
      if (impossible[0] && impossible[1]) return {kImpossible, 0};
      if (!live[0] && !live[1]) return {kNoMatch, 0};
      if (f > length_) return {kNoMatch, 0};
    }
  }

  // Compound steps taken before the memory is set up.
  static constexpr uint32_t kMemoAfter = 64;
  // Work a bounded search may do: compound steps, results remembered, and
  // a share of the positions that split scans and byte chains pass. Beyond
  // it the search gives up as if out of memory, which bounds one search to
  // some milliseconds. Ordinary expressions never come near it; nested
  // repetitions do against names of more than about 100 bytes (their work
  // grows with the square of the name's length per nested repetition).
  static constexpr uint32_t kMaxSteps = 1u << 18;

  const uint8_t *text_;
  int32_t length_;
  bool longest_;
  bool bounded_;
  bool outOfMemory_ = false;
  uint32_t work_;
  uint64_t steps_ = 0;
  DenseMemo dense_;
  Memo memo_;
};

}  // namespace

namespace {

// RegexSearch; with firstStartOnly, a forward search tries start 0 alone.
// The search proper, over a compiled expression; found/start/length
// are already 0/-1/-1. Returns 0, or kRxNoMemory.
int SearchCompiled(const RxNode *head, int32_t nodeCount, const char *text, int32_t length, int direction,
                   int longest, int32_t *found, int32_t *start, int32_t *matchLength, RxWork work,
                   bool firstStartOnly) {
  if (!text) length = 0;
  if (length < 0) {
    size_t n = strlen(text);
    length = n > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(n);
  }
  // Keys hold positions in 20 bits and node ids in 21; longer texts and
  // larger patterns run without the memory.
  if (length >= (1 << 20) - 1 || nodeCount >= (1 << 21) - 1) work = RxWork::kPlain;

  const auto *bytes = reinterpret_cast<const uint8_t *>(text);
  Searcher searcher(bytes, length, longest != 0, work, nodeCount);
  auto tryAt = [&](int32_t s) -> Result {
    if (length - s > 0 && !head->set.Has(bytes[s])) return {kNoMatch, 0};
    return searcher.Match(head, s, s);
  };
  auto report = [&](int32_t s, const Result &r) {
    *found = 1;
    *start = s;
    *matchLength = r.end - s;
  };

  if (length > 0) {
    if (direction != 0) {
      for (int32_t s = 0; s < (firstStartOnly ? 1 : length); ++s) {
        Result r = tryAt(s);
        if (searcher.OutOfMemory()) break;
        if (r.outcome == kMatched) {
          report(s, r);
          break;
        }
        if (r.outcome == kImpossible && direction == 1) break;
      }
    } else {
      Result r = tryAt(0);
      if (r.outcome != kImpossible && !searcher.OutOfMemory()) {
        int32_t lowest = r.outcome == kMatched ? 0 : 1;
        for (int32_t s = length - 1; s >= lowest; --s) {
          Result q = s == 0 ? r : tryAt(s);
          if (searcher.OutOfMemory()) break;
          if (q.outcome == kMatched) {
            report(s, q);
            break;
          }
        }
      }
    }
  }
  if (searcher.OutOfMemory()) {
    *found = 0;
    *start = -1;
    *matchLength = -1;
    return kRxNoMemory;
  }
  return kRxOk;
}

int Search(const char *pattern, int caseSensitive, const char *text, int32_t length, int direction, int longest,
           int32_t *found, int32_t *start, int32_t *matchLength, RxWork work, bool firstStartOnly) {
  int32_t dummy;
  if (!found) found = &dummy;
  if (!start) start = &dummy;
  if (!matchLength) matchLength = &dummy;
  *found = 0;
  *start = -1;
  *matchLength = -1;
  RxNode *head = nullptr;
  int32_t nodeCount = 0;
  RxNode localPool[48];
  int status = Compile(pattern, caseSensitive, &head, &nodeCount, localPool, 48);
  if (status != kRxOk) return status;
  status = SearchCompiled(head, nodeCount, text, length, direction, longest, found, start, matchLength, work,
                          firstStartOnly);
  RegexFree(&head);
  return status;
}

int WholeOf(int status, const char *text, int32_t length, int32_t found, int32_t start, int32_t matchLength) {
  if (length < 0 && text) length = int32_t(strlen(text));
  return status == kRxOk && found && start == 0 && matchLength == length ? 1 : 0;
}

}  // namespace

int RegexSearch(const char *pattern, int caseSensitive, const char *text, int32_t length, int direction,
                int longest, int32_t *found, int32_t *start, int32_t *matchLength, RxWork work) {
  return Search(pattern, caseSensitive, text, length, direction, longest, found, start, matchLength, work, false);
}

// The forward search reports the first start position that succeeds, so a
// match of the whole text is reported exactly when start 0 gives one: any
// later start that succeeds does not begin at 0. Trying start 0 alone
// gives the same answer without the scan of later starts.
int RegexMatchesWhole(const char *pattern, int caseSensitive, const char *text, int32_t length, int longest,
                      int32_t *whole, RxWork work) {
  int32_t found, start, matchLength;
  int status = Search(pattern, caseSensitive, text, length, 1, longest, &found, &start, &matchLength, work, true);
  *whole = WholeOf(status, text, length, found, start, matchLength);
  return status;
}

int RegexCompileInto(const char *pattern, int caseSensitive, RxProgram *program) {
  program->head = nullptr;
  RxNode *head = nullptr;
  int32_t count = 0;
  int status = Compile(pattern, caseSensitive, &head, &count, program->nodes, RxProgram::kNodes);
  if (status != kRxOk) return status;
  if (head->pool) {  // did not fit
    RegexFree(&head);
    return kRxNoMemory;
  }
  program->head = head;
  program->nodeCount = count;
  return kRxOk;
}

int RegexProgramMatchesWhole(const RxProgram *program, const char *text, int32_t length, int longest,
                             int32_t *whole) {
  int32_t found = 0, start = -1, matchLength = -1;
  int status = SearchCompiled(program->head, program->nodeCount, text, length, 1, longest, &found, &start,
                              &matchLength, RxWork::kRemember, true);
  *whole = WholeOf(status, text, length, found, start, matchLength);
  return status;
}

}  // namespace kxvisa::match
