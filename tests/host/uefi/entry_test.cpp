// The entry and the boot sequence on the fake firmware: the failure paths, the booting line,
// the runtime-properties check, the memreserve record and the configuration-table lookup.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/fake_uefi/fixture.h"

namespace {

const std::string kBooting = "EFI stub: Booting Keltu Kernel...\n";
// Step 1 of the boot sequence, with the fake processor's default registers.
const std::string kModeLine = "EFI stub: Entering in SVC mode with MMU enabled\n";
// The device-tree stage is made to fail at its first firmware call (the size query of the
// memory map, the third GetMemoryMap after the kernel window's snapshot): these tests end
// where the stage begins.
const std::string kStageFails = "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n"
                                "EFI stub: ERROR: Failed to update FDT and exit boot services\n";

class Entry : public FakeUefiTest {
protected:
    EFI_STATUS boot(const std::u16string& options)
    {
        m.set_load_options(options);
        m.fail("GetMemoryMap", EFI_DEVICE_ERROR, 3, -1);  // after the kernel window's two
        return uefi_image_entry(m.image_handle(), m.system_table());
    }
    // The command line stays allocated after a boot that got past the options, by design (it
    // becomes "bootargs"): it is the first pool block.
    std::string keep_command_line()
    {
        auto blocks = m.ledger().all();
        EXPECT_FALSE(blocks.empty());
        EXPECT_TRUE(blocks[0].live);
        const char* line = reinterpret_cast<const char*>(blocks[0].address);
        m.ledger().keep(line);
        return line;
    }
};

TEST_F(Entry, WrongSignatureIsRefusedWithoutAnyCall)
{
    system_table = nullptr;
    m.system_table()->Hdr.Signature ^= 1;
    EXPECT_EQ(boot(u"quiet"), EFI_INVALID_PARAMETER);
    EXPECT_EQ(m.calls().size(), 0u);
    EXPECT_EQ(m.console_text(), "");
    EXPECT_EQ(system_table, m.system_table());  // kept first thing, as for every entry
}

TEST_F(Entry, MissingLoadedImage)
{
    m.uninstall_protocol(m.image_handle(), EFI_LOADED_IMAGE_PROTOCOL_GUID);
    EXPECT_EQ(boot(u""), EFI_UNSUPPORTED);
    EXPECT_EQ(m.console_text(), "EFI stub: ERROR: Failed to get loaded image protocol\n");
    EXPECT_EQ(m.count("AllocatePool"), 0u);
}

TEST_F(Entry, LoadedImageLookupFailurePassesTheStatusOn)
{
    m.fail("HandleProtocol", EFI_DEVICE_ERROR);
    EXPECT_EQ(boot(u""), EFI_DEVICE_ERROR);
    EXPECT_EQ(m.console_text(), "EFI stub: ERROR: Failed to get loaded image protocol\n");
}

TEST_F(Entry, CommandLineAllocationFails)
{
    m.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(boot(u"quiet"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(m.console_text(),
              "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    EXPECT_EQ(log_level, 7);  // nothing was parsed
}

TEST_F(Entry, CommandLineAllocationStatusIsAlwaysOutOfResources)
{
    m.fail("AllocatePool", EFI_INVALID_PARAMETER);
    EXPECT_EQ(boot(u"x"), EFI_OUT_OF_RESOURCES);
}

TEST_F(Entry, OptionParseFailureFreesTheLine)
{
    struct {
        const char* what;
        std::u16string options;
        unsigned failing_allocation;  // the parse copy that fails
    } cases[] = {
        {"the line's parse", u"quiet", 2},
        {"the default line's parse, empty options", u"", 2},
        {"the line's parse after the default's, empty options", u"", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_loader_state();
        system_table = m.system_table();
        m.clear_failures();
        m.clear_console();
        m.fail("AllocatePool", EFI_OUT_OF_RESOURCES,
               c.failing_allocation + static_cast<unsigned>(m.count("AllocatePool")));
        EXPECT_EQ(boot(c.options), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(m.console_text(), "EFI stub: ERROR: Failed to parse options\n");
        EXPECT_EQ(m.ledger().live_count(fake_uefi::Ledger::Kind::Pool), 0u) << m.report();
        EXPECT_EQ(m.count("InstallConfigurationTable"), 0u);
    }
}

TEST_F(Entry, BootsToTheDeviceTreeStageAndReturnsItsStatus)
{
    EXPECT_EQ(boot(u"root=/dev/vda console=ttyAMA0"), EFI_LOAD_ERROR);
    EXPECT_EQ(m.console_text(), kBooting + kModeLine + kStageFails);
    EXPECT_EQ(keep_command_line(), "root=/dev/vda console=ttyAMA0");

    // The steps in their order: loaded image, command line, option parse, the kernel's window
    // (a map snapshot searched, 34 MiB taken, head and tail given back), the CPU-state record,
    // the size query for graphics handles (none here), the TPM looked for (event log), the
    // initrd device looked for, the random seed (no RNG, no seed variable), the memreserve
    // record, the stage's first call (failing), and the window freed. The load options'
    // measurement looks for the TPM first.
    std::vector<std::string> expected = {
        "HandleProtocol", "LocateProtocol", "AllocatePool", "AllocatePool", "FreePool",
        "GetMemoryMap", "AllocatePool", "GetMemoryMap", "AllocatePages", "FreePool",
        "FreePages", "FreePages",
        "AllocatePool", "InstallConfigurationTable",
        "LocateHandle", "LocateProtocol", "LocateDevicePath", "LocateProtocol", "GetVariable",
        "AllocatePool", "InstallConfigurationTable",
        "GetMemoryMap", "FreePages"};
    std::vector<std::string> calls;
    for (const std::string& name : m.call_names())
        if (name != "ConOut.OutputString")
            calls.push_back(name);
    EXPECT_EQ(calls, expected);

    auto* record = static_cast<const uint8_t*>(m.table(MEMRESERVE_TABLE_GUID));
    ASSERT_NE(record, nullptr);
    const fake_uefi::Ledger::Block* block = m.ledger().find(record);
    ASSERT_TRUE(block && block->live);
    EXPECT_EQ(block->size, 16u);
    EXPECT_EQ(block->type, EfiLoaderData);
    EXPECT_EQ(std::memcmp(record, std::string(16, '\0').data(), 16), 0);
}

TEST_F(Entry, EmptyOptionsParseTheDefaultLineToo)
{
    EXPECT_EQ(boot(u""), EFI_LOAD_ERROR);
    EXPECT_EQ(keep_command_line(), "");
    auto allocs = m.calls_to("AllocatePool");
    ASSERT_EQ(allocs.size(), 6u);  // line, default parse, line parse, map, CPU, memreserve
    EXPECT_EQ(allocs[1].detail, "type=2 size=1");
    EXPECT_EQ(allocs[2].detail, "type=2 size=1");
    EXPECT_EQ(log_level, 7);
    EXPECT_EQ(no_virtual_map, 0);
}

TEST_F(Entry, QuietDropsTheBootingLineButNotErrors)
{
    EXPECT_EQ(boot(u"quiet"), EFI_LOAD_ERROR);
    EXPECT_EQ(m.console_text(), kStageFails);
    keep_command_line();
}

struct RuntimeCase {
    const char* what;
    bool table;
    UINT32 supported;
    std::u16string options;
    UINT8 no_virtual_map;
};

class RuntimeProperties : public Entry, public ::testing::WithParamInterface<RuntimeCase> {};

TEST_P(RuntimeProperties, DecideTheVirtualMap)
{
    const RuntimeCase& c = GetParam();
    EFI_RT_PROPERTIES_TABLE rt = {EFI_RT_PROPERTIES_TABLE_VERSION, sizeof rt, c.supported};
    if (c.table)
        m.add_table(EFI_RT_PROPERTIES_TABLE_GUID, &rt);
    EXPECT_EQ(boot(c.options), EFI_LOAD_ERROR);
    EXPECT_EQ(no_virtual_map, c.no_virtual_map);
    // The check prints nothing; without the virtual map the stage fails at its snapshot.
    const std::string text = m.console_text();
    EXPECT_EQ(text.rfind(kBooting + kModeLine, 0), 0u) << text;
    const std::string final_line = "EFI stub: ERROR: Failed to update FDT and exit boot services\n";
    EXPECT_EQ(text.substr(text.size() - final_line.size()), final_line) << text;
    EXPECT_EQ(text.find("Unable to retrieve UEFI memory map.") != std::string::npos,
              !c.no_virtual_map)
        << text;
    keep_command_line();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeProperties,
    ::testing::Values(RuntimeCase{"no table", false, 0, u"", 0},
                      RuntimeCase{"no table, novamap", false, 0, u"efi=novamap", 1},
                      RuntimeCase{"SetVirtualAddressMap missing", true, 0x3fff & ~0x80u, u"", 1},
                      RuntimeCase{"SetVirtualAddressMap offered", true, 0x80, u"", 0},
                      RuntimeCase{"offered, novamap stays", true, 0x3fff, u"efi=novamap", 1},
                      RuntimeCase{"only bits above 0x3fff", true, 0xffffc080u & ~0x80u, u"", 1}));

TEST_F(Entry, MemreserveAllocationFailureIsSoft)
{
    // line, parse copy, map snapshot, CPU-state record, memreserve
    m.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 5);
    EXPECT_EQ(boot(u"x"), EFI_LOAD_ERROR);
    EXPECT_EQ(m.console_text(), kBooting + kModeLine +
                                    "EFI stub: ERROR: Failed to allocate memreserve entry!\n" +
                                    kStageFails);
    EXPECT_EQ(m.table(MEMRESERVE_TABLE_GUID), nullptr);
    keep_command_line();
}

TEST_F(Entry, MemreserveInstallFailureFreesTheRecord)
{
    m.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES, 2);  // after the CPU-state record
    EXPECT_EQ(boot(u"x"), EFI_LOAD_ERROR);
    EXPECT_EQ(m.console_text(), kBooting + kModeLine +
                                    "EFI stub: ERROR: Failed to install memreserve config table!\n" +
                                    kStageFails);
    EXPECT_EQ(m.table(MEMRESERVE_TABLE_GUID), nullptr);
    keep_command_line();
    // The line and the installed CPU-state record.
    EXPECT_EQ(m.ledger().live_count(fake_uefi::Ledger::Kind::Pool), 2u);
}

using ConfigTables = FakeUefiTest;

TEST_F(ConfigTables, FirstMatchInTheFirmwaresOrder)
{
    constexpr EFI_GUID a = EFI_GUID_INIT(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
    constexpr EFI_GUID b = EFI_GUID_INIT(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12);
    EXPECT_EQ(find_config_table(a), nullptr);  // no entries at all
    int first = 0, second = 0, other = 0;
    m.add_table(b, &other);
    m.add_table(a, &first);
    m.add_table(a, &second);
    EXPECT_EQ(find_config_table(a), &first);
    EXPECT_EQ(find_config_table(b), &other);
    EXPECT_EQ(find_config_table(EFI_RT_PROPERTIES_TABLE_GUID), nullptr);
}

}  // namespace
