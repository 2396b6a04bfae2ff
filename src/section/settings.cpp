// SPDX-License-Identifier: MIT
#include "section/settings.h"

namespace kxvisa::lib {
namespace {

// Written by attach only, on the loading thread, before other threads can
// be inside the library; read afterwards.
Settings g_settings;

}  // namespace

const Settings &CurrentSettings() { return g_settings; }

void SetCurrentSettings(const Settings &settings) { g_settings = settings; }

}  // namespace kxvisa::lib
