// The key wait with a time limit on the fake firmware's clock: which of the key and the timer
// ends it, what each failing service gives, and that the timer event is always closed (the
// fixture's report names any event left open).

#include <gtest/gtest.h>

#include "support/fake_uefi/events.h"
#include "support/fake_uefi/fixture.h"

namespace {

using fake_uefi::Events;

class KeyWait : public FakeUefiTest {
protected:
    Events& ev() { return m.state<Events>(); }
};

TEST_F(KeyWait, AKeyBeforeTheTimeEndsTheWaitAtOnce)
{
    ev().type_key({0x17, u'q'}, 3000);
    EFI_INPUT_KEY key = {0, 0};
    EXPECT_EQ(wait_for_key_or_timeout(10000000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.ScanCode, 0x17);
    EXPECT_EQ(key.UnicodeChar, u'q');
    EXPECT_EQ(ev().now, 3000u);
    EXPECT_TRUE(ev().keys.empty());
    // The timer in 100-ns units, relative; the key's event first in the list.
    EXPECT_EQ(m.calls_to("CreateEvent").at(0).detail, "type=0x80000000 tpl=0 notify=no");
    EXPECT_EQ(m.calls_to("SetTimer").at(0).detail, "type=2 trigger=100000000");
    EXPECT_EQ(m.call_names(), (std::vector<std::string>{"CreateEvent", "SetTimer", "WaitForEvent",
                                                        "ConIn.ReadKeyStroke", "CloseEvent"}));
}

TEST_F(KeyWait, WithoutAKeyTheTimeRunsOut)
{
    ev().type_key({0, u'x'}, 10000001);  // one tick too late
    EFI_INPUT_KEY key = {0x55, 0x55};
    EXPECT_EQ(wait_for_key_or_timeout(1000000, &key), EFI_TIMEOUT);
    EXPECT_EQ(ev().now, 10000000u);
    EXPECT_EQ(key.ScanCode, 0x55);  // untouched
    EXPECT_EQ(m.count("ConIn.ReadKeyStroke"), 0u);
    EXPECT_EQ(m.count("CloseEvent"), 1u);
}

TEST_F(KeyWait, TheTriggerTimeIsA64BitProduct)
{
    EFI_INPUT_KEY key;
    EXPECT_EQ(wait_for_key_or_timeout(0xffffffffu, &key), EFI_TIMEOUT);
    EXPECT_EQ(m.calls_to("SetTimer").at(0).detail, "type=2 trigger=42949672950");
    EXPECT_EQ(ev().now, 42949672950ull);
}

TEST_F(KeyWait, NoConInIsUnsupportedWithoutAnyCall)
{
    m.system_table()->ConIn = nullptr;
    EFI_INPUT_KEY key;
    EXPECT_EQ(wait_for_key_or_timeout(1000, &key), EFI_UNSUPPORTED);
    EXPECT_TRUE(m.calls().empty());
}

struct WaitFailure {
    const char* service;
    EFI_STATUS status;
    bool event_created;
};

void PrintTo(const WaitFailure& c, std::ostream* os)
{
    *os << c.service;
}

class KeyWaitFailures : public KeyWait, public ::testing::WithParamInterface<WaitFailure> {};

TEST_P(KeyWaitFailures, GiveTheServicesStatusAndCloseTheEvent)
{
    const WaitFailure& c = GetParam();
    ev().type_key({0, u'a'}, 10);
    m.fail(c.service, c.status);
    EFI_INPUT_KEY key;
    EXPECT_EQ(wait_for_key_or_timeout(1000, &key), c.status);
    EXPECT_EQ(m.count("CloseEvent"), c.event_created ? 1u : 0u);
    EXPECT_EQ(ev().open_events(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyWaitFailures,
                         ::testing::Values(WaitFailure{"CreateEvent", EFI_OUT_OF_RESOURCES, false},
                                           WaitFailure{"SetTimer", EFI_INVALID_PARAMETER, true},
                                           WaitFailure{"WaitForEvent", EFI_UNSUPPORTED, true},
                                           WaitFailure{"ConIn.ReadKeyStroke", EFI_DEVICE_ERROR,
                                                       true},
                                           WaitFailure{"ConIn.ReadKeyStroke", EFI_NOT_READY,
                                                       true}));

TEST_F(KeyWait, AFailingCloseChangesNothing)
{
    m.fail("CloseEvent", EFI_INVALID_PARAMETER);
    EFI_INPUT_KEY key;
    EXPECT_EQ(wait_for_key_or_timeout(1000, &key), EFI_TIMEOUT);
    // The fake did not close it (the failure was injected); close it for the report.
    ev().events.back()->closed = true;
}

}  // namespace
