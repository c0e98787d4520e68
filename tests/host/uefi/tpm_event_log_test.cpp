// The TPM event-log copy: format choice, the size of the copy from the last event (crypto-agile
// events sized by the Spec ID event's digest sizes), the count of final-events bytes, the
// record's layout, and the failures, on logs laid out byte by byte in the fake TCG2 protocol.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_uefi/fixture.h"
#include "support/fake_uefi/tcg2.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fake_uefi::Algorithm;
using fake_uefi::Tcg2;
using fake_uefi::pcr_event;
using fake_uefi::pcr_event2;
using fake_uefi::spec_id_event;

const std::vector<Algorithm> kBanks = {{0x0004, 20}, {0x000b, 32}};  // SHA-1, SHA-256

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// These constants are built in order of definition, so kBanks must stay above them. Cases below
// patch kSpec by offset: PCR index at 0, digest at 8, event size at 28, signature at 32, algorithm
// count at 56.
const Bytes kSpec = spec_id_event(kBanks);
const Bytes kEvent1 = pcr_event2(0, 1, kBanks, {'a', 'b', 'c'});
const Bytes kEvent2 = pcr_event2(7, 5, kBanks, {'d', 'e', 'f', 'g', 'h'});

// A crypto-agile log: the Spec ID event, kEvent1, then `last` as the last entry.
void agile_log(Tcg2& t, const Bytes& last, const Bytes& spec = kSpec)
{
    t.log2.status = EFI_SUCCESS;
    t.log2.bytes = cat({spec, kEvent1, last});
    // The last entry is given as an offset from the start of the log. The code under test has to
    // measure the event found there to learn where the log ends.
    t.log2.last_entry = static_cast<int64_t>(spec.size() + kEvent1.size());
}

const Bytes kOld1 = pcr_event(0, 8, {1, 2, 3, 4});
const Bytes kOld2 = pcr_event(4, 0xdead, {5, 6});

void old_log(Tcg2& t)
{
    t.log1.status = EFI_SUCCESS;
    t.log1.bytes = cat({kOld1, kOld2});
    // kOld1 is a 32-byte header and 4 bytes of data, so the last entry starts at 36 and the log
    // ends at 36 + 34 = 70.
    t.log1.last_entry = static_cast<int64_t>(kOld1.size());
}

class EventLog : public FakeUefiTest {
protected:
    Tcg2& tpm() { return m.state<Tcg2>(); }
    const tpm_log_table* installed() const
    {
        return static_cast<const tpm_log_table*>(m.table(TPM_LOG_TABLE_GUID));
    }
};

// One log and the record expected from it. The test attaches the protocol before it calls setup,
// so a setup here only fills in logs and final events.
struct CopyCase {
    const char* what;
    std::function<void(fake_uefi::Machine&, Tcg2&)> setup;
    uint8_t format;
    // Bytes of log data alone, without the record's own header.
    size_t log_bytes;
    uint32_t final_bytes;
    // The exact sequence of GetEventLog requests. A second entry means that format 2 gave no
    // usable log.
    std::vector<std::string> formats_asked;
};

// GoogleTest finds this overload by argument lookup and prints the description for a failed case
// instead of the raw bytes of the struct.
void PrintTo(const CopyCase& c, std::ostream* os)
{
    *os << c.what;
}

const size_t agile_full = kSpec.size() + kEvent1.size() + kEvent2.size();
// Expected when the last event measures 0: the copy then ends where that event starts, and the
// earlier events are kept.
const size_t agile_short = kSpec.size() + kEvent1.size();  // the last event left out

