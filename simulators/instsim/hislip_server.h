// SPDX-License-Identifier: MIT
// A HiSLIP server for one simulated instrument, on a loopback listening
// socket it is given, with a thread and poll loop of its own. The
// instrument belongs to the server's thread from Start() on.
//
// Each client is a pair of connections, the synchronous channel
// (Initialize, then Data/DataEnd, Trigger, DeviceClearComplete) and the
// asynchronous one (AsyncInitialize, then the Async... requests), with its
// own message state. The server speaks the synchronized mode. Locks:
// AsyncLock with an empty lock string asks for the exclusive lock, with a
// text for the shared lock of that text, waiting up to the time-out of the
// request; the synchronous messages of a client that another client's lock
// keeps out wait unread until it may go on. Service requests of the
// instrument go to every client's asynchronous channel.
//
// Fault modes, for tests, chosen by a client with the message
// "HISLIP:FAULT MODE" (never seen by the instrument):
//   DROP    the next reply is cut off halfway and both channels closed
//   BADLEN  the next reply's header claims a payload of 2^64-1 bytes
//   MUTE    no reply any more (a device clear ends it)
//   NONE    back to normal
#pragma once

#include <memory>
#include <string>

#include "instrument.h"

namespace instsim {

class HislipServer {
 public:
  // listen_fd: a listening TCP socket on 127.0.0.1, owned from here on.
  HislipServer(Instrument &instrument, int listen_fd, std::string sub_address = "hislip0");
  ~HislipServer();  // stops the thread and closes every connection
  HislipServer(const HislipServer &) = delete;
  HislipServer &operator=(const HislipServer &) = delete;

  void Start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace instsim
