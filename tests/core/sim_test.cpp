// SPDX-License-Identifier: MIT
// The simulated passport (src/passports/sim) through the core: VXI INSTR
// names are its instruments, each a loopback, and every name of one
// instrument is one resource, so the locks of its sessions meet.
#include <gtest/gtest.h>

#include <string>

#include "core/core_fixture.h"

namespace kxvisa::coretest {
namespace {

class SimTest : public CoreTest {
 protected:
  void SetUp() override {
    // Passports load once per process, at its first resource manager.
    WriteConfig("[KXVISA-PASSPORTS]\nPassport1=libkxvisa_sim.so\n");
    CoreTest::SetUp();
    ViSession probe = VI_NULL;
    if (viOpen(rm_, "VXI0::1::INSTR", VI_NO_LOCK, 2000, &probe) != VI_SUCCESS)
      GTEST_SKIP() << "the passports were loaded before this test named its own (run it alone)";
    viClose(probe);
  }
  void TearDown() override {
    WriteConfig("[VISA-CONFIG]\n");
    CoreTest::TearDown();
  }
};

TEST_F(SimTest, AnInstrumentReturnsWhatItIsGivenAndAnswersItsOwnAttributes) {
  ViSession vi = Open("VXI0::1::INSTR");
  EXPECT_EQ(Query(vi, "*IDN?"), "*IDN?\n");
  // Its own attribute, and one it leaves to the core.
  ViUInt32 increment = 0, timeout = 0;
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_SRC_INCREMENT, &increment), VI_SUCCESS);
  EXPECT_EQ(increment, 1u);
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TMO_VALUE, &timeout), VI_SUCCESS);
  EXPECT_EQ(timeout, 2000u);
  // Each session has an instrument of its own.
  ViSession other = Open("VXI0::1::INSTR");
  ViUInt32 n = 0;
  ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("left\n"), 5, &n), VI_SUCCESS);
  EXPECT_EQ(Query(other, "mine"), "mine\n");
}

TEST_F(SimTest, NamesOfOneInstrumentShareItsLocks) {
  struct Case {
    const char *first, *second;
    bool shared;
  } cases[] = {
      {"VXI0::1::INSTR", "vxi::1", true},
      {"VXI0::1::INSTR", "VXI0::2::INSTR", false},
      {"VXI0::1::INSTR", "VXI1::1::INSTR", false},
  };
  for (const Case &c : cases) {
    ViSession a = Open(c.first), b = Open(c.second);
    ASSERT_EQ(viLock(a, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS) << c.first;
    ViUInt32 n = 0;
    EXPECT_EQ(viWrite(b, reinterpret_cast<ViConstBuf>("x"), 1, &n), c.shared ? VI_ERROR_RSRC_LOCKED : VI_SUCCESS)
        << c.first << " and " << c.second;
    EXPECT_EQ(viClose(a), VI_SUCCESS);
    EXPECT_EQ(viClose(b), VI_SUCCESS);
  }
}

TEST_F(SimTest, NamesOfNoInstrumentAreRefused) {
  for (const char *name : {"VXI0::256::INSTR", "VXI0::99999::INSTR"}) {
    ViSession vi = VI_NULL;
    EXPECT_EQ(viOpen(rm_, name, VI_NO_LOCK, 0, &vi), VI_ERROR_RSRC_NFOUND) << name;
  }
  // Other interfaces are not the simulated passport's.
  ViSession vi = VI_NULL;
  EXPECT_EQ(viOpen(rm_, "GPIB0::1::INSTR", VI_NO_LOCK, 0, &vi), VI_ERROR_RSRC_NFOUND);
}

}  // namespace
}  // namespace kxvisa::coretest
