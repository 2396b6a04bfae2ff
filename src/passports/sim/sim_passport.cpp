// SPDX-License-Identifier: MIT
// The simulated passport's library entry: the core loads libkxvisa_sim.so
// when visaconf.ini names it (kxvisa demo does, in a configuration of its
// own). Everything else is in simpassport.cpp.
#include "simpassport.h"

KXVISA_PASSPORT_EXPORT const kxvisaPassport *kxvisaPassportEntry(ViUInt32 coreVersion) {
  return kxvisa::passport::Enter(coreVersion, kxvisa::sim::Passport());
}
