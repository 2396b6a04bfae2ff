// SPDX-License-Identifier: MIT
// Attach and detach of the library in a process. The shared library's load
// and unload run them; tests run them in-process.
#ifndef KXVISA_SRC_LIFETIME_ATTACH_H
#define KXVISA_SRC_LIFETIME_ATTACH_H

namespace kxvisa::lib {

// Sets the process up (registry key, configuration, lock objects, shared
// section and services block, semaphore tables). On failure everything
// set up so far is taken down again and the reason is kept for
// kxvisaGetAttachStatus. One thread at a time.
bool Attach();
// Takes the process down again; false when attach had not completed.
// While other threads run, memory they might still touch (semaphore
// handles and events, the mappings) is kept until the process exits.
bool Detach();

}  // namespace kxvisa::lib

#endif  // KXVISA_SRC_LIFETIME_ATTACH_H
