// SPDX-License-Identifier: MIT
/*
 * A small C program built against the installed KX-VISA services library:
 * it checks that the library attached, shows where the configuration comes
 * from, claims a shared block, takes a system semaphore and matches a
 * resource name. Exit status 0 when everything worked.
 */
#include <stdio.h>
#include <string.h>

#include <kxvisa/config.h>
#include <kxvisa/lifetime.h>
#include <kxvisa/rsrcexpr.h>
#include <kxvisa/sem.h>
#include <kxvisa/shared.h>

int main(void) {
  ViChar reason[KXVISA_ATTACH_REASON_SIZE];
  ViStatus status = kxvisaGetAttachStatus(reason);
  if (status != VI_SUCCESS) {
    fprintf(stderr, "c_consumer: the library did not attach: %s (0x%08X)\n", reason, (unsigned)status);
    return 1;
  }

  ViChar ini[512] = {0};
  visaConfigIniPath(ini);
  ViInt32 minAsync = 0;
  visaGetIniLong(ini, "VISA-CONFIG", "MinAsyncCount", 512, &minAsync);
  printf("configuration: %s (MinAsyncCount %ld)\n", ini, (long)minAsync);

  void *block = NULL;
  ViBoolean created = VI_FALSE;
  status = visaAllocShared("c_consumer example block", 64, &block, &created);
  if (status != VI_SUCCESS) {
    fprintf(stderr, "c_consumer: visaAllocShared: 0x%08X\n", (unsigned)status);
    return 1;
  }
  printf("shared block: %s\n", created ? "created" : "found");

  kxvisaSemHandle sem;
  ViBoolean acquired = VI_FALSE;
  status = visaSemAlloc("c_consumer example semaphore", 1, 1, &sem);
  if (status == VI_SUCCESS) status = visaSemAcquire(sem, 1000, &acquired);
  if (status == VI_SUCCESS) status = visaSemRelease(sem, &acquired);
  if (status != VI_SUCCESS) {
    fprintf(stderr, "c_consumer: system semaphore: 0x%08X\n", (unsigned)status);
    return 1;
  }
  visaSemFree(sem);
  printf("system semaphore: acquired and released\n");

  ViBoolean attrPresent = VI_FALSE;
  status = visaMatchRsrcExpr(1, "GPIB?*INSTR", "GPIB0::22::INSTR", &attrPresent);
  if (status != VI_SUCCESS) {
    fprintf(stderr, "c_consumer: GPIB0::22::INSTR does not match GPIB?*INSTR: 0x%08X\n", (unsigned)status);
    return 1;
  }
  printf("GPIB0::22::INSTR matches GPIB?*INSTR\n");
  return 0;
}
