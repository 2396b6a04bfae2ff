// SPDX-License-Identifier: MIT
// Two small containers under the INI store: MemBlock, a growable block of
// bytes whose gained bytes are always zero, and ElemList, a counted array of
// equal-sized elements kept in one MemBlock and addressed by 1-based
// positions. Both take their memory from the C runtime heap and are not safe
// for concurrent use (the INI store uses them under the INI service
// semaphore).
//
// Positions (copy out, take out, element address, linear find): -1 stands
// for the first element and 0 for the last; after that mapping a position
// must lie in 1..count. Insertion reads them differently: 0 and count + 1
// append, -1 inserts before the first element, 1..count inserts before the
// element now at that position.
//
// Growth is by exactly the number of elements inserted: every append to a
// full list reallocates the block. The store's lists are short and built
// once per load.
#ifndef KXVISA_SRC_CONFIG_CONTAINERS_H
#define KXVISA_SRC_CONFIG_CONTAINERS_H

#include <cstdint>

namespace kxvisa::config {

struct MemBlock {
  uint8_t *data;  // owned; null only while size is 0
  uint32_t size;
};

// A block of size zero bytes, or null when memory is short.
MemBlock *MemBlockCreate(uint32_t size);
void MemBlockDestroy(MemBlock *block);  // null is ignored
uint32_t MemBlockSize(const MemBlock *block);
// 1 on success, 0 on failure with the block unchanged. Gained bytes are
// zero; shrinking keeps the first newSize bytes; an equal size changes
// nothing.
int MemBlockResize(MemBlock *block, uint32_t newSize);

// The list's block holds a 16-byte header (tag "LIST", capacity, element
// size, count) followed by the elements.
struct ElemList {
  MemBlock block;
};

constexpr uint32_t kListTag = 0x4C495354;  // "LIST" read big-endian

// compare(key, element) returns 0 for a match.
using ElemCompare = int (*)(const void *key, const void *element);

// An empty list (capacity 0), or null when memory is short.
ElemList *ListCreate(uint32_t elemSize);
// Frees the list; what the elements point to is the owner's to free first.
void ListDestroy(ElemList *list);
int32_t ListCount(const ElemList *list);  // 0 for null
// Inserts n elements copied from source (zero bytes when source is null).
// 1 on success; 0 for a null list, n <= 0, a position out of range or
// short memory, with the list unchanged.
int ListInsert(ElemList *list, const void *source, int32_t position, int32_t n);
// Copies n elements starting at position; does nothing when out of range.
void ListCopyOut(const ElemList *list, void *dest, int32_t position, int32_t n);
// Removes one element, copying it to dest first when dest is not null.
void ListTakeOut(ElemList *list, void *dest, int32_t position);
// The element's address, valid until the next insertion or removal; null
// for an empty list or a position out of range.
void *ListElemAddress(const ElemList *list, int32_t position);
// The first position at or after start whose element matches key, or 0.
// A null compare compares the key byte-wise over the element size.
int32_t ListLinearFind(const ElemList *list, const void *key, int32_t start, ElemCompare compare);

}  // namespace kxvisa::config

#endif  // KXVISA_SRC_CONFIG_CONTAINERS_H
