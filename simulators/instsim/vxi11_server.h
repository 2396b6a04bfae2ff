// SPDX-License-Identifier: MIT
// The simulator's VXI-11 server: the core and abort channels of each
// instrument, the interrupt channel back to clients that ask for one, and
// a portmapper that answers where the core channel listens.
//
// The server runs its own thread and poll loop; the instruments it serves
// belong to it alone once it starts (the program serves no other
// transport on them). Every socket is bound to 127.0.0.1, and interrupt
// channels are only opened to loopback addresses.
//
// As an IEEE 488.2 device does, a link that writes while a reply is unread
// loses the rest of that reply (error -410, "Query INTERRUPTED").
//
// Fault modes for tests, set by a message written to a link and applied
// to that link's next device_read (the message itself goes no further):
//   SIM:FAULT DROP     half of the reply is sent, then the connection closed
//   SIM:FAULT BADLEN   the reply's data length claims more than it carries
//   SIM:FAULT SILENT   no reply, to this call or any later one on the
//                      connection
#pragma once

#include <memory>

#include "instrument.h"

namespace instsim {

class Vxi11Server {
 public:
  Vxi11Server();
  ~Vxi11Server();  // stops the thread
  Vxi11Server(const Vxi11Server &) = delete;
  Vxi11Server &operator=(const Vxi11Server &) = delete;

  // Serves the instrument's core channel on a loopback port (0: any free
  // one) and its abort channel on a free port. Returns the core port, or
  // -1 with errno set. Call before Start.
  int AddInstrument(Instrument &instrument, int port);
  // Answers portmapper GETPORT calls on a loopback port (0: any free one)
  // with the core port of the first instrument. Returns the bound port, or
  // -1 with errno set. Call before Start.
  int AddPortmapper(int port);
  void Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace instsim
