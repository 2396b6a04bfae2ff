// SPDX-License-Identifier: MIT
// kxvisa-instsim: simulated message-based instruments on loopback TCP ports
// and pseudo-terminals, for tests and benchmarks.
//
// One thread runs a poll loop over: a signalfd (SIGTERM, SIGINT), standard
// input (with --exit-on-stdin-eof), the listening sockets, the accepted
// connections and the pseudo-terminal masters. Replies wait in their
// session's queue until due; the poll time-out is the earliest due reply.
// Every socket is bound to 127.0.0.1 and nothing else: there is no option
// for another address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "hislip_server.h"
#include "instrument.h"
#include "vxi11_server.h"

namespace {

using instsim::Clock;
using instsim::Instrument;
using instsim::Session;

// A raw string literal, so the escapes in the text print as typed instead of turning into control
// characters. The announcement formats described here repeat the printf calls in main, where
// clients read the port or device path from, so change both together.
constexpr const char kUsage[] = R"(usage: kxvisa-instsim [OPTION]... (--tcp PORT | --pty | --hislip PORT | --vxi11 PORT)...

Serves simulated message-based instruments on 127.0.0.1 (never on any other
address) and on pseudo-terminals. Every --tcp and --pty adds one instrument,
numbered from 0 in order; all of them take the settings below. Once every
instrument listens, standard output gets one line per instrument, then
"ready":
  tcp 127.0.0.1 PORT      (PORT 0 picks a free port; the line shows it)
  pty /dev/pts/N          (open this path as the serial device)
  hislip 127.0.0.1 PORT   (a HiSLIP server, sub-address hislip0)
The simulator stops on SIGTERM or SIGINT, exit status 0.

Options:
  --tcp PORT              an instrument on a loopback TCP port; any number of
                          connections, each with its own message state
  --pty                   an instrument on a new pseudo-terminal, raw mode
  --hislip PORT           an instrument behind a HiSLIP server on a loopback
                          port (the protocol's port is 4880); its messages
                          end with each DataEnd; HISLIP:FAULT DROP|BADLEN|
                          MUTE|NONE sets a fault mode of that client
  --vxi11 PORT            a VXI-11 instrument: its core channel on a loopback
                          port (announced "vxi11 127.0.0.1 PORT"), its abort
                          channel on a free one
  --portmap PORT          a portmapper on a loopback port (111 where nothing
                          else runs one, as in a private network namespace)
                          that points at the first VXI-11 instrument
                          (announced "portmap 127.0.0.1 PORT")
  --idn TEXT              reply to *IDN? (default "KX-VISA,InstSim,SIM<n>,1.0")
  --delay MS              delay before every reply (default 0)
  --srq-delay MS          delay of SENDSLOWSRQ (default 200)
  --payload N             bytes of a DATA? reply (default 64)
  --term-in CHAR          character that ends incoming messages (default \n)
  --term-out TEXT         appended to generated replies (default \n)
  --report-srq            print "srq N" when instrument N requests service
  --exit-on-stdin-eof     stop when standard input reaches end of file
  --help                  this text
CHAR and TEXT take the escapes \n \r \t \0 \\ \xHH.

Messages end with the input termination character, which belongs to the
message. Headers ignore case and surrounding white space; an empty message
is ignored.
  *IDN?                   the identification text
  *STB?                   the status byte (64: service requested)
  *CLS  *RST              clear status and errors; also reset the settings
  *OPC? *ESR? *TST?       1, 0, 0
  *TRG                    count a trigger (SIM:TRIGGERS? reads the count)
  SYST:ERR?               the oldest queued error, or 0,"No error"
  RECEIVE                 the next message is stored as it came, termination
                          included
  SEND                    reply with the stored message, byte for byte
  RCVSLOWSRQ              the next message is stored for SENDSLOWSRQ
  SENDSLOWSRQ             after the SRQ delay: reply with that message, then
                          request service
  DATA? [N]               N (default: the payload size) letters A-Z, repeated
  SIM:DELAY MS            set the reply delay (SIM:DELAY? reads it)
  SIM:PAYLOAD N           set the payload size (SIM:PAYLOAD? reads it)
  SIM:SRQDELAY MS         set the SRQ delay
  SIM:SRQ                 request service, after the replies already queued
  SIM:CLOSE               close this connection once queued replies are sent
  SIM:RLSTATE?            the remote/local state: LOCS, REMS, LWLS or RWLS
                          (set by HiSLIP remote/local control and by VXI-11
                          device_remote / device_local)
  SIM:REN?                1 while remote enable is asserted, else 0
Unknown headers queue -113,"Undefined header"; bad numbers -222.
Generated replies end with the output termination; stored ones do not get it.
)";

// Takes its reason from errno, so call it right after the failing call, before anything else can
// overwrite errno. Exit status 1 marks a failing system call; Usage exits with 2 for a bad command
// line, which lets a test script tell the two apart.
[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "kxvisa-instsim: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void Usage(const char *message) {
  std::fprintf(stderr, "kxvisa-instsim: %s\nTry 'kxvisa-instsim --help'.\n", message);
  std::exit(2);
}

// The poll loop is one thread, so a read or write that blocked on one descriptor would hold up
// every other channel. The current flags are fetched first and only O_NONBLOCK is added, which
// keeps the others as they were.
void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) Fail("fcntl");
}