const CopyCase kCopyCases[] = {
        {"crypto-agile log", [](auto&, Tcg2& t) { agile_log(t, kEvent2); }, 2, agile_full, 0,
         {"format=2"}},
        {"format 2 refused: TCG 1.2 log",
         [](auto&, Tcg2& t) {
             t.log2.status = EFI_INVALID_PARAMETER;
             old_log(t);
         },
         1, kOld1.size() + kOld2.size(), 0, {"format=2", "format=1"}},
        {"format 2 at location 0: TCG 1.2 log, its last event untested",
         [](auto&, Tcg2& t) {
             agile_log(t, kEvent2);
             // The call still reports success, so status alone does not decide: a log at address 0
             // counts as none and format 1 is asked next.
             t.log2.location_zero = true;
             old_log(t);
         },
         1, kOld1.size() + kOld2.size(), 0, {"format=2", "format=1"}},
        {"last entry 0: an empty record",
         [](auto&, Tcg2& t) {
             agile_log(t, kEvent2);
             // The log bytes are there, but a last entry of 0 means no events, so nothing is
             // copied. The format stays 2 and format 1 is not tried.
             t.log2.last_entry_zero = true;
         },
         2, 0, 0, {"format=2"}},
        {"last entry 0 still counts the final events",
         [](fake_uefi::Machine& m, Tcg2& t) {
             agile_log(t, kEvent2);
             t.log2.last_entry_zero = true;
             // Final events are sized with the Spec ID event of the main log, so that event must
             // still be read although no log is copied.
             t.set_final_events(m, 1, kEvent2);
         },
         2, 0, static_cast<uint32_t>(kEvent2.size()), {"format=2"}},
        {"last event with an undeclared algorithm",
         // (its digest as long as a declared one's: only the algorithm's absence tells)
         [](auto&, Tcg2& t) { agile_log(t, pcr_event2(1, 1, {{4, 20}, {0xc, 32}}, {1})); }, 2,
         agile_short, 0, {"format=2"}},
        {"last event with fewer digests than algorithms",
         [](auto&, Tcg2& t) { agile_log(t, pcr_event2(1, 1, {{4, 20}}, {1})); }, 2, agile_short,
         0, {"format=2"}},
        {"last event all zero",
         [](auto&, Tcg2& t) { agile_log(t, pcr_event2(0, 0, kBanks, {}, 0)); }, 2, agile_short,
         0, {"format=2"}},
        {"last event whose end would pass 4 GiB",
     [](auto&, Tcg2& t) {
         Bytes last = pcr_event2(1, 1, kBanks, {});
         // With no data the event is 12 + 22 + 34 + 4 = 72 bytes. An EventSize of 0xfffffff0
         // brings it to 0x100000038, which would wrap to 56 in 32 bits, so it must measure 0.
         const size_t at = last.size() - 4;  // EventSize
         last[at] = 0xf0;
         last[at + 1] = last[at + 2] = last[at + 3] = 0xff;
         agile_log(t, last);
     },
     2, agile_short, 0, {"format=2"}},
    {"type 0 with data is an event",
         [](auto&, Tcg2& t) { agile_log(t, pcr_event2(0, 0, kBanks, {7})); }, 2,
         agile_short + pcr_event2(0, 0, kBanks, {7}).size(), 0, {"format=2"}},
        {"a repeated algorithm takes its first digest size",
         [](auto&, Tcg2& t) {
             const std::vector<Algorithm> twice = {{4, 20}, {4, 32}};
             t.log2.status = EFI_SUCCESS;
             const Bytes spec = spec_id_event(twice);
             // Both digests are 20 bytes, giving 12 + 22 + 22 + 4 + 2 = 62. Taking 32 for the
             // second would look for EventSize 12 bytes too far on.
             const Bytes last = pcr_event2(1, 1, {{4, 20}, {4, 20}}, {1, 2});
             t.log2.bytes = cat({spec, last});
             t.log2.last_entry = static_cast<int64_t>(spec.size());
         },
         2, spec_id_event({{4, 20}, {4, 32}}).size() + pcr_event2(1, 1, {{4, 20}, {4, 20}}, {1, 2}).size(),
         0, {"format=2"}},
        {"signature without its NUL: every event sized 0",
         [](fake_uefi::Machine& m, Tcg2& t) {
             Bytes spec = kSpec;
             // The last byte of the 16-byte signature. The final event also counts as 0 bytes,
             // because it is sized by the same Spec ID event.
             spec[32 + 15] = '!';
             agile_log(t, kEvent2, spec);
             t.set_final_events(m, 1, kEvent2);
         },
         2, agile_short, 0, {"format=2"}},
        {"Spec ID event in PCR 1", [](auto&, Tcg2& t) {
             Bytes spec = kSpec;
             spec[0] = 1;
             agile_log(t, kEvent2, spec);
         },
         2, agile_short, 0, {"format=2"}},
        {"Spec ID event with a digest", [](auto&, Tcg2& t) {
             Bytes spec = kSpec;
             // The last of the 20 digest bytes, so a check that stops early would miss it.
             spec[8 + 19] = 1;
             agile_log(t, kEvent2, spec);
         },
         2, agile_short, 0, {"format=2"}},
        {"final events counted",
         [](fake_uefi::Machine& m, Tcg2& t) {
             agile_log(t, kEvent2);
             t.set_final_events(m, 2, cat({kEvent1, kEvent2}));
         },
         2, agile_full, static_cast<uint32_t>(kEvent1.size() + kEvent2.size()), {"format=2"}},
        {"final events: second of three malformed",
         [](fake_uefi::Machine& m, Tcg2& t) {
             agile_log(t, kEvent2);
             // Counting stops at the first event that measures 0, so only the 77 bytes of kEvent2
             // count and the well-formed kEvent1 behind it does not.
             t.set_final_events(m, 3, cat({kEvent2, pcr_event2(0, 0, kBanks, {}, 0), kEvent1}));
         },
         2, agile_full, static_cast<uint32_t>(kEvent2.size()), {"format=2"}},
        {"final events: low word 0",
         [](fake_uefi::Machine& m, Tcg2& t) {
             agile_log(t, kEvent2);
             // The 64-bit count is taken by its low 32 bits, which are 0 here, so no event is
             // walked.
             t.set_final_events(m, 0x100000000ull, kEvent1);
         },
         2, agile_full, 0, {"format=2"}},
        {"final events: low word negative",
         [](fake_uefi::Machine& m, Tcg2& t) {
             // Read as a signed 32-bit number, this low word is below zero, and no event is walked
             // although one is present.
             agile_log(t, kEvent2);
             t.set_final_events(m, 0x80000001ull, kEvent1);
         },
         2, agile_full, 0, {"format=2"}},
        {"final events: none in the table",
         [](fake_uefi::Machine& m, Tcg2& t) {
             agile_log(t, kEvent2);
             // The count decides, not the bytes: kEvent1 lies in the table but is not looked at.
             t.set_final_events(m, 0, kEvent1);
         },
         2, agile_full, 0, {"format=2"}},
        {"TCG 1.2 log ignores the final events",
         [](fake_uefi::Machine& m, Tcg2& t) {
             old_log(t);
             t.set_final_events(m, 1, kEvent1);
         },
         1, kOld1.size() + kOld2.size(), 0, {"format=2", "format=1"}},
};

