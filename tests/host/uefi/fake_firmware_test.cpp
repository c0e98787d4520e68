// The fake firmware itself: its ledger, failure injection and tables must be right, or every
// loader test built on it proves nothing.

#include <gtest/gtest.h>

#include "support/fake_uefi/machine.h"

using fake_uefi::Machine;

namespace {

// Exercises the bookkeeping of the simulated machine: the ledger of allocations, injected
// failures, the call log, configuration tables and protocol handles. Calls go in through the boot
// services table, and the results are read back from the Machine object. Every test starts with a
// fresh Machine, so call counts and allocation numbers begin anew.
constexpr EFI_GUID kGuidA = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 1, 2, 3, 4, 5, 6, 7, 8);

TEST(FakeFirmware, LedgerReportsLeaksAndDoubleFreesButNotKeptOrInstalledBlocks)
{
    Machine m;
    EFI_BOOT_SERVICES* bs = m.system_table()->BootServices;
    void *leaked, *kept, *installed, *freed;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 10, &leaked), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 20, &kept), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePool(EfiACPIReclaimMemory, 30, &installed), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 40, &freed), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(leaked) % 8, 0u);
    m.ledger().keep(kept);
    // Installing the block hands it to the configuration table, so it must not count as a leak
    // although nobody frees it.
    EXPECT_EQ(bs->InstallConfigurationTable(efi_guid_arg(kGuidA), installed), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(freed), EFI_SUCCESS);
    // The second free is refused by status and also recorded as a finding, so a loader that
    // ignores the status is still caught.
    EXPECT_EQ(bs->FreePool(freed), EFI_INVALID_PARAMETER);

    std::vector<std::string> f = m.findings();
    // Four allocations give only two findings: the double free and the first block, #1. The kept
    // and the installed block are excused.
    ASSERT_EQ(f.size(), 2u) << m.report();
    EXPECT_NE(f[0].find("freed twice"), std::string::npos);
    EXPECT_NE(f[1].find("#1"), std::string::npos);
    EXPECT_NE(f[1].find("leaked"), std::string::npos);
    // Being excused from the leak check does not end a block's life: leaked, kept and installed
    // are all still live.
    EXPECT_EQ(m.ledger().live_count(fake_uefi::Ledger::Kind::Pool), 3u);
}

TEST(FakeFirmware, FailureInjectionByServiceAndCount)
{
    Machine m;
    EFI_BOOT_SERVICES* bs = m.system_table()->BootServices;
    // The injection starts at the second call and lasts for two, so calls 2 and 3 fail while 1 and
    // 4 reach the real allocator.
    m.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 2, 2);
    void* p[4] = {};
    EFI_STATUS expected[4] = {EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
                              EFI_SUCCESS};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[i]), expected[i]) << i;
    // An injected failure allocates nothing, so two live blocks remain and only p[0] and p[3] are
    // freed below.
    EXPECT_EQ(m.ledger().live_count(fake_uefi::Ledger::Kind::Pool), 2u);
    auto calls = m.calls_to("AllocatePool");
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_TRUE(calls[1].injected);
    EXPECT_EQ(calls[1].status, EFI_OUT_OF_RESOURCES);
    bs->FreePool(p[0]);
    bs->FreePool(p[3]);
    EXPECT_EQ(m.report(), "");
}

TEST(FakeFirmware, ConfigurationTablesFollowInstallReplaceRemove)
{
    Machine m;
    EFI_BOOT_SERVICES* bs = m.system_table()->BootServices;
    // Only the addresses of a and b matter; they stand in for two different tables.
    int a = 0, b = 0;
    EXPECT_EQ(bs->InstallConfigurationTable(efi_guid_arg(kGuidA), nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(bs->InstallConfigurationTable(efi_guid_arg(kGuidA), &a), EFI_SUCCESS);
    EXPECT_EQ(bs->InstallConfigurationTable(efi_guid_arg(kGuidA), &b), EFI_SUCCESS);
    // The second install under the same GUID replaced the pointer in place instead of adding an
    // entry.
    ASSERT_EQ(m.system_table()->NumberOfTableEntries, 1u);
    EXPECT_EQ(m.system_table()->ConfigurationTable[0].VendorTable, &b);
    EXPECT_EQ(bs->InstallConfigurationTable(efi_guid_arg(kGuidA), nullptr), EFI_SUCCESS);
    EXPECT_EQ(m.system_table()->NumberOfTableEntries, 0u);
}

TEST(FakeFirmware, UnmodelledServicesAnswerUnsupportedAndAreReported)
{
    Machine m;
    EFI_STATUS s = m.system_table()->BootServices->Stall(1);
    EXPECT_EQ(s, EFI_UNSUPPORTED);
    // The status alone could go unnoticed by the caller, so the report must name the service as
    // well.
    EXPECT_NE(m.report().find("Stall"), std::string::npos);
}

TEST(FakeFirmware, LocateHandleSizesTheListFirst)
{
    Machine m;
    UINTN size = 0;
    EFI_BOOT_SERVICES* bs = m.system_table()->BootServices;
    // With no handle carrying the protocol, the answer is EFI_NOT_FOUND rather than a request for
    // a larger buffer, even though size is 0.
    EXPECT_EQ(bs->LocateHandle(ByProtocol, efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID),
                               nullptr, &size, nullptr),
              EFI_NOT_FOUND);
    EFI_HANDLE h = m.new_handle();
    int gop = 0;
    m.install_protocol(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
    EXPECT_EQ(bs->LocateHandle(ByProtocol, efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID),
                               nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    // One matching handle exists now, so the size needed is that of exactly one EFI_HANDLE.
    EXPECT_EQ(size, sizeof(EFI_HANDLE));
}

}  // namespace
