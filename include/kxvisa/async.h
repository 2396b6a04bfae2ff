// SPDX-License-Identifier: MIT
/*
 * kxvisa/async.h - the per-session asynchronous worker thread and the
 * emulated asynchronous read, write and move.
 *
 * A passport that has only synchronous transfers puts the four emulations
 * into the asynchronous slots of its vector table. A transfer of at least
 * "MinAsyncCount" bytes (the services shared block) from a thread whose
 * priority is not 0 becomes a job for the session's worker thread, which
 * runs the passport's synchronous operation and raises the
 * VI_EVENT_IO_COMPLETION event; a shorter one, or one from a thread at
 * priority 0, is carried out at once and its event raised before the call
 * returns (VI_SUCCESS_SYNC). The completion event carries the buffer
 * address, the return count (64 bits), the job identity and the status.
 *
 * Caller's protocol (the VISA core): the operation has been admitted by the
 * operation gate and the session's asyncJobId holds the job identity (its
 * high 16 bits the operation id) before an emulation is called. Raising the
 * completion ends the admission and clears asyncJobId. On an error result
 * nothing was raised and nothing is left allocated: the admission is still
 * the caller's to end.
 *
 * The worker. One thread per session, created by the first job and kept
 * idle between jobs; it waits on the session's asyncSem, a process
 * semaphore "Session 0x%08lX Async Semaphore" (not recursive). A session
 * has at most one job at a time (asyncJob). Moves run in chunks of 65536
 * bytes of source data; the job's offsets advance by increment x 65536
 * after each chunk, the increments read from the passport's
 * VI_ATTR_SRC_INCREMENT / VI_ATTR_DEST_INCREMENT for device spaces. The
 * worker keeps the library loaded while it runs and drops that reference
 * as the very last thing it does. The session's asyncThread holds the
 * library's handle of the worker (not a system thread handle), asyncThreadId
 * its thread identity as visaThreadGetID reports it. Priority values are
 * the library's own per-thread values (0 most urgent; see
 * src/platform/thread.h): the worker runs at 1 for a caller at 0, else at 0.
 *
 * Ending a worker. kxvisaAsyncThreadCleanup wakes an idle worker and waits
 * up to its time-out for it to end. A worker that does not end in time (or
 * at once, while the library unloads) cannot be killed on this platform; it
 * is cut off instead: from then on it never touches the session, its event
 * nodes or its semaphore again. A worker blocked in a transfer learns of it
 * when the passport's call returns, frees its job record and ends without
 * reporting; the clean-up ends the cut-off job's gate admission in its
 * place. Until then the passport's transfer may still read or write the
 * job's buffer, after the close has returned: the caller's buffer must stay
 * valid until the job's completion was reported or the session's worker
 * ended. kxvisaAsyncWaitCutOffWorkers tells when no cut-off worker is left
 * in a transfer; once it returns VI_SUCCESS, no buffer of a job cut off
 * before the call is used any more. A worker idle on asyncSem is woken and left before the semaphore
 * is freed. A worker that is reporting a completion (raising the event and
 * running the application's handlers in its thread) is inside code that
 * uses the session; the clean-up waits for that to finish, beyond its
 * time-out, so the closer must not hold the session's event lock while it
 * calls the clean-up. Called from the worker thread itself (a handler that
 * closes its session), the clean-up cuts the worker off at once and the
 * worker ends when the handler has returned.
 *
 * Layout of the job record: one field order in every build, pointers of
 * the build's width; the offsets of ILP32 and of LP64 builds are asserted
 * below.
 */
#ifndef KXVISA_ASYNC_H
#define KXVISA_ASYNC_H

#include "kxvisa/events.h"
#include "kxvisa/objects.h"
#include "kxvisa/types.h"

KXVISA_BEGIN_DECLS

#define VI_LOCAL_SPACE 0
#define VI_ATTR_SRC_INCREMENT ((ViAttr)0x3FFF0040u)
#define VI_ATTR_DEST_INCREMENT ((ViAttr)0x3FFF0041u)

/* One chunk of a move: 65536 bytes of source data. */
#define KXVISA_ASYNC_CHUNK_BYTES 65536u

/* Bus addresses and sizes of this interface are 32-bit in every build
 * (the standard header's are 64-bit in an LP64 build). */
typedef ViUInt32 kxvisaBusAddress;
typedef ViUInt32 kxvisaBusSize;

/* The job record: 48 bytes, zero-filled (visaCalloc), freed (visaFree) by
 * whoever completes the job. */
