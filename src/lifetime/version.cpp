// SPDX-License-Identifier: MIT
// The release of the library, for programs that compare it with the
// headers they were built with. The values are the header's, which the
// build checks against the project's version.
#include "kxvisa/version.h"

extern "C" KXVISA_EXPORT ViConstString kxvisaVersion(void) { return KXVISA_VERSION; }

extern "C" KXVISA_EXPORT ViUInt32 kxvisaVersionNumber(void) { return KXVISA_VERSION_NUMBER; }
