// SPDX-License-Identifier: MIT
/* Compile-time checks shared by the translation units that include the
 * standard header and the services headers together, in both orders. Each
 * unit also defines a function reporting the widths it saw, so that the
 * test can compare them with the services library's own view. */
#ifndef KXVISA_TESTS_CORE_HEADERS_CHECK_H
#define KXVISA_TESTS_CORE_HEADERS_CHECK_H

#include <stdint.h>

/* The standard's widths on Linux. */
KXVISA_STATIC_ASSERT(sizeof(ViSession) == 4, "ViSession is 32-bit");
KXVISA_STATIC_ASSERT(sizeof(ViObject) == 4, "ViObject is 32-bit");
KXVISA_STATIC_ASSERT(sizeof(ViFindList) == 4, "ViFindList is 32-bit");
KXVISA_STATIC_ASSERT(sizeof(ViEvent) == 4, "ViEvent is 32-bit");
KXVISA_STATIC_ASSERT(sizeof(ViAttrState) == sizeof(void *), "ViAttrState is pointer-sized");
KXVISA_STATIC_ASSERT(sizeof(ViBusAddress) == sizeof(void *), "ViBusAddress is pointer-sized");
KXVISA_STATIC_ASSERT(sizeof(ViBusSize) == sizeof(void *), "ViBusSize is pointer-sized");
KXVISA_STATIC_ASSERT(sizeof(ViBusAddress64) == 8, "ViBusAddress64 is 64-bit");
/* The services' own widths, unchanged by the standard header. */
KXVISA_STATIC_ASSERT(sizeof(kxvisaSession) == sizeof(void *), "services handles are addresses");
KXVISA_STATIC_ASSERT(sizeof(kxvisaEvent) == sizeof(void *), "services event contexts are addresses");
KXVISA_STATIC_ASSERT(sizeof(kxvisaBusAddress) == 4, "services bus addresses are 32-bit");
KXVISA_STATIC_ASSERT(sizeof(((kxvisaSessionIO *)0)->handle) == sizeof(void *), "session handle field");
KXVISA_STATIC_ASSERT(sizeof(kxvisaSessionIO) == KXVISA_SESSION_IO_MIN_SIZE, "session object size");
/* Names both define alike are one definition. */
KXVISA_STATIC_ASSERT(VI_ERROR_INV_OBJECT == (ViStatus)0xBFFF000E, "status codes");
KXVISA_STATIC_ASSERT(VI_EVENT_IO_COMPLETION == 0x3FFF2009u, "event types");
KXVISA_STATIC_ASSERT(VI_ATTR_TMO_VALUE == 0x3FFF001Au, "attributes");

/* Widths as seen here: session, services session, handler argument,
 * session object size. */
typedef struct kxvisaHeaderWidths {
  unsigned session, servicesSession, servicesHandlerArg, sessionObject, attrState;
} kxvisaHeaderWidths;

#define KXVISA_HEADERS_CHECK(order)                                                     \
  static ViStatus order##Handler(kxvisaSession vi, ViEventType t, kxvisaEvent e, ViAddr u) { \
    (void)vi; (void)t; (void)e; (void)u;                                                \
    return VI_SUCCESS;                                                                  \
  }                                                                                     \
  kxvisaHeaderWidths kxvisaHeaders##order(void) {                                       \
    kxvisaHndlr h = order##Handler;                                                     \
    kxvisaHeaderWidths w;                                                               \
    (void)h;                                                                            \
    w.session = sizeof(ViSession);                                                      \
    w.servicesSession = sizeof(kxvisaSession);                                          \
    w.servicesHandlerArg = sizeof(((kxvisaHandlerPair *)0)->userHandle);                \
    w.sessionObject = sizeof(kxvisaSessionIO);                                          \
    w.attrState = sizeof(ViAttrState);                                                  \
    return w;                                                                           \
  }

#endif
