// SPDX-License-Identifier: MIT
// The core as an application meets it under stress: handles closed while
// other threads are inside calls on them, resource managers closed while
// sessions are being opened from them, odd and boundary arguments, and a
// process that forks after opening sessions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/core_fixture.h"
#include "kxvisa/platform.h"

namespace kxvisa::coretest {
namespace {

class RobustnessTest : public CoreTest {
 protected:
  LineServer server_;
};

// A session closed while another thread of the process waits in viLock on
// it ends the wait at once: closing never waits out a lock time-out.
TEST_F(RobustnessTest, CloseEndsALockWaitInAnotherThread) {
  for (ViUInt32 timeout : {ViUInt32(VI_TMO_INFINITE), ViUInt32(20000)}) {
    SCOPED_TRACE(timeout);
    ViSession holder = Open(server_.Resource(), VI_EXCLUSIVE_LOCK);
    ViSession waiter = Open(server_.Resource());
    std::atomic<ViStatus> lockStatus{VI_SUCCESS};
    std::thread locker([&] { lockStatus = viLock(waiter, VI_EXCLUSIVE_LOCK, timeout, VI_NULL, VI_NULL); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ViUInt32 start = visaGetTickCount();
    std::future<ViStatus> closed = std::async(std::launch::async, [&] { return viClose(waiter); });
    bool inTime = closed.wait_for(std::chrono::milliseconds(3000)) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "viClose waited for the lock wait of another thread";
    // Without the fix the holder's unlock is what lets everything end.
    if (!inTime) viUnlock(holder);
    EXPECT_EQ(closed.get(), VI_SUCCESS);
    locker.join();
    EXPECT_LT(visaGetTickCount() - start, 3000u);
    EXPECT_LT(lockStatus.load(), VI_SUCCESS);
    // The holder's lock is untouched by the ended wait.
    ViUInt32 state = 0;
    EXPECT_EQ(viGetAttribute(holder, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
    EXPECT_EQ(state, ViUInt32(VI_EXCLUSIVE_LOCK));
    EXPECT_EQ(viClose(holder), VI_SUCCESS);
  }
}

// Sessions and find lists made from a resource manager while another
// thread closes it never outlive it: each one handed out is closed with it.
TEST_F(RobustnessTest, ClosingAResourceManagerRacesOpensAndSearches) {
  for (int round = 0; round < 20; ++round) {
    // A server of each round's own: it closes the round's connections.
    LineServer server;
    WriteConfig("[LAN-INSTRUMENTS]\nResource1=" + server.Resource() + "\n");
    ViSession rm = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    std::atomic<bool> go{false};
    std::vector<ViObject> got[2];
    std::thread opener([&] {
      while (!go.load()) std::this_thread::yield();
      for (;;) {
        ViSession vi = VI_NULL;
        if (viOpen(rm, server.Resource().c_str(), VI_NO_LOCK, 2000, &vi) < VI_SUCCESS) return;
        // Only the newest is kept: the one made as the manager closes.
        if (!got[0].empty()) viClose(got[0].back());
        got[0].assign(1, vi);
      }
    });
    std::thread finder([&] {
      while (!go.load()) std::this_thread::yield();
      for (;;) {
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char desc[VI_FIND_BUFLEN];
        if (viFindRsrc(rm, "?*SOCKET", &list, &count, desc) < VI_SUCCESS) return;
        if (!got[1].empty()) viClose(got[1].back());
        got[1].assign(1, list);
      }
    });
    go.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 5));
    EXPECT_EQ(viClose(rm), VI_SUCCESS);
    opener.join();
    finder.join();
    for (auto &objects : got)
      for (ViObject o : objects) {
        SCOPED_TRACE(round);
        ViUInt32 version = 0;
        EXPECT_EQ(viGetAttribute(o, VI_ATTR_RSRC_SPEC_VERSION, &version), VI_ERROR_INV_OBJECT);
        EXPECT_EQ(viClose(o), VI_ERROR_INV_OBJECT);
      }
  }
  WriteConfig("[VISA-CONFIG]\n");
}

// Null, zero and boundary arguments of the I/O and attribute calls give
// clear statuses and write nothing they were not asked to.
TEST_F(RobustnessTest, BoundaryArgumentsOfIoAndAttributes) {
  ViSession vi = Open(server_.Resource());
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  ViUInt32 n = 77;
  char buf[16];
  struct IoCase {
    const char *what;
    ViStatus status;
  };
  const IoCase io[] = {
      {"write 0 bytes, null buffer, null count", viWrite(vi, VI_NULL, 0, VI_NULL)},
      {"write, null count", viWrite(vi, reinterpret_cast<ViConstBuf>("a\n"), 2, VI_NULL)},
      {"read, null count", viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, VI_NULL)},
      {"write with a null buffer", viWrite(vi, VI_NULL, 5, &n)},
      {"read with a null buffer", viRead(vi, VI_NULL, 5, &n)},
      {"read 0 bytes", viRead(vi, reinterpret_cast<ViPBuf>(buf), 0, &n)},
  };

  EXPECT_EQ(io[0].status, VI_SUCCESS) << io[0].what;
  EXPECT_EQ(io[1].status, VI_SUCCESS) << io[1].what;
  EXPECT_EQ(io[2].status, VI_SUCCESS_TERM_CHAR) << io[2].what;
  EXPECT_EQ(io[3].status, VI_ERROR_USER_BUF) << io[3].what;
  EXPECT_EQ(io[4].status, VI_ERROR_USER_BUF) << io[4].what;
  // A read of 0 bytes is done at once, with nothing read.
  EXPECT_EQ(io[5].status, VI_SUCCESS_MAX_CNT) << io[5].what;
  EXPECT_EQ(n, 0u);

  ViSession rm2 = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm2), VI_SUCCESS);
  struct AttrCase {
    const char *what;
    ViObject object;
    ViAttr attr;
    ViAttrState value;
    ViStatus status;
  };
  const AttrCase sets[] = {
      {"unknown attribute", vi, 0x3FFF0FFFu, 1, VI_ERROR_NSUP_ATTR},
      {"read-only name", vi, VI_ATTR_RSRC_NAME, 1, VI_ERROR_ATTR_READONLY},
      {"read-only lock state", vi, VI_ATTR_RSRC_LOCK_STATE, VI_NO_LOCK, VI_ERROR_ATTR_READONLY},
      {"boolean out of range", vi, VI_ATTR_TERMCHAR_EN, 2, VI_ERROR_NSUP_ATTR_STATE},
      {"termination character out of range", vi, VI_ATTR_TERMCHAR, 0x100, VI_ERROR_NSUP_ATTR_STATE},
      {"protocol out of range", vi, VI_ATTR_IO_PROT, 9, VI_ERROR_NSUP_ATTR_STATE},
      {"queue length 0", vi, VI_ATTR_MAX_QUEUE_LENGTH, 0, VI_ERROR_NSUP_ATTR_STATE},
      {"manager: read-only version", rm2, VI_ATTR_RSRC_SPEC_VERSION, 1, VI_ERROR_ATTR_READONLY},
      {"manager: unknown attribute", rm2, 0x3FFF0FFFu, 1, VI_ERROR_NSUP_ATTR},
      {"manager: session attribute", rm2, VI_ATTR_TERMCHAR, 10, VI_ERROR_NSUP_ATTR},
  };
  for (const AttrCase &c : sets) EXPECT_EQ(viSetAttribute(c.object, c.attr, c.value), c.status) << c.what;
  // A refused value leaves the old one.
  ViBoolean en = 9;
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TERMCHAR_EN, &en), VI_SUCCESS);
  EXPECT_EQ(en, VI_TRUE);
  ViUInt32 u32 = 0;
  EXPECT_EQ(viGetAttribute(vi, 0x3FFF0FFFu, &u32), VI_ERROR_NSUP_ATTR);
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TMO_VALUE, VI_NULL), VI_ERROR_USER_BUF);
  EXPECT_EQ(viGetAttribute(rm2, VI_ATTR_RSRC_SPEC_VERSION, VI_NULL), VI_ERROR_USER_BUF);
  char name[256];
  EXPECT_EQ(viGetAttribute(rm2, VI_ATTR_RSRC_MANF_NAME, name), VI_SUCCESS);
  EXPECT_EQ(viClose(rm2), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(rm2, VI_ATTR_RSRC_MANF_NAME, name), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viSetAttribute(rm2, VI_ATTR_RSRC_MANF_NAME, 0), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// Every status text fits the 256-byte buffer applications pass, and names
// of every length and odd bytes are refused or parsed, never overrun.
TEST_F(RobustnessTest, FixedBuffersAreNeverOverrun) {
  // The buffer is guarded on both sides: a write past 256 bytes changes a
  // guard byte.
  struct Guarded {
    char before[32];
    char text[256];
    char after[32];
  } g;
  for (ViStatus status = ViStatus(0xBFFF0000); status != ViStatus(0xBFFF0100); ++status) {
    memset(&g, 0x5A, sizeof g);
    viStatusDesc(rm_, status, g.text);
    ASSERT_LT(strnlen(g.text, sizeof g.text), sizeof g.text);
    for (char c : g.after) ASSERT_EQ(c, 0x5A) << std::hex << status;
  }
  EXPECT_EQ(viStatusDesc(rm_, VI_SUCCESS, VI_NULL), VI_ERROR_INV_PARAMETER);

  std::vector<std::string> names = {"", "::", "TCPIP", "TCPIP::", "\xFF\xFE::INSTR", "TCPIP::\x01\x7F::INSTR",
                                    "ASRL\xC3\xA9::INSTR", "GPIB::99999999999999::INSTR"};
  for (size_t length : {250, 255, 256, 257, 1000})
    names.push_back("TCPIP::" + std::string(length, 'h') + "::INSTR");
  // A host that fits as written but not once the defaults are filled in.
  names.push_back("TCPIP::" + std::string(240, 'h'));
  for (const std::string &name : names) {
    SCOPED_TRACE(name.size());
    ViUInt16 type = 0, num = 0;
    memset(&g, 0x5A, sizeof g);
    char cls[256], alias[256];
    ViStatus status = viParseRsrcEx(rm_, name.c_str(), &type, &num, cls, g.text, alias);
    for (char c : g.after) ASSERT_EQ(c, 0x5A);
    if (status == VI_SUCCESS) {
      // A name given back is the whole name, never a cut one.
      ASSERT_LT(strnlen(g.text, sizeof g.text), sizeof g.text);
      char again[256];
      EXPECT_EQ(viParseRsrcEx(rm_, g.text, VI_NULL, VI_NULL, VI_NULL, again, VI_NULL), VI_SUCCESS);
      EXPECT_STREQ(again, g.text);
    } else {
      // Opening it fails the same way (names that parse are not opened:
      // their hosts would be looked up).
      EXPECT_EQ(status, VI_ERROR_INV_RSRC_NAME);
      ViSession vi = VI_NULL;
      EXPECT_EQ(viOpen(rm_, name.c_str(), VI_NO_LOCK, 200, &vi), VI_ERROR_INV_RSRC_NAME);
    }
  }
}

// A search that is used up stays used up, and its list closes once.
TEST_F(RobustnessTest, FindListExhaustionAndDoubleClose) {
  WriteConfig("[LAN-INSTRUMENTS]\nResource1=" + server_.Resource() + "\n");
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  char desc[VI_FIND_BUFLEN];
  ASSERT_EQ(viFindRsrc(rm_, "?*SOCKET", &list, &count, desc), VI_SUCCESS);
  for (ViUInt32 i = 1; i < count; ++i) EXPECT_EQ(viFindNext(list, desc), VI_SUCCESS);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(viFindNext(list, desc), VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(viFindNext(list, VI_NULL), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(viFindRsrc(rm_, "?*SOCKET", VI_NULL, &count, desc), VI_ERROR_INV_PARAMETER);
  ViFindList other = VI_NULL;
  EXPECT_EQ(viFindRsrc(rm_, "?*SOCKET", &other, VI_NULL, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(viClose(list), VI_SUCCESS);
  EXPECT_EQ(viClose(list), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(other), VI_SUCCESS);
  WriteConfig("[VISA-CONFIG]\n");
}

// Locks with the key buffers as applications pass them, nested, and given
// up by closing.
TEST_F(RobustnessTest, LockKeysAndNestingAcrossClose) {
  ViSession a = Open(server_.Resource());
  ViSession b = Open(server_.Resource());
  ViChar key[256];
  std::string longest(255, 'k');
  EXPECT_EQ(viLock(a, VI_SHARED_LOCK, 0, VI_NULL, VI_NULL), VI_ERROR_INV_PARAMETER);
  memset(key, 0x5A, sizeof key);
  EXPECT_EQ(viLock(a, VI_SHARED_LOCK, 0, longest.c_str(), key), VI_SUCCESS);
  EXPECT_EQ(std::string(key), longest);
  std::string tooLong(300, 'k');
  ViChar joined[256];
  EXPECT_EQ(viLock(b, VI_SHARED_LOCK, 0, tooLong.c_str(), joined), VI_ERROR_INV_ACCESS_KEY);
  EXPECT_EQ(viLock(b, VI_SHARED_LOCK, 0, key, joined), VI_SUCCESS);
  EXPECT_EQ(viLock(a, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(viLock(a, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS_NESTED_EXCLUSIVE);
  // a holds its shared lock and two exclusive ones; closing it gives all
  // of them up, and b's shared lock is what is left.
  EXPECT_EQ(viClose(a), VI_SUCCESS);
  ViUInt32 state = 0;
  EXPECT_EQ(viGetAttribute(b, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
  EXPECT_EQ(state, ViUInt32(VI_SHARED_LOCK));
  EXPECT_EQ(viUnlock(b), VI_SUCCESS);
  EXPECT_EQ(viUnlock(b), VI_ERROR_SESN_NLOCKED);
  ViSession c = Open(server_.Resource(), VI_EXCLUSIVE_LOCK);
  EXPECT_EQ(viClose(c), VI_SUCCESS);
  EXPECT_EQ(viClose(b), VI_SUCCESS);
}

// Every viOpenDefaultRM gives a manager of its own, from any number of
// threads at once; closing one leaves the others and their sessions alone.
TEST_F(RobustnessTest, DefaultResourceManagersAreIndependent) {
  constexpr int kThreads = 6, kEach = 50;
  std::vector<ViSession> rms[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ViSession rm = VI_NULL;
        if (viOpenDefaultRM(&rm) == VI_SUCCESS) rms[t].push_back(rm);
      }
    });
  for (std::thread &t : threads) t.join();
  std::vector<ViSession> all;
  for (auto &v : rms) all.insert(all.end(), v.begin(), v.end());
  ASSERT_EQ(all.size(), size_t(kThreads * kEach));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  ViSession vi = VI_NULL;
  ASSERT_EQ(viOpen(all.back(), server_.Resource().c_str(), VI_NO_LOCK, 2000, &vi), VI_SUCCESS);
  for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(viClose(all[i]), VI_SUCCESS);
  EXPECT_EQ(Query(vi, "still"), "still\n");
  EXPECT_EQ(viClose(all.back()), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_ERROR_INV_OBJECT);
}

// A child forked after the parent opened sessions opens and locks on its
// own; a lock the child still holds when it dies is recovered like any
// dead holder's, and the parent's session is untouched by the child.
TEST_F(RobustnessTest, ForkedChildLocksAndDies) {
  ViSession parent = Open(server_.Resource());
  EXPECT_EQ(Query(parent, "before"), "before\n");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    ViSession rm = VI_NULL, vi = VI_NULL;
    char ok = 'n';
    if (viOpenDefaultRM(&rm) == VI_SUCCESS &&
        viOpen(rm, server_.Resource().c_str(), VI_EXCLUSIVE_LOCK, 2000, &vi) == VI_SUCCESS)
      ok = 'y';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 'y');
  ViUInt32 n = 0;
  EXPECT_EQ(viWrite(parent, reinterpret_cast<ViConstBuf>("x\n"), 2, &n), VI_ERROR_RSRC_LOCKED);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(viLock(parent, VI_EXCLUSIVE_LOCK, 3000, VI_NULL, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(Query(parent, "after"), "after\n");
  EXPECT_EQ(viClose(parent), VI_SUCCESS);
}

// Handles a forked child inherited are the parent's: whatever the child
// does with them (closing them, closing their manager, locking through
// them) leaves the parent's sessions and locks as they were.
TEST_F(RobustnessTest, ForkedChildCannotEndTheParentsSessions) {
  ViSession rm = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  ViSession locked = VI_NULL, plain = VI_NULL;
  ASSERT_EQ(viOpen(rm, server_.Resource().c_str(), VI_EXCLUSIVE_LOCK, 2000, &locked), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm, server_.Resource().c_str(), VI_NO_LOCK, 2000, &plain), VI_SUCCESS);
  pid_t pid = fork();
  if (pid == 0) {
    ViStatus unlocked = viUnlock(locked), closed = viClose(locked);
    viClose(plain);
    viClose(rm);
    _exit(unlocked == VI_ERROR_INV_OBJECT && closed == VI_ERROR_INV_OBJECT ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ViUInt32 state = 0;
  EXPECT_EQ(viGetAttribute(locked, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
  EXPECT_EQ(state, ViUInt32(VI_EXCLUSIVE_LOCK));
  ViSession other = Open(server_.Resource());
  EXPECT_EQ(viLock(other, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(Query(locked, "mine"), "mine\n");
  EXPECT_EQ(viClose(other), VI_SUCCESS);
  EXPECT_EQ(viClose(rm), VI_SUCCESS);
  EXPECT_EQ(viClose(locked), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(plain), VI_ERROR_INV_OBJECT);
}

// A wait for events in one thread ends when another thread closes the
// session; of two threads closing one session at once, one succeeds.
TEST_F(RobustnessTest, CloseEndsAnEventWaitAndClosesOnce) {
  for (int round = 0; round < 10; ++round) {
    ViSession vi = Open(server_.Resource());
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    std::atomic<ViStatus> waited{VI_SUCCESS};
    std::thread waiter([&] { waited = viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, VI_TMO_INFINITE, VI_NULL, VI_NULL); });
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    std::atomic<int> successes{0};
    auto close = [&] {
      if (viClose(vi) == VI_SUCCESS) successes.fetch_add(1);
    };
    std::thread a(close), b(close);
    a.join();
    b.join();
    waiter.join();
    EXPECT_EQ(successes.load(), 1);
    EXPECT_EQ(waited.load(), VI_ERROR_INV_OBJECT);
  }
}

// What handlers may do while they are being called: install another
// handler (the list grows under the dispatch) and remove themselves.
struct Reinstaller {
  std::atomic<int> calls{0};
  std::atomic<int> installed{0};
};

ViStatus _VI_FUNCH Counting(ViSession, ViEventType, ViEvent, ViAddr user) {
  static_cast<Reinstaller *>(user)->calls.fetch_add(1);
  return VI_SUCCESS;
}

ViStatus _VI_FUNCH Reinstalling(ViSession vi, ViEventType type, ViEvent, ViAddr user) {
  auto *r = static_cast<Reinstaller *>(user);
  for (int i = 0; i < 8; ++i)
    if (viInstallHandler(vi, type, Counting, user) == VI_SUCCESS) r->installed.fetch_add(1);
  viUninstallHandler(vi, type, Reinstalling, user);
  return VI_SUCCESS;
}

TEST_F(RobustnessTest, HandlersInstallAndRemoveHandlersDuringTheirCall) {
  ViSession vi = Open(server_.Resource());
  Reinstaller r;
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, Reinstalling, &r), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ViJobId job = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(viWriteAsync(vi, reinterpret_cast<ViConstBuf>("QUIET\n"), 6, &job), VI_SUCCESS);
    for (int w = 0; w < 400 && r.installed.load() < 8; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(r.installed.load(), 8);
  // The first event met Reinstalling alone; the next two met its eight.
  for (int w = 0; w < 400 && r.calls.load() < 16; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(r.calls.load(), 16);
  EXPECT_EQ(viUninstallHandler(vi, VI_EVENT_IO_COMPLETION, Reinstalling, &r), VI_ERROR_INV_HNDLR_REF);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// A table that is full refuses the next handle; an open refused there
// leaves no lock behind.
TEST_F(RobustnessTest, OpenRefusedForWantOfHandlesLeavesNoLock) {
  ViSession other = Open(server_.Resource());
  std::vector<ViSession> rms;
  for (;;) {
    ViSession rm = VI_NULL;
    ViStatus status = viOpenDefaultRM(&rm);
    if (status != VI_SUCCESS) {
      EXPECT_EQ(status, VI_ERROR_ALLOC);
      break;
    }
    rms.push_back(rm);
    ASSERT_LT(rms.size(), 0x10000u);
  }
  ViSession vi = VI_NULL;
  EXPECT_EQ(viOpen(rm_, server_.Resource().c_str(), VI_EXCLUSIVE_LOCK, 2000, &vi), VI_ERROR_ALLOC);
  EXPECT_EQ(vi, VI_NULL);
  ViFindList list = 0x1234;  // what a failed search must not leave as it was
  ViUInt32 count = 7;
  WriteConfig("[LAN-INSTRUMENTS]\nResource1=" + server_.Resource() + "\n");
  EXPECT_EQ(viFindRsrc(rm_, "?*SOCKET", &list, &count, VI_NULL), VI_ERROR_ALLOC);
  EXPECT_EQ(list, VI_NULL);
  EXPECT_EQ(count, 0u);
  WriteConfig("[VISA-CONFIG]\n");
  for (ViSession rm : rms) ASSERT_EQ(viClose(rm), VI_SUCCESS);
  EXPECT_EQ(viLock(other, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(Query(other, "free"), "free\n");
  EXPECT_EQ(viClose(other), VI_SUCCESS);
}

// A handler that closes the event it was given (the library closes it when
// the handler returns): the other handlers and later events are served as
// before.
struct EventCloser {
  std::atomic<int> calls{0};
  std::atomic<ViStatus> closed{VI_SUCCESS};
  std::atomic<ViStatus> attr{VI_SUCCESS};
};

ViStatus _VI_FUNCH ClosingItsEvent(ViSession, ViEventType, ViEvent event, ViAddr user) {
  auto *c = static_cast<EventCloser *>(user);
  c->closed = viClose(event);
  c->calls.fetch_add(1);
  return VI_SUCCESS;
}

ViStatus _VI_FUNCH ReadingItsEvent(ViSession, ViEventType, ViEvent event, ViAddr user) {
  auto *c = static_cast<EventCloser *>(user);
  ViJobId job = 0;
  c->attr = viGetAttribute(event, VI_ATTR_JOB_ID, &job);
  c->calls.fetch_add(1);
  return VI_SUCCESS;
}

TEST_F(RobustnessTest, HandlerClosingItsEvent) {
  ViSession vi = Open(server_.Resource());
  EventCloser closer, reader;
  // The newest is called first: the closer, then the reader.
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, ReadingItsEvent, &reader), VI_SUCCESS);
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, ClosingItsEvent, &closer), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  for (int i = 1; i <= 20; ++i) {
    ViJobId job = 0;
    ASSERT_GE(viWriteAsync(vi, reinterpret_cast<ViConstBuf>("QUIET\n"), 6, &job), VI_SUCCESS);
    for (int w = 0; w < 400 && reader.calls.load() < i; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(closer.calls.load(), 20);
  EXPECT_EQ(reader.calls.load(), 20);
  EXPECT_EQ(reader.attr.load(), VI_SUCCESS);
  EXPECT_EQ(closer.closed.load(), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// A closed handle whose slot now holds another object of its kind finds
// nothing; the new object is not reached through it.
TEST_F(RobustnessTest, StaleHandleOfAReusedSlot) {
  ViSession first = Open(server_.Resource());
  ASSERT_EQ(viClose(first), VI_SUCCESS);
  // Freed slots are reused oldest first once thousands are free: free
  // that many, then open until one lands in the slot.
  std::vector<ViSession> rms(5000);
  for (ViSession &rm : rms) ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  for (ViSession rm : rms) ASSERT_EQ(viClose(rm), VI_SUCCESS);
  std::vector<ViSession> opened;
  ViSession reuser = VI_NULL;
  for (int i = 0; i < 64 && !reuser; ++i) {
    ViSession vi = Open(server_.Resource());
    opened.push_back(vi);
    if ((vi & 0xFFFF) == (first & 0xFFFF)) reuser = vi;
  }
  ASSERT_NE(reuser, ViSession(VI_NULL));
  ASSERT_NE(reuser, first);
  ASSERT_EQ(viSetAttribute(reuser, VI_ATTR_TMO_VALUE, 1234), VI_SUCCESS);
  ViUInt32 tmo = 0;
  EXPECT_EQ(viGetAttribute(first, VI_ATTR_TMO_VALUE, &tmo), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viSetAttribute(first, VI_ATTR_TMO_VALUE, 1), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(first), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viGetAttribute(reuser, VI_ATTR_TMO_VALUE, &tmo), VI_SUCCESS);
  EXPECT_EQ(tmo, 1234u);
  for (ViSession vi : opened) EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// Attributes of find lists and event objects: what they have is read-only,
// what they do not have is not supported.
TEST_F(RobustnessTest, AttributesOfFindListsAndEvents) {
  WriteConfig("[LAN-INSTRUMENTS]\nResource1=" + server_.Resource() + "\n");
  ViFindList list = VI_NULL;
  ASSERT_EQ(viFindRsrc(rm_, "?*SOCKET", &list, VI_NULL, VI_NULL), VI_SUCCESS);
  ViSession vi = Open(server_.Resource());
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ViJobId job = 0;
  ASSERT_GE(viWriteAsync(vi, reinterpret_cast<ViConstBuf>("QUIET\n"), 6, &job), VI_SUCCESS);
  ViEvent event = VI_NULL;
  ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 2000, VI_NULL, &event), VI_SUCCESS);
  struct Case {
    const char *what;
    ViObject object;
    ViAttr attr;
    ViStatus get, set;
  };
  const Case cases[] = {
      {"list: version", list, VI_ATTR_RSRC_SPEC_VERSION, VI_SUCCESS, VI_ERROR_ATTR_READONLY},
      {"list: session attribute", list, VI_ATTR_TMO_VALUE, VI_ERROR_NSUP_ATTR, VI_ERROR_NSUP_ATTR},
      {"event: type", event, VI_ATTR_EVENT_TYPE, VI_SUCCESS, VI_ERROR_ATTR_READONLY},
      {"event: job", event, VI_ATTR_JOB_ID, VI_SUCCESS, VI_ERROR_ATTR_READONLY},
      {"event: another type's", event, VI_ATTR_RECV_TRIG_ID, VI_ERROR_NSUP_ATTR, VI_ERROR_NSUP_ATTR},
      {"event: session attribute", event, VI_ATTR_TMO_VALUE, VI_ERROR_NSUP_ATTR, VI_ERROR_NSUP_ATTR},
  };
  for (const Case &c : cases) {
    ViAttrState value[32] = {};
    EXPECT_EQ(viGetAttribute(c.object, c.attr, value), c.get) << c.what;
    EXPECT_EQ(viSetAttribute(c.object, c.attr, 0), c.set) << c.what;
  }
  EXPECT_EQ(viGetAttribute(event, VI_ATTR_EVENT_TYPE, VI_NULL), VI_ERROR_USER_BUF);
  EXPECT_EQ(viClose(event), VI_SUCCESS);
  ViEventType type = 0;
  EXPECT_EQ(viGetAttribute(event, VI_ATTR_EVENT_TYPE, &type), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(event), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(list), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(list, VI_ATTR_RSRC_SPEC_VERSION, &type), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  WriteConfig("[VISA-CONFIG]\n");
}

// A closed handle stays refused however often objects are opened and
// closed after it, also when the process has few handles at a time.
TEST_F(RobustnessTest, ClosedHandleStaysRefusedAcrossManyReuses) {
  ViSession first = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&first), VI_SUCCESS);
  ASSERT_EQ(viClose(first), VI_SUCCESS);
  for (int i = 0; i < 20000; ++i) {
    ViSession rm = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    ASSERT_NE(rm, first) << "after " << i << " reuses";
    ASSERT_EQ(viClose(rm), VI_SUCCESS);
  }
  EXPECT_EQ(viClose(first), VI_ERROR_INV_OBJECT);
}

// Closing a resource manager ends the calls other threads are making on
// its sessions at once (a read waiting for data, a lock waiting for
// another session's lock), as closing each session would.
TEST_F(RobustnessTest, ClosingTheManagerEndsCallsOnItsSessions) {
  ViSession holder = Open(server_.Resource(), VI_EXCLUSIVE_LOCK);
  ViSession rm = VI_NULL, reader = VI_NULL, locker = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  LineServer quiet;
  ASSERT_EQ(viOpen(rm, quiet.Resource().c_str(), VI_NO_LOCK, 2000, &reader), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm, server_.Resource().c_str(), VI_NO_LOCK, 2000, &locker), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(reader, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  std::atomic<ViStatus> read{VI_SUCCESS}, locked{VI_SUCCESS};
  std::thread a([&] {
    char buf[16];
    ViUInt32 n = 0;
    read = viRead(reader, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n);
  });
  std::thread b([&] { locked = viLock(locker, VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE, VI_NULL, VI_NULL); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ViUInt32 start = visaGetTickCount();
  std::future<ViStatus> closed = std::async(std::launch::async, [&] { return viClose(rm); });
  bool inTime = closed.wait_for(std::chrono::milliseconds(3000)) == std::future_status::ready;
  EXPECT_TRUE(inTime);
  if (!inTime) viClose(holder);
  EXPECT_EQ(closed.get(), VI_SUCCESS);
  a.join();
  b.join();
  EXPECT_LT(visaGetTickCount() - start, 3000u);
  EXPECT_LT(read.load(), VI_SUCCESS);
  EXPECT_LT(locked.load(), VI_SUCCESS);
  viClose(holder);
}

}  // namespace
}  // namespace kxvisa::coretest
