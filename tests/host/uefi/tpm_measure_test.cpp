// Tagged-event measurements through the fake firmware's TCG2 protocol: the event bytes as the
// firmware receives them, the measured range, the order of the calls, the failures and their
// warnings, and the load options measured into PCR 9 while the command line is built.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fake_uefi/fixture.h"
#include "support/fake_uefi/tcg2.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text_with_nul(const char* s)
{
    return Bytes(s, s + std::strlen(s) + 1);
}

// The event as the firmware must see it, written out field by field.
Bytes expected_event(uint32_t id, const char* text)
{
    const uint32_t data = static_cast<uint32_t>(std::strlen(text) + 1);
    return cat({le32(26 + data), le32(14), {1, 0}, le32(9), le32(6), le32(id), le32(data),
                text_with_nul(text)});
}

class TaggedEvent : public FakeUefiTest {
protected:
    fake_uefi::Tcg2& tpm() { return m.state<fake_uefi::Tcg2>(); }
};

TEST_F(TaggedEvent, TableEntries)
{
    EXPECT_EQ(tagged_event_table[0].pcr, 9u);
    EXPECT_EQ(tagged_event_table[1].pcr, 9u);
    // The data size counts the NUL and nothing after it; the rest of the text field is zero.
    for (const tagged_event& e : tagged_event_table) {
        EXPECT_EQ(e.tagged_event_data_size, std::strlen(e.tagged_event_data) + 1);
        for (size_t i = e.tagged_event_data_size; i < sizeof(e.tagged_event_data); ++i)
            EXPECT_EQ(e.tagged_event_data[i], 0);
    }
}

TEST_F(TaggedEvent, EventBytesAndMeasuredRange)
{
    struct {
        UINT32 index;
        Bytes event;
        size_t event_size;
    } cases[] = {
        {TAGGED_EVENT_INITRD, expected_event(0x8f3b22ec, "Keltu initrd"), 39},
        {TAGGED_EVENT_LOAD_OPTIONS, expected_event(0x8f3b22ed, "LOADED_IMAGE::LoadOptions"), 52},
    };
    tpm().attach(m);
    const Bytes data = {1, 2, 3, 4, 5, 6, 7};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        tpm().extends.clear();
        const size_t calls_before = m.calls().size();
        // Measure from an odd address: the range is passed as it is.
        EXPECT_EQ(extend_pcr_with_tagged_event(data.data() + 1, 5, c.index), EFI_SUCCESS);
        ASSERT_EQ(tpm().extends.size(), 1u);
        const fake_uefi::Tcg2::Extend& e = tpm().extends[0];
        EXPECT_EQ(e.flags, 0u);
        EXPECT_EQ(e.data_address, reinterpret_cast<uintptr_t>(data.data() + 1));
        EXPECT_EQ(e.data_length, 5u);
        EXPECT_EQ(e.data, Bytes(data.begin() + 1, data.begin() + 6));
        EXPECT_EQ(e.event.size(), c.event_size);
        EXPECT_EQ(e.event, c.event);
        EXPECT_TRUE(e.event_in_live_pool);

        std::vector<std::string> names;
        for (size_t i = calls_before; i < m.calls().size(); ++i)
            names.push_back(m.calls()[i].service);
        EXPECT_EQ(names, (std::vector<std::string>{"LocateProtocol", "AllocatePool",
                                                   "Tcg2.HashLogExtendEvent", "FreePool"}));
        const auto pools = m.calls_to("AllocatePool");
        EXPECT_EQ(pools.back().detail, "type=2 size=" + std::to_string(c.event_size));
    }
    EXPECT_EQ(m.console_text(), "");
}

TEST_F(TaggedEvent, NoTpm)
{
    struct {
        const char* what;
        bool null_interface;
    } cases[] = {{"no protocol", false}, {"protocol found with a NULL interface", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.null_interface)
            m.install_protocol(m.new_handle(), EFI_TCG2_PROTOCOL_GUID, nullptr);
        const Bytes data = {1};
        EXPECT_EQ(extend_pcr_with_tagged_event(data.data(), 1, TAGGED_EVENT_INITRD),
                  EFI_UNSUPPORTED);
        EXPECT_EQ(m.count("AllocatePool"), 0u);
        EXPECT_EQ(m.console_text(), "");
    }
}

TEST_F(TaggedEvent, Failures)
{
    struct {
        const char* service;
        EFI_STATUS status;
        UINT32 index;
        size_t extends;
        const char* warning;
    } cases[] = {
        {"AllocatePool", EFI_OUT_OF_RESOURCES, 1, 0,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x80000009\n"},
        {"Tcg2.HashLogExtendEvent", EFI_DEVICE_ERROR, 0, 0,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\n"},
        {"Tcg2.HashLogExtendEvent", EFI_VOLUME_FULL, 1, 0,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000b\n"},
    };
    tpm().attach(m);
    const Bytes data = {9, 9};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        m.clear_console();
        m.clear_failures();
        m.fail(c.service, c.status, m.count(c.service) + 1);
        const size_t calls_before = m.calls().size();
        EXPECT_EQ(extend_pcr_with_tagged_event(data.data(), 2, c.index), c.status);
        EXPECT_EQ(m.console_text(), c.warning);
        // The event is given back before the warning is printed.
        std::vector<std::string> names;
        for (size_t i = calls_before; i < m.calls().size(); ++i)
            names.push_back(m.calls()[i].service);
        if (std::string(c.service) == "AllocatePool")
            EXPECT_EQ(names[2], "ConOut.OutputString");
        else
            EXPECT_EQ(names[3], "FreePool");
    }
}

// The raw load options, odd byte and all, are measured before they are converted; empty load
// options, and a NULL pointer whatever size comes with it, are not measured at all.
TEST_F(TaggedEvent, LoadOptionsIntoPcr9)
{
    struct {
        const char* what;
        Bytes options;
        bool measured;
        bool null_pointer;
    } cases[] = {
        {"text", {'a', 0, '=', 0, 'b', 0}, true, false},
        {"odd size", {'a', 0, 'b'}, true, false},
        {"NUL first", {0, 0, 'x', 0}, true, false},
        {"empty", {}, false, false},
        {"NULL pointer with a size", {'a', 0, 'b', 0}, false, true},
    };
    tpm().attach(m);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tpm().extends.clear();
        const size_t locates = m.count("LocateProtocol");
        m.set_load_options_bytes(c.options);
        if (c.null_pointer)
            m.loaded_image().LoadOptions = nullptr;  // LoadOptionsSize stays 4
        UINT32 size = 0;
        char* line = load_options_to_cmdline(&m.loaded_image(), &size);
        ASSERT_NE(line, nullptr);
        system_table->BootServices->FreePool(line);
        if (!c.measured) {
            EXPECT_TRUE(tpm().extends.empty());
            EXPECT_EQ(m.count("LocateProtocol"), locates);
            continue;
        }
        ASSERT_EQ(tpm().extends.size(), 1u);
        EXPECT_EQ(tpm().extends[0].data, c.options);
        EXPECT_EQ(tpm().extends[0].event,
                  expected_event(0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
    }
    EXPECT_EQ(m.console_text(), "");
}

}  // namespace