// A conversation over one descriptor, with the bytes not yet written.
struct Channel {
  // Channel has no destructor that closes this. The descriptor is closed where main erases the
  // channel from its list, or after the loop for the channels still open then.
  int fd;
  bool is_socket;
  Session session;
  std::string out;
  bool dead = false;
  Channel(int fd_, bool socket, Instrument &instrument) : fd(fd_), is_socket(socket), session(instrument) {}
};

// The instrument sits behind a pointer because channels, sessions and servers keep references to
// it while the Endpoint itself is moved into a vector that may grow; the Instrument's address
// stays the same through both.
struct Endpoint {
  std::unique_ptr<Instrument> instrument;
  int listen_fd = -1;  // TCP
  int pty_slave = -1;  // kept open so the master never sees a hang-up
  std::string where;
};

// Binds before it reports: with port 0 the kernel picks a free port, and getsockname reads back
// which one, so *bound is the real port in either case. Failures end the process through Fail, so
// the descriptor returned is valid, listening and non-blocking.
int ListenLoopback(int port, int *bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Fail("socket");
  int one = 1;
  // Lets a restarted simulator bind the same fixed port while connections of the previous run are
  // still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) Fail("bind 127.0.0.1");
  if (listen(fd, 16) < 0) Fail("listen");
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) < 0) Fail("getsockname");
  *bound = ntohs(addr.sin_port);
  return fd;
}

// The slave in raw mode: without it the line discipline would echo the
// simulator's replies back to it and rewrite CR and LF on the way.
int OpenPty(int *slave, std::string *path) {
  // Attributes are read, changed by cfmakeraw and written back, so that the settings it does not
  // touch keep their values. Only the master becomes non-blocking, since it is the end the poll
  // loop reads and writes; the slave is just held open.
  int master = -1;
  char name[128];
  if (openpty(&master, slave, name, nullptr, nullptr) < 0) Fail("openpty");
  termios tio{};
  if (tcgetattr(*slave, &tio) < 0) Fail("tcgetattr");
  cfmakeraw(&tio);
  if (tcsetattr(*slave, TCSANOW, &tio) < 0) Fail("tcsetattr");
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(*slave, F_SETFD, FD_CLOEXEC);
  SetNonBlocking(master);
  *path = name;
  return master;
}

// Accepts a whole decimal number from 0 to max and leaves through Usage otherwise. errno is
// cleared first because strtol sets it only on overflow. For "80x" end stops at the x, so *end is
// not zero and the text is refused; for an empty text end equals text.
int ParseNumber(const char *text, long max, const char *what) {
  char *end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno || end == text || *end || value < 0 || value > max) {
    std::string message = std::string("bad ") + what + ": " + text;
    Usage(message.c_str());
  }
  return static_cast<int>(value);
}

