// SPDX-License-Identifier: MIT
// Search: Match, CanStart, the split search, Repeat, Choose, and their
// remembered forms (RepeatFrom, ChooseFrom, Chain, TargetScan); then
// RegexSearch and compiled programs (start positions, both directions).
#include "match/regex.h"

#include <cstring>

#include "kxvisa/platform.h"
#include "match/regex_internal.h"
#include "match/regex_memo.h"

namespace kxvisa::match {
namespace rx {
namespace {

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
        direct_(work == RxWork::kRemember || work == RxWork::kRememberAtOnce),
        memoAfter_(MemoAfter(nodeCount)),
        work_(work == RxWork::kRememberAtOnce ? memoAfter_ + 1 : 0),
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

  // A kept result of an operand of a chain of alternations (ChainOperand).
  struct ChainSlot {
    uint64_t key;  // 0: empty (stored keys are never 0)
    Result result;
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
    if (work_ <= memoAfter_) ++work_;
    return work_ > memoAfter_;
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
    if (direct_) {
      if (node->shape == kRxShapeByteRun && longest_) return ByteRun(node, pos, minEnd);
      if (node->shape == kRxShapeWordChoice) return WordChoice(node, pos, minEnd);
    }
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
  // The bytes from seg that operand takes form one run; it is found once
  // for a repetition and serves each of its splits.
  StepResult ByteChain(const RxNode *operand, int32_t split, int32_t seg) {
    if (Spend(uint32_t(split - seg) / 32)) return {false, kFinish};
    const int32_t runEnd = RunEnd(operand, seg);
    if (runEnd < split) return {false, kFinish};
    if (!longest_) return {true, kReturn};
    return {true, runEnd > split ? kNext : kFinish};
  }

