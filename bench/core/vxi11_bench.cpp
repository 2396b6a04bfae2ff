// SPDX-License-Identifier: MIT
// *IDN? over VXI-11 through libkxvisa.so and the VXI-11 passport (viWrite
// + viRead), against the baseline of the same protocol messages
// (device_write, device_read) written by hand on a plain socket to the
// same simulator. Every iteration makes one exchange of each kind:
// compare BM_VisaIdn's time with its counter baseline_ns.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rpc.h"
#include "turns.h"
#include "visa.h"
#include "vxi11_proto.h"

namespace {

namespace rpc = kxvisa::rpc;
namespace v = kxvisa::vxi11;

int g_corePort = 0;
pid_t g_sim = -1;

// Starts the simulator with a VXI-11 instrument and reads its core port.
void StartSimulator() {
  int out[2];
  if (pipe(out) != 0) abort();
  g_sim = fork();
  if (g_sim == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(KXVISA_BENCH_INSTSIM, KXVISA_BENCH_INSTSIM, "--vxi11", "0", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE *f = fdopen(out[0], "r");
  char line[128];
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "vxi11 127.0.0.1 %d", &g_corePort) == 1) continue;
    if (strncmp(line, "ready", 5) == 0) return;
  }
  abort();
}

int Connect() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(g_corePort));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) abort();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One call and its reply record on a blocking socket; the reply's results.
std::string Exchange(int fd, uint32_t xid, uint32_t proc, const std::string &args) {
  std::string call = rpc::Frame(rpc::EncodeCall(xid, v::kCoreProgram, v::kVersion, proc, args));
  if (send(fd, call.data(), call.size(), MSG_NOSIGNAL) != ssize_t(call.size())) abort();
  rpc::RecordReader reader(1 << 16);
  char buf[4096];
  while (!reader.complete()) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) abort();
    reader.Feed(std::string_view(buf, size_t(n)));
  }
  rpc::Reply reply;
  if (!rpc::DecodeReply(reader.TakeRecord(), &reply) || !reply.accepted) abort();
  return std::string(reply.results.rest());
}

// The baseline: a link of its own, its calls written by hand.
class PlainLink {
 public:
  PlainLink() : fd_(Connect()) {
    rpc::XdrWriter link;
    link.I32(1);
    link.Bool(false);
    link.U32(0);
    link.Opaque("inst0");
    std::string results = Exchange(fd_, xid_++, v::kCreateLink, link.bytes());
    rpc::XdrReader created(results);
    int32_t error = 0;
    if (!created.I32(&error) || !created.I32(&lid_) || error != 0) abort();
  }
  ~PlainLink() { close(fd_); }
  void Query() {
    rpc::XdrWriter w;
    w.I32(lid_);
    w.U32(2000);
    w.U32(0);
    w.U32(v::kFlagEnd);
    w.Opaque("*IDN?\n");
    Exchange(fd_, xid_++, v::kDeviceWrite, w.bytes());
    rpc::XdrWriter r;
    r.I32(lid_);
    r.U32(1024);
    r.U32(2000);
    r.U32(0);
    r.U32(0);
    r.U32(0);
    benchmark::DoNotOptimize(Exchange(fd_, xid_++, v::kDeviceRead, r.bytes()));
  }

 private:
  int fd_;
  int32_t lid_ = 0;
  uint32_t xid_ = 1;
};

class VisaLink {
 public:
  VisaLink() {
    if (viOpenDefaultRM(&rm_) != VI_SUCCESS ||
        viOpen(rm_, "TCPIP::127.0.0.1::inst0::INSTR", VI_NO_LOCK, 2000, &vi_) != VI_SUCCESS)
      abort();
  }
  ~VisaLink() { viClose(rm_); }
  void Query() {
    ViUInt32 n;
    viWrite(vi_, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n);
    if (viRead(vi_, reinterpret_cast<ViPBuf>(reply_), sizeof reply_, &n) != VI_SUCCESS) abort();
  }

 private:
  ViSession rm_ = VI_NULL, vi_ = VI_NULL;
  char reply_[1024];
};

void BM_VisaIdn(benchmark::State &state) {
  PlainLink plain;
  VisaLink visa;
  kxvisa::bench::TimeInTurns(state, visa, plain);
}

BENCHMARK(BM_VisaIdn)->UseManualTime();

}  // namespace

// The services library attaches when the program loads: the program runs
// itself again in a private namespace with an installation of its own,
// whose visaconf.ini is written once the simulator's port is known (the
// passport reads it at each open).
int main(int argc, char **argv) {
  if (!getenv("KXVISA_NAMESPACE")) {
    char dir[] = "/tmp/kxbench-vxi11-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string root = dir;
    std::string conf = root + "/WinCE/KXvisa";
    if (system(("mkdir -p " + conf).c_str()) != 0) return 1;
    FILE *f = fopen((root + "/registry.ini").c_str(), "w");
    fprintf(f, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velantix\\KX-VISA for Windows CE]\nInstDir=%s\n", dir);
    fclose(f);
    std::string ns = "kxbenchv" + std::to_string(getpid()) + ".";
    setenv("KXVISA_NAMESPACE", ns.c_str(), 1);
    setenv("KXVISA_REGISTRY", (root + "/registry.ini").c_str(), 1);
    setenv("KXVISA_BENCH_ROOT", dir, 1);
    execv("/proc/self/exe", argv);
    return 127;
  }
  StartSimulator();
  std::string root = getenv("KXVISA_BENCH_ROOT");
  FILE *f = fopen((root + "/WinCE/KXvisa/visaconf.ini").c_str(), "w");
  fprintf(f, "[KXVISA-VXI11]\nCorePort=%d\n", g_corePort);
  fclose(f);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(g_sim, SIGTERM);
  waitpid(g_sim, nullptr, 0);
  if (system(("rm -rf " + root).c_str()) != 0) return 1;
  return 0;
}
