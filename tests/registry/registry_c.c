// SPDX-License-Identifier: MIT
/* The registry driven from C: the header compiles as C99 and its slot and
 * code names are usable there. Returns 0 when every step behaved. */
#include <string.h>

#include "kxvisa/registry.h"

static ViStatus CRead(void) { return VI_SUCCESS; }

int kxvisaTestRegisterFromC(void);

int kxvisaTestRegisterFromC(void) {
  kxvisaVectorTable *table = NULL;
  char name[21];
  if (visaRegisterTable("C passport", 0x00300000, 0, &table) != VI_SUCCESS || !table) return 1;
  if (visaRegisterOper(table, "viRead", (kxvisaOperProc)CRead) != VI_SUCCESS) return 2;
  if (KXVISA_VT_SLOT(table, kxvisaSlotRead) != (kxvisaOperProc)CRead) return 3;
  if (kxvisaLookupOperName((kxvisaOperId)kxvisaOperVxiServantResponse << 16, name) != VI_SUCCESS) return 4;
  if (strcmp(name, "viVxiServantResponse") != 0) return 5;
  return 0;
}
