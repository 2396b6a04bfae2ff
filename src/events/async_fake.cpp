// SPDX-License-Identifier: MIT
// The emulated asynchronous read, write and move: a job for the session's
// worker, or, below "MinAsyncCount" bytes and for callers at priority 0,
// the synchronous operation at once. Either way the I/O completion event
// reports the end.
//
// A refused call leaves nothing behind: no job record, no event node (a
// node that visaCreateEvent provided before it failed is given back), and
// no raised event, so the caller's gate admission is still the caller's.
#include "events/async_internal.h"
#include "kxvisa/platform.h"
#include "kxvisa/registry.h"
#include "platform/thread.h"

namespace kxvisa::async {
namespace {

struct Request {
  ViUInt16 operation;  // kxvisaOper...Async
  const ViByte *buf = nullptr;
  ViUInt32 count = 0;  // bytes, or elements of a move
  ViUInt16 srcSpace = 0, srcWidth = 0, destSpace = 0, destWidth = 0;
  ViUInt64 srcOffset = 0, destOffset = 0;

  bool IsMove() const { return operation == kxvisaOperMoveAsync || operation == kxvisaOperMoveAsyncEx; }
  bool Extended() const { return operation == kxvisaOperMoveAsyncEx; }
  // The event's buffer: the caller's buffer, or a move's local address.
  ViAttrState Buffer() const {
    if (!IsMove()) return ViAttrState(reinterpret_cast<uintptr_t>(buf));
    if (srcSpace == VI_LOCAL_SPACE) return ViAttrState(srcOffset);
    if (destSpace == VI_LOCAL_SPACE) return ViAttrState(destOffset);
    return 0;
  }
  // Bytes for the threshold; a 32-bit product for a move.
  ViUInt32 Bytes() const { return IsMove() ? ViUInt32(srcWidth * count) : count; }
};

// Provides the completion event; on failure nothing stays provided.
ViStatus Provide(kxvisaSessionIO *s, kxvisaEventNode **q, kxvisaEventNode **h) {
  *q = *h = nullptr;
  if (visaCreateEvent(s->handle, VI_EVENT_IO_COMPLETION, q, h) == VI_SUCCESS) return VI_SUCCESS;
  ReleaseNodes(s, *q, *h);
  *q = *h = nullptr;
  return VI_ERROR_QUEUE_ERROR;
}

ViStatus RunNow(kxvisaSessionIO *s, const Request &r, ViJobId jobId) {
  kxvisaEventNode *q, *h;
  if (Provide(s, &q, &h) != VI_SUCCESS) return VI_ERROR_QUEUE_ERROR;
  const kxvisaVectorTable *vt = s->vectorTable;
  ViSession vi = s->handle;
  ViStatus status = VI_ERROR_NSUP_OPER;
  uint64_t count = 0;
  switch (r.operation) {
    case kxvisaOperReadAsync:
    case kxvisaOperWriteAsync: {
      ViUInt32 ret = 0;
      if (r.operation == kxvisaOperReadAsync) {
        if (auto read = reinterpret_cast<kxvisaReadProc>(KXVISA_VT_SLOT(vt, kxvisaSlotRead)))
          status = read(vi, const_cast<ViByte *>(r.buf), r.count, &ret);
      } else if (auto write = reinterpret_cast<kxvisaWriteProc>(KXVISA_VT_SLOT(vt, kxvisaSlotWrite))) {
        status = write(vi, r.buf, r.count, &ret);
      }
      count = ret;
      break;
    }
    default:
      if (r.Extended()) {
        if (auto moveEx = reinterpret_cast<kxvisaMoveExProc>(KXVISA_VT_SLOT(vt, kxvisaSlotMoveEx)))
          status = moveEx(vi, r.srcSpace, r.srcOffset, r.srcWidth, r.destSpace, r.destOffset, r.destWidth, r.count);
      } else if (auto move = reinterpret_cast<kxvisaMoveProc>(KXVISA_VT_SLOT(vt, kxvisaSlotMove))) {
        status = move(vi, r.srcSpace, ViBusAddress(r.srcOffset), r.srcWidth, r.destSpace, ViBusAddress(r.destOffset),
                      r.destWidth, r.count);
      }
      count = status < 0 ? 0 : r.count;
      break;
  }
  FillNodes(q, h, r.Buffer(), count, jobId, status);
  Complete(s, q, h);  // the handlers run here, in the caller's thread
  return VI_SUCCESS_SYNC;
}

ViStatus Emulate(ViSession vi, const Request &r, const ViJobId *jobIdAddr) {
  kxvisaSessionIO *s = kxvisaValidateIoSession(vi, 0);
  if (!s || !s->vectorTable) return VI_ERROR_INV_OBJECT;
  if (!jobIdAddr) return VI_ERROR_USER_BUF;
  // The worker moves in chunks of 65536 source bytes and advances offsets
  // by whole chunks; a width that does not divide that would skip data.
  if (r.IsMove() && (r.srcWidth == 0 || KXVISA_ASYNC_CHUNK_BYTES % r.srcWidth != 0)) return VI_ERROR_INV_PARAMETER;
  const ViJobId jobId = *jobIdAddr;
  if (r.Bytes() < MinAsyncCount() || os::CurrentThreadPriority() == os::kPriorityTimeCritical)
    return RunNow(s, r, jobId);

  // Repeated under the list lock by the queue; this early test only spares
  // the allocations.
  if (At(s->asyncThread).load() && At(s->asyncJob).load()) return VI_ERROR_IN_PROGRESS;
  auto *job = static_cast<kxvisaAsyncJob *>(visaCalloc(1, sizeof(kxvisaAsyncJob)));
  if (!job) return VI_ERROR_ALLOC;
  kxvisaEventNode *q, *h;
  if (Provide(s, &q, &h) != VI_SUCCESS) {
    visaFree(job);
    return VI_ERROR_QUEUE_ERROR;
  }
  job->queueNode = q;
  job->handlerNode = h;
  job->buffer = r.Buffer();
  job->count = r.count;
  job->jobId = jobId;
  if (r.IsMove()) {
    job->srcOffset = r.srcOffset;
    job->destOffset = r.destOffset;
    job->srcSpace = r.srcSpace;
    job->srcWidth = r.srcWidth;
    job->destSpace = r.destSpace;
    job->destWidth = r.destWidth;
    job->extended = r.Extended() ? 1 : 0;
  }
  SetParked(s, q, h, true);
  return kxvisaAsyncThreadQueue(s, job);
}

}  // namespace
}  // namespace kxvisa::async