// Sends what the channel holds; false when the peer is gone.
bool Flush(Channel &ch) {
  while (!ch.out.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would kill the simulator. A pseudo-terminal is no socket, so it needs plain write.
    ssize_t n = ch.is_socket ? send(ch.fd, ch.out.data(), ch.out.size(), MSG_NOSIGNAL)
                             : write(ch.fd, ch.out.data(), ch.out.size());
    if (n > 0) {
      // A short write leaves the rest at the front of the buffer, and the loop tries again until
      // the buffer is empty or the kernel takes no more. In that second case Flush still returns
      // true, and main asks poll for POLLOUT because out is not empty.
      ch.out.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  instsim::Settings settings;
  bool idn_given = false, report_srq = false, exit_on_eof = false;
  enum class Kind { kTcp, kPty, kHislip, kVxi11 };
  struct Wanted { Kind kind; int port; };
  int portmap = -1;
  std::vector<Wanted> wanted;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Steps i past the option's value, so the for loop does not take it for an option of its own.
    // An option at the very end, such as a lone --tcp, has i + 1 equal to argc and ends in Usage.
    // The pointer goes into argv and stays valid.
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) Usage((arg + " needs a value").c_str());
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--tcp") {
      // Only recorded here. The instruments are built after the whole command line is read, so an
      // option such as --delay also applies to the instruments named before it.
      wanted.push_back({Kind::kTcp, ParseNumber(value(), 65535, "port")});
    } else if (arg == "--vxi11") {
      wanted.push_back({Kind::kVxi11, ParseNumber(value(), 65535, "port")});
    } else if (arg == "--portmap") {
      portmap = ParseNumber(value(), 65535, "port");
    } else if (arg == "--pty") {
      wanted.push_back({Kind::kPty, 0});
    } else if (arg == "--hislip") {
      wanted.push_back({Kind::kHislip, ParseNumber(value(), 65535, "port")});
    } else if (arg == "--idn") {
      settings.idn = value();
      idn_given = true;
    } else if (arg == "--delay") {
      settings.delay = instsim::Millis(ParseNumber(value(), 3'600'000, "delay"));
    } else if (arg == "--srq-delay") {
      settings.srq_delay = instsim::Millis(ParseNumber(value(), 3'600'000, "SRQ delay"));
    } else if (arg == "--payload") {
      settings.payload = static_cast<std::size_t>(ParseNumber(value(), instsim::kMaxPayload, "payload size"));
    } else if (arg == "--term-in") {
      auto term = instsim::Unescape(value());
      // The length is checked after unescaping: the two typed characters \n count as one, while
      // "ab" or an empty text is refused.
      if (!term || term->size() != 1) Usage("--term-in takes exactly one character");
      settings.term_in = (*term)[0];
    } else if (arg == "--term-out") {
      auto term = instsim::Unescape(value());
      if (!term) Usage("bad escape in --term-out");
      settings.term_out = *term;
    } else if (arg == "--report-srq") {
      report_srq = true;
    } else if (arg == "--exit-on-stdin-eof") {
      exit_on_eof = true;
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  if (wanted.empty()) Usage("give at least one --tcp PORT, --pty, --hislip PORT or --vxi11 PORT");

  // Blocking comes before any server thread starts, because threads inherit the signal mask. The
  // signals then stay pending for the signalfd instead of killing the process through whichever
  // thread would have received them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) < 0) Fail("sigprocmask");
  int signal_fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) Fail("signalfd");

  // The declaration order matters, since locals are destroyed in reverse: the HiSLIP servers go
  // first, then the channels, then the VXI-11 server, whose destructor joins its thread, and the
  // instruments they all refer to go last.
  std::vector<Endpoint> endpoints;
  instsim::Vxi11Server vxi11;
  std::list<Channel> channels;
  // Destroyed before the instruments they serve.
  std::vector<std::unique_ptr<instsim::HislipServer>> hislip_servers;
  for (std::size_t n = 0; n < wanted.size(); ++n) {
    instsim::Settings own = settings;
    // n counts instruments of all kinds in command-line order. With --tcp 0 --pty the port answers
    // as SIM0 and the pseudo-terminal as SIM1. A text given with --idn is used unchanged for every
    // one of them.
    if (!idn_given) own.idn = "KX-VISA,InstSim,SIM" + std::to_string(n) + ",1.0";
    Endpoint ep;
    ep.instrument = std::make_unique<Instrument>(static_cast<int>(n), own);
    if (report_srq) {
      // The flush matters because standard output is fully buffered when it is a pipe; a test
      // waiting for the line would otherwise not see it until much later.
      ep.instrument->AddSrqListener([](Instrument &inst) {
        std::printf("srq %d\n", inst.index());
        std::fflush(stdout);
      });
    }
    if (wanted[n].kind == Kind::kHislip) {
      int port = 0;
      int fd = ListenLoopback(wanted[n].port, &port);
      // This descriptor goes to the server and not into ep.listen_fd, which stays -1, so the loop
      // below neither polls it nor closes it.
      hislip_servers.push_back(std::make_unique<instsim::HislipServer>(*ep.instrument, fd));
      std::printf("hislip 127.0.0.1 %d\n", port);
    } else if (wanted[n].kind == Kind::kVxi11) {
      int port = vxi11.AddInstrument(*ep.instrument, wanted[n].port);
      if (port < 0) Fail("VXI-11 on 127.0.0.1");
      std::printf("vxi11 127.0.0.1 %d\n", port);
    } else if (wanted[n].kind == Kind::kPty) {
      int master = OpenPty(&ep.pty_slave, &ep.where);
      // A pseudo-terminal has a single conversation, so its channel exists from the start; TCP
      // channels are added as connections are accepted.
      channels.emplace_back(master, false, *ep.instrument);
      std::printf("pty %s\n", ep.where.c_str());
    } else {
      int port = 0;
      ep.listen_fd = ListenLoopback(wanted[n].port, &port);
      std::printf("tcp 127.0.0.1 %d\n", port);
    }
    endpoints.push_back(std::move(ep));
  }
  if (portmap >= 0) {
    int port = vxi11.AddPortmapper(portmap);
    if (port < 0) Fail("portmapper on 127.0.0.1");
    std::printf("portmap 127.0.0.1 %d\n", port);
  }
  vxi11.Start();
  // The sockets are already listening at this point, so a client that connects on reading "ready"
  // is queued by the kernel even if the HiSLIP servers below have not started yet.
  std::printf("ready\n");
  std::fflush(stdout);
  for (auto &server : hislip_servers) server->Start();

  bool running = true;
  std::vector<pollfd> fds;
  std::vector<Channel *> polled;
  while (running) {
    // Replies that are due go out first; the earliest pending one bounds
    // the wait.
    Clock::time_point now = Clock::now();
    int timeout = -1;
    for (auto it = channels.begin(); it != channels.end();) {
      it->session.TakeDue(now, it->out);
      // A requested close waits until out is empty, so the bytes already taken from the session
      // reach the peer first. Pseudo-terminals ignore the request, as their only channel could not
      // be reopened by a client.
      if (it->dead || !Flush(*it) || (it->is_socket && it->session.close_requested() && it->out.empty())) {
        close(it->fd);
        it = channels.erase(it);
        continue;
      }
      if (auto due = it->session.NextDue()) {
        // Rounds up to whole milliseconds. A reply due in 0.4 ms gives 1; rounding down would give
        // 0 and keep the loop spinning until the reply is due. A time already past gives 0, and
        // the 60 s cap only means an extra pass that computes the wait again.
        auto wait = std::chrono::ceil<instsim::Millis>(*due - now).count();
        wait = std::max<long long>(wait, 0);
        if (timeout < 0 || wait < timeout) timeout = static_cast<int>(std::min<long long>(wait, 60'000));
      }
      ++it;
    }

    fds.clear();
    polled.clear();
    fds.push_back({signal_fd, POLLIN, 0});
    // poll skips negative descriptors and reports no events for them. Unused entries therefore
    // keep their slots, and the fixed layout holds: signal, standard input, one entry per
    // endpoint, then the channels.
    fds.push_back({exit_on_eof ? STDIN_FILENO : -1, POLLIN, 0});
    for (auto &ep : endpoints) fds.push_back({ep.listen_fd, POLLIN, 0});
    for (auto &ch : channels) {
      fds.push_back({ch.fd, static_cast<short>(POLLIN | (ch.out.empty() ? 0 : POLLOUT)), 0});
      polled.push_back(&ch);
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
    }
    if (fds[0].revents) running = false;
    if (fds[1].revents) {
      char buf[256];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      // Input bytes are read and thrown away; only end of file or a lasting error stops the loop.
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) running = false;
    }
    for (std::size_t e = 0; e < endpoints.size(); ++e) {
      if (!(fds[2 + e].revents & POLLIN)) continue;
      // Takes one connection per endpoint and pass. If more are queued, poll reports the listener
      // again at once.
      int fd = accept4(endpoints[e].listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;  // the client gave up already, or out of descriptors
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The list keeps existing elements in place, so the pointers in polled stay valid. The new
      // channel is not among them and is first polled in the next pass.
      channels.emplace_back(fd, true, *endpoints[e].instrument);
    }
    // poll may have slept for a long time. With the time from before the wait, a message arriving
    // after 500 ms would be stamped 500 ms too early, and a 100 ms reply delay would already seem
    // to be over.
    now = Clock::now();
    std::size_t base = 2 + endpoints.size();
    for (std::size_t c = 0; c < polled.size(); ++c) {
      Channel &ch = *polled[c];
      short revents = fds[base + c].revents;
      if (!(revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(ch.fd, buf, sizeof buf);
      // For a pseudo-terminal a read without data is ignored, whatever the error; only sockets are
      // marked dead. The channel is marked, not erased, because the loop is still walking pointers
      // to list elements.
      if (n > 0) {
        ch.session.Feed(std::string_view(buf, static_cast<std::size_t>(n)), now);
      } else if (ch.is_socket && (n == 0 || (errno != EINTR && errno != EAGAIN))) {
        ch.dead = true;  // the peer closed; the next pass drops the channel
      }
    }
  }

  for (auto &ch : channels) close(ch.fd);
  for (auto &ep : endpoints) {
    if (ep.listen_fd >= 0) close(ep.listen_fd);
    if (ep.pty_slave >= 0) close(ep.pty_slave);
  }
  return 0;
}
