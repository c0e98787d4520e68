// The CPU-state record and the processor check, with the fake processor's registers.

#include <gtest/gtest.h>

#include "support/loader_fixture.h"

namespace {

// Runs check_cpu_and_record_entry_state and record_exit_cpu_state against fake processor registers
// and checks the status, the console text, the installed configuration table and the global
// cpu_state. The entry function allocates the record, installs it and prints the mode before it
// judges the processor, so a refusal has to undo the installation. The exit function fills the
// remaining words of that same record and therefore needs a successful entry call first. Records
// that outlive a test are handed to the ledger's keep, the others must be freed. The low five bits
// of these constants are the processor mode.
constexpr uint32_t kSvc = 0x600001d3;
constexpr uint32_t kHyp = 0x600001da;
constexpr uint32_t kSystem = 0x600001df;

class CpuState : public LoaderTest {};

// The supported range is tried against all sixteen values of the four-bit field, so both edges (4
// and 5, 7 and 8) are covered.
TEST_F(CpuState, OnlyVmsaFiveToSevenPass)
{
    for (uint32_t vmsa = 0; vmsa < 16; ++vmsa) {
        SCOPED_TRACE(vmsa);
        const bool passes = vmsa >= 5 && vmsa <= 7;
        // The field is the lowest four bits. Other bits of the register are set as well, so a
        // check that compared the whole register would fail.
        fake_cpu::registers().id_mmfr0 = 0x10201100 | vmsa;
        m.clear_console();
        const EFI_STATUS s = check_cpu_and_record_entry_state();
        EXPECT_EQ(s, passes ? EFI_SUCCESS : EFI_UNSUPPORTED);
        // Printed for a refused processor too, because the mode is reported before the check.
        const std::string mode = "EFI stub: Entering in SVC mode with MMU enabled\n";
        EXPECT_EQ(m.console_text(),
                  passes ? mode
                         : mode + "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n");
        void* table = m.table(CPU_STATE_TABLE_GUID);
        if (passes) {
            ASSERT_NE(table, nullptr);
            EXPECT_EQ(table, cpu_state);
            // Removed again so the next value starts from nothing.
            system_table->BootServices->InstallConfigurationTable(
                efi_guid_arg(CPU_STATE_TABLE_GUID), nullptr);
            // cpu_state still holds the freed address after this; the next call replaces it, and
            // the refused value 8 after the accepted 7 shows that it is set back to null.
            system_table->BootServices->FreePool(cpu_state);
        } else {
            EXPECT_EQ(table, nullptr);
            EXPECT_EQ(cpu_state, nullptr);
        }
        // Holds on both paths: the accepted record was freed just above, the refused one by the
        // function itself.
        EXPECT_EQ(m.ledger().live_count(fake_uefi::Ledger::Kind::Pool), 0u);
    }
}

struct Mode {
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr;
    const char* line;
    // The control register of the mode in force: hsctlr in HYP mode, sctlr otherwise.
    uint32_t recorded;
};

TEST_F(CpuState, ModeLineAndRecordedControlRegister)
{
    // Bit 0 of the control register says whether the MMU is on. In the HYP rows the two registers
    // disagree on it, so reading the wrong one changes both the line and the record. System mode
    // is reported as SVC.
    const Mode cases[] = {
        {kSvc, 0x00c5187d, 0, "Entering in SVC mode with MMU enabled", 0x00c5187d},
        {kSvc, 0x00c50078, 0, "Entering in SVC mode with MMU disabled", 0x00c50078},
        {kHyp, 0x00c50078, 0x30c5183d, "Entering in HYP mode with MMU enabled", 0x30c5183d},
        {kHyp, 0x00c5187d, 0x30c50830, "Entering in HYP mode with MMU disabled", 0x30c50830},
        {kSystem, 0x00c5187d, 0, "Entering in SVC mode with MMU enabled", 0x00c5187d},
    };
    for (const Mode& c : cases) {
        SCOPED_TRACE(c.line);
        fake_cpu::registers().cpsr = c.cpsr;
        fake_cpu::registers().sctlr = c.sctlr;
        fake_cpu::registers().hsctlr = c.hsctlr;
        m.clear_console();
        // Has to stop the test on failure, since cpu_state is dereferenced below.
        ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
        EXPECT_EQ(m.console_text(), std::string("EFI stub: ") + c.line + "\n");
        EXPECT_EQ(cpu_state->entry_cpsr, c.cpsr);
        EXPECT_EQ(cpu_state->entry_sctlr, c.recorded);
        // The exit words are not written yet: the pool's fill shows through.
        EXPECT_EQ(cpu_state->exit_cpsr, 0xafafafafu);
        EXPECT_EQ(cpu_state->exit_sctlr, 0xafafafafu);
        // HSCTLR is not accessible from SVC or System mode, so the mode must be tested before the
        // register is read.
        EXPECT_EQ(fake_cpu::registers().hsctlr_reads_outside_hyp, 0u);
        // Each pass allocates a new record and leaves it installed; the ledger is told that this
        // one stays on purpose.
        m.ledger().keep(cpu_state);
    }
}

TEST_F(CpuState, ExitStateIsRecordedWithoutFirmwareCalls)
{
    ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
    // The registers change between entry and exit, so the entry words show that they are not
    // overwritten and the exit words that they are read afresh.
    fake_cpu::registers().cpsr = kHyp;
    fake_cpu::registers().hsctlr = 0x30c50830;
    // The exit state belongs to a phase in which boot services may be gone, so recording it must
    // not add a single call.
    const size_t calls = m.calls().size();
    record_exit_cpu_state();
    EXPECT_EQ(m.calls().size(), calls);
    EXPECT_EQ(cpu_state->entry_cpsr, kSvc);
    EXPECT_EQ(cpu_state->exit_cpsr, kHyp);
    EXPECT_EQ(cpu_state->exit_sctlr, 0x30c50830u);
    m.ledger().keep(cpu_state);
}

TEST_F(CpuState, QuietKeepsOnlyTheErrors)
{
    log_level = 4;  // "quiet"
    // One below the lowest accepted value, so there is an error left to print while the mode line
    // is suppressed.
    fake_cpu::registers().id_mmfr0 = 4;
    EXPECT_EQ(check_cpu_and_record_entry_state(), EFI_UNSUPPORTED);
    EXPECT_EQ(m.console_text(), "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n");
}

TEST_F(CpuState, ServiceFailures)
{
    const struct {
        const char* service;
        const char* message;
    } cases[] = {
        {"AllocatePool", "EFI stub: ERROR: allocate_pool() failed\n"},
        {"InstallConfigurationTable", "EFI stub: ERROR: install_configuration_table() failed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        // The failing call is given by its number since the start of the test, so count + 1 means
        // the next one. The second row needs this because the function has already been called
        // once.
        m.fail(c.service, EFI_OUT_OF_RESOURCES, m.count(c.service) + 1);
        m.clear_console();
        EXPECT_EQ(check_cpu_and_record_entry_state(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(m.console_text(), "EFI stub: Entering in SVC mode with MMU enabled\n" +
                                        std::string(c.message));
        EXPECT_EQ(m.table(CPU_STATE_TABLE_GUID), nullptr);
        // In the second row the record was already allocated when the installation failed, so the
        // function must free it.
        EXPECT_EQ(m.ledger().live_count(fake_uefi::Ledger::Kind::Pool), 0u);
        EXPECT_EQ(cpu_state, nullptr);
    }
}

// In the boot sequence, a refused processor ends the boot with EFI_UNSUPPORTED, its window
// freed and no table of the road left.
TEST_F(CpuState, RefusedProcessorEndsTheBoot)
{
    fake_cpu::registers().id_mmfr0 = 3;
    m.set_load_options(u"");
    EXPECT_EQ(uefi_image_entry(m.image_handle(), m.system_table()), EFI_UNSUPPORTED);
    // The boot path removes its tables before it returns, beyond the record itself.
    EXPECT_TRUE(m.tables().empty());
    EXPECT_TRUE(live_pages().empty());
    EXPECT_EQ(m.count("InstallConfigurationTable"), 2u);  // the record, and its removal
    // The first block in the ledger is the command line, which is allocated ahead of the rest of
    // the boot and stays allocated.
    m.ledger().keep(reinterpret_cast<void*>(m.ledger().all()[0].address));  // the command line
}

// A record whose table the firmware would not remove stays allocated under it.
TEST_F(CpuState, RefusedProcessorKeepsARecordWhoseRemovalFails)
{
    fake_cpu::registers().id_mmfr0 = 3;
    // The first call installs the record, the second is the removal, and that one fails.
    m.fail("InstallConfigurationTable", EFI_DEVICE_ERROR, 2);
    // The caller gets the reason for the refusal, not the error from the removal.
    EXPECT_EQ(check_cpu_and_record_entry_state(), EFI_UNSUPPORTED);
    const void* installed = m.table(CPU_STATE_TABLE_GUID);
    ASSERT_NE(installed, nullptr);
    // The firmware's table still points to the record, so freeing it would leave a dangling entry;
    // the global is cleared all the same.
    EXPECT_TRUE(m.ledger().find(installed)->live);
    EXPECT_EQ(m.count("FreePool"), 0u);
    EXPECT_EQ(cpu_state, nullptr);
}

}  // namespace
