// SPDX-License-Identifier: MIT
#include "link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kxvisa/platform.h"
#include "visa.h"
#include "vxi11_proto.h"

namespace kxvisa::vxi11 {

namespace {

// Reads ask for at most this much at once, so that a reply record stays
// within kMaxRecord.
constexpr uint32_t kMaxRead = 1u << 20;
// The 4096 bytes beyond kMaxRead leave room for the RPC header and the error, reason and length
// words around a full 1 MiB of data. A larger reply fails in the record reader.
constexpr size_t kMaxRecord = kMaxRead + 4096;
// Milliseconds for each call the destructor makes. CoreCall adds kReplyGrace, so a silent device
// is first awaited for 1000 ms.
constexpr uint32_t kCloseTimeout = 500;

// Unsigned subtraction keeps this right when the tick count wraps: start 0xFFFFFFF0 and a count of
// 0x10 give 32 ms used. The result stops at 0 and an infinite time-out stays infinite.
uint32_t Remaining(uint32_t timeout, uint32_t start) {
  if (timeout == VI_TMO_INFINITE) return timeout;
  uint32_t used = visaGetTickCount() - start;
  return used >= timeout ? 0 : timeout - used;
}

// Adds without wrapping: with extra 500, a time-out above 4294966794 becomes infinite. A wrapped
// sum would turn a very long wait into a very short one.
uint32_t Plus(uint32_t timeout, uint32_t extra) {
  return timeout == VI_TMO_INFINITE || timeout > VI_TMO_INFINITE - 1 - extra ? VI_TMO_INFINITE : timeout + extra;
}

}  // namespace

// Only kNoError maps to VI_SUCCESS; a code without a case here still comes out as an error.
ViStatus DeviceStatus(int32_t error) {
  switch (error) {
    case kNoError: return VI_SUCCESS;
    case kDeviceNotAccessible:
    case kInvalidAddress: return VI_ERROR_RSRC_NFOUND;
    case kInvalidLinkIdentifier: return VI_ERROR_CONN_LOST;  // the device no longer knows the link
    case kParameterError: return VI_ERROR_INV_PARAMETER;
    case kChannelNotEstablished: return VI_ERROR_INV_SETUP;
    case kOperationNotSupported: return VI_ERROR_NSUP_OPER;
    case kOutOfResources: return VI_ERROR_ALLOC;
    case kDeviceLockedByAnotherLink: return VI_ERROR_RSRC_LOCKED;
    case kNoLockHeldByThisLink: return VI_ERROR_SESN_NLOCKED;
    case kIoTimeout: return VI_ERROR_TMO;
    case kAbort: return VI_ERROR_ABORT;
    default: return VI_ERROR_IO;  // syntax, I/O errors and codes we do not know
  }
}

// ---- The interrupt channel ----------------------------------------------

SrqChannel::Shared::~Shared() {
  // Runs when the last holder of Shared lets go, be it the channel or the thread, so no descriptor
  // closes while Run still polls it. Those that a failed Listen never opened are still -1 and are
  // skipped.
  for (int fd : {listen, wake[0], wake[1]})
    if (fd >= 0) close(fd);
}

SrqChannel::~SrqChannel() {
  // Without a thread, Listen was not called or did not succeed, and there is nothing to wake or
  // wait for.
  if (!thread_.joinable()) return;
  // When the handler itself destroys the channel, Run is inside its record loop. The flag stops
  // that loop from calling the handler again for records already received.
  shared_->stop = true;
  char b = 1;
  // Run polls without a time-out, so this byte is what wakes it.
  ssize_t n = write(shared_->wake[1], &b, 1);
  (void)n;
  // A thread cannot join itself. Detached, it goes on using Shared through its own shared_ptr
  // after this object is gone.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // destroyed by its own handler: it ends once that returns
  else
    thread_.join();
}

// IPv4 only, since EnableSrq hands the instrument the address as one 32-bit word. On failure the
// descriptors opened so far stay in Shared, whose destructor closes them.
ViStatus SrqChannel::Listen(const net::Address &local, Handler handler) {
  if (local.v6) return VI_ERROR_NSUP_OPER;
  Shared &sh = *shared_;
  sh.listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sh.listen < 0) return VI_ERROR_SYSTEM_ERROR;
  // The zeroed port makes bind choose a free one; getsockname then reads it back for port().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  memcpy(&addr.sin_addr, local.bytes, 4);
  socklen_t len = sizeof addr;
  if (bind(sh.listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(sh.listen, 4) != 0 ||
      getsockname(sh.listen, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || pipe2(sh.wake, O_CLOEXEC) != 0)
    return VI_ERROR_SYSTEM_ERROR;
  port_ = ntohs(addr.sin_port);
  // Stored before the thread starts, so Run can use it without a lock.
  sh.handler = std::move(handler);
  thread_ = std::thread(Run, shared_);
  return VI_SUCCESS;
}

// Program, version and procedure must all match and the handle must fit in kMaxSrqHandle. The
// handle is copied out because h only points into record; on false, *handle is left as it was.
bool SrqChannel::DecodeSrq(std::string_view record, std::string *handle) {
  rpc::Call call;
  std::string_view h;
  if (!rpc::DecodeCall(record, &call) || call.prog != kIntrProgram || call.vers != kVersion ||
      call.proc != kDeviceIntrSrq || !call.args.Opaque(&h, kMaxSrqHandle))
    return false;
  handle->assign(h);
  return true;
}

void SrqChannel::Run(std::shared_ptr<Shared> shared) {
  Shared &sh = *shared;
  // One instrument connection at a time: a new one replaces the old.
  int conn = -1;
  rpc::RecordReader reader(4096);
  while (!sh.stop) {
    // poll ignores a negative descriptor, so conn may stand here as -1 while no instrument is
    // connected.
    pollfd fds[3] = {{sh.wake[0], POLLIN, 0}, {sh.listen, POLLIN, 0}, {conn, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake byte is not read: any event on the pipe ends the thread.
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(sh.listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (conn >= 0) close(conn);
        conn = fd;
        // A fresh reader drops a record the old connection left half sent, which would otherwise
        // be joined to the new connection's first bytes.
        reader = rpc::RecordReader(4096);
      }
    }
    if (conn >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      ssize_t n = read(conn, buf, sizeof buf);
      // On end of file or an error only this connection closes. The listener stays, so the
      // instrument can connect again.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        close(conn);
        conn = -1;
        continue;
      }
      std::string_view in(buf, size_t(n));
      while (!in.empty() && !sh.stop) {
        // Feed stops at the end of a record, so two requests that arrive in one read are handled
        // one after the other. An incomplete record uses up the input and waits in the reader for
        // the next read.
        in.remove_prefix(reader.Feed(in));
        if (reader.failed()) break;
        if (!reader.complete()) continue;
        std::string handle;
        // device_intr_srq is one-way: no reply goes back.
        if (DecodeSrq(reader.TakeRecord(), &handle)) sh.handler(handle);
      }
      // After a bad record mark the start of the next record cannot be found, so the connection is
      // dropped.
      if (reader.failed()) {
        close(conn);
        conn = -1;
      }
    }
  }
  if (conn >= 0) close(conn);
}

// ---- The link -------------------------------------------------------------

Link::Link() : core_(kMaxRecord), abort_(4096) {}

// The interrupt channel is destroyed before the link, both over the core channel and with their
// results ignored. On a broken connection, or when Open got no link, nothing is sent.
Link::~Link() {
  if (linked_ && !core_.broken()) {
    std::string results;
    if (srq_) CoreCall(kDestroyIntrChan, std::string(), kCloseTimeout, &results);
    rpc::XdrWriter w;
    w.I32(lid_);
    CoreCall(kDestroyLink, w.bytes(), kCloseTimeout, &results);
  }
  // Ends the thread before the members go. srqHandler_ is declared after srq_ and so would be
  // destroyed first, while the thread could still call it.
  srq_.reset();
}

// Does not take coreMu_, which the call to be aborted holds until it ends. The abort travels on
// its own connection, and the aborted call returns the device's kAbort as VI_ERROR_ABORT through
// its own reply.
void Link::Abort() {
  if (!haveAbort_) return;
  std::lock_guard<std::mutex> abortLock(abortMu_);
  rpc::XdrWriter w;
  w.I32(lid_);
  std::string results;
  abort_.Call(kAsyncProgram, kVersion, kDeviceAbort, w.bytes(), kReplyGrace, &results);
}

void Link::Cancel() {
  // Only a call in progress needs ending; without one the link stays, so
  // that closing still destroys it politely.
  if (coreMu_.try_lock()) {
    coreMu_.unlock();
    return;
  }
  // Shut down without their mutexes, since the waiting thread holds them. The abort channel is
  // included because CoreCall may be waiting there after a time-out.
  core_.Shutdown();
  abort_.Shutdown();
}

// One time-out covers name look-up, portmapper and connection: each step gets what the earlier
// ones left.
ViStatus Link::Connect(const Where &where, uint32_t timeout) {
  uint32_t start = visaGetTickCount();
  ViStatus status = net::Resolve(where.host, timeout, &address_);
  if (status != VI_SUCCESS) return status;
  corePort_ = where.corePort;
  if (corePort_ == 0) {
    rpc::Client portmapper(4096);
    status = portmapper.Connect(address_, where.portmapper, Remaining(timeout, start));
    if (status != VI_SUCCESS) return status;
    rpc::XdrWriter w;
    w.U32(kCoreProgram);
    w.U32(kVersion);
    w.U32(rpc::kIpProtoTcp);
    w.U32(0);
    std::string results;
    status = portmapper.Call(rpc::kPortmapProgram, rpc::kPortmapVersion, rpc::kPortmapGetPort, w.bytes(),
                             Remaining(timeout, start), &results);
    // A time-out is passed on as such; any other failure to ask means that no instrument service
    // was found there.
    if (status != VI_SUCCESS) return status == VI_ERROR_TMO ? status : VI_ERROR_RSRC_NFOUND;
    rpc::XdrReader r(results);
    uint32_t port = 0;
    // The portmapper answers 0 for a program that is not registered. The upper bound matters
    // before the narrowing: 65537 would become port 1.
    if (!r.U32(&port) || port == 0 || port > 0xFFFF) return VI_ERROR_RSRC_NFOUND;
    corePort_ = uint16_t(port);
  }
  return core_.Connect(address_, corePort_, Remaining(timeout, start));
}

ViStatus Link::Open(const Where &where, uint32_t timeout) {
  uint32_t start = visaGetTickCount();
  ViStatus status = Connect(where, timeout);
  if (status != VI_SUCCESS) return status;
  rpc::XdrWriter w;
  w.I32(int32_t(getpid()));  // clientId
  w.Bool(false);             // lockDevice: viOpen's locks are the services'
  // The lock time-out, without effect as no lock is asked for.
  w.U32(0);
  w.Opaque(where.device);
  std::string results;
  status = core_.Call(kCoreProgram, kVersion, kCreateLink, w.bytes(), Remaining(timeout, start), &results);
  if (status != VI_SUCCESS) return status;
  rpc::XdrReader r(results);
  int32_t error;
  uint32_t abortPort, maxRecv;
  if (!r.I32(&error) || !r.I32(&lid_) || !r.U32(&abortPort) || !r.U32(&maxRecv)) {
    core_.GiveUp();
    return VI_ERROR_IO;
  }
  if (error != kNoError) return DeviceStatus(error);
  // From here on the destructor has a link to destroy. Earlier failures leave this false, so no
  // destroy call goes out with an id the device did not grant.
  linked_ = true;
  // Devices must take at least 1024 bytes at once.
  maxRecv_ = std::max<uint32_t>(maxRecv, 1024);
  // Without an abort channel a time-out still ends the call, only later.
  if (abortPort != 0 && abortPort <= 0xFFFF)
    haveAbort_ = abort_.Connect(address_, uint16_t(abortPort), Remaining(timeout, start)) == VI_SUCCESS;
  return VI_SUCCESS;
}

// coreMu_ is held from sending to the last wait, so replies of different calls cannot mix. With an
// ioTimeout of 2000 the reply is awaited for 2500 ms, then the abort call gets up to 500 ms and
// the aborted call another 500.
ViStatus Link::CoreCall(uint32_t proc, const std::string &args, uint32_t ioTimeout, std::string *results) {
  std::lock_guard<std::mutex> lock(coreMu_);
  uint32_t xid = 0;
  ViStatus status = core_.Send(kCoreProgram, kVersion, proc, args, Plus(ioTimeout, kReplyGrace), &xid);
  if (status != VI_SUCCESS) return status;
  status = core_.Await(xid, Plus(ioTimeout, kReplyGrace), results);
  if (status != VI_ERROR_TMO || !haveAbort_) return status;
  // The device let its own time-out pass: abort the call, and give the
  // aborted call a moment to answer so that the channel stays in step.
  {
    std::lock_guard<std::mutex> abortLock(abortMu_);
    rpc::XdrWriter w;
    w.I32(lid_);
    std::string abortResults;
    abort_.Call(kAsyncProgram, kVersion, kDeviceAbort, w.bytes(), kReplyGrace, &abortResults);
  }
  // Waits for the same xid again; the call is not sent twice.
  status = core_.Await(xid, kReplyGrace, results);
  // Even a reply that comes now is reported as a time-out, and its results are not looked at by
  // the callers.
  return status == VI_SUCCESS ? VI_ERROR_TMO : status;
}

// For 2500 bytes and a maxRecv_ of 1024 the pieces are 1024, 1024 and 452, and only the third
// carries END.
ViStatus Link::Write(const void *data, size_t n, bool end, uint32_t timeout, ViUInt32 *written) {
  uint32_t start = visaGetTickCount();
  const char *p = static_cast<const char *>(data);
  size_t done = 0;
  *written = 0;
  // The body runs at least once, so a write of 0 bytes still reaches the device and can carry END.
  do {
    size_t piece = std::min<size_t>(n - done, maxRecv_);
    bool last = done + piece == n;
    rpc::XdrWriter w;
    w.I32(lid_);
    w.U32(Remaining(timeout, start));  // io_timeout
    w.U32(0);                          // lock_timeout
    w.U32(last && end ? kFlagEnd : 0);
    w.Opaque(std::string_view(p + done, piece));
    std::string results;
    ViStatus status = CoreCall(kDeviceWrite, w.bytes(), Remaining(timeout, start), &results);
    if (status != VI_SUCCESS) return status;
    rpc::XdrReader r(results);
    int32_t error;
    uint32_t size;
    // A count above the piece sent would move done past n and make n - done wrap.
    if (!r.I32(&error) || !r.U32(&size) || size > piece) {
      core_.GiveUp();
      return VI_ERROR_IO;
    }
    // The device may take less than it was sent; the next piece then starts at the first byte not
    // taken. The count is updated before the error is looked at, so the caller learns of partial
    // progress.
    done += size;
    *written = ViUInt32(done);
    if (error != kNoError) return DeviceStatus(error);
    if (done < n && Remaining(timeout, start) == 0) return VI_ERROR_TMO;
  } while (done < n);
  return VI_SUCCESS;
}

ViStatus Link::Read(void *buf, size_t n, int termChar, uint32_t timeout, ViUInt32 *got) {
  uint32_t start = visaGetTickCount();
  char *p = static_cast<char *>(buf);
  size_t done = 0;
  *got = 0;
  for (;;) {
    // A read of 3 MiB becomes requests of at most 1 MiB each. Since the reply is limited to
    // request, the copy below cannot run past buf.
    uint32_t request = uint32_t(std::min<size_t>(n - done, kMaxRead));
    rpc::XdrWriter w;
    w.I32(lid_);
    w.U32(request);
    w.U32(Remaining(timeout, start));  // io_timeout
    w.U32(0);                          // lock_timeout
    w.U32(termChar >= 0 ? kFlagTermCharSet : 0);
    w.U32(termChar >= 0 ? uint32_t(termChar) : 0);
    std::string results;
    ViStatus status = CoreCall(kDeviceRead, w.bytes(), Remaining(timeout, start), &results);
    if (status != VI_SUCCESS) return status;
    rpc::XdrReader r(results);
    int32_t error;
    uint32_t reason;
    std::string_view data;
    // More data than asked for is a malformed reply, as is a bad length.
    if (!r.I32(&error) || !r.U32(&reason) || !r.Opaque(&data, request)) {
      core_.GiveUp();
      return VI_ERROR_IO;
    }
    if (!data.empty()) memcpy(p + done, data.data(), data.size());
    done += data.size();
    *got = ViUInt32(done);
    // Checked after the copy, so data that came with an error is delivered and counted.
    if (error != kNoError) return DeviceStatus(error);
    // END says the message is complete, whatever else ended the read with it.
    if (reason & kReasonEnd) return VI_SUCCESS;
    if (reason & kReasonChr) return VI_SUCCESS_TERM_CHAR;
    // Judged by the total and not by the device's reason: a reply that merely filled its own
    // request, or came up short, leads to another request.
    if (done == n) return VI_SUCCESS_MAX_CNT;
    if (Remaining(timeout, start) == 0) return VI_ERROR_TMO;
  }
}

ViStatus Link::ErrorReply(const std::string &results) {
  rpc::XdrReader r(results);
  int32_t error;
  if (!r.I32(&error)) {
    core_.GiveUp();
    return VI_ERROR_IO;
  }
  return DeviceStatus(error);
}

// A device error goes to *error and leaves the returned status VI_SUCCESS, so callers check both.
// value is null for procedures that reply with an error word alone.
ViStatus Link::Generic(uint32_t proc, uint32_t timeout, int32_t *error, uint32_t *value) {
  rpc::XdrWriter w;
  w.I32(lid_);
  w.U32(0);        // flags
  w.U32(0);        // lock_timeout
  w.U32(timeout);  // io_timeout
  std::string results;
  ViStatus status = CoreCall(proc, w.bytes(), timeout, &results);
  if (status != VI_SUCCESS) return status;
  rpc::XdrReader r(results);
  if (!r.I32(error) || (value && !r.U32(value))) {
    core_.GiveUp();
    return VI_ERROR_IO;
  }
  return VI_SUCCESS;
}

ViStatus Link::ReadStb(uint32_t timeout, ViUInt16 *stb) {
  int32_t error = 0;
  uint32_t value = 0;
  ViStatus status = Generic(kDeviceReadStb, timeout, &error, &value);
  if (status != VI_SUCCESS) return status;
  if (error != kNoError) return DeviceStatus(error);
  *stb = ViUInt16(value & 0xFF);
  return VI_SUCCESS;
}

// These four procedures take the same arguments and return only an error word, so they differ just
// in the procedure number.
#define KXVISA_VXI11_GENERIC(Name, proc)                                \
  ViStatus Link::Name(uint32_t timeout) {                               \
    int32_t error = 0;                                                  \
    ViStatus status = Generic(proc, timeout, &error, nullptr);          \
    return status != VI_SUCCESS ? status : DeviceStatus(error);         \
  }
KXVISA_VXI11_GENERIC(Trigger, kDeviceTrigger)
KXVISA_VXI11_GENERIC(Clear, kDeviceClear)
KXVISA_VXI11_GENERIC(Remote, kDeviceRemote)
KXVISA_VXI11_GENERIC(Local, kDeviceLocal)
#undef KXVISA_VXI11_GENERIC

ViStatus Link::Lock(uint32_t timeout) {
  rpc::XdrWriter w;
  w.I32(lid_);
  w.U32(kFlagWaitLock);
  w.U32(timeout);  // lock_timeout
  std::string results;
  ViStatus status = CoreCall(kDeviceLock, w.bytes(), timeout, &results);
  // No answer in time is taken to mean that another link still holds the lock.
  if (status != VI_SUCCESS) return status == VI_ERROR_TMO ? VI_ERROR_RSRC_LOCKED : status;
  return ErrorReply(results);
}

ViStatus Link::Unlock(uint32_t timeout) {
  rpc::XdrWriter w;
  w.I32(lid_);
  std::string results;
  ViStatus status = CoreCall(kDeviceUnlock, w.bytes(), timeout, &results);
  if (status != VI_SUCCESS) return status;
  return ErrorReply(results);
}

// A new channel is kept in srq_ only once the device has accepted it. On an earlier failure it is
// destroyed on return, and the next call starts over.
ViStatus Link::EnableSrq(std::function<void()> handler, uint32_t timeout) {
  uint32_t start = visaGetTickCount();
  // The handle names the link, so that a request for another link of the
  // same connection is told apart.
  rpc::XdrWriter h;
  h.I32(lid_);
  std::string handle = h.bytes();
  if (!srq_) {
    net::Address local;
    uint16_t unused = 0;
    // The address this end of the core connection uses is one the instrument can reach.
    if (!core_.socket().LocalAddress(&local, &unused)) return VI_ERROR_SYSTEM_ERROR;
    auto channel = std::make_unique<SrqChannel>();
    // Set before Listen, whose thread may call it as soon as it runs.
    srqHandler_ = std::move(handler);
    ViStatus status = channel->Listen(local, [this, handle](const std::string &got) {
      if (got == handle && srqHandler_) srqHandler_();
    });
    if (status != VI_SUCCESS) return status;
    rpc::XdrWriter w;
    uint32_t host = 0;
    memcpy(&host, local.bytes, 4);
    w.U32(ntohl(host));
    w.U32(channel->port());
    w.U32(kIntrProgram);
    w.U32(kVersion);
    w.U32(0);  // TCP
    std::string results;
    status = CoreCall(kCreateIntrChan, w.bytes(), Remaining(timeout, start), &results);
    if (status != VI_SUCCESS) return status;
    rpc::XdrReader r(results);
    int32_t error;
    if (!r.I32(&error)) {
      core_.GiveUp();
      return VI_ERROR_IO;
    }
    if (error != kNoError && error != kChannelAlreadyEstablished) return DeviceStatus(error);
    srq_ = std::move(channel);
  }
  rpc::XdrWriter w;
  w.I32(lid_);
  w.Bool(true);
  w.Opaque(handle);
  std::string results;
  ViStatus status = CoreCall(kDeviceEnableSrq, w.bytes(), Remaining(timeout, start), &results);
  if (status != VI_SUCCESS) return status;
  return ErrorReply(results);
}

// The interrupt channel stays open, so a later EnableSrq needs only the enable call.
ViStatus Link::DisableSrq(uint32_t timeout) {
  rpc::XdrWriter w;
  w.I32(lid_);
  w.Bool(false);
  w.Opaque({});
  std::string results;
  ViStatus status = CoreCall(kDeviceEnableSrq, w.bytes(), timeout, &results);
  if (status != VI_SUCCESS) return status;
  return ErrorReply(results);
}

}  // namespace kxvisa::vxi11
