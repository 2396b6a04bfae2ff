// SPDX-License-Identifier: MIT
// Load-time entry of the shared library: attach when the library is loaded
// into a process, detach when it is unloaded (dlclose or process exit).
// The C++ runtime is initialised before the constructor and finalised after
// the destructor. A constructor cannot make the load fail: a failed attach
// leaves the library inert, and kxvisaGetAttachStatus tells why.
#include "lifetime/attach.h"

namespace {
__attribute__((constructor)) void LibraryLoaded() { kxvisa::lib::Attach(); }
__attribute__((destructor)) void LibraryUnloaded() { kxvisa::lib::Detach(); }
}  // namespace
