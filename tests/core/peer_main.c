// SPDX-License-Identifier: MIT
/* The other process of the core's multi-process tests, written only
 * against the standard VISA API. Usage:
 *   peer write RSRC TEXT       open, write TEXT, print both statuses
 *   peer shared RSRC KEY TEXT  open, join the shared lock KEY, write TEXT
 *   peer hold RSRC             open, lock exclusively, print "locked",
 *                              then wait until killed
 * Statuses are printed as 0x%08X, one per line. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "visa.h"

static void print(ViStatus status) {
  printf("0x%08X\n", (unsigned)status);
  fflush(stdout);
}

static ViStatus write_text(ViSession vi, const char *text) {
  ViUInt32 n = 0;
  return viWrite(vi, (ViConstBuf)text, (ViUInt32)strlen(text), &n);
}

int main(int argc, char **argv) {
  ViSession rm = VI_NULL, vi = VI_NULL;
  if (argc < 3 || viOpenDefaultRM(&rm) != VI_SUCCESS) return 2;
  ViStatus status = viOpen(rm, argv[2], VI_NO_LOCK, 2000, &vi);
  print(status);
  if (status < 0) return 1;
  if (strcmp(argv[1], "write") == 0 && argc == 4) {
    print(write_text(vi, argv[3]));
  } else if (strcmp(argv[1], "shared") == 0 && argc == 5) {
    ViChar key[256];
    print(viLock(vi, VI_SHARED_LOCK, 500, argv[3], key));
    print(write_text(vi, argv[4]));
  } else if (strcmp(argv[1], "hold") == 0) {
    print(viLock(vi, VI_EXCLUSIVE_LOCK, 2000, VI_NULL, VI_NULL));
    for (;;) pause();
  } else {
    return 2;
  }
  viClose(rm);
  return 0;
}
