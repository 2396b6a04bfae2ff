// SPDX-License-Identifier: MIT
// Object lists: creation order, unlinking anywhere in a list, validation
// with its flags, event contexts, enumeration, and behaviour while the
// library is unloading.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kxvisa/events.h"
#include "kxvisa/objects.h"
#include "kxvisa/sem.h"
#include "section/state.h"
#include "support/library.h"

namespace {

using kxvisa::test::LibraryTest;
using Objects = LibraryTest;

kxvisaSessionIO *NewSession() {
  ViObject handle = 0;
  auto *s = static_cast<kxvisaSessionIO *>(kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
  EXPECT_NE(s, nullptr);
  EXPECT_EQ(handle, ViObject(s));
  if (s) s->handle = ViSession(s);
  return s;
}

std::vector<void *> Walk(ViUInt32 kind) {
  std::vector<void *> seen;
  void *prev = nullptr;
  for (auto *o = static_cast<kxvisaObjectHeader *>(kxvisaGetFirstObject(kind)); o; o = o->next) {
    EXPECT_EQ(o->prev, prev);  // back links agree with forward links
    seen.push_back(o);
    prev = o;
  }
  return seen;
}

// The smallest size that kxvisaCreateObject accepts for each kind.
const ViUInt32 kMinSize[4] = {sizeof(kxvisaSessionIO), sizeof(kxvisaObjectHeader), sizeof(kxvisaObjectHeader),
                              sizeof(kxvisaEventTable)};

TEST_F(Objects, NewestFirstAndStamped) {
  for (ViUInt32 kind = 0; kind < 4; ++kind) {
    ViObject h1 = 0, h2 = 0;
    auto *a = static_cast<kxvisaObjectHeader *>(kxvisaCreateObject(kind, kMinSize[kind], &h1));
    auto *b = static_cast<kxvisaObjectHeader *>(kxvisaCreateObject(kind | 0x50000u, kMinSize[kind], &h2));  // high bits ignored
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->tag, KXVISA_OBJECT_TAG);
    EXPECT_EQ(b->kind, kind);
    EXPECT_EQ(kxvisaGetFirstObject(kind), b);
    EXPECT_EQ(Walk(kind), (std::vector<void *>{b, a}));
    EXPECT_NE(kxvisaGetObjectListMutex(kind), nullptr);
  }
}

TEST_F(Objects, InvalidKindsAndSizes) {
  ViObject h = 77;
  EXPECT_EQ(kxvisaCreateObject(4, 64, &h), nullptr);
  // Smaller than the fields that validation reads: a session object, an
  // event table's header, the common header.
  for (ViUInt32 kind = 0; kind < 4; ++kind) EXPECT_EQ(kxvisaCreateObject(kind, kMinSize[kind] - 1, &h), nullptr) << kind;
  EXPECT_EQ(h, 77u);
  EXPECT_EQ(kxvisaGetFirstObject(KXVISA_KIND_SESSION_IO), nullptr);
  EXPECT_EQ(kxvisaGetFirstObject(KXVISA_KIND_EVENT_TABLE), nullptr);
  EXPECT_EQ(kxvisaGetObjectListMutex(4), nullptr);
  EXPECT_EQ(kxvisaGetFirstObject(9), nullptr);
  void *o = kxvisaCreateObject(1, 64, &h);
  EXPECT_EQ(kxvisaFreeObject(7, o, h), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(kxvisaValidateRM(h), o);  // still there
  EXPECT_EQ(kxvisaFreeObject(1, nullptr, 0), VI_WARN_NULL_OBJECT);
  // Freed under the wrong kind: refused, left alone.
  EXPECT_EQ(kxvisaFreeObject(2, o, h), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(kxvisaValidateRM(h), o);
  EXPECT_EQ(kxvisaFreeObject(1, o, h), VI_SUCCESS);
}

TEST_F(Objects, FreeingHeadMiddleOrLastKeepsTheListConsistent) {
  for (int which = 0; which < 3; ++which) {
    std::vector<void *> made;
    for (int i = 0; i < 3; ++i) {
      ViObject h;
      made.push_back(kxvisaCreateObject(KXVISA_KIND_FIND_LIST, 32, &h));
    }
    std::vector<void *> order = {made[2], made[1], made[0]};  // newest first
    void *victim = order[which];
    ASSERT_EQ(kxvisaFreeObject(KXVISA_KIND_FIND_LIST, victim, ViObject(victim)), VI_SUCCESS);
    order.erase(order.begin() + which);
    EXPECT_EQ(Walk(KXVISA_KIND_FIND_LIST), order) << "freed position " << which;
    EXPECT_EQ(kxvisaValidateFindList(ViObject(victim)), nullptr);
    for (void *o : order) EXPECT_EQ(kxvisaFreeObject(KXVISA_KIND_FIND_LIST, o, ViObject(o)), VI_SUCCESS);
    EXPECT_EQ(kxvisaGetFirstObject(KXVISA_KIND_FIND_LIST), nullptr);
  }
}

TEST_F(Objects, ValidationOfSessions) {
  kxvisaSessionIO *s = NewSession();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(kxvisaValidateIoSession(0, 0), nullptr);
  kxvisaSessionIO stranger{};
  stranger.header.tag = KXVISA_OBJECT_TAG;
  EXPECT_EQ(kxvisaValidateIoSession(ViSession(&stranger), 0), nullptr);  // not in the list
  EXPECT_EQ(kxvisaValidateRM(ViObject(s)), nullptr);                      // wrong list

  EXPECT_EQ(kxvisaValidateIoSession(s->handle, 1), s);
  EXPECT_EQ(s->useCount, 1u);
  EXPECT_EQ(kxvisaValidateIoSession(s->handle, 5), s);  // use + mark closing
  EXPECT_EQ(s->useCount, 2u);
  EXPECT_EQ(s->closing, 1);
  EXPECT_EQ(kxvisaValidateIoSession(s->handle, 3), nullptr);  // refused, unchanged
  EXPECT_EQ(s->useCount, 2u);
  EXPECT_EQ(kxvisaValidateIoSession(s->handle, 0), s);  // as found
  EXPECT_EQ(kxvisaReleaseIoSession(s), VI_SUCCESS);
  EXPECT_EQ(s->useCount, 1u);
  EXPECT_EQ(kxvisaReleaseIoSession(nullptr), VI_SUCCESS);

  s->header.kind = 2;  // a header that lies about its kind fails validation with flags
  EXPECT_EQ(kxvisaValidateIoSession(s->handle, 1), nullptr);
  EXPECT_EQ(kxvisaValidateIoSession(s->handle, 0), s);
  s->header.kind = 0;

  ASSERT_EQ(kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, s->handle), VI_SUCCESS);
  for (ViUInt32 flags : {0u, 1u, 2u, 4u})
    EXPECT_EQ(kxvisaValidateIoSession(ViSession(s), flags), nullptr) << flags;
}


// Validation finds objects through an index beside the list, which grows
// as the list does: many objects of each kind, every other one freed, and
// the rest found, in list order, until the last is gone.
TEST_F(Objects, ValidationKeepsUpWithManyObjects) {
  constexpr int kCount = 1500;  // several times the index's first room
  auto valid = [](ViUInt32 kind, void *o) -> bool {
    switch (kind) {
      case KXVISA_KIND_SESSION_IO:
        return kxvisaValidateIoSession(ViSession(o), 0) == o;
      case KXVISA_KIND_RSRC_MANAGER:
        return kxvisaValidateRM(ViObject(o)) == o;
      default:
        return kxvisaValidateFindList(ViObject(o)) == o;
    }
  };
  for (ViUInt32 kind : {KXVISA_KIND_SESSION_IO, KXVISA_KIND_RSRC_MANAGER, KXVISA_KIND_FIND_LIST}) {
    std::vector<void *> made;
    for (int i = 0; i < kCount; ++i) {
      ViObject h = 0;
      void *o = kxvisaCreateObject(kind, kMinSize[kind], &h);
      ASSERT_NE(o, nullptr) << kind << " " << i;
      made.push_back(o);
    }
    for (int round = 0; round < 2; ++round) {
      std::vector<void *> kept;
      for (size_t i = 0; i < made.size(); ++i) {
        if (i % 2 == size_t(round)) {
          ASSERT_EQ(kxvisaFreeObject(kind, made[i], ViObject(made[i])), VI_SUCCESS);
          EXPECT_FALSE(valid(kind, made[i])) << "kind " << kind << ": a freed object still validates";
        } else {
          kept.push_back(made[i]);
        }
      }
      for (void *o : kept) EXPECT_TRUE(valid(kind, o)) << "kind " << kind << ": a listed object is not found";
      EXPECT_EQ(Walk(kind), std::vector<void *>(kept.rbegin(), kept.rend()));
      made = kept;
    }
    for (void *o : made) ASSERT_EQ(kxvisaFreeObject(kind, o, ViObject(o)), VI_SUCCESS);
    EXPECT_EQ(kxvisaGetFirstObject(kind), nullptr);
  }
}

// Validation takes no lock: threads that validate (and take uses of) a
// session while another thread frees it and creates new ones never read
// freed memory (the sanitizer builds check that), and they find a session
// only while it is listed.
TEST_F(Objects, ValidationRacingWithFreeAndCreate) {
  constexpr int kRounds = 2000;
  std::atomic<ViSession> current{0};
  std::atomic<bool> stop{false};
  std::atomic<long> found{0};
  std::vector<std::thread> validators;
  for (int t = 0; t < 3; ++t) {
    validators.emplace_back([&] {
      while (!stop.load()) {
        ViSession vi = current.load();
        if (!vi) continue;
        if (kxvisaSessionIO *s = kxvisaValidateIoSession(vi, KXVISA_VALIDATE_USE | KXVISA_VALIDATE_NCLOSING)) {
          EXPECT_EQ(ViSession(s), vi);
          ++found;
          kxvisaReleaseIoSession(s);
        }
      }
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    kxvisaSessionIO *s = NewSession();
    ASSERT_NE(s, nullptr);
    current.store(ViSession(s));
    std::this_thread::yield();
    // Closed as the core closes: marked, uses drained, then freed.
    ASSERT_EQ(kxvisaValidateIoSession(ViSession(s), KXVISA_VALIDATE_NCLOSING | KXVISA_VALIDATE_CLOSE), s);
    while (std::atomic_ref<ViUInt32>(s->useCount).load() != 0) std::this_thread::yield();
    ASSERT_EQ(kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, ViObject(s)), VI_SUCCESS);
  }
  stop = true;
  for (auto &t : validators) t.join();
  EXPECT_GT(found.load(), 0) << "the validators never met a listed session";
  EXPECT_EQ(kxvisaGetFirstObject(KXVISA_KIND_SESSION_IO), nullptr);
}

// The index grows (a new table, the old one freed once its readers have
// left) and is rebuilt as objects come and go, while other threads
// validate without the lock: a session listed all along is found in every
// table the validators may read, and no validator reads a table that was
// freed under it (the sanitizer builds check that).
TEST_F(Objects, ValidationFindsListedSessionsWhileTheIndexGrows) {
  kxvisaSessionIO *kept = NewSession();
  ASSERT_NE(kept, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<long> misses{0}, looks{0};
  std::vector<std::thread> validators;
  for (int t = 0; t < 3; ++t) {
    validators.emplace_back([&] {
      while (!stop.load()) {
        kxvisaSessionIO *s = kxvisaValidateIoSession(ViSession(kept), KXVISA_VALIDATE_USE | KXVISA_VALIDATE_NCLOSING);
        ++looks;
        if (s != kept) {
          ++misses;
          continue;
        }
        kxvisaReleaseIoSession(s);
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    std::vector<kxvisaSessionIO *> made;
    for (int i = 0; i < 1200; ++i) {
      kxvisaSessionIO *s = NewSession();
      ASSERT_NE(s, nullptr);
      made.push_back(s);
    }
    for (kxvisaSessionIO *s : made) ASSERT_EQ(kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, ViObject(s)), VI_SUCCESS);
  }
  stop = true;
  for (auto &t : validators) t.join();
  EXPECT_EQ(misses.load(), 0) << "a listed session was not found while the index changed";
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(kept->useCount, 0u);
  ASSERT_EQ(kxvisaFreeObject(KXVISA_KIND_SESSION_IO, kept, ViObject(kept)), VI_SUCCESS);
}

// A closer marks the session and then waits for its uses to drain; a use
// taken at the same moment either counts before the closer looks, or is
// refused. Once the closer has seen no use, none is ever taken again. Of
// two closers, only one marks the session.
TEST_F(Objects, NoUseIsTakenOnceTheCloserFoundNone) {
  for (int round = 0; round < 100; ++round) {
    kxvisaSessionIO *s = NewSession();
    ASSERT_NE(s, nullptr);
    std::atomic<bool> drained{false}, stop{false};
    std::atomic<int> lateUses{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 2; ++t) {
      users.emplace_back([&] {
        while (!stop.load()) {
          kxvisaSessionIO *v = kxvisaValidateIoSession(ViSession(s), KXVISA_VALIDATE_USE | KXVISA_VALIDATE_NCLOSING);
          if (!v) continue;
          // Held since before the closer looked, the use would have kept
          // it waiting: seen drained, the use was taken after it looked.
          if (drained.load()) ++lateUses;
          kxvisaReleaseIoSession(v);
        }
      });
    }
    std::atomic<int> closers{0};
    std::thread second([&] {
      if (kxvisaValidateIoSession(ViSession(s), KXVISA_VALIDATE_NCLOSING | KXVISA_VALIDATE_CLOSE)) ++closers;
    });
    if (kxvisaValidateIoSession(ViSession(s), KXVISA_VALIDATE_NCLOSING | KXVISA_VALIDATE_CLOSE)) ++closers;
    second.join();
    EXPECT_EQ(closers.load(), 1) << "round " << round;
    while (std::atomic_ref<ViUInt32>(s->useCount).load() != 0) std::this_thread::yield();
    drained = true;
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    stop = true;
    for (auto &t : users) t.join();
    EXPECT_EQ(lateUses.load(), 0) << "round " << round << ": a use was taken after the closer found none";
    EXPECT_EQ(s->useCount, 0u);
    ASSERT_EQ(kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, ViObject(s)), VI_SUCCESS);
  }
}

TEST_F(Objects, EventContextsAreDeliveredNodesOfListedTables) {
  ViObject h = 0;
  auto *t = static_cast<kxvisaEventTable *>(kxvisaCreateObject(KXVISA_KIND_EVENT_TABLE, KXVISA_EVENT_TABLE_SIZE(3), &h));
  ASSERT_NE(t, nullptr);
  t->capacity = 3;
  auto node = [&](int i) { return ViEvent(KXVISA_EVENT_NODE(t, i)); };
  for (int i = 1; i <= 3; ++i) KXVISA_EVENT_NODE(t, i)->state = KXVISA_NODE_RAISED;
  KXVISA_EVENT_NODE(t, 1)->state = KXVISA_NODE_DELIVERED;
  KXVISA_EVENT_NODE(t, 3)->state = KXVISA_NODE_DELIVERED;
  EXPECT_EQ(kxvisaValidateEvent(node(1)), node(1));
  EXPECT_EQ(kxvisaValidateEvent(node(2)), 0u);
  EXPECT_EQ(kxvisaValidateEvent(node(3)), node(3));
  EXPECT_EQ(kxvisaValidateEvent(node(3) + sizeof(kxvisaEventNode)), 0u);  // past the last node
  EXPECT_EQ(kxvisaValidateEvent(node(1) + 2), 0u);                        // inside a node
  EXPECT_EQ(kxvisaValidateEvent(ViEvent(t)), 0u);
  EXPECT_EQ(kxvisaValidateEvent(0), 0u);
  // A table that is not in the list contains nothing.
  kxvisaEventTable *copy = static_cast<kxvisaEventTable *>(malloc(KXVISA_EVENT_TABLE_SIZE(3)));
  memcpy(copy, t, KXVISA_EVENT_TABLE_SIZE(3));
  EXPECT_EQ(kxvisaValidateEvent(ViEvent(KXVISA_EVENT_NODE(copy, 1))), 0u);
  free(copy);
  ASSERT_EQ(kxvisaFreeObject(KXVISA_KIND_EVENT_TABLE, t, h), VI_SUCCESS);
  EXPECT_EQ(kxvisaValidateEvent(node(1)), 0u);
}

struct EnumLog {
  std::vector<ViSession> seen;
  ViStatus answer = VI_SUCCESS;
};

ViStatus Record(ViSession vi, ViAddr user) {
  auto *log = static_cast<EnumLog *>(user);
  log->seen.push_back(vi);
  // The list lock is recursive: validating from inside works.
  EXPECT_NE(kxvisaValidateIoSession(vi, 0), nullptr);
  return log->answer;
}

TEST_F(Objects, EnumerationSkipsClosingAndForeignSessions) {
  EnumLog empty;
  EXPECT_EQ(visaEnumSessions(Record, nullptr, &empty), VI_SUCCESS);
  EXPECT_TRUE(empty.seen.empty());
  EXPECT_EQ(visaEnumSessions(nullptr, nullptr, nullptr), VI_ERROR_INV_HNDLR_REF);

  auto *vt = reinterpret_cast<kxvisaVectorTable *>(0x1000);
  kxvisaSessionIO *a = NewSession(), *b = NewSession(), *c = NewSession(), *d = NewSession();
  a->vectorTable = vt;
  c->vectorTable = vt;
  d->vectorTable = vt;
  d->closing = 1;

  EnumLog all;
  EXPECT_EQ(visaEnumSessions(Record, nullptr, &all), VI_SUCCESS);
  EXPECT_EQ(all.seen, (std::vector<ViSession>{c->handle, b->handle, a->handle}));
  EnumLog mine;
  EXPECT_EQ(visaEnumSessions(Record, vt, &mine), VI_SUCCESS);
  EXPECT_EQ(mine.seen, (std::vector<ViSession>{c->handle, a->handle}));
  for (ViStatus stop : {VI_SUCCESS_NCHAIN, VI_ERROR_ABORT}) {
    EnumLog once;
    once.answer = stop;
    EXPECT_EQ(visaEnumSessions(Record, nullptr, &once), stop);
    EXPECT_EQ(once.seen.size(), 1u);
  }
  EnumLog warn;
  warn.answer = VI_WARN_UNKNOWN_STATUS;  // a warning does not stop the walk
  EXPECT_EQ(visaEnumSessions(Record, nullptr, &warn), VI_WARN_UNKNOWN_STATUS);
  EXPECT_EQ(warn.seen.size(), 3u);
}

// A callback that frees sessions: the one it is given, or the one after it.
struct Closer {
  std::vector<ViSession> seen;
  kxvisaSessionIO *victim = nullptr;  // freed at the first call, if set
  bool freeGiven = false;             // free the session it is given
};

ViStatus Close(ViSession vi, ViAddr user) {
  auto *c = static_cast<Closer *>(user);
  c->seen.push_back(vi);
  if (c->victim) {
    EXPECT_EQ(kxvisaFreeObject(KXVISA_KIND_SESSION_IO, c->victim, c->victim->handle), VI_SUCCESS);
    c->victim = nullptr;
  }
  if (c->freeGiven) {
    EXPECT_EQ(kxvisaFreeObject(KXVISA_KIND_SESSION_IO, reinterpret_cast<void *>(vi), vi), VI_SUCCESS);
  }
  return VI_SUCCESS;
}

TEST_F(Objects, EnumerationGoesOnWhenTheCallbackFreesSessions) {
  kxvisaSessionIO *a = NewSession(), *b = NewSession(), *c = NewSession();  // listed c, b, a
  ViSession ha = a->handle, hc = c->handle;
  Closer nextOne;
  nextOne.victim = b;  // freed while the walk stands on c
  EXPECT_EQ(visaEnumSessions(Close, nullptr, &nextOne), VI_SUCCESS);
  EXPECT_EQ(nextOne.seen, (std::vector<ViSession>{hc, ha}));

  Closer each;
  each.freeGiven = true;
  EXPECT_EQ(visaEnumSessions(Close, nullptr, &each), VI_SUCCESS);
  EXPECT_EQ(each.seen, (std::vector<ViSession>{hc, ha}));
  EXPECT_EQ(kxvisaGetFirstObject(KXVISA_KIND_SESSION_IO), nullptr);
}

// While unloading, the library's own waits give up at once: a list lock
// held by another thread makes validation fail instead of blocking, and a
// free still takes the object out of its list.
TEST_F(Objects, UnloadingMakesListWaitsGiveUp) {
  kxvisaSessionIO *s = NewSession();
  kxvisaSemHandle lock = kxvisaGetObjectListMutex(KXVISA_KIND_SESSION_IO);
  std::atomic<bool> held{false}, done{false};
  std::thread holder([&] {
    ASSERT_EQ(visaSemAcquire(lock, VI_TMO_INFINITE, nullptr), VI_SUCCESS);
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    visaSemRelease(lock, nullptr);
  });
  while (!held) std::this_thread::yield();
  kxvisa::lib::SetUnloading(true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kxvisaValidateIoSession(s->handle, 1), nullptr);
  EXPECT_EQ(kxvisaReleaseIoSession(s), VI_ERROR_TMO);
  ViObject h;
  EXPECT_EQ(kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &h), nullptr);
  EnumLog log;
  EXPECT_EQ(visaEnumSessions(Record, nullptr, &log), VI_ERROR_SYSTEM_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(s->useCount, 0u);

  // Freeing waits for the holder a while; once it lets go the object leaves.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
  });
  EXPECT_EQ(kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, ViObject(s)), VI_SUCCESS);
  release.join();
  holder.join();
  EXPECT_EQ(kxvisaGetFirstObject(KXVISA_KIND_SESSION_IO), nullptr);
  kxvisa::lib::SetUnloading(false);
}

// While unloading, a holder that keeps the list lock past the free's wait:
// the free returns all the same, and the object leaves its list and is freed
// (a leak under the leak checker otherwise) once the holder lets go and the
// next list operation runs; the holder's walk meanwhile stands on live
// memory.
TEST_F(Objects, FreeWhileAnotherThreadKeepsTheListLock) {
  kxvisaSessionIO *older = NewSession();
  kxvisaSessionIO *s = NewSession();
  kxvisaSemHandle lock = kxvisaGetObjectListMutex(KXVISA_KIND_SESSION_IO);
  std::atomic<bool> held{false}, freed{false};
  std::vector<ViUInt16> tagsSeen;
  std::thread holder([&] {
    ASSERT_EQ(visaSemAcquire(lock, VI_TMO_INFINITE, nullptr), VI_SUCCESS);
    held = true;
    while (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A walk under the lock after the free returned.
    for (auto *o = static_cast<kxvisaObjectHeader *>(kxvisaGetFirstObject(KXVISA_KIND_SESSION_IO)); o; o = o->next)
      tagsSeen.push_back(o->tag);
    visaSemRelease(lock, nullptr);
  });
  while (!held) std::this_thread::yield();
  kxvisa::lib::SetUnloading(true);
  EXPECT_EQ(kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, ViObject(s)), VI_SUCCESS);
  EXPECT_EQ(kxvisaValidateIoSession(ViSession(s), KXVISA_VALIDATE_USE), nullptr);
  freed = true;
  holder.join();
  kxvisa::lib::SetUnloading(false);
  EXPECT_EQ(tagsSeen.size(), 2u) << "the walk reached the older session";
  EXPECT_EQ(kxvisaValidateIoSession(ViSession(s), 0), nullptr);
  EXPECT_EQ(kxvisaGetFirstObject(KXVISA_KIND_SESSION_IO), older);
  EXPECT_EQ(older->header.prev, nullptr);
  EXPECT_EQ(kxvisaFreeObject(KXVISA_KIND_SESSION_IO, older, ViObject(older)), VI_SUCCESS);
}

}  // namespace