typedef struct kxvisaAsyncJob {
  ViUInt64 srcOffset;           /* 0x00 move: advanced chunk by chunk */
  ViUInt64 destOffset;          /* 0x08 move: advanced likewise */
  kxvisaEventNode *queueNode;   /* 0x10 queue-mechanism node, or null */
  kxvisaEventNode *handlerNode; /* 0x14 handler-mechanism node, or null */
  ViAttrState buffer;           /* 0x18 reported as the event's buffer */
  ViUInt32 count;               /* 0x1C bytes (read, write) or elements (move) */
  ViJobId jobId;                /* 0x20 */
  ViUInt16 srcSpace;            /* 0x24 */
  ViUInt16 srcWidth;            /* 0x26 bytes per element */
  ViUInt16 destSpace;           /* 0x28 */
  ViUInt16 destWidth;           /* 0x2A */
  ViUInt16 abort;               /* 0x2C not 0: stop before the next chunk */
  ViUInt16 extended;            /* 0x2E 1: viMoveEx with 64-bit offsets */
} kxvisaAsyncJob;

#if KXVISA_ILP32
KXVISA_STATIC_ASSERT(sizeof(kxvisaAsyncJob) == 48, "kxvisaAsyncJob is 48 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, srcOffset) == 0x000, "kxvisaAsyncJob.srcOffset at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, destOffset) == 0x008, "kxvisaAsyncJob.destOffset at 0x008");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, queueNode) == 0x010, "kxvisaAsyncJob.queueNode at 0x010");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, handlerNode) == 0x014, "kxvisaAsyncJob.handlerNode at 0x014");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, buffer) == 0x018, "kxvisaAsyncJob.buffer at 0x018");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, count) == 0x01C, "kxvisaAsyncJob.count at 0x01C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, jobId) == 0x020, "kxvisaAsyncJob.jobId at 0x020");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, srcSpace) == 0x024, "kxvisaAsyncJob.srcSpace at 0x024");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, srcWidth) == 0x026, "kxvisaAsyncJob.srcWidth at 0x026");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, destSpace) == 0x028, "kxvisaAsyncJob.destSpace at 0x028");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, destWidth) == 0x02A, "kxvisaAsyncJob.destWidth at 0x02A");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, abort) == 0x02C, "kxvisaAsyncJob.abort at 0x02C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, extended) == 0x02E, "kxvisaAsyncJob.extended at 0x02E");
#elif KXVISA_LP64
KXVISA_STATIC_ASSERT(sizeof(kxvisaAsyncJob) == 64, "kxvisaAsyncJob is 64 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, srcOffset) == 0x000, "kxvisaAsyncJob.srcOffset at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, destOffset) == 0x008, "kxvisaAsyncJob.destOffset at 0x008");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, queueNode) == 0x010, "kxvisaAsyncJob.queueNode at 0x010");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, handlerNode) == 0x018, "kxvisaAsyncJob.handlerNode at 0x018");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, buffer) == 0x020, "kxvisaAsyncJob.buffer at 0x020");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, count) == 0x028, "kxvisaAsyncJob.count at 0x028");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, jobId) == 0x02C, "kxvisaAsyncJob.jobId at 0x02C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, srcSpace) == 0x030, "kxvisaAsyncJob.srcSpace at 0x030");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, srcWidth) == 0x032, "kxvisaAsyncJob.srcWidth at 0x032");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, destSpace) == 0x034, "kxvisaAsyncJob.destSpace at 0x034");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, destWidth) == 0x036, "kxvisaAsyncJob.destWidth at 0x036");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, abort) == 0x038, "kxvisaAsyncJob.abort at 0x038");
KXVISA_STATIC_ASSERT(offsetof(kxvisaAsyncJob, extended) == 0x03A, "kxvisaAsyncJob.extended at 0x03A");
#endif

/* The passport operations the worker and the emulations call through the
 * session's vector table (slots viRead, viWrite, viMove, viMoveEx,
 * viGetAttribute). */
typedef ViStatus (*kxvisaReadProc)(kxvisaSession vi, ViByte *buf, ViUInt32 count, ViUInt32 *retCount);
typedef ViStatus (*kxvisaWriteProc)(kxvisaSession vi, const ViByte *buf, ViUInt32 count, ViUInt32 *retCount);
typedef ViStatus (*kxvisaMoveProc)(kxvisaSession vi, ViUInt16 srcSpace, kxvisaBusAddress srcOffset, ViUInt16 srcWidth,
                                   ViUInt16 destSpace, kxvisaBusAddress destOffset, ViUInt16 destWidth,
                                   kxvisaBusSize length);
