// SPDX-License-Identifier: MIT
// Whole-system soak, bounded in time (KXVISA_SOAK_SECONDS, default 3):
//   - three peer processes lock (both kinds, with keys), unlock and pass
//     the gate at random on three resources (the peer's soak step, which
//     checks every status and, through a shared page, that no two living
//     sessions hold an exclusive lock at once);
//   - victim peers doing the same with exclusive locks only are killed
//     with SIGKILL at random moments and replaced;
//   - in this process: events raised through the queue (a short queue, so
//     that some find it full) and through a handler, resource and
//     attribute expression matches, and configuration queries while
//     another thread rewrites the configuration file.
// At the end: every surviving peer reports success; once a probe has
// attached, the resources are back at rest, with nothing of the killed
// victims left counted (sessions, locks, requests, operations); every event raised is delivered exactly once and only a
// full queue loses one, the configuration answers were values that had
// been written, in order. The figures are printed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <unistd.h>

#include "kxvisa/async.h"
#include "kxvisa/attrexpr.h"
#include "kxvisa/config.h"
#include "kxvisa/lifetime.h"
#include "kxvisa/lock.h"
#include "kxvisa/platform.h"
#include "kxvisa/registry.h"
#include "kxvisa/resource.h"
#include "kxvisa/rsrcexpr.h"
#include "procs.h"
#include "support/emulation.h"
#include "support/library.h"
#include "support/test_passport.h"

namespace kxvisa::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr ViEventType kServiceRequest = 0x3FFF200Bu;
constexpr int kResources = 3;

std::atomic<long> g_handled{0};
ViStatus CountingHandler(ViSession, ViEventType, ViEvent, ViAddr) {
  ++g_handled;
  return VI_SUCCESS;
}

// The passport's transfers behind the asynchronous operations: a read fills
// the buffer with its count's low byte, a move copies within one memory
// space (offsets into g_space); increments are 1.
ViByte g_space[16384];
ViStatus PassportRead(ViSession, ViByte *buf, ViUInt32 count, ViUInt32 *retCount) {
  memset(buf, int(count & 0xFF), count);
  if (retCount) *retCount = count;
  return VI_SUCCESS;
}
ViStatus PassportMove(ViSession, ViUInt16, ViBusAddress src, ViUInt16 width, ViUInt16, ViBusAddress dest, ViUInt16,
                      ViBusSize length) {
  if (uint64_t(src) + uint64_t(length) * width > sizeof g_space ||
      uint64_t(dest) + uint64_t(length) * width > sizeof g_space)
    return VI_ERROR_INV_PARAMETER;
  memmove(g_space + dest, g_space + src, size_t(length) * width);
  return VI_SUCCESS;
}
ViStatus PassportGetAttribute(ViSession, ViAttr, void *value) {
  *static_cast<ViUInt16 *>(value) = 1;
  return VI_SUCCESS;
}

// Starts an asynchronous operation as the core does: gate, job identity.
ViStatus Begin(kxvisaSessionIO *s, ViUInt16 operation, ViJobId *job) {
  ViUInt16 entered = 0;
  ViStatus st = visaEnterLockOper(s->handle, &entered);
  if (st != VI_SUCCESS) return st;
  static std::atomic<uint32_t> sequence{1};
  *job = ViJobId(operation) << 16 | (sequence++ & 0xFFFFu);
  std::atomic_ref<ViJobId>(s->asyncJobId).store(*job);
  return VI_SUCCESS;
}

// The candidate of the attribute matches: interface number 0.
ViStatus OpenCandidate(ViSession, ViConstString, ViUInt32, ViUInt32, ViSession *handle) {
  *handle = 77;
  return VI_SUCCESS;
}
ViStatus GetAttribute(ViSession, ViAttr attr, void *value) {
  if (attr != 0x3FFF0176u) return VI_ERROR_NSUP_OPER;
  *static_cast<ViUInt16 *>(value) = 0;
  return VI_SUCCESS;
}
ViStatus CloseCandidate(ViSession) { return VI_SUCCESS; }

