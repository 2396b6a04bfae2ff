// SPDX-License-Identifier: MIT
/* The configuration exports driven from C: the header compiles as C and
 * the calls link with C linkage. Returns 0 when every check holds, else the
 * number of the first failed check. */
#include <string.h>

#include "kxvisa/config.h"

int config_c_api_check(const char *file) {
  char value[64];
  ViInt32 n = 0;
  ViUInt16 s = 0;
  kxvisaFileTime t = {0, 0};
  visaGetIniString(file, "S", "Name", "none", value);
  if (strcmp(value, "abcd") != 0) return 1;
  if (visaGetIniLong(file, "S", "Num", -1, &n) != 42 || n != 42) return 2;
  visaGetIniShort(file, "S", "Missing", 0xFFFF, &s);
  if (s != 0xFFFF) return 3;
  if (visaGetIniIndexLong(file, "S", "Item", 3, 0, &n) != 7) return 4;
  visaGetIniIndexShort(file, "S", "Item", 3, 0, &s);
  if (s != 7) return 5;
  visaGetIniIndexString(file, "S", "Item", 4, "four", value);
  if (strcmp(value, "four") != 0) return 6;
  if (visaGetIniTimestamp(file, &t) != VI_SUCCESS) return 7;
  if (kxvisaConfigFileUpdated(file, VI_TRUE, VI_FALSE, &t) != VI_FALSE) return 8;
  kxvisaConfigFileCheckUpdates(VI_FALSE);
  kxvisaConfigFileCheckUpdates(VI_TRUE);
  visaGetIniString("", "", "", "", value);
  if (visaFrameworkPath(value) != VI_SUCCESS || strstr(value, "WinCE") == NULL) return 9;
  if (visaConfigIniPath(value) != VI_SUCCESS || strstr(value, "visaconf.ini") == NULL) return 10;
  return 0;
}