class EventLogCopy : public EventLog, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(EventLogCopy, Record)
{
    const CopyCase& c = GetParam();
    SCOPED_TRACE(c.what);
    fake_uefi::Machine& fresh = m;
    {
        Tcg2& t = fresh.state<Tcg2>();
        // The protocol must be attached before the call, and setup comes after it so that each
        // case can change the logs it offers.
        t.attach(fresh);
        c.setup(fresh, t);
        install_tpm_event_log_table();

        const auto* record = static_cast<const tpm_log_table*>(fresh.table(TPM_LOG_TABLE_GUID));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->log_bytes, c.log_bytes);
        EXPECT_EQ(record->preboot_final_events_bytes, c.final_bytes);
        EXPECT_EQ(record->log_format, c.format);
        const Bytes& log = c.format == 2 ? t.log2.bytes : t.log1.bytes;
        EXPECT_EQ(Bytes(record->log_data, record->log_data + record->log_bytes),
                  Bytes(log.begin(), log.begin() + c.log_bytes));
        // The fields take 9 bytes, but the record's size is rounded up to 12, so 3 bytes remain
        // behind the log. They must be zero, not leftovers of the pool.
        const Bytes tail(record->log_data + record->log_bytes,
                         record->log_data + record->log_bytes + 3);
        EXPECT_EQ(tail, Bytes(3, 0));
        const fake_uefi::Ledger::Block* block = fresh.ledger().find(record);
        ASSERT_NE(block, nullptr);
        // This memory type outlives boot services, so the operating system can still read the
        // record.
        EXPECT_EQ(block->type, EfiACPIReclaimMemory);
        // 12 is the rounded size of the record without log data, so an empty log still takes a
        // 12-byte block.
        EXPECT_EQ(block->size, c.log_bytes + 12);

