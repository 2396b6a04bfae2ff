// SPDX-License-Identifier: MIT
// The memory of a search's inner results (hashed and direct tables),
// which bounds the work of nested repetitions (see regex.h). Only the
// search uses it.
#ifndef KXVISA_MATCH_REGEX_MEMO_H
#define KXVISA_MATCH_REGEX_MEMO_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kxvisa/platform.h"

namespace kxvisa::match::rx {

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

  // Every bit of the key reaches the low bits that pick the slot (tags and
  // node ids sit in the high bits of the key).
  static uint32_t Hash(uint64_t key) {
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDull;
    key ^= key >> 33;
    return uint32_t(key);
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

// Zero-filled memory for one search, handed out in order and released all
// at once when the search ends (the direct tables below are many small
// blocks that all live exactly that long). The first kInline bytes lie in
// the arena itself, on the searcher's stack, and only the pieces handed out
// are cleared, so a search that remembers a little pays for a little; the
// chunks beyond come zeroed from the heap.
class Arena {
 public:
  static constexpr size_t kInline = 4096;

  Arena() = default;
  Arena(const Arena &) = delete;
  Arena &operator=(const Arena &) = delete;
  ~Arena() {
    while (head_) {
      Chunk *next = head_->next;
      visaFree(head_);
      head_ = next;
    }
  }

  // bytes of zeros, or null when memory is short.
  void *Zeroed(size_t bytes) {
    bytes = (bytes + 15) & ~size_t(15);
    if (!head_ && kInline - inlineUsed_ >= bytes) {
      void *p = inline_ + inlineUsed_;
      inlineUsed_ += bytes;
      memset(p, 0, bytes);
      return p;
    }
    if (!head_ || head_->size - head_->used < bytes) {
      size_t size = head_ ? head_->size * 2 : 2 * kInline;
      if (size < bytes) size = bytes;
      if (size > 0xFFFFFFFFu - sizeof(Chunk)) return nullptr;
      auto *chunk = static_cast<Chunk *>(visaCalloc(uint32_t(sizeof(Chunk) + size), 1));
      if (!chunk) return nullptr;
      chunk->next = head_;
      chunk->size = size;
      head_ = chunk;
    }
    void *p = head_->data + head_->used;
    head_->used += bytes;
    return p;
  }

 private:
  struct Chunk {
    Chunk *next;
    size_t used, size;
    alignas(16) unsigned char data[];
  };
  Chunk *head_ = nullptr;
  size_t inlineUsed_ = 0;
  alignas(16) unsigned char inline_[kInline];
};

// Direct tables for the same results: per (tag, node) a table of
// (length + 1) rows of (length + 1) 16-bit entries, each row made when
// first used (most tables are sparse), while their total stays within a
// budget; beyond it the hashed memory takes over. An entry is 0 while
// unknown, else 0x8000 | outcome << 13 | end. The tables are found through
// pages of kPage (tag, node) slots, each page made when first used, so that
// what a search sets up grows with the nodes it meets, not with the size of
// the whole expression.
class DenseMemo {
 public:
  static constexpr int kTags = 5;
  static constexpr int32_t kMaxLength = 8190;  // entries hold up to length + 1 in 13 bits
  static constexpr size_t kBudget = size_t(32) << 20;
  static constexpr int32_t kPage = 64;

  DenseMemo(int32_t nodeCount, int32_t length) : nodeCount_(nodeCount), side_(uint32_t(length) + 1) {}

  // bytes of zeros for the search's own use, or null when memory is short.
  void *Scratch(size_t bytes) { return arena_.Zeroed(bytes); }

  // The entry for (tag, node, a, b), or null when it is not kept here.
  // Sets *failed when memory ran out.
  uint16_t *Entry(int tag, int32_t id, int32_t a, int32_t b, bool *failed) {
    if (side_ > uint32_t(kMaxLength) + 1 || id >= nodeCount_) return nullptr;
    if (!pages_) {
      pages_ = static_cast<uint16_t ****>(arena_.Zeroed(PageCount() * sizeof(uint16_t ***)));
      if (!pages_) return Fail(failed);
    }
    const size_t slot = size_t(id) * kTags + size_t(tag);
    uint16_t ***&page = pages_[slot / kPage];
    if (!page) {
      page = static_cast<uint16_t ***>(arena_.Zeroed(kPage * sizeof(uint16_t **)));
      if (!page) return Fail(failed);
    }
    uint16_t **&rows = page[slot % kPage];
    if (!rows) {
      if (!Spend(side_ * sizeof(uint16_t *))) return nullptr;
      rows = static_cast<uint16_t **>(arena_.Zeroed(side_ * sizeof(uint16_t *)));
      if (!rows) return Fail(failed);
    }
    uint16_t *&row = rows[a];
    if (!row) {
      if (!Spend(side_ * sizeof(uint16_t))) return nullptr;
      row = static_cast<uint16_t *>(arena_.Zeroed(side_ * sizeof(uint16_t)));
      if (!row) return Fail(failed);
    }
    return &row[b];
  }

 private:
  static uint16_t *Fail(bool *failed) {
    *failed = true;
    return nullptr;
  }

  size_t PageCount() const { return (size_t(nodeCount_) * kTags + kPage - 1) / kPage; }

  bool Spend(size_t bytes) {
    if (used_ + bytes > kBudget) return false;
    used_ += bytes;
    return true;
  }

  int32_t nodeCount_;
  uint32_t side_;
  size_t used_ = 0;
  uint16_t ****pages_ = nullptr;
  Arena arena_;
};

}  // namespace kxvisa::match::rx

#endif  // KXVISA_MATCH_REGEX_MEMO_H
