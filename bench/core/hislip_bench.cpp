// SPDX-License-Identifier: MIT
// *IDN? and its reply over HiSLIP through libkxvisa.so and the HiSLIP
// passport (viWrite + viRead), against the baseline of the same protocol
// messages written by hand on plain sockets (Initialize, AsyncInitialize,
// then one DataEnd each way per query), both with the simulator's HiSLIP
// server in a process of its own on 127.0.0.1. Every iteration makes one
// exchange of each kind: compare BM_VisaHislipIdn's time with its counter
// baseline_ns.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "turns.h"
#include "visa.h"

namespace {

constexpr char kQuery[] = "*IDN?\n";

// kxvisa-instsim --hislip 0, stopped when the program ends (its standard
// input is a pipe it watches).
class Simulator {
 public:
  Simulator() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(KXVISA_BENCH_INSTSIM, KXVISA_BENCH_INSTSIM, "--hislip", "0", "--exit-on-stdin-eof", nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE *f = fdopen(out[0], "r");
    char line[256];
    while (fgets(line, sizeof line, f)) {
      if (sscanf(line, "hislip 127.0.0.1 %d", &port_) == 1) continue;
      if (strncmp(line, "ready", 5) == 0) break;
    }
    if (port_ <= 0) abort();
  }
  ~Simulator() {
    close(stdin_);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

Simulator &Sim() {
  static Simulator *sim = new Simulator;
  return *sim;
}

std::string Header(uint8_t type, uint8_t control, uint32_t parameter, uint64_t length) {
  std::string h = "HS";
  h.push_back(char(type));
  h.push_back(char(control));
  for (int i = 3; i >= 0; --i) h.push_back(char(parameter >> (8 * i)));
  for (int i = 7; i >= 0; --i) h.push_back(char(length >> (8 * i)));
  return h;
}

int Connect() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(Sim().port()));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) abort();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Messages from a socket, read in large pieces, as an efficient client
// reads them.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // The next message's type; its payload is skipped.
  uint8_t Next() {
    for (;;) {
      if (end_ - at_ >= 16) {
        const unsigned char *h = buf_ + at_;
        uint64_t len = 0;
        for (int i = 8; i < 16; ++i) len = (len << 8) | h[i];
        if (len > sizeof buf_ - 16) abort();
        if (end_ - at_ >= 16 + len) {
          at_ += 16 + size_t(len);
          last_ = h;
          return h[2];
        }
      }
      if (at_ == end_) at_ = end_ = 0;
      if (end_ == sizeof buf_) {
        memmove(buf_, buf_ + at_, end_ - at_);
        end_ -= at_;
        at_ = 0;
      }
      ssize_t r = recv(fd_, buf_ + end_, sizeof buf_ - end_, 0);
      if (r <= 0) abort();
      end_ += size_t(r);
    }
  }
  // The message parameter of the message Next returned last.
  uint32_t parameter() const {
    return (uint32_t(last_[4]) << 24) | (uint32_t(last_[5]) << 16) | (uint32_t(last_[6]) << 8) | last_[7];
  }

 private:
  int fd_;
  unsigned char buf_[8192];
  size_t at_ = 0, end_ = 0;
  const unsigned char *last_ = nullptr;
};

// The baseline: a HiSLIP session of its own on two plain sockets.
class PlainSession {
 public:
  PlainSession() : sync_(Connect()), syncIn_(sync_) {
    std::string init = Header(0, 0, 0x0100584Bu, 7) + "hislip0";
    send(sync_, init.data(), init.size(), MSG_NOSIGNAL);
    if (syncIn_.Next() != 1) abort();  // InitializeResponse: the session id is the parameter's low half
    uint32_t session = syncIn_.parameter() & 0xFFFF;
    async_ = Connect();
    std::string ainit = Header(17, 0, session, 0);
    send(async_, ainit.data(), ainit.size(), MSG_NOSIGNAL);
    Reader asyncIn(async_);
    if (asyncIn.Next() != 18) abort();
    msg_ = Header(7, 0, id_, sizeof kQuery - 1) + kQuery;
  }
  ~PlainSession() {
    close(async_);
    close(sync_);
  }
  void Query() {
    // The message id moves on as a client's does.
    for (int i = 0; i < 4; ++i) msg_[4 + i] = char(id_ >> (8 * (3 - i)));
    send(sync_, msg_.data(), msg_.size(), MSG_NOSIGNAL);
    while (syncIn_.Next() != 7) {
    }
    id_ += 2;
  }

 private:
  int sync_;
  int async_ = -1;
  Reader syncIn_;
  uint32_t id_ = 0xFFFFFF00u;
  std::string msg_;
};

class VisaSession {
 public:
  VisaSession() {
    std::string name = "TCPIP::127.0.0.1::hislip0," + std::to_string(Sim().port()) + "::INSTR";
    if (viOpenDefaultRM(&rm_) != VI_SUCCESS || viOpen(rm_, name.c_str(), VI_NO_LOCK, 2000, &vi_) != VI_SUCCESS)
      abort();
  }
  ~VisaSession() { viClose(rm_); }
  void Query() {
    ViUInt32 n;
    viWrite(vi_, reinterpret_cast<ViConstBuf>(kQuery), ViUInt32(sizeof kQuery - 1), &n);
    if (viRead(vi_, reinterpret_cast<ViPBuf>(reply_), sizeof reply_, &n) != VI_SUCCESS) abort();
  }

 private:
  ViSession rm_ = VI_NULL, vi_ = VI_NULL;
  char reply_[256];
};

void BM_VisaHislipIdn(benchmark::State &state) {
  PlainSession plain;
  VisaSession visa;
  kxvisa::bench::TimeInTurns(state, visa, plain);
}

BENCHMARK(BM_VisaHislipIdn)->UseManualTime();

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
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
