// SPDX-License-Identifier: MIT
// Events through libkxvisa.so, each against a baseline of the same work
// with a condition-variable hand-off between two threads, in the same run:
//
//   BM_RaiseToWait / BM_CondvarHandOff: thread B asks thread A (condition
//   variable) to go; A raises an event (a 6-byte viWriteAsync, done at
//   once, its completion raised in A) and B's viWaitOnEvent returns; the
//   baseline has A write the same 6 bytes on a plain socket and hand back
//   through a condition variable. Both include B's request to A.
//
//   BM_ReadAsync1K / BM_ReadThenHandOff: 1 KiB echoed by the server and
//   read with viReadAsync (the session's worker reads, B waits on the
//   queue), against a helper thread that does the viRead of the same 1 KiB
//   woken and answered through a condition variable (the same two thread
//   switches).
//
// Compare the pairs: BM_RaiseToWait / BM_CondvarHandOff and
// BM_ReadAsync1K / BM_ReadThenHandOff.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "visa.h"

namespace {

// A server on 127.0.0.1: each connection is echoed (echo true) or read
// and dropped.
class Server {
 public:
  explicit Server(bool echo) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      abort();
    port_ = ntohs(a.sin_port);
    std::thread([fd = fd_, echo] {
      for (;;) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([c, echo] {
          char buf[8192];
          ssize_t n;
          while ((n = recv(c, buf, sizeof buf, 0)) > 0)
            if (echo && send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
          close(c);
        }).detach();
      }
    }).detach();
  }
  std::string Resource() const { return "TCPIP::127.0.0.1::" + std::to_string(port_) + "::SOCKET"; }
  int Connect() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) abort();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

Server &Sink() {
  static Server *s = new Server(false);
  return *s;
}
Server &Echo() {
  static Server *s = new Server(true);
  return *s;
}

// A one-slot mailbox between two threads.
class Mailbox {
 public:
  void Post(int v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      value_ = v;
    }
    cv_.notify_one();
  }
  int Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_ != 0; });
    int v = value_;
    value_ = 0;
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int value_ = 0;
};

constexpr int kGo = 1, kStop = 2;

ViSession OpenSession(ViSession *rm, const std::string &name) {
  ViSession vi;
  if (viOpenDefaultRM(rm) != VI_SUCCESS || viOpen(*rm, name.c_str(), VI_NO_LOCK, 2000, &vi) != VI_SUCCESS) abort();
  if (viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL) != VI_SUCCESS) abort();
  return vi;
}

void BM_RaiseToWait(benchmark::State &state) {
  ViSession rm;
  ViSession vi = OpenSession(&rm, Sink().Resource());
  Mailbox toA;
  std::thread a([&] {
    ViJobId job;
    while (toA.Take() == kGo)
      if (viWriteAsync(vi, reinterpret_cast<ViConstBuf>("QUIET\n"), 6, &job) != VI_SUCCESS_SYNC) abort();
  });
  for (auto _ : state) {
    toA.Post(kGo);
    if (viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, VI_TMO_INFINITE, nullptr, nullptr) != VI_SUCCESS) abort();
  }
  toA.Post(kStop);
  a.join();
  viClose(rm);
}

void BM_CondvarHandOff(benchmark::State &state) {
  int fd = Sink().Connect();
  Mailbox toA, toB;
  std::thread a([&] {
    while (toA.Take() == kGo) {
      if (send(fd, "QUIET\n", 6, MSG_NOSIGNAL) != 6) abort();
      toB.Post(kGo);
    }
  });
  for (auto _ : state) {
    toA.Post(kGo);
    toB.Take();
  }
  toA.Post(kStop);
  a.join();
  close(fd);
}

const std::string &KiB() {
  static const std::string block = std::string(1023, 'k') + "\n";
  return block;
}

void BM_ReadAsync1K(benchmark::State &state) {
  ViSession rm;
  ViSession vi = OpenSession(&rm, Echo().Resource());
  ViByte buf[1024];
  ViUInt32 n;
  ViJobId job;
  for (auto _ : state) {
    viWrite(vi, reinterpret_cast<ViConstBuf>(KiB().data()), 1024, &n);
    if (viReadAsync(vi, buf, sizeof buf, &job) != VI_SUCCESS) abort();
    if (viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, VI_TMO_INFINITE, nullptr, nullptr) != VI_SUCCESS) abort();
  }
  viClose(rm);
}

void BM_ReadThenHandOff(benchmark::State &state) {
  ViSession rm;
  ViSession vi = OpenSession(&rm, Echo().Resource());
  Mailbox toReader, toB;
  std::thread reader([&] {
    ViByte buf[1024];
    ViUInt32 got;
    while (toReader.Take() == kGo) {
      if (viRead(vi, buf, sizeof buf, &got) != VI_SUCCESS_MAX_CNT) abort();
      toB.Post(kGo);
    }
  });
  ViUInt32 n;
  for (auto _ : state) {
    viWrite(vi, reinterpret_cast<ViConstBuf>(KiB().data()), 1024, &n);
    toReader.Post(kGo);
    toB.Take();
  }
  toReader.Post(kStop);
  reader.join();
  viClose(rm);
}

BENCHMARK(BM_CondvarHandOff)->UseRealTime();
BENCHMARK(BM_RaiseToWait)->UseRealTime();
BENCHMARK(BM_ReadThenHandOff)->UseRealTime();
BENCHMARK(BM_ReadAsync1K)->UseRealTime();

}  // namespace

// As the other core benchmarks: a private namespace with the build tree's
// registry unless the environment names one.
int main(int argc, char **argv) {
  if (!getenv("KXVISA_NAMESPACE")) {
    std::string ns = "kxbench" + std::to_string(getpid()) + ".";
    setenv("KXVISA_NAMESPACE", ns.c_str(), 1);
    setenv("KXVISA_REGISTRY", KXVISA_BENCH_REGISTRY, 0);
    execv("/proc/self/exe", argv);
    return 127;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