typedef ViStatus (*kxvisaMoveExProc)(kxvisaSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth,
                                     ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth,
                                     kxvisaBusSize length);
/* value: a 32-bit result for the increment attributes. */
typedef ViStatus (*kxvisaGetAttributeProc)(kxvisaSession vi, ViAttr attribute, void *value);

/* Hands job to the session's worker, creating the worker when there is
 * none (or when the last one ended by itself); a null job is a bare
 * wake-up (an idle worker then ends; without a worker nothing happens).
 * VI_SUCCESS: the job belongs to the library from the call on, and one that
 * cannot be run is completed at once through its event, with
 * VI_ERROR_IN_PROGRESS (another job pending), VI_ERROR_SYSTEM_ERROR (list
 * lock not available) or VI_ERROR_QUEUE_ERROR (no semaphore or thread for
 * the worker). The worker completes a job of no asynchronous operation with
 * VI_ERROR_SYSTEM_ERROR and a move whose source width does not divide 65536
 * with VI_ERROR_INV_PARAMETER. A null session gives VI_ERROR_INV_OBJECT and
 * leaves the job to the caller. */
KXVISA_EXPORT ViStatus kxvisaAsyncThreadQueue(kxvisaSessionIO *session, kxvisaAsyncJob *job);
/* Stops the session's worker for a closing session (see above) and frees
 * asyncSem; returns the status of freeing it. VI_SUCCESS, without waiting,
 * for a session that never had a worker; VI_ERROR_INV_OBJECT for null. */
KXVISA_EXPORT ViStatus kxvisaAsyncThreadCleanup(kxvisaSessionIO *session, ViUInt32 timeout);

/* Waits up to timeout milliseconds (VI_TMO_INFINITE: for ever) until no
 * worker of this process that a clean-up cut off inside a transfer is still
 * running. VI_SUCCESS (at once when there is none), else VI_ERROR_TMO. */
KXVISA_EXPORT ViStatus kxvisaAsyncWaitCutOffWorkers(ViUInt32 timeout);

/* The emulations, with the arguments of viReadAsync, viWriteAsync,
 * viMoveAsync and viMoveAsyncEx; jobId is read, not written. This one, the
 * emulated viReadAsync, reads count bytes into buf through the passport's
 * viRead slot; buf must stay valid until the completion is reported.
 * Results: VI_SUCCESS (handed to the worker), VI_SUCCESS_SYNC (done, event raised),
 * VI_ERROR_IN_PROGRESS, VI_ERROR_ALLOC (no job record), VI_ERROR_QUEUE_ERROR
 * (no completion event: not enabled, table full, session closing),
 * VI_ERROR_INV_OBJECT (not an I/O session of this process, or one without
 * a vector table), VI_ERROR_USER_BUF (null jobId), VI_ERROR_INV_PARAMETER
 * (move: a source width of 0 or one that does not divide 65536). */
KXVISA_EXPORT ViStatus visaReadAsyncFake(kxvisaSession vi, ViByte *buf, ViUInt32 count, ViJobId *jobId);

/* The emulated viWriteAsync: count bytes of buf written through the
 * passport's viWrite slot; results as for visaReadAsyncFake. The buffer
 * must stay valid until the completion is reported. */
KXVISA_EXPORT ViStatus visaWriteAsyncFake(kxvisaSession vi, const ViByte *buf, ViUInt32 count, ViJobId *jobId);

/* The emulated viMoveAsync: length elements of srcWidth bytes moved through
 * the passport's viMove slot, in chunks of KXVISA_ASYNC_CHUNK_BYTES;
 * results as for visaReadAsyncFake. */
KXVISA_EXPORT ViStatus visaMoveAsyncFake(kxvisaSession vi, ViUInt16 srcSpace, kxvisaBusAddress srcOffset, ViUInt16 srcWidth,
                                         ViUInt16 destSpace, kxvisaBusAddress destOffset, ViUInt16 destWidth,
                                         kxvisaBusSize length, ViJobId *jobId);

/* The emulated viMoveAsyncEx: visaMoveAsyncFake with 64-bit offsets,
 * through the passport's viMoveEx slot. */
KXVISA_EXPORT ViStatus visaMoveAsyncExFake(kxvisaSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset,
                                           ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress64 destOffset,
                                           ViUInt16 destWidth, kxvisaBusSize length, ViJobId *jobId);

KXVISA_END_DECLS

#endif /* KXVISA_ASYNC_H */
