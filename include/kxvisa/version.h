// SPDX-License-Identifier: MIT
/*
 * kxvisa/version.h - the release of the KX-VISA stack these headers belong
 * to, and the release of the services library actually loaded.
 *
 * Releases are numbered MAJOR.MINOR.PATCH. Within one MAJOR the libraries
 * keep every export and every shared record layout (a program built with
 * older headers of the same MAJOR runs against a newer library); MINOR
 * adds exports, PATCH only mends. The shared object names carry MAJOR
 * (libkxvisasvc.so.1, libkxvisa.so.1) and every export carries the symbol
 * version of the release that introduced it (KXVISASVC_1.0, KXVISA_1.0).
 */
#ifndef KXVISA_VERSION_H
#define KXVISA_VERSION_H

#include "kxvisa/types.h"

KXVISA_BEGIN_DECLS

#define KXVISA_VERSION_MAJOR 1
#define KXVISA_VERSION_MINOR 0
#define KXVISA_VERSION_PATCH 0
/* "MAJOR.MINOR.PATCH" */
#define KXVISA_VERSION "1.0.0"

/* A release as one number in the form VISA uses for implementation
 * versions (VI_ATTR_RSRC_IMPL_VERSION): MAJOR in the upper 12 bits, MINOR
 * in the next 12, PATCH in the low 8. Numbers of later releases are
 * greater. */
#define KXVISA_MAKE_VERSION(major, minor, patch) \
  ((ViUInt32)(((ViUInt32)(major) << 20) | ((ViUInt32)(minor) << 8) | (ViUInt32)(patch)))
#define KXVISA_VERSION_NUMBER \
  KXVISA_MAKE_VERSION(KXVISA_VERSION_MAJOR, KXVISA_VERSION_MINOR, KXVISA_VERSION_PATCH)

/* The release of the loaded services library as "MAJOR.MINOR.PATCH", a
 * static string. Compare it with KXVISA_VERSION to find a program built
 * with other headers than the library it runs with. Needs no attach; any
 * thread may call it at any time. */
KXVISA_EXPORT ViConstString kxvisaVersion(void);

/* The release of the loaded services library as KXVISA_VERSION_NUMBER
 * gives it for the headers. Needs no attach; any thread may call it at any
 * time. */
KXVISA_EXPORT ViUInt32 kxvisaVersionNumber(void);

KXVISA_END_DECLS

#endif /* KXVISA_VERSION_H */
