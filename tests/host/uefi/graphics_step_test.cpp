// The graphics step in the boot sequence: created only when a graphics handle exists, removed at
// once when the set-up fails, removed again when the rest of the boot fails, silent throughout
// outside the mode choice.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_uefi/fixture.h"
#include "support/fake_uefi/graphics.h"

namespace {

using fake_uefi::Graphics;
using fake_uefi::Ledger;

const std::string kDisplayGuid = "e03fc20a-85dc-406e-b90e-4ab502371d95";
const std::string kMemreserveGuid = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2";
// The device-tree stage is made to fail at its first firmware call (the third GetMemoryMap,
// after the kernel window's two): these tests end where the stage begins.
const std::string kStageFails = "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n"
                                "EFI stub: ERROR: Failed to update FDT and exit boot services\n";

class GraphicsStep : public FakeUefiTest {
protected:
    EFI_STATUS boot(const std::u16string& options)
    {
        m.set_load_options(options);
        m.fail("GetMemoryMap", EFI_DEVICE_ERROR, 3, -1);
        EFI_STATUS status = uefi_image_entry(m.image_handle(), m.system_table());
        // The command line stays allocated by design (it becomes "bootargs").
        m.ledger().keep(reinterpret_cast<const void*>(m.ledger().all().at(0).address));
        return status;
    }
    // The calls from the graphics size query on, where they concern the display-info table,
    // the memreserve table or a graphics device: "Install display", "Remove display", ...
    std::vector<std::string> story() const
    {
        std::vector<std::string> out;
        bool started = false;
        for (const fake_uefi::Call& c : m.calls()) {
            if (c.service == "LocateHandle")
                started = true;
            if (!started)
                continue;
            if (c.service == "InstallConfigurationTable") {
                const bool remove = c.detail.find("(nil)") != std::string::npos;
                const char* what = c.detail.rfind(kDisplayGuid, 0) == 0       ? "display"
                                   : c.detail.rfind(kMemreserveGuid, 0) == 0 ? "memreserve"
                                                                             : "other";
                out.push_back(std::string(remove ? "Remove " : "Install ") + what);
            } else if (c.service == "LocateHandle" || c.service.rfind("GOP.", 0) == 0) {
                out.push_back(c.service);
            }
        }
        return out;
    }
};

TEST_F(GraphicsStep, BlockInstalledForTheKernelAndRemovedWhenTheBootFails)
{
    auto& device = m.state<Graphics>().add_device({{800, 600}, {1024, 768}}, 0, true);
    EXPECT_EQ(boot(u"video=efifb:1024x768"), EFI_LOAD_ERROR);
    EXPECT_EQ(device.mode.Mode, 1u);
    EXPECT_EQ(story(), (std::vector<std::string>{"LocateHandle", "Install display",
                                                 "LocateHandle", "GOP.QueryMode", "GOP.SetMode", "Install memreserve",
                                                 "Remove display"}));
    EXPECT_EQ(m.table(DISPLAY_INFO_TABLE_GUID), nullptr);
    // The command line, the CPU-state record and the memreserve record remain.
    EXPECT_EQ(m.ledger().live_count(Ledger::Kind::Pool), 3u) << m.report();
    EXPECT_EQ(m.console_text().find("ERROR: "), m.console_text().find(kStageFails) + 10);
}

TEST_F(GraphicsStep, FailedSetUpRemovesTheBlockBeforeTheNextStep)
{
    m.state<Graphics>().add_device({{800, 600, PixelBltOnly}}, 0, true);
    EXPECT_EQ(boot(u"video=efifb:auto"), EFI_LOAD_ERROR);
    EXPECT_EQ(story(), (std::vector<std::string>{"LocateHandle", "Install display",
                                                 "LocateHandle", "Remove display",
                                                 "Install memreserve"}));
    EXPECT_EQ(m.ledger().live_count(Ledger::Kind::Pool), 3u) << m.report();
    // Silent: only the booting line, the processor's line and the stage's failure.
    EXPECT_EQ(m.console_text(), "EFI stub: Booting Keltu Kernel...\n"
                                "EFI stub: Entering in SVC mode with MMU enabled\n" +
                                    kStageFails);
}

struct NoBlockCase {
    const char* what;
    const char* service;
    unsigned nth;
    EFI_STATUS status;
};

void PrintTo(const NoBlockCase& c, std::ostream* os)
{
    *os << c.what;
}

class NoBlock : public GraphicsStep, public ::testing::WithParamInterface<NoBlockCase> {};

TEST_P(NoBlock, NoSetUpAndNothingPrinted)
{
    const NoBlockCase& c = GetParam();
    auto& device = m.state<Graphics>().add_device({{800, 600}, {1024, 768}}, 0, true);
    m.fail(c.service, c.status, c.nth);
    EXPECT_EQ(boot(u"quiet video=efifb:auto"), EFI_LOAD_ERROR);
    EXPECT_EQ(m.count("LocateHandle"), 1u);
    EXPECT_EQ(m.count("GOP.QueryMode") + m.count("GOP.SetMode"), 0u);
    EXPECT_EQ(device.mode.Mode, 0u);
    EXPECT_EQ(m.table(DISPLAY_INFO_TABLE_GUID), nullptr);
    EXPECT_NE(m.table(MEMRESERVE_TABLE_GUID), nullptr);  // the boot went on
    EXPECT_EQ(m.console_text(), kStageFails);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoBlock,
    ::testing::Values(
        // The block's allocation follows the line, the parse copy, the map and the CPU record.
        NoBlockCase{"block not allocated", "AllocatePool", 5, EFI_OUT_OF_RESOURCES},
        NoBlockCase{"block not installed", "InstallConfigurationTable", 2, EFI_OUT_OF_RESOURCES},
        NoBlockCase{"size query answers otherwise", "LocateHandle", 1, EFI_DEVICE_ERROR}));

}  // namespace
