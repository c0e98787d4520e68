// GoogleTest fixture for tests of the UEFI loader on the fake firmware: a fresh Machine, the
// loader's globals back at their values at load with system_table pointing at the machine, and
// at the end of every test the machine's report (leaks, double frees, unmodelled calls) must be
// empty. A test that expects a block to outlive the loader says so with m.ledger().keep(p).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/fake_uefi/machine.h"
#include "uefi/loader.h"

// Puts every global of the loader back to its value at load (system_table NULL).
#include "tests/support/loader_state.h"

class FakeUefiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_loader_state();
        system_table = m.system_table();
    }
    void TearDown() override
    {
        EXPECT_EQ(m.report(), "") << "fake firmware report at the end of the test";
        reset_loader_state();
    }

    fake_uefi::Machine m;
};
