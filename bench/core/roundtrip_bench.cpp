// SPDX-License-Identifier: MIT
// A 16-byte query and its reply through libkxvisa.so and the TCPIP SOCKET
// passport (viWrite + viRead), against the baseline of the same exchange
// with plain send/recv on a socket, both with the same echo server on
// 127.0.0.1 in this process. Also viOpen + viClose against connect + close.
// Compare the times of the pairs: BM_Visa* / BM_Plain*.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "visa.h"

namespace {

constexpr char kQuery[] = "MEAS:VOLT:DC?123\n";  // 16 bytes and the terminator
constexpr size_t kQueryLen = sizeof kQuery - 1;

// Echoes what each connection sends, until it closes.
class EchoServer {
 public:
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      abort();
    port_ = ntohs(a.sin_port);
    std::thread([fd = fd_] {
      for (;;) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([c] {
          char buf[4096];
          ssize_t n;
          while ((n = recv(c, buf, sizeof buf, 0)) > 0)
            if (send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
          close(c);
        }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }
  sockaddr_in address() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    return a;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

EchoServer &Server() {
  static EchoServer *server = new EchoServer;
  return *server;
}

std::string Resource() { return "TCPIP::127.0.0.1::" + std::to_string(Server().port()) + "::SOCKET"; }

int PlainConnect() {
  sockaddr_in a = Server().address();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) abort();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void BM_PlainQuery(benchmark::State &state) {
  int fd = PlainConnect();
  char reply[64];
  for (auto _ : state) {
    send(fd, kQuery, kQueryLen, MSG_NOSIGNAL);
    size_t got = 0;
    // Read up to the terminator, as a client of a line protocol does.
    while (got == 0 || reply[got - 1] != '\n') {
      ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) abort();
      got += size_t(n);
    }
  }
  close(fd);
}

void BM_VisaQuery(benchmark::State &state) {
  ViSession rm, vi;
  if (viOpenDefaultRM(&rm) != VI_SUCCESS || viOpen(rm, Resource().c_str(), VI_NO_LOCK, 2000, &vi) != VI_SUCCESS)
    abort();
  viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
  char reply[64];
  ViUInt32 n;
  for (auto _ : state) {
    viWrite(vi, reinterpret_cast<ViConstBuf>(kQuery), ViUInt32(kQueryLen), &n);
    if (viRead(vi, reinterpret_cast<ViPBuf>(reply), sizeof reply, &n) != VI_SUCCESS_TERM_CHAR) abort();
  }
  viClose(rm);
}

// What the core adds to every I/O call without the passport's work:
// handle lookup, session use and the operation gate (viFlush of a SOCKET
// session does nothing else).
void BM_VisaGateOnly(benchmark::State &state) {
  ViSession rm, vi;
  if (viOpenDefaultRM(&rm) != VI_SUCCESS || viOpen(rm, Resource().c_str(), VI_NO_LOCK, 2000, &vi) != VI_SUCCESS)
    abort();
  for (auto _ : state) viFlush(vi, VI_WRITE_BUF);
  viClose(rm);
}

void BM_PlainConnectClose(benchmark::State &state) {
  for (auto _ : state) close(PlainConnect());
}

void BM_VisaOpenClose(benchmark::State &state) {
  ViSession rm, vi;
  if (viOpenDefaultRM(&rm) != VI_SUCCESS) abort();
  std::string name = Resource();
  for (auto _ : state) {
    if (viOpen(rm, name.c_str(), VI_NO_LOCK, 2000, &vi) != VI_SUCCESS) abort();
    viClose(vi);
  }
  viClose(rm);
}

BENCHMARK(BM_PlainQuery);
BENCHMARK(BM_VisaQuery);
BENCHMARK(BM_VisaGateOnly);
BENCHMARK(BM_PlainConnectClose);
BENCHMARK(BM_VisaOpenClose);

}  // namespace

// The services library attaches when the program loads, in the namespace
// of the environment; without one of its own the program runs itself again
// in a private namespace with the build tree's registry.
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