        std::vector<std::string> asked;
        for (const auto& call : fresh.calls_to("Tcg2.GetEventLog"))
            asked.push_back(call.detail);
        EXPECT_EQ(asked, c.formats_asked);
        EXPECT_EQ(fresh.console_text(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EventLogCopy, ::testing::ValuesIn(kCopyCases));

// Unlike a copy case, each setup here attaches the protocol itself, since the first row needs a
// machine without it.
struct DeclineCase {
    const char* what;
    std::function<void(fake_uefi::Machine&, Tcg2&)> setup;
    const char* message;
    // Counts calls, including one that fails. 0 shows that the log was declined before memory was
    // asked for.
    size_t pool_allocations;
};

void PrintTo(const DeclineCase& c, std::ostream* os)
{
    *os << c.what;
}

const DeclineCase kDeclineCases[] = {
        {"no TPM", [](auto&, Tcg2&) {}, "", 0},
        {"no log in either format",
         [](auto& m, Tcg2& t) { t.attach(m); }, "", 0},
        {"format 1 at location 0",
         [](auto& m, Tcg2& t) {
             t.attach(m);
             old_log(t);
             t.log1.location_zero = true;
         },
         "", 0},
        {"allocation fails",
         [](auto& m, Tcg2& t) {
             t.attach(m);
             agile_log(t, kEvent2);
             m.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
         },
         "EFI stub: ERROR: Unable to allocate memory for event log\n", 1},
        {"installation fails: the copy is freed",
         [](auto& m, Tcg2& t) {
             t.attach(m);
             agile_log(t, kEvent2);
             m.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
         },
         "", 1},
        // Logs whose size cannot be taken are declined before anything is allocated.
        {"last entry below the location",
         [](auto& m, Tcg2& t) {
             t.attach(m);
             agile_log(t, kEvent2);
             // The last entry then lies before the start of the log. Taken as unsigned, the
             // distance would become a huge size.
             t.log2.last_entry = -64;
         },
         "", 0},
        {"TCG 1.2 last event whose size wraps",
         [](auto& m, Tcg2& t) {
             t.attach(m);
             old_log(t);
             t.log1.bytes = cat({kOld1, pcr_event(0, 1, {})});
             // 32 + 0xfffffff0 wraps to 16 in 32 bits. A crypto-agile log in the same state loses
             // just its last event, but here the whole log is declined.
             t.log1.bytes[kOld1.size() + 28] = 0xf0;  // EventSize 0xfffffff0
             t.log1.bytes[kOld1.size() + 29] = 0xff;
             t.log1.bytes[kOld1.size() + 30] = 0xff;
             t.log1.bytes[kOld1.size() + 31] = 0xff;
         },
         "", 0},
};

class EventLogDeclined : public EventLog, public ::testing::WithParamInterface<DeclineCase> {};

TEST_P(EventLogDeclined, NothingInstalled)
{
    const DeclineCase& c = GetParam();
    SCOPED_TRACE(c.what);
    fake_uefi::Machine& fresh = m;
    {
        c.setup(fresh, fresh.state<Tcg2>());
        install_tpm_event_log_table();
        EXPECT_EQ(fresh.table(TPM_LOG_TABLE_GUID), nullptr);
        EXPECT_EQ(fresh.console_text(), c.message);
        EXPECT_EQ(fresh.count("AllocatePool"), c.pool_allocations);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EventLogDeclined, ::testing::ValuesIn(kDeclineCases));

TEST_F(EventLog, EventSize)
{
    // Two digests of 20 and 32 bytes, 3 bytes of data: 12 + 22 + 34 + 4 + 3.
    const Bytes event = kEvent1;
    EXPECT_EQ(event.size(), 75u);
    EXPECT_EQ(tcg2_event_size(event.data(), kSpec.data()), event.size());
    Bytes bad_count = kEvent1;
    // Offset 8 holds the digest count. It now says 3 while the Spec ID event lists 2 algorithms,
    // and this mismatch alone makes the event measure 0.
    bad_count[8] = 3;
    EXPECT_EQ(tcg2_event_size(bad_count.data(), kSpec.data()), 0u);
}

// The Spec ID event's own size bounds what is read of it, and a list of more algorithms than
// the registry could name marks a damaged log: every event then measures 0.
TEST_F(EventLog, SpecIdEventMustHoldItsDigestSizeList)
{
    struct {
        const char* what;
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"list runs past the event", [](Bytes& s) { s[28] = static_cast<uint8_t>(s[28] - 2); }},
        {"event too short for the count", [](Bytes& s) { s[28] = 24; }},
        {"65 algorithms, a list that fits",
         [](Bytes& s) {
             s[56] = 65;
             s[28] = 0x20;  // EventSize 288: the list of 65 ends at byte 320, the event's end
             s[29] = 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes spec = kSpec;
        spec.resize(spec.size() + 65 * 4, 0);  // readable whatever the damage claims
        c.damage(spec);
        // kEvent1 with as many digests as the damaged list declares: its two, then empty
        // digests of algorithm 0 (the list's zero entries), then its size and data.
        Bytes event(kEvent1.begin(), kEvent1.begin() + 68);
        // The counts must agree, or the event would measure 0 for the mismatch and the damaged
        // list would go untested.
        event[8] = spec[56];
        // The first 68 bytes are the 12-byte header and both digests. Each added digest is a
        // 2-byte algorithm number without data, so 65 algorithms give 68 + 126 = 194 bytes. A
        // count below 2 would wrap the subtraction.
        event.resize(68 + 2 * (spec[56] - 2u), 0);
        event.insert(event.end(), kEvent1.begin() + 68, kEvent1.end());
        EXPECT_EQ(tcg2_event_size(event.data(), spec.data()), 0u);
    }
}

}  // namespace
