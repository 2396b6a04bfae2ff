// SPDX-License-Identifier: MIT
// Thread stamps: a slot per running thread that holds one, with a
// generation that is odd while the slot's thread runs and moves on when it
// ends, so that a stamp of an ended thread never matches again.
//
// Slots live in chunks that are never moved: chunk 0 in static storage
// (most processes never need more, and nothing is left for a leak checker
// when the library is unloaded), chunk k > 0 of kFirstChunk << k slots on
// the heap, made when the slots before it are all held. Slot numbers start
// at 1. The free list and the count of slots ever used are guarded by
// g_lock; generations are atomic, since any thread tests any stamp.
//
// A thread's end is seen through a thread-specific key whose destructor
// hands the slot back. The key is deleted when the library is unloaded, so
// that no thread ending later calls into unmapped code; a forked child
// hands back every slot but the forking thread's.
#include <atomic>
#include <bit>
#include <cstdlib>
#include <pthread.h>

#include "platform/os.h"
#include "platform/thread.h"

namespace kxvisa::os {
namespace {

struct Slot {
  std::atomic<uint32_t> generation{0};  // odd while held by a running thread
  uint32_t nextFree = 0;                // guarded by g_lock
};

constexpr uint32_t kFirstChunk = 256;
constexpr unsigned kChunks = 24;  // kFirstChunk << 23: more slots than threads can exist

Slot g_firstChunk[kFirstChunk];
std::atomic<Slot *> g_chunks[kChunks] = {g_firstChunk};
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
uint32_t g_used = 0;      // slots ever handed out; guarded by g_lock
uint32_t g_freeHead = 0;  // guarded by g_lock
std::atomic<bool> g_closed{false};

pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_key_t g_key;
bool g_haveKey = false;

// The calling thread's stamp, slot 0 until it holds one. A slot's
// generation moves on only when its thread's end hands it back (which also
// clears this), and a forked child hands back only the other threads'
// slots, so the copy stays exact.
__thread ThreadStamp t_stamp;

// Chunk k holds slot numbers kFirstChunk * (2^k - 1) + 1 onwards.
unsigned ChunkOf(uint32_t index) { return unsigned(std::bit_width((index / kFirstChunk) + 1) - 1); }
uint32_t ChunkStart(unsigned k) { return kFirstChunk * ((1u << k) - 1); }

// The slot of a number, or null for one that was never handed out.
Slot *Find(uint32_t number) {
  if (number == 0) return nullptr;
  const uint32_t index = number - 1;
  const unsigned k = ChunkOf(index);
  if (k >= kChunks) return nullptr;
  Slot *chunk = g_chunks[k].load(std::memory_order_acquire);
  return chunk ? &chunk[index - ChunkStart(k)] : nullptr;
}

// Ends the slot's current holder and puts it on the free list (g_lock held).
void Free(uint32_t number) {
  Slot *s = Find(number);
  if (!s) return;
  s->generation.fetch_add(1, std::memory_order_release);
  s->nextFree = g_freeHead;
  g_freeHead = number;
}

void ThreadEnded(void *value) {
  const auto number = uint32_t(reinterpret_cast<uintptr_t>(value));
  pthread_mutex_lock(&g_lock);
  Free(number);
  pthread_mutex_unlock(&g_lock);
  t_stamp = {};
}

// Fork: the lock is held across it, so that the child finds the free list
// whole; in the child only the forking thread still runs.
void BeforeFork() { pthread_mutex_lock(&g_lock); }
void AfterForkInParent() { pthread_mutex_unlock(&g_lock); }
void AfterForkInChild() {
  for (uint32_t number = 1; number <= g_used; ++number) {
    Slot *s = Find(number);
    if (number != t_stamp.slot && s && (s->generation.load(std::memory_order_relaxed) & 1)) Free(number);
  }
  pthread_mutex_unlock(&g_lock);
}

void Setup() {
  g_haveKey = pthread_key_create(&g_key, ThreadEnded) == 0;
  pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

// A slot for the calling thread: the free list first, else the next one
// never used, making its chunk when it is the first of one. 0 when none.
uint32_t Claim() {
  pthread_once(&g_once, Setup);
  if (!g_haveKey || g_closed.load(std::memory_order_acquire)) return 0;
  pthread_mutex_lock(&g_lock);
  uint32_t number = g_freeHead;
  if (number) {
    g_freeHead = Find(number)->nextFree;
  } else {
    const uint32_t index = g_used;
    const unsigned k = ChunkOf(index);
    if (k < kChunks && !g_chunks[k].load(std::memory_order_relaxed)) {
      // calloc: zero is a valid Slot (generation 0, not held).
      g_chunks[k].store(static_cast<Slot *>(calloc(kFirstChunk << k, sizeof(Slot))), std::memory_order_release);
    }
    if (k < kChunks && g_chunks[k].load(std::memory_order_relaxed)) number = ++g_used;
  }
  if (number) Find(number)->generation.fetch_add(1, std::memory_order_release);
  pthread_mutex_unlock(&g_lock);
  if (number && pthread_setspecific(g_key, reinterpret_cast<void *>(uintptr_t(number))) != 0) {
    pthread_mutex_lock(&g_lock);
    Free(number);
    pthread_mutex_unlock(&g_lock);
    number = 0;
  }
  return number;
}

// Unloading: no thread that ends from now on may call ThreadEnded. The heap
// chunks go only when no other thread could still test a stamp in them.
struct Teardown {
  ~Teardown() {
    g_closed.store(true, std::memory_order_release);
    if (g_haveKey) pthread_key_delete(g_key);
    g_haveKey = false;
    if (!g_chunks[1].load(std::memory_order_acquire) || OtherThreadsRunning()) return;
    for (unsigned k = 1; k < kChunks; ++k) free(g_chunks[k].exchange(nullptr));
  }
} g_teardown;

// The first stamp of a thread (kept out of line: it takes a lock).
[[gnu::noinline]] ThreadStamp ClaimStamp() {
  const uint32_t number = Claim();
  Slot *s = Find(number);
  if (!s) return {};
  t_stamp = {number, s->generation.load(std::memory_order_relaxed)};
  return t_stamp;
}

}  // namespace

ThreadStamp CurrentThreadStamp() {
  const ThreadStamp stamp = t_stamp;
  if (stamp.slot) [[likely]]
    return stamp;
  return ClaimStamp();
}

bool ThreadStampRunning(ThreadStamp stamp) {
  Slot *s = Find(stamp.slot);
  if (!s) return false;
  const uint32_t generation = s->generation.load(std::memory_order_acquire);
  return (generation & 1) && generation == stamp.generation;
}

}  // namespace kxvisa::os
