// The Secure Boot state for each combination of the three variables.

#include <gtest/gtest.h>

#include "support/fake_uefi/fixture.h"
#include "support/fake_uefi/variables.h"
#include "uefi/efi_variable.h"

namespace {

const EFI_GUID kMok =
    EFI_GUID_INIT(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);
constexpr uint32_t kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kNonVolatile = kVolatile | EFI_VARIABLE_NON_VOLATILE;
// Since an empty value means the variable is never set, a variable that exists with zero bytes
// cannot be written as a row here.
const std::vector<uint8_t> kAbsent = {};  // marks a variable that does not exist

// One row holds the bytes of the three variables, then the state and the whole console text they
// must lead to.
struct Case {
    const char* name;
    std::vector<uint8_t> secure_boot;
    std::vector<uint8_t> setup_mode;
    std::vector<uint8_t> mok;
    // Read only when mok has bytes, so rows without that variable put 0 here.
    uint32_t mok_attributes;
    secure_boot_state expected;
    const char* output;
};

// The text is compared with the whole console output, so an extra line fails as well. A disabled
// state prints nothing.
const char kEnabled[] = "EFI stub: UEFI Secure Boot is enabled.\n";
const char kUnknown[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";

class SecureBoot : public FakeUefiTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SecureBoot, State)
{
    const Case& c = GetParam();
    auto& vars = m.state<fake_uefi::Variables>();
    if (!c.secure_boot.empty())
        vars.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot, kVolatile);
    if (!c.setup_mode.empty())
        vars.set(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode, kVolatile);
    if (!c.mok.empty())
        vars.set(u"MokSBStateRT", kMok, c.mok, c.mok_attributes);
    EXPECT_EQ(query_secure_boot_state(), c.expected);
    EXPECT_EQ(m.console_text(), c.output);
    // Each read asks for one byte; only MokSBStateRT asks for its attributes.
    for (const auto& call : m.calls_to("GetVariable")) {
        // The space after the 1 keeps sizes such as 16 from matching. With a one-byte buffer a
        // two-byte variable does not fit, which is how the TwoByte rows become failed reads.
        EXPECT_NE(call.detail.find("size=1 "), std::string::npos) << call.detail;
        // Comparing the two booleans checks both directions: MokSBStateRT without an attributes
        // request fails, and so does another variable with one.
        EXPECT_EQ(call.detail.find("MokSBStateRT") != std::string::npos,
                  call.detail.find("attributes=yes") != std::string::npos)
            << call.detail;
    }
}

// Neighbouring rows differ in one input to show what decides. MokSBStateRT of 1 disables Secure
// Boot when volatile, but the same 1 with the non-volatile attribute is ignored and the state
// stays enabled.
INSTANTIATE_TEST_SUITE_P(
    Table, SecureBoot,
    ::testing::Values(
        Case{"NoSecureBootVariable", kAbsent, {1}, {0}, kVolatile, secure_boot_disabled, ""},
        Case{"TwoByteSecureBoot", {1, 0}, {0}, kAbsent, 0, secure_boot_undetermined, kUnknown},
        Case{"SecureBootOff", {0}, {0}, kAbsent, 0, secure_boot_disabled, ""},
        Case{"SetupMode", {1}, {1}, kAbsent, 0, secure_boot_disabled, ""},
        Case{"SetupModeTwoIsNotSetup", {1}, {2}, kAbsent, 0, secure_boot_enabled, kEnabled},
        Case{"NoSetupModeNoMok", {1}, kAbsent, kAbsent, 0, secure_boot_enabled, kEnabled},
        Case{"UserModeNoMok", {1}, {0}, kAbsent, 0, secure_boot_enabled, kEnabled},
        Case{"AnyNonZeroSecureBoot", {2}, {0}, kAbsent, 0, secure_boot_enabled, kEnabled},
        Case{"VolatileMokOne", {1}, {0}, {1}, kVolatile, secure_boot_disabled, ""},
        Case{"NonVolatileMokOne", {1}, {0}, {1}, kNonVolatile, secure_boot_enabled, kEnabled},
        Case{"VolatileMokZero", {1}, {0}, {0}, kVolatile, secure_boot_enabled, kEnabled},
        Case{"VolatileMokTwo", {1}, {0}, {2}, kVolatile, secure_boot_enabled, kEnabled},
        Case{"TwoByteMok", {1}, {0}, {1, 0}, kVolatile, secure_boot_enabled, kEnabled},
        Case{"TwoByteSetupMode", {1}, {1, 0}, kAbsent, 0, secure_boot_enabled, kEnabled}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeUefiTest, SecureBootReadFailures)
{
    auto& vars = m.state<fake_uefi::Variables>();
    vars.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, {1});
    // SetupMode is 1 so that the second query proves its point: had that read succeeded, the
    // result would be disabled, not enabled.
    vars.set(u"SetupMode", EFI_GLOBAL_VARIABLE, {1});
    m.fail("GetVariable", EFI_DEVICE_ERROR, 1);
    EXPECT_EQ(query_secure_boot_state(), secure_boot_undetermined);
    // One call in total: after SecureBoot itself cannot be read, no other variable is asked for.
    EXPECT_EQ(m.count("GetVariable"), 1u);
    m.clear_console();
    // An unreadable SetupMode counts as 0: Secure Boot stays on.
    m.fail("GetVariable", EFI_DEVICE_ERROR, 3);
    // Failure number 3 counts from the start of the test: call 1 was the failed query, call 2
    // reads SecureBoot, call 3 reads SetupMode.
    EXPECT_EQ(query_secure_boot_state(), secure_boot_enabled);
    EXPECT_EQ(m.console_text(), kEnabled);
}

}  // namespace