using namespace kxvisa;
using namespace kxvisa::async;

extern "C" {

KXVISA_EXPORT ViStatus visaReadAsyncFake(ViSession vi, ViByte *buf, ViUInt32 count, ViJobId *jobId) {
  Request r{kxvisaOperReadAsync};
  r.buf = buf;
  r.count = count;
  return Emulate(vi, r, jobId);
}

KXVISA_EXPORT ViStatus visaWriteAsyncFake(ViSession vi, const ViByte *buf, ViUInt32 count, ViJobId *jobId) {
  Request r{kxvisaOperWriteAsync};
  r.buf = buf;
  r.count = count;
  return Emulate(vi, r, jobId);
}

KXVISA_EXPORT ViStatus visaMoveAsyncFake(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset, ViUInt16 srcWidth,
                                         ViUInt16 destSpace, ViBusAddress destOffset, ViUInt16 destWidth,
                                         ViBusSize length, ViJobId *jobId) {
  Request r{kxvisaOperMoveAsync};
  r.count = length;
  r.srcSpace = srcSpace;
  r.srcOffset = srcOffset;
  r.srcWidth = srcWidth;
  r.destSpace = destSpace;
  r.destOffset = destOffset;
  r.destWidth = destWidth;
  return Emulate(vi, r, jobId);
}

KXVISA_EXPORT ViStatus visaMoveAsyncExFake(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset,
                                           ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress64 destOffset,
                                           ViUInt16 destWidth, ViBusSize length, ViJobId *jobId) {
  Request r{kxvisaOperMoveAsyncEx};
  r.count = length;
  r.srcSpace = srcSpace;
  r.srcOffset = srcOffset;
  r.srcWidth = srcWidth;
  r.destSpace = destSpace;
  r.destOffset = destOffset;
  r.destWidth = destWidth;
  return Emulate(vi, r, jobId);
}

}  // extern "C"