  // The first position at or after seg whose byte operand does not take
  // (the length at the end of the text).
  int32_t RunEnd(const RxNode *operand, int32_t seg) {
    if (operand != runNode_ || seg != runSeg_) {
      int32_t k = seg;
      if (operand->kind == kAnyChar)
        k = length_ > seg ? length_ : seg;
      else
        while (ByteMatches(operand, k)) ++k;
      runNode_ = operand;
      runSeg_ = seg;
      runEnd_ = k;
    }
    return runEnd_;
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
    // A group of a choice of words: no split beyond the longest word that
    // matches here can record or go on, so the scan ends there.
    int32_t lastSplit = length_;
    if (direct_ && !repeating && node->operand->shape == kRxShapeWordChoice) {
      lastSplit = WordMax(node->operand, pos);
      if (lastSplit < 0) return {kNoMatch, 0};
    }
    for (;;) {
      if (f > lastSplit) return finish();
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

  // An operand's result at one split, kept for the chain of alternations
  // that asks for it: an inner alternation of a chain is asked again from
  // every split of the one around it, and would otherwise repeat its own
  // scan (and so on down the chain) each time. Like the memory, the table
  // holds results that are pure functions of their key within one search,
  // so keeping them changes no result.
  Result ChainOperand(const RxNode *operand, int32_t pos, int32_t split, int32_t loopFirst) {
    // An operand has no next node, so its search starts its splits at the
    // greater of the minimum end and pos + its minimum length: below that,
    // every minimum end gives the same result, and one key serves them.
    const int64_t least = int64_t(pos) + operand->minLength;
    if (split < least && least <= length_) split = int32_t(least);
    const uint64_t key =
        (uint64_t(uint32_t(operand->id) + 1) << 42) | (uint64_t(uint32_t(pos)) << 21) | uint64_t(uint32_t(split));
    if (const ChainSlot *slot = FindChainSlot(key)) return slot->result;
    Result result = Match(operand, pos, split);
    if (split > loopFirst) KeepChainResult(key, result);
    return result;
  }

  // Every bit of the key reaches the low bits that pick the slot (node ids
  // sit in the high bits of the key).
  static uint32_t ChainHash(uint64_t key) {
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDull;
    key ^= key >> 33;
    return uint32_t(key);
  }

  const ChainSlot *FindChainSlot(uint64_t key) const {
    if (!chainSlots_) return nullptr;
    for (uint32_t i = ChainHash(key) & chainMask_;; i = (i + 1) & chainMask_) {
      if (chainSlots_[i].key == key) return &chainSlots_[i];
      if (chainSlots_[i].key == 0) return nullptr;
    }
  }

  // Open addressing, at most half full; a table that cannot grow keeps what
  // it has (the results are then computed again when asked).
  void KeepChainResult(uint64_t key, Result result) {
    if ((chainUsed_ + 1) * 2 > chainMask_ + 1) {
      const uint32_t capacity = chainSlots_ ? (chainMask_ + 1) * 2 : 64;
      auto *fresh = capacity <= (1u << 20) ? static_cast<ChainSlot *>(dense_.Scratch(capacity * sizeof(ChainSlot)))
                                           : nullptr;
      if (!fresh) return;
      for (uint32_t j = 0; chainSlots_ && j <= chainMask_; ++j) {
        if (chainSlots_[j].key == 0) continue;
        uint32_t i = ChainHash(chainSlots_[j].key) & (capacity - 1);
        while (fresh[i].key != 0) i = (i + 1) & (capacity - 1);
        fresh[i] = chainSlots_[j];
      }
      chainSlots_ = fresh;
      chainMask_ = capacity - 1;
    }
    uint32_t i = ChainHash(key) & chainMask_;
    while (chainSlots_[i].key != 0 && chainSlots_[i].key != key) i = (i + 1) & chainMask_;
    if (chainSlots_[i].key == 0) ++chainUsed_;
    chainSlots_[i] = ChainSlot{key, result};
  }

  Result Choose(const RxNode *node, int32_t pos, int32_t minEnd) {
    if (!CanStart(node, pos)) return {kNoMatch, 0};
    const bool chained = direct_ && node->operand->kind == kAlternation;
    const RxNode *operands[2] = {node->operand, node->right};
    bool live[2] = {true, true}, impossible[2] = {false, false};
    int32_t f = pos;
    // A chain keeps the results for splits after the first of its loop:
    // those are the ones that the loop of the same alternation, started
    // again from a later split by the one around it, asks for once more.
    int32_t loopFirst = -1;
    for (;;) {
      Split sp = SplitSearch(node, f, minEnd);
      if (!sp.ok) return f == pos ? Result{kImpossible, 0} : Result{kNoMatch, 0};
      if (loopFirst < 0) loopFirst = sp.split;
      f = sp.split + 1;
      for (int k = 0; k < 2; ++k) {
        if (!live[k]) continue;
        Result t = chained ? ChainOperand(operands[k], pos, sp.split, loopFirst) : Match(operands[k], pos, sp.split);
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

  // The direct forms (RxShape). They give what Repeat and Choose give for
  // the same node, position and minimum end.

  // Where a word (a single byte, or a group of single bytes) that starts at
  // pos ends, or -1 when it does not match there.
  int32_t WordEnd(const RxNode *word, int32_t pos) const {
    if (word->kind != kGroup) return ByteMatches(word, pos) ? pos + 1 : -1;
    for (const RxNode *n = word->operand; n; n = n->next, ++pos)
      if (!ByteMatches(n, pos)) return -1;
    return pos;
  }

  // The least end at or after minEnd of the words of a choice that match
  // at pos (*best is lowered to it), over the alternations of the chain.
  void WordLeast(const RxNode *node, int32_t pos, int32_t minEnd, int32_t *best) const {
    for (; node->kind == kAlternation; node = node->right) WordLeast(node->operand, pos, minEnd, best);
    int32_t end = WordEnd(node, pos);
    if (end >= minEnd && end < *best) *best = end;
  }

  // The greatest end of the words of a choice that match at pos, or -1.
  int32_t WordMax(const RxNode *node, int32_t pos) const {
    int32_t best = -1;
    for (; node->kind == kAlternation; node = node->right) {
      int32_t left = WordMax(node->operand, pos);
      if (left > best) best = left;
    }
    int32_t end = WordEnd(node, pos);
    return end > best ? end : best;
  }

  // Choose of a choice of words: it tries the splits from minEnd on and
  // stops at the first at which a live operand ends exactly; a word ends
  // at one place or nowhere, and the result of an inner choice is the
  // least end at or after the split among its words. So the result is the
  // least end at or after minEnd of all the words that match, and never
  // Impossible (no word is).
  Result WordChoice(const RxNode *node, int32_t pos, int32_t minEnd) const {
    if (!CanStart(node, pos)) return {kNoMatch, 0};
    int32_t best = INT32_MAX;
    WordLeast(node, pos, minEnd, &best);
    return best <= length_ ? Result{kMatched, best} : Result{kNoMatch, 0};
  }

  // Whether the single bytes from tail on match at p.
  bool TailAt(const RxNode *tail, int32_t p) const {
    for (; tail; tail = tail->next, ++p)
      if (!ByteMatches(tail, p)) return false;
    return true;
  }

  // Repeat of a repeated byte followed by tailLength single bytes, with
  // the longest flag. Its splits are the places c (from pos + minLength,
  // with c + tailLength at least minEnd) where the tail matches; the chain
  // of bytes from pos reaches a split when the run of repeated bytes does,
  // records it, and goes on while the run goes beyond it. So the result
  // ends the tail at the last such c within the run. None within the run:
  // NoMatch, or Impossible for a repetition of zero or more when the tail
  // matches nowhere at all (its first split search fails at pos itself).
  Result ByteRun(const RxNode *node, int32_t pos, int32_t minEnd) {
    if (!CanStart(node, pos)) return {kNoMatch, 0};
    const int64_t first = int64_t(pos) + node->minLength;
    if (first > length_) return {kNoMatch, 0};
    const RxNode *tail = node->next;
    const int32_t k = node->tailLength;
    const int32_t runEnd = RunEnd(node->operand, pos);
    const int32_t low = int32_t(first) > minEnd - k ? int32_t(first) : minEnd - k;
    const int32_t high = runEnd < length_ - k ? runEnd : length_ - k;
    Spend(uint32_t(length_ - pos) / 16);
    for (int32_t c = high; c >= low; --c)
      if (TailAt(tail, c)) return {kMatched, c + k};
    if (node->kind == kOneOrMore) return {kNoMatch, 0};
    for (int32_t c = high + 1 > low ? high + 1 : low; c <= length_ - k; ++c)
      if (TailAt(tail, c)) return {kNoMatch, 0};
    return {kImpossible, 0};
  }

  // Compound steps taken before the memory is set up: a few per node of
  // the expression, so that a large expression that a search passes once
  // (a long list of alternatives) never pays for the memory, while nested
  // repetitions, which ask for the same results again and again, soon get
  // it. At most kMemoAfterMost, far below the work limit, so that the
  // memory still bounds the nested repetitions of a huge expression.
  static constexpr uint32_t kMemoAfter = 64;
  static constexpr uint32_t kMemoAfterMost = 1024;
  static uint32_t MemoAfter(int32_t nodeCount) {
    const uint32_t n = nodeCount < 0 ? 0 : nodeCount > int32_t(kMemoAfterMost) ? kMemoAfterMost : uint32_t(nodeCount);
    const uint32_t perNodes = 4 * n;
    return perNodes < kMemoAfter ? kMemoAfter : perNodes > kMemoAfterMost ? kMemoAfterMost : perNodes;
  }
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
  bool direct_;  // the direct forms of RxShape are used
  bool outOfMemory_ = false;
  uint32_t memoAfter_;
  uint32_t work_;
  ChainSlot *chainSlots_ = nullptr;  // made when a chain first keeps a result
  uint32_t chainMask_ = 0;
  uint32_t chainUsed_ = 0;
  uint64_t steps_ = 0;
  DenseMemo dense_;
  Memo memo_;
  // The last run that RunEnd found.
  const RxNode *runNode_ = nullptr;
  int32_t runSeg_ = -1, runEnd_ = 0;
};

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
}  // namespace rx

int RegexSearch(const char *pattern, int caseSensitive, const char *text, int32_t length, int direction,
                int longest, int32_t *found, int32_t *start, int32_t *matchLength, RxWork work) {
  return rx::Search(pattern, caseSensitive, text, length, direction, longest, found, start, matchLength, work, false);
}

// The forward search reports the first start position that succeeds, so a
// match of the whole text is reported exactly when start 0 gives one: any
// later start that succeeds does not begin at 0. Trying start 0 alone
// gives the same answer without the scan of later starts.
int RegexMatchesWhole(const char *pattern, int caseSensitive, const char *text, int32_t length, int longest,
                      int32_t *whole, RxWork work) {
  int32_t found, start, matchLength;
  int status = rx::Search(pattern, caseSensitive, text, length, 1, longest, &found, &start, &matchLength, work, true);
  *whole = rx::WholeOf(status, text, length, found, start, matchLength);
  return status;
}

int RegexCompileProgram(const char *pattern, int caseSensitive, RxProgram *program) {
  program->head = nullptr;
  program->nodeCount = 0;
  RxNode *head = nullptr;
  int32_t count = 0;
  int status = rx::Compile(pattern, caseSensitive, &head, &count);
  if (status != kRxOk) return status;
  program->head = head;
  program->nodeCount = count;
  return kRxOk;
}

void RegexFreeProgram(RxProgram *program) {
  RegexFree(&program->head);
  program->nodeCount = 0;
}

int RegexProgramMatchesWhole(const RxProgram *program, const char *text, int32_t length, int longest,
                             int32_t *whole) {
  // A search from start 0 fails at once when the first byte is outside the
  // head's set, and an empty text is never searched.
  if (length == 0 || (length > 0 && !program->head->set.Has(uint8_t(text[0])))) {
    *whole = 0;
    return kRxOk;
  }
  int32_t found = 0, start = -1, matchLength = -1;
  int status = rx::SearchCompiled(program->head, program->nodeCount, text, length, 1, longest, &found, &start,
                              &matchLength, RxWork::kRemember, true);
  *whole = rx::WholeOf(status, text, length, found, start, matchLength);
  return status;
}

}  // namespace kxvisa::match
