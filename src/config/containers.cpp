// SPDX-License-Identifier: MIT
// MemBlock and ElemList; see containers.h for the position conventions.
#include "config/containers.h"

#include <cstdlib>
#include <cstring>

namespace kxvisa::config {

// Zero bytes is a valid size: the block is then allocated with null data, so a null return means
// only that an allocation failed. The struct is released again when its data cannot be had.
MemBlock *MemBlockCreate(uint32_t size) {
  auto *block = static_cast<MemBlock *>(malloc(sizeof(MemBlock)));
  if (!block) return nullptr;
  block->data = nullptr;
  block->size = 0;
  if (size != 0) {
    block->data = static_cast<uint8_t *>(calloc(size, 1));
    if (!block->data) {
      free(block);
      return nullptr;
    }
    block->size = size;
  }
  return block;
}

void MemBlockDestroy(MemBlock *block) {
  if (!block) return;
  free(block->data);
  free(block);
}

uint32_t MemBlockSize(const MemBlock *block) { return block ? block->size : 0; }

int MemBlockResize(MemBlock *block, uint32_t newSize) {
  if (!block) return 0;
  if (newSize == block->size) return 1;
  if (newSize == 0) {
    free(block->data);
    block->data = nullptr;
    block->size = 0;
    return 1;
  }
  // The result goes to a separate pointer because a failed realloc leaves the old bytes allocated,
  // and the block must still own them. For an empty block data is null and realloc acts as malloc.
  auto *data = static_cast<uint8_t *>(realloc(block->data, newSize));
  if (!data) return 0;
  // Must run before size is overwritten below, since the old size marks where the gained bytes
  // begin.
  if (newSize > block->size) memset(data + block->size, 0, newSize - block->size);
  block->data = data;
  block->size = newSize;
  return 1;
}

namespace {

struct ListHeader {
  uint32_t tag;
  uint32_t capacity;
  uint32_t elemSize;
  int32_t count;
};
static_assert(sizeof(ListHeader) == 16, "list header is four 32-bit words");

// The block's bytes come from malloc, so the header is suitably aligned.
inline ListHeader *Header(const ElemList *list) {
  return reinterpret_cast<ListHeader *>(list->block.data);
}

inline uint8_t *Elements(const ElemList *list) { return list->block.data + sizeof(ListHeader); }

// Takes a mapped position, 1 or higher; -1 and 0 must go through MapPosition first. With 8-byte
// elements, position 3 lies 16 bytes past the first element, at byte 32 of the block.
inline uint8_t *Slot(const ElemList *list, int32_t position) {
  return Elements(list) + size_t(position - 1) * Header(list)->elemSize;
}

// Maps -1 to the first and 0 to the last position; 0 when out of range.
int32_t MapPosition(const ListHeader *h, int32_t position) {
  if (position == -1) position = 1;
  if (position == 0) position = h->count;
  if (position < 1 || position > h->count) return 0;
  return position;
}

}  // namespace

ElemList *ListCreate(uint32_t elemSize) {
  auto *list = static_cast<ElemList *>(malloc(sizeof(ElemList)));
  if (!list) return nullptr;
  list->block.data = static_cast<uint8_t *>(calloc(sizeof(ListHeader), 1));
  if (!list->block.data) {
    free(list);
    return nullptr;
  }
  list->block.size = sizeof(ListHeader);
  *Header(list) = ListHeader{kListTag, 0, elemSize, 0};
  return list;
}

void ListDestroy(ElemList *list) {
  if (!list) return;
  free(list->block.data);
  free(list);
}

int32_t ListCount(const ElemList *list) { return list ? Header(list)->count : 0; }

int ListInsert(ElemList *list, const void *source, int32_t position, int32_t n) {
  if (!list || n <= 0) return 0;
  ListHeader *h = Header(list);
  // Folds count + 1 into the append case, so the range check below needs to admit only -1 to
  // count.
  if (position == h->count + 1) position = 0;
  if (position > h->count || position < -1) return 0;
  if (n > INT32_MAX - h->count) return 0;
  const uint32_t elemSize = h->elemSize;
  // Slots left over from removals are used before the block grows. Everything that can fail comes
  // before the first element moves, which keeps a refused insertion free of effect.
  if (uint32_t(h->count) + uint32_t(n) > h->capacity) {
    // Grow by exactly n slots; refuse a size that does not fit 32 bits.
    uint64_t capacity = uint64_t(h->capacity) + uint32_t(n);
    uint64_t bytes = sizeof(ListHeader) + capacity * elemSize;
    if (capacity > UINT32_MAX || bytes > UINT32_MAX) return 0;
    if (!MemBlockResize(&list->block, uint32_t(bytes))) return 0;
    // The resize may have moved the block, so the old header pointer is dead.
    h = Header(list);
    h->capacity = uint32_t(capacity);
  }
  if (position == -1) position = h->count > 0 ? 1 : 0;
  uint8_t *at;
  if (position == 0) {
    at = Elements(list) + size_t(h->count) * elemSize;
  } else {
    at = Slot(list, position);
    // With 3 elements, inserting 2 at position 2 moves 3 - 2 + 1 = 2 elements, from positions 2
    // and 3 to 4 and 5. The ranges can overlap, hence memmove.
    memmove(at + size_t(n) * elemSize, at, size_t(h->count - position + 1) * elemSize);
  }
  if (source)
    memcpy(at, source, size_t(n) * elemSize);
  else
    memset(at, 0, size_t(n) * elemSize);
  h->count += n;
  return 1;
}

void ListCopyOut(const ElemList *list, void *dest, int32_t position, int32_t n) {
  if (!list || !dest || n < 1) return;
  const ListHeader *h = Header(list);
  position = MapPosition(h, position);
  // Copies all n or nothing: with 5 elements and position 4, n may be at most 2.
  if (position == 0 || n > h->count - position + 1) return;
  memcpy(dest, Slot(list, position), size_t(n) * h->elemSize);
}

void ListTakeOut(ElemList *list, void *dest, int32_t position) {
  if (!list) return;
  ListHeader *h = Header(list);
  position = MapPosition(h, position);
  if (position == 0) return;
  uint8_t *at = Slot(list, position);
  if (dest) memcpy(dest, at, h->elemSize);
  // Closes the gap but keeps the capacity. Taking out the last element moves zero bytes, so
  // JoinSection can trim from the end cheaply.
  memmove(at, at + h->elemSize, size_t(h->count - position) * h->elemSize);
  h->count -= 1;
}

void *ListElemAddress(const ElemList *list, int32_t position) {
  if (!list) return nullptr;
  position = MapPosition(Header(list), position);
  return position == 0 ? nullptr : Slot(list, position);
}

int32_t ListLinearFind(const ElemList *list, const void *key, int32_t start, ElemCompare compare) {
  if (!list || !key) return 0;
  const ListHeader *h = Header(list);
  start = MapPosition(h, start);
  if (start == 0) return 0;
  // The search runs forward without wrapping, so a start of 0 tests the last element alone.
  for (int32_t p = start; p <= h->count; ++p) {
    const uint8_t *element = Slot(list, p);
    int differs = compare ? compare(key, element) : memcmp(key, element, h->elemSize);
    if (differs == 0) return p;
  }
  return 0;
}

}  // namespace kxvisa::config
