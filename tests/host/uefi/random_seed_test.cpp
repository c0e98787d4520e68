// The random-seed table on the fake firmware: every combination of the three sources that
// matters (RNG protocol, "RandomSeed" variable, earlier table), every failure path, what the
// new table holds byte by byte, which seed copies are wiped before they are freed, and the
// step's place in the boot sequence.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/fake_uefi/fixture.h"
#include "support/fake_uefi/rng.h"
#include "support/fake_uefi/variables.h"

namespace {

using fake_uefi::Ledger;
using fake_uefi::Rng;

const char kAllocFails[] = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n";
const char kNoSeed[] =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n";
const char kRetain[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only";  // no LF

uint8_t variable_byte(size_t i) { return static_cast<uint8_t>((i * 11 + 0x33) % 255 + 1); }
uint8_t earlier_byte(size_t i) { return static_cast<uint8_t>((i * 29 + 0x07) % 255 + 1); }

std::vector<uint8_t> pattern(uint8_t (*byte)(size_t), size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = byte(i);
    return out;
}

bool all_zero(const std::vector<uint8_t>& bytes, size_t from = 0, size_t n = SIZE_MAX)
{
    for (size_t i = from; i < bytes.size() && i - from < n; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// Every FreePool, with the block's bytes as they were when it was handed back (the fake pool
// overwrites freed memory, so a wipe can only be seen at the moment of the call).
struct FreedBlocks : fake_uefi::Machine::Extension {
    EFI_FREE_POOL original = nullptr;
    std::vector<std::pair<const void*, std::vector<uint8_t>>> freed;

    static EFI_STATUS EFIAPI watch(VOID* buffer)
    {
        fake_uefi::Machine& m = fake_uefi::Machine::current();
        FreedBlocks& self = m.state<FreedBlocks>();
        const Ledger::Block* block = m.ledger().find(buffer);
        if (block != nullptr && block->live) {
            const uint8_t* p = static_cast<const uint8_t*>(buffer);
            self.freed.emplace_back(buffer, std::vector<uint8_t>(p, p + block->size));
        }
        return self.original(buffer);
    }
    const std::vector<uint8_t>* bytes_of(const void* p) const
    {
        for (const auto& [address, bytes] : freed)
            if (address == p)
                return &bytes;
        return nullptr;
    }
};

class SeedTest : public FakeUefiTest {
protected:
    void SetUp() override
    {
        FakeUefiTest::SetUp();
        FreedBlocks& f = m.state<FreedBlocks>();
        f.original = m.boot_services().FreePool;
        m.boot_services().FreePool = &FreedBlocks::watch;
    }

    // An earlier table as a bootloader leaves it: pool memory, installed under the seed GUID.
    seed_table* add_earlier(uint32_t size)
    {
        void* p = nullptr;
        EXPECT_EQ(m.boot_services().AllocatePool(EfiACPIReclaimMemory, 4 + size, &p),
                  EFI_SUCCESS);
        auto* t = static_cast<seed_table*>(p);
        t->size = size;
        std::vector<uint8_t> bytes = pattern(earlier_byte, size);
        if (size != 0)
            std::memcpy(t->bytes, bytes.data(), size);
        m.add_table(SEED_TABLE_GUID, t);
        return t;
    }

    void add_variable(size_t size)
    {
        m.state<fake_uefi::Variables>().set(u"RandomSeed", SEED_TABLE_GUID,
                                            pattern(variable_byte, size));
    }
    bool variable_left() const
    {
        return const_cast<fake_uefi::Machine&>(m).state<fake_uefi::Variables>().find(
                   u"RandomSeed", SEED_TABLE_GUID) != nullptr;
    }

    // A failure of the nth call to `service` from now on.
    void fail_from_now(const char* service, EFI_STATUS status, unsigned nth = 1)
    {
        m.fail(service, status, static_cast<unsigned>(m.count(service)) + nth);
    }

    std::vector<std::string> details(const std::string& service) const
    {
        std::vector<std::string> out;
        for (const auto& c : m.calls_to(service))
            out.push_back(c.detail);
        return out;
    }
};

// ---------------------------------------------------------------- the table of cases

enum class Source {
    None,            // no RNG protocol
    Raw,             // offers raw entropy (and a default generator)
    DefaultOnly,     // raw unsupported: the default generator gives the bytes
    NoAlgorithm,     // offers nothing: both requests are unsupported
    RawFails,        // the raw request fails with EFI_DEVICE_ERROR
    RawScribbles,    // the same, after writing bytes into the buffer
    DefaultFails,    // raw unsupported, the default request fails with EFI_NOT_READY
};

struct Failure {
    const char* service;  // nullptr: none
    EFI_STATUS status;
    unsigned nth;         // among the routine's own calls to it
};
constexpr Failure kNone = {nullptr, 0, 0};

struct Case {
    const char* name;
    Source rng;
    size_t variable;  // bytes of "RandomSeed"; 0: no variable
    int earlier;      // seed bytes of an earlier table; -1: none
    Failure failure;
    EFI_STATUS status;
    // What the new table holds, in this order (status 0 only).
    bool has_rng, has_variable, has_earlier;
    bool variable_stays;  // "RandomSeed" still in the store afterwards
    std::string output;
};

std::vector<std::string> expected_rng_calls(Source s)
{
    const std::string raw = "raw length=32", def = "default length=32";
    switch (s) {
    case Source::None: return {};
    case Source::Raw: case Source::RawFails: case Source::RawScribbles: return {raw};
    default: return {raw, def};
    }
}

class Seed : public SeedTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Seed, Sources)
{
    const Case& c = GetParam();
    Rng& rng = m.state<Rng>();
    const std::vector<EFI_GUID> raw_and_drbg = {EFI_RNG_ALGORITHM_RAW,
                                                fake_uefi::kRngAlgorithmCtrDrbg};
    switch (c.rng) {
    case Source::None: break;
    case Source::Raw: rng.install(m, raw_and_drbg); break;
    case Source::DefaultOnly: rng.install(m, {fake_uefi::kRngAlgorithmCtrDrbg}); break;
    case Source::NoAlgorithm: rng.install(m, {}); break;
    case Source::RawScribbles: rng.fill_on_failure = true; [[fallthrough]];
    case Source::RawFails:
        rng.install(m, raw_and_drbg);
        fail_from_now("RNG.GetRNG", EFI_DEVICE_ERROR);
        break;
    case Source::DefaultFails:
        rng.install(m, {fake_uefi::kRngAlgorithmCtrDrbg});
        fail_from_now("RNG.GetRNG", EFI_NOT_READY, 2);
        break;
    }
    if (c.variable != 0)
        add_variable(c.variable);
    seed_table* earlier = c.earlier >= 0 ? add_earlier(static_cast<uint32_t>(c.earlier)) : nullptr;
    if (c.failure.service != nullptr)
        fail_from_now(c.failure.service, c.failure.status, c.failure.nth);
    const size_t blocks_before = m.ledger().all().size();
    const size_t pool_calls_before = m.count("AllocatePool");

    EXPECT_EQ(install_random_seed_table(), c.status);
    EXPECT_EQ(m.console_text(), c.output);  // exactly the warnings: no seed byte ever printed
    if (c.variable != 0) {
        EXPECT_EQ(variable_left(), c.variable_stays);
    }

    // The block asked for: 32 RNG bytes when the protocol is there, the variable, and an
    // earlier table of at most 512 bytes; nothing at all without RNG and variable.
    const bool have_rng = c.rng != Source::None &&
                          !(c.failure.service && std::string(c.failure.service) == "LocateProtocol");
    const bool merges = c.earlier >= 0 && c.earlier <= 512;
    const size_t need = (have_rng ? 32 : 0) + c.variable + (merges ? c.earlier : 0);
    auto pool_calls = m.calls_to("AllocatePool");
    pool_calls.erase(pool_calls.begin(), pool_calls.begin() + pool_calls_before);
    if (!have_rng && c.variable == 0) {
        EXPECT_TRUE(pool_calls.empty());
    } else {
        ASSERT_EQ(pool_calls.size(), 1u);
        EXPECT_EQ(pool_calls[0].detail, fake_uefi::strprintf("type=9 size=%zu", 4 + need));
    }
    std::vector<Ledger::Block> added = m.ledger().all();
    added.erase(added.begin(), added.begin() + blocks_before);
    ASSERT_LE(added.size(), 1u);
    const bool allocated = !added.empty();
    if (allocated)
        EXPECT_EQ(details("RNG.GetRNG"), expected_rng_calls(have_rng ? c.rng : Source::None));
    else
        EXPECT_EQ(m.count("RNG.GetRNG"), 0u);

    const void* installed = m.table(SEED_TABLE_GUID);
    if (c.status == EFI_SUCCESS) {
        ASSERT_TRUE(allocated);
        ASSERT_EQ(installed, reinterpret_cast<const void*>(added[0].address));
        EXPECT_EQ(added[0].type, EfiACPIReclaimMemory);
        EXPECT_TRUE(added[0].live);
        std::vector<uint8_t> want;
        if (c.has_rng) {
            std::vector<uint8_t> r = Rng::stream(0, 32);
            want.insert(want.end(), r.begin(), r.end());
        }
        if (c.has_variable) {
            std::vector<uint8_t> v = pattern(variable_byte, c.variable);
            want.insert(want.end(), v.begin(), v.end());
        }
        if (c.has_earlier) {
            std::vector<uint8_t> e = pattern(earlier_byte, c.earlier);
            want.insert(want.end(), e.begin(), e.end());
        }
        const auto* t = static_cast<const seed_table*>(installed);
        ASSERT_EQ(t->size, want.size());
        EXPECT_EQ(std::vector<uint8_t>(t->bytes, t->bytes + t->size), want);
        // A variable that was read but could not be deleted is zeroed where it lay.
        if (c.variable != 0 && !c.has_variable && !c.has_earlier) {
            EXPECT_TRUE(all_zero(std::vector<uint8_t>(t->bytes + t->size,
                                                      t->bytes + t->size + c.variable)));
        }
    } else if (allocated) {
        // Nothing new remains, and the block went back wholly zeroed.
        EXPECT_FALSE(added[0].live);
        const std::vector<uint8_t>* freed =
            m.state<FreedBlocks>().bytes_of(reinterpret_cast<const void*>(added[0].address));
        ASSERT_NE(freed, nullptr);
        EXPECT_EQ(freed->size(), 4 + need);
        EXPECT_TRUE(all_zero(*freed));
    }

    if (earlier != nullptr) {
        const bool merged = c.status == EFI_SUCCESS && c.has_earlier;
        const std::vector<uint8_t>* freed = m.state<FreedBlocks>().bytes_of(earlier);
        if (merged) {
            // Merged: its seed bytes were zeroed, its size word left, and the block freed.
            ASSERT_NE(freed, nullptr);
            seed_table header;
            std::memcpy(&header, freed->data(), 4);
            EXPECT_EQ(header.size, static_cast<uint32_t>(c.earlier));
            EXPECT_TRUE(all_zero(*freed, 4));
        } else {
            // Not merged: neither wiped nor freed; installed unless the new table replaced it.
            EXPECT_EQ(freed, nullptr);
            EXPECT_EQ(earlier->size, static_cast<uint32_t>(c.earlier));
            EXPECT_EQ(std::vector<uint8_t>(earlier->bytes, earlier->bytes + c.earlier),
                      pattern(earlier_byte, c.earlier));
            if (c.status == EFI_SUCCESS)
                m.ledger().keep(earlier);  // the bootloader's block, no longer in the table
            else
                EXPECT_EQ(installed, earlier);
        }
    }
    if (c.status != EFI_SUCCESS && earlier == nullptr) {
        EXPECT_EQ(installed, nullptr);
    }
}

const std::string kF = kNoSeed;
const std::string kFR = std::string(kNoSeed) + kRetain;
const std::string kAR = std::string(kAllocFails) + kRetain;
constexpr Failure kDeleteFails = {"SetVariable", EFI_WRITE_PROTECTED, 1};
constexpr Failure kReadFails = {"GetVariable", EFI_SECURITY_VIOLATION, 2};
constexpr Failure kAllocationFails = {"AllocatePool", EFI_OUT_OF_RESOURCES, 1};
constexpr Failure kInstallFails = {"InstallConfigurationTable", EFI_OUT_OF_RESOURCES, 1};
constexpr Failure kLocateFails = {"LocateProtocol", EFI_DEVICE_ERROR, 1};

INSTANTIATE_TEST_SUITE_P(
    Table, Seed,
    ::testing::Values(
        // name, rng, variable, earlier, failure, status, table: rng variable earlier, variable
        // stays, output
        Case{"NoSources", Source::None, 0, -1, kNone, EFI_NOT_FOUND, 0, 0, 0, 0, ""},
        Case{"NoSourcesEarlierUntouched", Source::None, 0, 16, kNone, EFI_NOT_FOUND, 0, 0, 0, 0, ""},
        Case{"LocateFailureIsNoRng", Source::Raw, 0, 16, kLocateFails, EFI_DEVICE_ERROR, 0, 0, 0, 0, ""},
        Case{"RawEntropy", Source::Raw, 0, -1, kNone, EFI_SUCCESS, 1, 0, 0, 0, ""},
        Case{"DefaultWhenRawUnsupported", Source::DefaultOnly, 0, -1, kNone, EFI_SUCCESS, 1, 0, 0, 0, ""},
        Case{"NoAlgorithmAtAll", Source::NoAlgorithm, 0, -1, kNone, EFI_UNSUPPORTED, 0, 0, 0, 0, kF},
        Case{"RawFailureIsNotRetried", Source::RawFails, 0, -1, kNone, EFI_DEVICE_ERROR, 0, 0, 0, 0, kF},
        Case{"DefaultFailure", Source::DefaultFails, 0, -1, kNone, EFI_NOT_READY, 0, 0, 0, 0, kF},
        Case{"VariableOnly", Source::None, 24, -1, kNone, EFI_SUCCESS, 0, 1, 0, 0, ""},
        Case{"LocateFailureVariableOnly", Source::Raw, 24, -1, kLocateFails, EFI_SUCCESS, 0, 1, 0, 0, ""},
        Case{"RngThenVariable", Source::Raw, 24, -1, kNone, EFI_SUCCESS, 1, 1, 0, 0, ""},
        Case{"VariableAtOffset4WhenRngFails", Source::RawScribbles, 24, -1, kNone, EFI_SUCCESS, 0, 1, 0, 0, ""},
        Case{"DeletionFailsBytesDropped", Source::Raw, 24, -1, kDeleteFails, EFI_SUCCESS, 1, 0, 0, 1, ""},
        Case{"DeletionFailsNothingElse", Source::None, 24, -1, kDeleteFails, EFI_WRITE_PROTECTED, 0, 0, 0, 1, kF},
        Case{"ReadFailsBytesDropped", Source::Raw, 24, -1, kReadFails, EFI_SUCCESS, 1, 0, 0, 1, ""},
        Case{"ReadFailsNothingElse", Source::RawFails, 24, -1, kReadFails, EFI_SECURITY_VIOLATION, 0, 0, 0, 1, kF},
        Case{"Earlier1Merged", Source::Raw, 0, 1, kNone, EFI_SUCCESS, 1, 0, 1, 0, ""},
        Case{"Earlier512Merged", Source::Raw, 0, 512, kNone, EFI_SUCCESS, 1, 0, 1, 0, ""},
        Case{"Earlier513Replaced", Source::Raw, 0, 513, kNone, EFI_SUCCESS, 1, 0, 0, 0, ""},
        Case{"Earlier0Replaced", Source::Raw, 0, 0, kNone, EFI_SUCCESS, 1, 0, 0, 0, ""},
        Case{"AllThreeInOrder", Source::Raw, 24, 100, kNone, EFI_SUCCESS, 1, 1, 1, 0, ""},
        Case{"VariableAndEarlierWithoutRng", Source::None, 8, 512, kNone, EFI_SUCCESS, 0, 1, 1, 0, ""},
        Case{"EarlierAloneMakesNoTable", Source::RawFails, 0, 16, kNone, EFI_DEVICE_ERROR, 0, 0, 0, 0, kFR},
        Case{"EarlierAloneAfterFailedDeletion", Source::None, 8, 512, kDeleteFails, EFI_WRITE_PROTECTED, 0, 0, 0, 1, kFR},
        Case{"NoBytesWithLargeEarlier", Source::RawFails, 0, 513, kNone, EFI_DEVICE_ERROR, 0, 0, 0, 0, kFR},
        Case{"AllocationFails", Source::Raw, 24, -1, kAllocationFails, EFI_OUT_OF_RESOURCES, 0, 0, 0, 1, kAllocFails},
        Case{"AllocationFailsWithEarlier", Source::Raw, 0, 513, kAllocationFails, EFI_OUT_OF_RESOURCES, 0, 0, 0, 0, kAR},
        Case{"InstallFails", Source::Raw, 0, -1, kInstallFails, EFI_OUT_OF_RESOURCES, 0, 0, 0, 0, kF},
        Case{"InstallFailsWithEverything", Source::Raw, 24, 16, kInstallFails, EFI_OUT_OF_RESOURCES, 0, 0, 0, 0, kFR}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- single behaviours

TEST_F(SeedTest, VariableIsReadWhereTheRngBytesEndAndDeletedWithAttributesZero)
{
    m.state<Rng>().install(m);
    add_variable(5);
    EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);
    const std::string guid = fake_uefi::guid_text(SEED_TABLE_GUID);
    EXPECT_EQ(details("GetVariable"),
              (std::vector<std::string>{"RandomSeed " + guid + " size=0 attributes=no",
                                        "RandomSeed " + guid + " size=5 attributes=no"}));
    EXPECT_EQ(details("SetVariable"),
              std::vector<std::string>{"RandomSeed " + guid + " attributes=0 size=0"});
    // The query comes before the allocation, the read after the RNG.
    std::vector<std::string> order;
    for (const std::string& n : m.call_names())
        if (n != "FreePool")
            order.push_back(n);
    EXPECT_EQ(order, (std::vector<std::string>{"LocateProtocol", "GetVariable", "AllocatePool",
                                               "RNG.GetRNG", "GetVariable", "SetVariable",
                                               "InstallConfigurationTable"}));
}

// A firmware that claims an absurd variable size: the sum saturates, and no allocation of
// 0xffffffff bytes succeeds.
EFI_STATUS EFIAPI huge_variable(CHAR16*, EFI_GUID*, UINT32*, UINTN* size, VOID* data)
{
    fake_uefi::ServiceCall call("GetVariable");
    if (data != nullptr)
        return call.finish(EFI_DEVICE_ERROR);
    *size = 0xfffffff0u;
    return call.finish(EFI_BUFFER_TOO_SMALL);
}

TEST_F(SeedTest, HugeVariableSizeSaturatesInsteadOfWrapping)
{
    m.state<Rng>().install(m);
    m.runtime_services().GetVariable = &huge_variable;
    add_earlier(512);
    EXPECT_EQ(install_random_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(m.calls_to("AllocatePool").back().detail, "type=9 size=4294967295");
    EXPECT_EQ(m.console_text(), std::string(kAllocFails) + kRetain);
    EXPECT_EQ(m.count("GetVariable"), 1u);
    EXPECT_EQ(m.count("RNG.GetRNG"), 0u);
}

// A variable store that answers the size query with one size and the read with another.
struct OddVariable : fake_uefi::Machine::Extension {
    UINTN queried = 0, read = 0;
};

EFI_STATUS EFIAPI odd_variable(CHAR16*, EFI_GUID*, UINT32*, UINTN* size, VOID* data)
{
    fake_uefi::ServiceCall call("GetVariable");
    const OddVariable& v = call.machine().state<OddVariable>();
    if (data == nullptr) {
        *size = v.queried;
        return call.finish(EFI_BUFFER_TOO_SMALL);
    }
    std::vector<uint8_t> bytes = pattern(variable_byte, std::min(v.read, *size));
    if (!bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size());
    *size = v.read;
    return call.finish(EFI_SUCCESS);
}

struct OddCase {
    const char* name;
    UINTN queried, read;
    EFI_STATUS status;
    UINT32 seed_size;  // of the installed table
};

class OddStore : public SeedTest, public ::testing::WithParamInterface<OddCase> {};

TEST_P(OddStore, TableNeverClaimsMoreThanWasRead)
{
    const OddCase& c = GetParam();
    m.state<OddVariable>().queried = c.queried;
    m.state<OddVariable>().read = c.read;
    m.runtime_services().GetVariable = &odd_variable;
    m.runtime_services().SetVariable = [](CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) -> EFI_STATUS {
        return fake_uefi::ServiceCall("SetVariable").finish(EFI_SUCCESS);
    };
    m.state<Rng>().install(m);
    m.fail("RNG.GetRNG", EFI_DEVICE_ERROR);
    EXPECT_EQ(install_random_seed_table(), c.status);
    const auto* t = static_cast<const seed_table*>(m.table(SEED_TABLE_GUID));
    if (c.status == EFI_SUCCESS) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->size, c.seed_size);
    } else {
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(m.console_text(), kNoSeed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OddStore,
    ::testing::Values(
        OddCase{"ShrankToSome", 16, 8, EFI_SUCCESS, 8},
        // Every call succeeded, yet there is no seed: still an error, as 0 means installed.
        OddCase{"ShrankToNothing", 16, 0, EFI_NOT_FOUND, 0},
        // A read that claims more than the buffer held counts only the room set aside.
        OddCase{"ClaimsMoreThanAskedFor", 16, 4096, EFI_SUCCESS, 16}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SeedTest, ProtocolFoundWithoutInterfaceCountsAsNone)
{
    Rng& rng = m.state<Rng>();
    rng.handle = m.new_handle();
    m.install_protocol(rng.handle, EFI_RNG_PROTOCOL_GUID, nullptr);
    EXPECT_EQ(install_random_seed_table(), EFI_NOT_FOUND);
    EXPECT_EQ(m.count("AllocatePool"), 0u);
    UINT8 out[4];
    EXPECT_EQ(fetch_random_bytes(sizeof out, out), EFI_NOT_FOUND);
}

struct FetchCase {
    const char* name;
    bool rng;
    EFI_STATUS injected;  // of GetRNG; 0: none
    EFI_STATUS status;
};

class Fetch : public SeedTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(Fetch, DefaultAlgorithmIntoTheCallersBuffer)
{
    const FetchCase& c = GetParam();
    if (c.rng)
        m.state<Rng>().install(m);
    if (c.injected != 0)
        m.fail("RNG.GetRNG", c.injected);
    std::vector<uint8_t> out(48, 0);
    EXPECT_EQ(fetch_random_bytes(out.size(), out.data()), c.status);
    EXPECT_EQ(details("RNG.GetRNG"),
              c.rng ? std::vector<std::string>{"default length=48"} : std::vector<std::string>{});
    EXPECT_EQ(out, c.status == EFI_SUCCESS ? Rng::stream(0, 48) : std::vector<uint8_t>(48, 0));
    EXPECT_EQ(m.console_text(), "");
    EXPECT_EQ(m.count("AllocatePool"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Fetch,
    ::testing::Values(FetchCase{"NoProtocol", false, 0, EFI_NOT_FOUND},
                      FetchCase{"Bytes", true, 0, EFI_SUCCESS},
                      FetchCase{"GetRngFails", true, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- in the boot sequence

class SeedInBoot : public SeedTest {
protected:
    EFI_STATUS boot()
    {
        m.set_load_options(u"");
        // The device-tree stage fails at its first call, the memory map's size query (after the
        // kernel window's two), so the boot comes back and the tables can be looked at.
        m.fail("GetMemoryMap", EFI_DEVICE_ERROR, 3, -1);
        EFI_STATUS s = uefi_image_entry(m.image_handle(), m.system_table());
        m.ledger().keep(reinterpret_cast<const void*>(m.ledger().all()[0].address));  // cmdline
        return s;
    }
    std::vector<std::string> installed_tables() const
    {
        std::vector<std::string> out;
        for (const auto& c : m.calls_to("InstallConfigurationTable"))
            out.push_back(c.detail.substr(0, 36));
        return out;
    }
};

TEST_F(SeedInBoot, InstalledAfterTheCpuStateAndBeforeTheMemreserveRecord)
{
    m.state<Rng>().install(m);
    add_variable(16);
    EXPECT_EQ(boot(), EFI_LOAD_ERROR);
    EXPECT_EQ(installed_tables(),
              (std::vector<std::string>{fake_uefi::guid_text(CPU_STATE_TABLE_GUID),
                                        fake_uefi::guid_text(SEED_TABLE_GUID),
                                        fake_uefi::guid_text(MEMRESERVE_TABLE_GUID)}));
    // The failed boot leaves the table installed; the variable is gone.
    const auto* t = static_cast<const seed_table*>(m.table(SEED_TABLE_GUID));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, 48u);
    EXPECT_FALSE(variable_left());
}

TEST_F(SeedInBoot, FailureIsSoftAndWarns)
{
    m.state<Rng>().install(m);
    m.fail("RNG.GetRNG", EFI_DEVICE_ERROR);
    EXPECT_EQ(boot(), EFI_LOAD_ERROR);
    EXPECT_EQ(m.console_text(), "EFI stub: Booting Keltu Kernel...\n"
                                "EFI stub: Entering in SVC mode with MMU enabled\n" +
                                    std::string(kNoSeed) +
                                    "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n"
                                    "EFI stub: ERROR: Failed to update FDT and exit boot services\n");
    EXPECT_EQ(m.table(SEED_TABLE_GUID), nullptr);
    EXPECT_NE(m.table(MEMRESERVE_TABLE_GUID), nullptr);  // the sequence went on
}

}  // namespace
