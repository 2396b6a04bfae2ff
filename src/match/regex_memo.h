// SPDX-License-Identifier: MIT
// The memory of a search's inner results (hashed and direct tables),
// which bounds the work of nested repetitions (see regex.h). Only the
// search uses it.
#ifndef KXVISA_MATCH_REGEX_MEMO_H
#define KXVISA_MATCH_REGEX_MEMO_H

#include <cstddef>
#include <cstdint>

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

// Zero-filled memory for one search, handed out in order from chunks and
// released all at once when the search ends (the direct tables below are
// many small blocks that all live exactly that long).
class Arena {
 public:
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
    if (!head_ || head_->size - head_->used < bytes) {
      size_t size = head_ ? head_->size * 2 : 4096;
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

  // The entry for (tag, node, a, b), or null when it is not kept here.
  // Sets *failed when memory ran out.
  uint16_t *Entry(int tag, int32_t id, int32_t a, int32_t b, bool *failed) {
    if (side_ > uint32_t(kMaxLength) + 1 || id >= nodeCount_) return nullptr;
    if (!tables_) {
      tables_ = static_cast<uint16_t ***>(arena_.Zeroed(size_t(nodeCount_) * kTags * sizeof(uint16_t **)));
      if (!tables_) return Fail(failed);
    }
    uint16_t **&rows = tables_[id * kTags + tag];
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

  bool Spend(size_t bytes) {
    if (used_ + bytes > kBudget) return false;
    used_ += bytes;
    return true;
  }

  int32_t nodeCount_;
  uint32_t side_;
  size_t used_ = 0;
  uint16_t ***tables_ = nullptr;
  Arena arena_;
};

}  // namespace kxvisa::match::rx

#endif  // KXVISA_MATCH_REGEX_MEMO_H