// A session on resource id (the peers' soak sessions use 100 + r).
kxvisaSessionIO *OpenOn(ViUInt16 resource) {
  ViObject handle = 0;
  auto *s = static_cast<kxvisaSessionIO *>(kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
  if (!s) return nullptr;
  s->handle = handle;
  s->ownerProcess = visaProcGetID();
  s->rsrcIdA = resource;
  if (!kxvisaRsrcOpenSession(s)) return nullptr;
  return s;
}

void WriteConfig(const std::string &path, long value) {
  std::string tmp = path + ".new";
  {
    std::ofstream f(tmp);
    f << "[VISA-CONFIG]\n[SOAK]\nValue=" << value << "\nPadding=" << std::string(size_t(value % 200), 'x') << "\n";
  }
  rename(tmp.c_str(), path.c_str());
}

TEST(Soak, WholeSystemUnderRandomKills) {
  KXVISA_SKIP_UNDER_TSAN();
  if (RobustMutexAbandonmentUnsupported()) GTEST_SKIP() << kRobustMutexAbandonmentSkipReason;
  const char *env = getenv("KXVISA_SOAK_SECONDS");
  const int seconds = env && atoi(env) > 0 ? atoi(env) : 3;
  TempInstall install;
  install.Use();
  const std::string ini = install.dir() + "/WinCE/KXvisa/visaconf.ini";
  WriteConfig(ini, 1);
  char reason[KXVISA_ATTACH_REASON_SIZE];
  ASSERT_TRUE(AttachLibrary()) << (kxvisaGetAttachStatus(reason), reason);

  char page[] = "/tmp/kxvisa-rsoak-XXXXXX";
  int fd = mkstemp(page);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);
  std::vector<kxvisaSessionIO *> mine;
  for (int r = 0; r < kResources; ++r) {
    mine.push_back(OpenOn(ViUInt16(100 + r)));
    ASSERT_NE(mine.back(), nullptr);
  }
  auto script = [&](int secs, const char *mode) {
    return std::vector<std::string>{"soak," + std::to_string(secs) + ",3," + std::to_string(kResources) + "," + mode +
                                    "," + page};
  };

  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<bool> stop{false};
  std::atomic<long> eventOps{0}, matchOps{0}, configOps{0}, configWrites{1};
  long queued = 0, taken = 0, queueFull = 0, handlerRaised = 0, eventErrors = 0;
  long asyncReads = 0, asyncMoves = 0, asyncFailures = 0;
  std::string configFailure, matchFailure;

  std::thread async([&] {
    TestPassport passport;
    visaRegisterOper(passport.table(), "viRead", reinterpret_cast<kxvisaOperProc>(PassportRead));
    visaRegisterOper(passport.table(), "viMove", reinterpret_cast<kxvisaOperProc>(PassportMove));
    visaRegisterOper(passport.table(), "viGetAttribute", reinterpret_cast<kxvisaOperProc>(PassportGetAttribute));
    kxvisaSessionIO *a = passport.Open(4, 203);
    if (!a || passport.Support(a, {VI_EVENT_IO_COMPLETION}) != VI_SUCCESS ||
        passport.Enable(a, VI_EVENT_IO_COMPLETION, VI_QUEUE) != VI_SUCCESS) {
      ++asyncFailures;
      return;
    }
    static ViByte buf[4096];
    ViByte *src = g_space, *dest = g_space + 8192;
    std::mt19937 rng(2);
    while (!stop) {
      bool move = rng() % 2;
      ViUInt32 count = 512 + rng() % 3000;
      ViJobId job = 0;
      if (Begin(a, move ? kxvisaOperMoveAsync : kxvisaOperReadAsync, &job) != VI_SUCCESS) {
        ++asyncFailures;
        break;
      }
      memset(src, int(count & 0xFF), count);
      ViStatus st = move ? visaMoveAsyncFake(a->handle, VI_LOCAL_SPACE, 0, 1, VI_LOCAL_SPACE, 8192, 1, count, &job)
                         : visaReadAsyncFake(a->handle, buf, count, &job);
      if (st != VI_SUCCESS && st != VI_SUCCESS_SYNC) {
        ++asyncFailures;
        break;
      }
      ViEvent ctx = 0;
      for (int i = 0; i < 5000 && passport.Wait(a, VI_EVENT_IO_COMPLETION, &ctx) != VI_SUCCESS; ++i) visaSleep(1);
      auto *node = reinterpret_cast<const kxvisaEventNode *>(ctx);
      const ViByte *data = move ? dest : buf;
      if (!node || node->status != VI_SUCCESS || node->jobId != job || node->retCountLow != count ||
          data[count - 1] != ViByte(count & 0xFF)) {
        ++asyncFailures;
        break;
      }
      passport.CloseEvent(a, ctx);
      ++(move ? asyncMoves : asyncReads);
    }
    if (kxvisaAsyncThreadCleanup(a, 2000) != VI_SUCCESS || passport.Close(a) != VI_SUCCESS) ++asyncFailures;
  });

  std::thread events([&] {
    TestPassport passport;
    kxvisaSessionIO *q = passport.Open(4, 201), *h = passport.Open(4, 202);
    if (!q || !h || passport.Support(q, {kServiceRequest}) != VI_SUCCESS ||
        passport.Support(h, {kServiceRequest}) != VI_SUCCESS ||
        passport.Enable(q, kServiceRequest, VI_QUEUE) != VI_SUCCESS ||
        passport.Install(h, kServiceRequest, CountingHandler, nullptr) != VI_SUCCESS ||
        passport.Enable(h, kServiceRequest, VI_HNDLR) != VI_SUCCESS) {
      ++eventErrors;
      return;
    }
    std::mt19937 rng(1);
    while (!stop) {
      for (int n = int(rng() % 7); n > 0; --n) {
        ViStatus st = passport.Raise(q, kServiceRequest);
        if (st == VI_SUCCESS) ++queued;
        else if (st == VI_ERROR_ALLOC) ++queueFull;
        else ++eventErrors;
      }
      ViEvent ctx = 0;
      while (passport.Wait(q, kServiceRequest, &ctx) == VI_SUCCESS) {
        ++taken;
        if (passport.CloseEvent(q, ctx) != VI_SUCCESS) ++eventErrors;
      }
      if (passport.Raise(h, kServiceRequest) == VI_SUCCESS) ++handlerRaised;
      else ++eventErrors;
      ++eventOps;
    }
    if (passport.Close(q) != VI_SUCCESS || passport.Close(h) != VI_SUCCESS) ++eventErrors;
  });

  std::thread matches([&] {
    kxvisaSetLibraryCallbacks(OpenCandidate, GetAttribute, nullptr, CloseCandidate);
    const char *yes = "GPIB?*INSTR{VI_ATTR_INTF_NUM==0}", *no = "GPIB?*INSTR{VI_ATTR_INTF_NUM==1}";
    while (!stop) {
      ViBoolean attr = 0;
      if (visaMatchRsrcExpr(1, yes, "GPIB0::5::INSTR", &attr) != VI_SUCCESS || attr != 1 ||
          visaMatchRsrcExpr(1, yes, "ASRL1::INSTR", &attr) != VI_ERROR_RSRC_NFOUND ||
          visaMatchAttrExpr(0x1234, yes, "GPIB0::5::INSTR", nullptr, nullptr) != VI_SUCCESS ||
          visaMatchAttrExpr(0x1234, no, "GPIB0::5::INSTR", nullptr, nullptr) != VI_ERROR_RSRC_NFOUND) {
        matchFailure = "a match changed its answer";
        return;
      }
      ++matchOps;
    }
  });

  std::thread configWriter([&] {
    while (!stop) {
      WriteConfig(ini, ++configWrites);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::thread configReader([&] {
    long last = 0;
    while (!stop) {
      ViInt32 v = visaGetIniLong(ini.c_str(), "SOAK", "Value", -1, nullptr);
      // configWrites is raised before the file is renamed into place.
      if (v < last || v > configWrites || v < 1) {
        configFailure = "read " + std::to_string(v) + " after " + std::to_string(last);
        return;
      }
      last = v;
      ++configOps;
    }
  });

  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<Peer>(script(seconds, "all")));
  for (auto &p : peers) ASSERT_EQ(p->ReadLine(30000), "soak started");
  std::mt19937 rng{unsigned(getpid())};
  int killed = 0, heldAtDeath = 0;
  while (Clock::now() + std::chrono::milliseconds(400) < end) {
    int left = int(std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now()).count()) + 1;
    Peer victim(script(left, "exclusive"));
    if (victim.ReadLine(30000) != "soak started") {
      ADD_FAILURE() << "victim did not start";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 300));
    victim.Kill(SIGKILL);
    // Exclusive locks the victim died holding (it runs no more code once
    // the signal is sent): the others must recover them.
    for (kxvisaSessionIO *s : mine)
      if (s->rsrcRecord->lockState == KXVISA_LOCK_EXCLUSIVE_STATE &&
          s->rsrcRecord->exclusiveProcess == ViUInt32(victim.pid()))
        ++heldAtDeath;
    victim.Wait();
    ++killed;
  }
  unsigned long long peerOps = 0;
  for (auto &p : peers) {
    std::string last = p->ReadLine((seconds + 60) * 1000);
    unsigned long long ops = 0;
    EXPECT_EQ(sscanf(last.c_str(), "soak ok %llu", &ops), 1) << "peer " << p->pid() << ": " << last;
    peerOps += ops;
    EXPECT_EQ(p->Wait(), 0);
  }
  stop = true;
  events.join();
  async.join();
  matches.join();
  configWriter.join();
  configReader.join();

  // Whatever the killed victims left counted goes at the next attach, a
  // probe's here, at the latest.
  EXPECT_EQ(RunPeer({"status"}), "status 0x00000000 \n");
  int recovered = 0;
  for (kxvisaSessionIO *s : mine) {
    kxvisaRsrcRecord *r = s->rsrcRecord;
    ViBoolean alive = VI_TRUE;
    if (r->lockState == KXVISA_LOCK_EXCLUSIVE_STATE && visaProcIsAlive(r->exclusiveProcess, &alive) == VI_SUCCESS &&
        !alive)
      ++recovered;
    EXPECT_EQ(kxvisaLock(s, VI_EXCLUSIVE_LOCK, 5000, nullptr, nullptr), VI_SUCCESS);
    EXPECT_EQ(kxvisaUnlock(s), VI_SUCCESS);
    EXPECT_EQ(r->lockState, 0u);
    EXPECT_EQ(r->sharedHolders, 0u);
    EXPECT_EQ(r->opsInProgress, 0u);
    EXPECT_EQ(r->lockWaiters, 0u);
    // The killed victims' sessions (three each) are recovered too.
    EXPECT_EQ(kxvisaRsrcGetSessionCount(r), 1u) << killed << " victims killed";
    kxvisaRsrcFreeSession(r);
    kxvisaRsrcFreeResource(r);
    kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, s->handle);
  }
  unlink(page);

  EXPECT_EQ(eventErrors, 0);
  EXPECT_EQ(taken, queued) << "queued events lost or delivered twice";
  EXPECT_EQ(g_handled.load(), handlerRaised) << "handler events lost or delivered twice";
  EXPECT_EQ(asyncFailures, 0);
  EXPECT_GT(asyncReads + asyncMoves, 0);
  EXPECT_EQ(configFailure, "");
  EXPECT_EQ(matchFailure, "");
  printf("[ soak     ] %d s: peer lock/gate ops %llu, victims killed %d holding %d exclusive locks, still held by the dead at the end %d; "
         "events queued %ld delivered %ld lost to a full queue %ld, handler events %ld delivered %ld; "
         "asynchronous reads %ld, moves %ld; matches %ld; configuration queries %ld over %ld rewrites\n",
         seconds, peerOps, killed, heldAtDeath, recovered, queued, taken, queueFull, handlerRaised, g_handled.load(), asyncReads,
         asyncMoves, matchOps.load(), configOps.load(), configWrites.load());
  EXPECT_TRUE(DetachLibrary());
}

}  // namespace
}  // namespace kxvisa::test
