// The image memory-attribute remap on the fake firmware's memory-attribute protocol: the calls
// made for each kind of region, each failure and its warning, and the attributes that every
// page of the code and data parts ends up with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_uefi/fixture.h"
#include "support/fake_uefi/memory_attributes.h"

namespace {

constexpr uint64_t RO = EFI_MEMORY_RO, XP = EFI_MEMORY_XP;
constexpr uint64_t kUnchecked = ~0ull;

std::string get(uint64_t base, uint64_t length)
{
    return fake_uefi::strprintf("GetMemoryAttributes base=%#llx length=%#llx",
                                (unsigned long long)base, (unsigned long long)length);
}
std::string change(const char* member, uint64_t base, uint64_t length, uint64_t attributes)
{
    return fake_uefi::strprintf("%s base=%#llx length=%#llx attributes=%#llx", member,
                                (unsigned long long)base, (unsigned long long)length,
                                (unsigned long long)attributes);
}
std::string set(uint64_t base, uint64_t length, uint64_t a) { return change("SetMemoryAttributes", base, length, a); }
std::string clear(uint64_t base, uint64_t length, uint64_t a) { return change("ClearMemoryAttributes", base, length, a); }

const std::string kPrefix = "EFI stub: WARNING: ";

struct Case {
    const char* name;
    bool protocol;
    uint64_t region;      // attributes of every page of the region before the call
    uint32_t base, total, exec;
    const char* fail;     // member whose call fails ("Set" counts both SetMemoryAttributes calls)
    unsigned nth;
    EFI_STATUS status;
    std::vector<std::string> calls;  // of the protocol, in order
    std::string output;
    uint64_t code, data;  // attributes of every page of each part afterwards
    uint32_t uniform = 0; // bytes at the start that have `region` (0: the whole region)
};

class Remap : public FakeUefiTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Remap, Region)
{
    const Case& c = GetParam();
    auto& ma = m.state<fake_uefi::MemoryAttributes>();
    if (c.protocol)
        ma.install(m);
    ma.assign(c.base, c.uniform != 0 ? c.uniform : c.total, c.region);
    if (c.fail != nullptr)
        m.fail(std::string("MemoryAttribute.") + c.fail, c.status, c.nth);

    remap_image_attributes(c.base, c.total, c.exec);

    std::vector<std::string> calls;
    for (const auto& call : m.calls())
        if (call.service.rfind("MemoryAttribute.", 0) == 0)
            calls.push_back(call.service.substr(16) + " " + call.detail);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(m.console_text(), c.output);
    EXPECT_EQ(m.calls_to("LocateProtocol").size(), 1u);
    EXPECT_EQ(m.count("AllocatePool"), 0u);
    for (uint64_t a = c.base; a < uint64_t(c.base) + c.exec; a += EFI_PAGE_SIZE)
        EXPECT_EQ(ma.at(a), c.code) << std::hex << "code page " << a;
    if (c.data != kUnchecked) {
        for (uint64_t a = uint64_t(c.base) + c.exec; a < uint64_t(c.base) + c.total;
             a += EFI_PAGE_SIZE)
            EXPECT_EQ(ma.at(a), c.data) << std::hex << "data page " << a;
    }
}

constexpr uint32_t B = 0x40100000, T = 0x10000, E = 0x6000;  // 6 pages of code, 10 of data
const std::string kGet = get(B, T), kSetRo = set(B, E, RO), kSetXp = set(B + E, T - E, XP),
                  kClearXp = clear(B, E, XP);

INSTANTIATE_TEST_SUITE_P(
    Table, Remap,
    ::testing::Values(
        Case{"NoProtocol", false, 0, B, T, E, nullptr, 0, 0, {}, "", 0, 0},
        Case{"ExecutableRegion", true, 0, B, T, E, nullptr, 0, 0,
             {kGet, kSetRo, kSetXp}, "", RO, XP},
        Case{"ExecutableReadOnlyRegion", true, RO, B, T, E, nullptr, 0, 0,
             {kGet, kSetRo, kSetXp}, "", RO, RO | XP},
        Case{"NonExecutableRegionKeepsItsData", true, XP, B, T, E, nullptr, 0, 0,
             {kGet, kSetRo, kClearXp}, "", RO, XP},
        Case{"NonExecutableReadOnlyRegion", true, RO | XP, B, T, E, nullptr, 0, 0,
             {kGet, kSetRo, kClearXp}, "", RO, RO | XP},
        // No data part: the data call still goes out, with length 0, which the protocol
        // refuses as an invalid parameter.
        Case{"CodeOnlyExecutableRegion", true, 0, B, T, T, nullptr, 0, 0,
             {kGet, set(B, T, RO), set(B + T, 0, XP)},
             kPrefix + "Failed to remap data region non-executable\n", RO, 0},
        Case{"CodeOnlyNonExecutableRegion", true, XP, B, T, T, nullptr, 0, 0,
             {kGet, set(B, T, RO), clear(B, T, XP)}, "", RO, 0},
        Case{"TopOfTheAddressSpace", true, 0, 0xfff00000u, 0x100000, 0x40000, nullptr, 0, 0,
             {get(0xfff00000u, 0x100000), set(0xfff00000u, 0x40000, RO),
              set(0xfff40000u, 0xc0000, XP)},
             "", RO, XP},
        Case{"GetFails", true, 0, B, T, E, "GetMemoryAttributes", 1, EFI_DEVICE_ERROR, {kGet},
             kPrefix + "Failed to retrieve memory attributes for image region: 0x80000007\n", 0, 0},
        Case{"GetFindsMixedAttributes", true, XP, B, T, E, nullptr, 0, 0, {kGet},
             kPrefix + "Failed to retrieve memory attributes for image region: 0x80000011\n",
             XP, kUnchecked, T - EFI_PAGE_SIZE},
        Case{"ReadOnlyFails", true, 0, B, T, E, "SetMemoryAttributes", 1, EFI_ACCESS_DENIED,
             {kGet, kSetRo}, kPrefix + "Failed to remap code region read-only\n", 0, 0},
        Case{"ExecutableAgainFails", true, XP, B, T, E, "ClearMemoryAttributes", 1,
             EFI_UNSUPPORTED, {kGet, kSetRo, kClearXp},
             kPrefix + "Failed to remap code region executable\n", RO | XP, XP},
        Case{"DataNonExecutableFails", true, 0, B, T, E, "SetMemoryAttributes", 2,
             EFI_OUT_OF_RESOURCES, {kGet, kSetRo, kSetXp},
             kPrefix + "Failed to remap data region non-executable\n", RO, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
