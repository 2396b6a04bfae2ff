// SPDX-License-Identifier: MIT
/* The standard header first, then the services headers: both sets of types
 * are usable in one translation unit, each with its own widths. */
#include "visa.h"
#include "kxvisa/async.h"
#include "kxvisa/attrexpr.h"
#include "kxvisa/events.h"
#include "kxvisa/lock.h"
#include "kxvisa/registry.h"
#include "kxvisa/rsrcexpr.h"

#include "core/headers_check.h"

KXVISA_HEADERS_CHECK(StandardFirst)
