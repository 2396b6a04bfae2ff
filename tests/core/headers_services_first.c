// SPDX-License-Identifier: MIT
/* The services headers first, then the standard header. */
#include "kxvisa/async.h"
#include "kxvisa/attrexpr.h"
#include "kxvisa/events.h"
#include "kxvisa/lock.h"
#include "kxvisa/registry.h"
#include "kxvisa/rsrcexpr.h"
#include "visa.h"

#include "core/headers_check.h"

KXVISA_HEADERS_CHECK(ServicesFirst)
