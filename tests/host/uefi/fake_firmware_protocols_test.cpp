// The fake firmware's RNG protocol, SetVariable and memory-attribute protocol answer as the
// UEFI specification says; the loader's tests of the random seed and the remap rely on it.

#include <gtest/gtest.h>

#include "support/fake_uefi/machine.h"
#include "support/fake_uefi/memory_attributes.h"
#include "support/fake_uefi/rng.h"
#include "support/fake_uefi/variables.h"
#include "uefi/efi_variable.h"

using fake_uefi::Machine;

namespace {

// Calls three of the simulated firmware's services through the function pointers a loader would
// use, then compares statuses and stored state with fixed expectations. Each test builds its own
// Machine, so nothing carries over from one to the next, and fetches the piece of state it needs
// with m.state to look behind the calls. Each also ends by expecting an empty report, so a finding
// recorded by the machine fails the test even when the returned statuses were right.
constexpr EFI_GUID kVendor = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 1, 2, 3, 4, 5, 6, 7, 8);

TEST(FakeFirmware, RngOffersItsAlgorithmsAndADeterministicStream)
{
    Machine m;
    auto& rng = m.state<fake_uefi::Rng>();
    EFI_RNG_PROTOCOL* p = nullptr;
    EXPECT_EQ(m.system_table()->BootServices->LocateProtocol(
                  efi_guid_arg(EFI_RNG_PROTOCOL_GUID), nullptr, reinterpret_cast<void**>(&p)),
              EFI_NOT_FOUND);  // absent until installed
    rng.install(m, {fake_uefi::kRngAlgorithmCtrDrbg});
    ASSERT_EQ(m.system_table()->BootServices->LocateProtocol(
                  efi_guid_arg(EFI_RNG_PROTOCOL_GUID), nullptr, reinterpret_cast<void**>(&p)),
              EFI_SUCCESS);

    // A size of 0 makes the first GetInfo a pure query. It writes back 16, the size of one GUID,
    // and the same variable then serves as the capacity of the one-entry list.
    UINTN size = 0;
    EXPECT_EQ(p->GetInfo(p, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 16u);
    EFI_RNG_ALGORITHM list[1];
    EXPECT_EQ(p->GetInfo(p, &size, list), EFI_SUCCESS);
    EXPECT_TRUE(fake_uefi::guid_equal(list[0], fake_uefi::kRngAlgorithmCtrDrbg));

    UINT8 a[8], b[8];
    // The refused request must consume nothing: a then receives stream bytes 0 to 7 and b bytes 8
    // to 15, which holds only if successful requests alone move the position.
    EXPECT_EQ(p->GetRNG(p, efi_guid_arg(EFI_RNG_ALGORITHM_RAW), sizeof a, a), EFI_UNSUPPORTED);
    EXPECT_EQ(p->GetRNG(p, nullptr, sizeof a, a), EFI_SUCCESS);
    EXPECT_EQ(p->GetRNG(p, efi_guid_arg(fake_uefi::kRngAlgorithmCtrDrbg), sizeof b, b),
              EFI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 8), fake_uefi::Rng::stream(0, 8));
    EXPECT_EQ(std::vector<uint8_t>(b, b + 8), fake_uefi::Rng::stream(8, 8));
    // With no zero among the first 4096 stream bytes, a zero in a buffer cannot have come from
    // those positions.
    for (uint64_t k = 0; k < 4096; ++k)
        ASSERT_NE(fake_uefi::Rng::stream_byte(k), 0) << k;
    EXPECT_EQ(p->GetRNG(p, nullptr, 0, a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(m.report(), "");
}

TEST(FakeFirmware, SetVariableWritesAndDeletes)
{
    Machine m;
    EFI_RUNTIME_SERVICES* rt = m.system_table()->RuntimeServices;
    auto& vars = m.state<fake_uefi::Variables>();
    CHAR16 name[] = u"Seed";
    UINT8 data[3] = {1, 2, 3};
    const UINT32 bs = EFI_VARIABLE_BOOTSERVICE_ACCESS, nv_bs = bs | EFI_VARIABLE_NON_VOLATILE;
    // The rows run in order on one variable, so each depends on what the previous one left. The
    // row with other attributes needs the variable to exist already, and the variable is created
    // again between the two ways of deleting it.
    struct {
        UINT32 attributes;
        UINTN size;
        EFI_STATUS status;
        bool present;  // afterwards
    } steps[] = {
        {0, 0, EFI_NOT_FOUND, false},                             // delete what is not there
        {EFI_VARIABLE_RUNTIME_ACCESS, 3, EFI_INVALID_PARAMETER, false},  // runtime alone
        {nv_bs, 3, EFI_SUCCESS, true},
        {bs, 3, EFI_INVALID_PARAMETER, true},                     // other attributes
        {nv_bs, 0, EFI_SUCCESS, false},                           // size 0 deletes
        {nv_bs, 3, EFI_SUCCESS, true},
        {0, 3, EFI_SUCCESS, false},                               // attributes 0 delete
    };
    for (const auto& s : steps) {
        EXPECT_EQ(rt->SetVariable(name, efi_guid_arg(kVendor), s.attributes, s.size, data),
                  s.status);
        EXPECT_EQ(vars.find(u"Seed", kVendor) != nullptr, s.present);
    }
    EXPECT_EQ(m.report(), "");
}

TEST(FakeFirmware, MemoryAttributesCheckTheirArguments)
{
    Machine m;
    auto& ma = m.state<fake_uefi::MemoryAttributes>();
    ma.install(m);
    EFI_MEMORY_ATTRIBUTE_PROTOCOL* p = &ma.protocol;
    UINT64 a = 0;
    // Only the page at 0x10000 gets attributes, so the query of 0x2000 bytes runs into 0x11000,
    // which has none, and finds no mapping for the whole range.
    ma.assign(0x10000, 0x1000, EFI_MEMORY_XP);
    EXPECT_EQ(p->GetMemoryAttributes(p, 0x10000, 0x1000, &a), EFI_SUCCESS);
    EXPECT_EQ(a, EFI_MEMORY_XP);
    EXPECT_EQ(p->GetMemoryAttributes(p, 0x10000, 0x2000, &a), EFI_NO_MAPPING);
    EXPECT_EQ(p->GetMemoryAttributes(p, 0x10000, 0, &a), EFI_INVALID_PARAMETER);
    // The start 0x10800 lies half a page in, so it is refused although the size is a whole page.
    EXPECT_EQ(p->GetMemoryAttributes(p, 0x10800, 0x1000, &a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(p->SetMemoryAttributes(p, 0x10000, 0x1000, EFI_MEMORY_WB), EFI_INVALID_PARAMETER);
    EXPECT_EQ(p->SetMemoryAttributes(p, 0x10000, 0x1000, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(p->SetMemoryAttributes(p, 0x10000, 0x2000, EFI_MEMORY_RO), EFI_SUCCESS);
    // Only the first page ever had XP; clearing it over both still succeeds and leaves RO on each.
    EXPECT_EQ(p->ClearMemoryAttributes(p, 0x10000, 0x2000, EFI_MEMORY_XP), EFI_SUCCESS);
    EXPECT_EQ(ma.at(0x10000), EFI_MEMORY_RO);
    // 0x11fff is the last byte of the two-page range and 0x12000 the first byte after it, so the
    // pair pins down the range's end.
    EXPECT_EQ(ma.at(0x11fff), EFI_MEMORY_RO);
    EXPECT_EQ(ma.at(0x12000), 0u);
    EXPECT_EQ(m.report(), "");
}

}  // namespace
