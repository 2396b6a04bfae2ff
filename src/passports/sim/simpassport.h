// SPDX-License-Identifier: MIT
// The simulated passport: a simulated instrument behind a registered
// vector table. Loaded by the core (libkxvisa_sim.so), it serves VXI INSTR
// names: VXIn::LA::INSTR is the instrument at logical address LA of board
// n, and every name of one instrument is one resource, so that the locks of
// its sessions meet in every process. Such a session's instrument is a
// loopback: what viWrite gives it, viRead returns, up to the termination
// character when the session enables it (VI_SUCCESS_TERM_CHAR), the count
// (VI_SUCCESS_MAX_CNT) or what there is (VI_SUCCESS). Tests and benchmarks of
// the services library link it instead and open sessions through
// SimPassport, which plays the core's part (sessions, event tables,
// handlers, the operation gate); there each session's instrument answers
// viRead with the response the test programmed.
//
//   viRead          returns the device's programmed response bytes
//   viWrite         appends what it was given to the device's record
//   viMove/viMoveEx copy between local memory (space 0: the offset is an
//                   address) and the device's memory spaces (1 to 3),
//                   element by element in the source width; a space whose
//                   increment is 0 reads or writes one element in place
//   viGetAttribute  answers VI_ATTR_SRC_INCREMENT / VI_ATTR_DEST_INCREMENT
//   viReadAsync...  the services library's emulations
//
// Every transfer call can be delayed, held until released, or made to fail
// at a chosen call. Passport calls may come from any thread (the worker
// runs them); the device state is guarded by its own mutex.
//
// Needs the services library attached in the process (loading the shared
// library does that; unit tests attach it themselves).
#ifndef KXVISA_PASSPORTS_SIM_SIMPASSPORT_H
#define KXVISA_PASSPORTS_SIM_SIMPASSPORT_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "host.h"
#include "kxvisa/async.h"
#include "kxvisa/events.h"
#include "kxvisa/objects.h"
#include "kxvisa/registry.h"

namespace kxvisa::sim {

constexpr unsigned kSpaces = 3;                   // device spaces 1..3
constexpr size_t kSpaceBytes = 4 * 65536 + 8192;  // per space

struct MoveCall {
  ViUInt16 srcSpace;
  ViUInt64 srcOffset;
  ViUInt16 srcWidth;
  ViUInt16 destSpace;
  ViUInt64 destOffset;
  ViUInt16 destWidth;
  ViUInt32 length;
  bool extended;
};

// The instrument behind one session. Lock mu to read or change it while a
// transfer may run.
struct Device {
  std::mutex mu;
  std::condition_variable released;
  std::vector<ViByte> response;  // consumed from the front by viRead
  std::vector<ViByte> written;
  // The instrument of a session the core opened: a loopback (viWrite adds
  // to the response) whose reads end as the session's attributes say.
  bool loopback = false;
  std::vector<ViByte> memory[kSpaces];
  ViUInt32 srcIncrement = 1;
  ViUInt32 destIncrement = 1;
  ViStatus attributeStatus = VI_SUCCESS;  // an error makes viGetAttribute fail
  uint32_t delayMs = 0;                   // per transfer call
  unsigned failAtCall = 0;                // 1-based transfer call that fails, 0: none
  ViStatus failStatus = VI_ERROR_TMO;
  bool held = false;                      // transfers wait while set
  unsigned holdOnly = 0;                  // ... only this call (1-based), 0: all
  unsigned calls = 0;                     // transfer calls so far
  unsigned waiting = 0;                   // transfer calls waiting while held
  std::vector<MoveCall> moves;
  std::vector<uint32_t> callThreads;      // visaThreadGetID of each transfer call

  Device();
  // Holds every transfer call, or only call number onlyCall (1-based).
  void Hold(unsigned onlyCall = 0);
  void Release();
  // Waits until a transfer call waits in Hold (false after timeoutMs).
  bool WaitUntilHeld(uint32_t timeoutMs = 5000);
};

// The passport the core loads (its entry is in sim_passport.cpp).
const passport::Description &Passport();

class SimPassport {
 public:
  static constexpr const char *kName = "KXVISA Simulated Instrument";

  // Registers the vector table (once per process; later instances share it).
  SimPassport();
  kxvisaVectorTable *table() const { return host_.table(); }

  // A session on the simulated instrument that supports I/O completion
  // events, with a resource record for the gate; null on failure.
  kxvisaSessionIO *Open(ViUInt16 queueLength = 8);
  // Closes as viClose does: marks the session closing, stops its worker
  // (kxvisaAsyncThreadCleanup with cleanupTimeout), frees its event tables,
  // handler lists, event lock, record count, device and object.
  ViStatus Close(kxvisaSessionIO *session, ViUInt32 cleanupTimeout = 2000);
  // The status the last Close got from kxvisaAsyncThreadCleanup.
  ViStatus lastCleanupStatus() const { return lastCleanup_; }

  // Enables mechanisms for I/O completion (VI_HNDLR and VI_SUSPEND_HNDLR
  // exclude each other), creating the tables as needed.
  ViStatus Enable(kxvisaSessionIO *session, ViUInt16 mech);
  ViStatus Install(kxvisaSessionIO *session, ViHndlr handler, ViAddr userHandle);
  // As the core's viWaitOnEvent with time-out 0: the oldest raised queued
  // completion, now delivered; VI_ERROR_TMO when there is none.
  ViStatus Wait(kxvisaSessionIO *session, ViEvent *context);
  ViStatus CloseEvent(kxvisaSessionIO *session, ViEvent context);

  // Starts an asynchronous operation as the core does: admits it through
  // the gate and stores the job identity (operation << 16 | sequence) in
  // asyncJobId and *jobId. Not VI_SUCCESS: the gate refused.
  static ViStatus Begin(kxvisaSessionIO *session, ViUInt16 operation, ViJobId *jobId);

  // The device of a session (null for a session not opened here).
  static Device *DeviceOf(ViSession vi);
  // Passport close calls for events (the library's own completions make
  // none).
  static unsigned EventCloseCalls();

 private:
  passport::SessionHost host_;
  ViStatus lastCleanup_ = VI_SUCCESS;
};

}  // namespace kxvisa::sim

#endif  // KXVISA_PASSPORTS_SIM_SIMPASSPORT_H
