// The fake-firmware fixture with the loader's memory, CPU and file globals back at their
// values at load and the fake processor registers at their defaults.
#pragma once

#include "support/fake_cpu.h"
#include "support/fake_uefi/fixture.h"
#include "support/fake_uefi/pages.h"

class LoaderTest : public FakeUefiTest {
protected:
    void SetUp() override
    {
        FakeUefiTest::SetUp();
        cpu_state = nullptr;
        text_to_path_protocol = nullptr;
        fake_cpu::reset();
    }
    void TearDown() override
    {
        FakeUefiTest::TearDown();
        cpu_state = nullptr;
        text_to_path_protocol = nullptr;
        fake_cpu::reset();
    }

    fake_uefi::Pages& pages() { return m.state<fake_uefi::Pages>(); }
    std::vector<fake_uefi::Ledger::Block> live_pages() const
    {
        return const_cast<fake_uefi::Machine&>(m).ledger().live(fake_uefi::Ledger::Kind::Pages);
    }
};
