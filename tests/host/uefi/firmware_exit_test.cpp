// Leaving boot services: the final map in the tree and in its table, the runtime virtual map
// handed to SetVirtualAddressMap, the one retry, and every failure with what it leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "support/stage_fixture.h"

namespace {

using fake_uefi::calls_after_exit;

// Runs the loader's exit from boot services on the fake firmware and examines what remains: the
// tree handed over, the installed memory map, the virtual map the firmware received, and the
// ordered log of calls. Tests enter through run_stage, through uefi_image_entry, or by calling the
// retry function or its callback directly. Failures are arranged beforehand, either by counting
// calls to a service or by a hook that alters the fake's map just before it is read. Where memory
// stays allocated on purpose, keep_handed_over_memory is called before the test ends.
const std::string kFinal = "ERROR: Failed to update FDT and exit boot services";
const std::string kExitFailed = "ERROR: Exit boot services failed.";

// Walks by step, the descriptor size the firmware states, because that may exceed
// sizeof(EFI_MEMORY_DESCRIPTOR): in these tests it is 48, while the structure itself takes 40
// bytes. Advancing by sizeof would misread every descriptor after the first. The size must be a
// whole multiple of a nonzero step; 96 with step 48 gives two descriptors, 0 gives none. Each is
// copied out, so bytes needs no particular alignment.
std::vector<EFI_MEMORY_DESCRIPTOR> descriptors_of(const uint8_t* bytes, size_t size, size_t step)
{
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    for (size_t off = 0; off < size; off += step) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, bytes + off, sizeof d);
        out.push_back(d);
    }
    return out;
}

class FirmwareExit : public StageTest {
protected:
    // Finds the snapshot through the configuration table, as a kernel would. Null means that it
    // was not installed or was removed again, and several tests check exactly that.
    const memory_map_record* final_map() const
    {
        return static_cast<const memory_map_record*>(m.table(BOOT_MEMORY_MAP_TABLE_GUID));
    }
    // Keeps the map's order, so tests can compare by index. The snapshot must be installed, since
    // the record is read without a null check.
    std::vector<EFI_MEMORY_DESCRIPTOR> final_runtime_descriptors() const
    {
        std::vector<EFI_MEMORY_DESCRIPTOR> out;
        const memory_map_record* map = final_map();
        for (const EFI_MEMORY_DESCRIPTOR& d :
             descriptors_of(map->descriptors, map->size, map->descriptor_size))
            if (d.Attribute & EFI_MEMORY_RUNTIME)
                out.push_back(d);
        return out;
    }
    // Values come back as raw property bytes, hence the comparisons with be32 and be64, which also
    // fix each property's width.
    std::map<std::string, std::string> chosen(const void* tree) const
    {
        return properties(tree, fdt_path_offset(tree, "/chosen"));
    }
    // Calls from the final snapshot's filling GetMemoryMap (the last one before the first
    // ExitBootServices) up to that ExitBootServices.
    std::vector<std::string> calls_between_snapshot_and_exit() const
    {
        // Held in a local because every iterator below must point into the same vector.
        std::vector<std::string> names = m.call_names();
        auto exit = std::find(names.begin(), names.end(), "ExitBootServices");
        // Searches backwards from the exit. The base of a reverse iterator is the element after
        // the match, so the result leaves out both GetMemoryMap and ExitBootServices and is empty
        // when the two calls are adjacent.
        auto snapshot = std::find(std::make_reverse_iterator(exit), names.rend(), "GetMemoryMap");
        return std::vector<std::string>(snapshot.base(), exit);
    }
};

TEST_F(FirmwareExit, HandsOverTheFinalMapAndTheRuntimeLayout)
{
    Outcome out = run_stage("console=ttyAMA0");
    ASSERT_TRUE(out.handover.has_value()) << m.console_text();
    keep_handed_over_memory();

    // The snapshot: ACPI-reclaim pool, installed for the kernel.
    const memory_map_record* map = final_map();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(m.ledger().find(map)->type, EfiACPIReclaimMemory);
    EXPECT_EQ(map->descriptor_size, 48u);

    // Its runtime descriptors carry the worked layout, and so do the copies the firmware got.
    const std::vector<UINT64> layout = {0x20000000, 0x20403000, 0x20600000, 0x20800000};
    std::vector<EFI_MEMORY_DESCRIPTOR> runtime = final_runtime_descriptors();
    // Stops the test here on a wrong count, since the loops below index four elements.
    ASSERT_EQ(runtime.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(runtime[i].VirtualStart, layout[i]);
    fake_uefi::ExitServices& e = exits();
    ASSERT_TRUE(e.virtual_map_set);
    EXPECT_EQ(e.virtual_map_size, 4u * 48);
    EXPECT_EQ(e.virtual_descriptor_size, 48u);
    EXPECT_EQ(e.virtual_descriptor_version, 1u);
    // The firmware got a compact array of the runtime descriptors alone, 4 * 48 = 192 bytes, so
    // its entry i matches entry i of the filtered snapshot.
    std::vector<EFI_MEMORY_DESCRIPTOR> given = descriptors_of(e.virtual_map.data(), e.virtual_map.size(), 48);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(given[i].PhysicalStart, runtime[i].PhysicalStart);
        EXPECT_EQ(given[i].VirtualStart, layout[i]);
    }

    // The tree's placeholders hold the final map.
    std::map<std::string, std::string> c = chosen(out.handover->tree);
    // The property holds the address of the descriptors inside the record, not of the record
    // itself. It is the one 64-bit value; the other three are 32-bit.
    EXPECT_EQ(c["keltu,uefi-mmap-start"], be64(reinterpret_cast<uintptr_t>(map->descriptors)));
    EXPECT_EQ(c["keltu,uefi-mmap-size"], be32(map->size));
    EXPECT_EQ(c["keltu,uefi-mmap-desc-size"], be32(48));
    EXPECT_EQ(c["keltu,uefi-mmap-desc-ver"], be32(1));
    EXPECT_EQ(out.handover->tree_size, fdt_totalsize(out.handover->tree));

    // Nothing between the snapshot and the exit; after it one runtime call only; the exit
    // words of the CPU state written last.
    EXPECT_TRUE(calls_between_snapshot_and_exit().empty());
    // SetVirtualAddressMap is a runtime service, so it remains callable once boot services are
    // gone.
    EXPECT_EQ(calls_after_exit(m), std::vector<std::string>{"SetVirtualAddressMap"});
    EXPECT_EQ(cpu_state_.exit_cpsr, 0x600001d3u);
    EXPECT_EQ(cpu_state_.exit_sctlr, 0x00c5187du);
    // Console output is a boot service too, so this must be the last message.
    EXPECT_EQ(messages().back(), "Exiting boot services...");
}

TEST_F(FirmwareExit, OneRetryRefillsTheSameRecordAndLaysOutAfresh)
{
    // One change at exit makes the first map key stale, so the first ExitBootServices is refused
    // and the second is accepted.
    exits().map_changes_at_exit = 1;
    // The retry's map has gained a runtime region of the firmware's.
    unsigned calls = 0;
    // The hook runs before the map is read, so the region added on the fourth call already appears
    // in the retry's map but in none of the three earlier answers.
    pages().before_get_memory_map = [&calls](fake_uefi::Pages& p) {
        if (++calls == 4)  // sizing, snapshot size query, snapshot, retry
            p.map.push_back({EfiRuntimeServicesData, 0x3fc00000, 4, kRuntime});
    };
    Outcome out = run_stage("");
    ASSERT_TRUE(out.handover.has_value()) << m.console_text();
    keep_handed_over_memory();

    EXPECT_EQ(m.count("ExitBootServices"), 2u);
    EXPECT_EQ(m.count("GetMemoryMap"), 4u);
    // After the first ExitBootServices only GetMemoryMap and ExitBootServices, then the one
    // runtime call.
    std::vector<std::string> names = m.call_names();
    auto first_exit = std::find(names.begin(), names.end(), "ExitBootServices");
    // The retry makes no size query and no allocation, so the larger map has to fit into the
    // record and runtime buffer taken before the first exit attempt.
    EXPECT_EQ(std::vector<std::string>(first_exit, names.end()),
              (std::vector<std::string>{"ExitBootServices", "GetMemoryMap", "ExitBootServices",
                                        "SetVirtualAddressMap"}));
    const memory_map_record* map = final_map();
    // One snapshot only: the pool holds the record and the runtime buffer.
    EXPECT_EQ(m.ledger().live(fake_uefi::Ledger::Kind::Pool).size(), 2u);
    std::vector<EFI_MEMORY_DESCRIPTOR> runtime = final_runtime_descriptors();
    // The four regions of the worked layout plus the one added by the hook.
    ASSERT_EQ(runtime.size(), 5u);
    EXPECT_EQ(runtime[4].VirtualStart, 0x20a00000u);  // after the worked layout, on 64 KiB
    EXPECT_EQ(exits().virtual_map_size, 5u * 48);
    // The tree must be written again on the retry, or it would still give the size of the first,
    // shorter map.
    EXPECT_EQ(chosen(out.handover->tree)["keltu,uefi-mmap-size"], be32(map->size));
}

TEST_F(FirmwareExit, SecondStaleKeyFailsWithoutTouchingBootServicesAgain)
{
    // Both attempts now meet a stale key, which uses up the single retry.
    exits().map_changes_at_exit = 2;
    Outcome out = run_stage("");
    ASSERT_FALSE(out.handover.has_value());
    EXPECT_EQ(out.status, EFI_LOAD_ERROR);
    EXPECT_EQ(m.count("ExitBootServices"), 2u);
    std::vector<std::string> names = m.call_names();
    auto first_exit = std::find(names.begin(), names.end(), "ExitBootServices");
    EXPECT_EQ(std::vector<std::string>(first_exit, names.end()),
              (std::vector<std::string>{"ExitBootServices", "GetMemoryMap", "ExitBootServices"}));
    // Boot services may be partly gone: nothing printed and nothing released after the
    // first answer; what the stage took stays (the snapshot installed).
    EXPECT_EQ(messages().back(), "Exiting boot services...");
    EXPECT_NE(final_map(), nullptr);
    // This flag being set goes with the silence checked above: from the first exit attempt on,
    // console and memory services may no longer be used.
    EXPECT_EQ(boot_services_may_be_down, 1);
    keep_handed_over_memory();
}

TEST_F(FirmwareExit, EntryKeepsTheWindowAfterASecondStaleKey)
{
    // The same double refusal, but started from the image entry, whose own cleanup must also hold
    // back after the exit has been attempted.
    exits().map_changes_at_exit = 2;
    m.set_load_options(u"root=/dev/vda");
    EXPECT_EQ(uefi_image_entry(m.image_handle(), m.system_table()), EFI_LOAD_ERROR);
    std::vector<std::string> names = m.call_names();
    auto first_exit = std::find(names.begin(), names.end(), "ExitBootServices");
    EXPECT_EQ(std::vector<std::string>(first_exit, names.end()),
              (std::vector<std::string>{"ExitBootServices", "GetMemoryMap", "ExitBootServices"}));
    EXPECT_EQ(live_pages().size(), 2u);  // the kernel's window and the tree, both left alone
    keep_handed_over_memory();
}

struct ExitFailure {
    const char* name;
    // Receives the fixture so that each row can arrange its own fault, by injection or by a hook,
    // before the stage runs.
    std::function<void(StageTest&)> set_up;
    bool snapshot_stays;  // installed (with its memory) for a kernel that never comes
};

class ExitFails : public FirmwareExit, public ::testing::WithParamInterface<ExitFailure> {};

TEST_P(ExitFails, PrintsReleasesAndReturnsLoadError)
{
    GetParam().set_up(*this);
    Outcome out = run_stage("x");
    ASSERT_FALSE(out.handover.has_value());
    EXPECT_EQ(out.status, EFI_LOAD_ERROR);
    // Both messages are expected in every row, the exit's own first and the stage's after it.
    EXPECT_EQ(errors(), (std::vector<std::string>{kExitFailed, kFinal}));
    // Removed with its memory when the exit was never asked (the ledger check shows it).
    EXPECT_EQ(final_map() != nullptr, GetParam().snapshot_stays);
    // No row gets as far as a successful exit, so the firmware must not have received a virtual
    // map.
    EXPECT_FALSE(exits().virtual_map_set);
}

// The rows differ in how far the exit gets. In the first, GetMemoryMap call 1 is the sizing, so
// the injected call 2 is the snapshot's size query.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExitFails,
    ::testing::Values(
        ExitFailure{"SnapshotFails",
                    [](StageTest& t) { t.machine().fail("GetMemoryMap", EFI_DEVICE_ERROR, 2); },
                    false},
        ExitFailure{"ExitAnswersAnotherError",
                    [](StageTest& t) {
                        // This row fails in ExitBootServices itself, when the snapshot is already
                        // installed, so it stays; the other two fail earlier and have it removed.
                        t.machine().fail("ExitBootServices", EFI_DEVICE_ERROR);
                    },
                    true},
        ExitFailure{"RuntimeRegionsOutgrowTheBuffer",
                    [](StageTest& t) {
                        // After the sizing the firmware gains more runtime regions than the
                        // whole map had descriptors.
                        auto calls = std::make_shared<unsigned>(0);
                        // The counter is shared because the hook runs later, inside run_stage,
                        // when this function's locals are gone.
                        t.machine().state<fake_uefi::Pages>().before_get_memory_map = [calls](fake_uefi::Pages& p) {
                            // Call 2 is the snapshot's size query, so the snapshot is sized with
                            // the 12 new regions included, while the runtime buffer was sized from
                            // call 1 and cannot take them.
                            if (++*calls == 2)
                                for (uint64_t i = 0; i < 12; ++i)
                                    p.map.push_back({EfiRuntimeServicesData,
                                                     0x30000000 + i * 0x10000, 1, kRuntime});
                        };
                    },
                    false}),
    [](const ::testing::TestParamInfo<ExitFailure>& info) { return std::string(info.param.name); });

TEST_F(FirmwareExit, SetVirtualAddressMapFailureMarksRuntimeRegionsUnmapped)
{
    // Boot services are already gone when this fails, so there is no way back and the handover
    // must still take place.
    m.fail("SetVirtualAddressMap", EFI_UNSUPPORTED);
    Outcome out = run_stage("");
    ASSERT_TRUE(out.handover.has_value());
    keep_handed_over_memory();
    // All bits set marks a region as having no virtual address; the addresses of the planned
    // layout must not remain, because the firmware did not accept them.
    for (const EFI_MEMORY_DESCRIPTOR& d : final_runtime_descriptors())
        EXPECT_EQ(d.VirtualStart, ~0ull);
    const memory_map_record* map = final_map();
    for (const EFI_MEMORY_DESCRIPTOR& d : descriptors_of(map->descriptors, map->size, 48)) {
        // The marking applies to runtime regions alone; the other descriptors keep a virtual start
        // of 0.
        if (!(d.Attribute & EFI_MEMORY_RUNTIME)) {
            EXPECT_EQ(d.VirtualStart, 0u);
        }
    }
    EXPECT_EQ(cpu_state_.exit_cpsr, 0x600001d3u);
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(FirmwareExit, NoVirtualMapSkipsSizingAndSetVirtualAddressMap)
{
    // Without a virtual map no runtime buffer is needed, so the sizing call disappears and two
    // GetMemoryMap calls remain instead of three.
    no_virtual_map = 1;
    Outcome out = run_stage("");
    ASSERT_TRUE(out.handover.has_value());
    keep_handed_over_memory();
    EXPECT_EQ(m.count("GetMemoryMap"), 2u);  // the snapshot's two
    EXPECT_EQ(m.count("SetVirtualAddressMap"), 0u);
    EXPECT_TRUE(calls_after_exit(m).empty());
    // The regions are described one to one: each virtual address equals the physical one.
    for (const EFI_MEMORY_DESCRIPTOR& d : final_runtime_descriptors())
        EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
}

TEST_F(FirmwareExit, NoVirtualMapFailureFreesNoRuntimeBuffer)
{
    no_virtual_map = 1;
    // Makes the stage fail at a point where it would otherwise release the runtime buffer. None
    // was allocated in this mode, so FreePool must not be called at all.
    m.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(run_stage("").status, EFI_LOAD_ERROR);
    EXPECT_EQ(m.count("FreePool"), 0u);
}

TEST_F(FirmwareExit, MapWithoutRuntimeRegionsGivesAnEmptyVirtualMap)
{
    // A single conventional region leaves nothing to lay out. SetVirtualAddressMap is still
    // called, with a size of 0.
    pages().map = {{EfiConventionalMemory, 0x40000000, 0x10000}};
    Outcome out = run_stage("");
    ASSERT_TRUE(out.handover.has_value());
    keep_handed_over_memory();
    EXPECT_TRUE(exits().virtual_map_set);
    EXPECT_EQ(exits().virtual_map_size, 0u);
}

TEST_F(FirmwareExit, SizingFailures)
{
    // Success counts as a failure in the second row because a size query is expected to answer
    // EFI_BUFFER_TOO_SMALL. Only a refused pool allocation passes its own status through; the
    // other two become EFI_LOAD_ERROR.
    struct {
        const char* what;
        const char* service;
        EFI_STATUS injected, expected;
    } cases[] = {
        {"size query answers another status", "GetMemoryMap", EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
        {"size query answers success", "GetMemoryMap", EFI_SUCCESS, EFI_LOAD_ERROR},
        {"pool refused", "AllocatePool", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m.clear_failures();
        m.clear_console();
        // The machine is shared by all cases and its call counts keep growing, so the failure is
        // aimed at the next call, count + 1.
        m.fail(c.service, c.injected, static_cast<unsigned>(m.count(c.service)) + 1);
        EXPECT_EQ(run_stage("").status, c.expected);
        EXPECT_EQ(messages(), (std::vector<std::string>{"ERROR: Unable to retrieve UEFI memory map.",
                                                        kFinal}));
    }
    EXPECT_EQ(m.count("GetVariable"), 0u);  // nothing else was tried
}

TEST_F(FirmwareExit, CallbackFailureBeforeTheExitRemovesTheSnapshot)
{
    struct Seen {
        int calls = 0;
        memory_map_record* map = nullptr;
    } seen;
    // The lambda captures nothing, so what it sees has to travel through the context pointer.
    EFI_STATUS status = exit_boot_services_with_retry(
        m.image_handle(), &seen, [](memory_map_record* map, void* context) -> EFI_STATUS {
            auto* s = static_cast<Seen*>(context);
            ++s->calls;
            // The pointer is kept only to look up the ledger entry afterwards; the record itself
            // has been freed by then.
            s->map = map;
            return EFI_LOAD_ERROR;
        });
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(final_map(), nullptr);
    // The callback runs before the exit is asked, so its failure can still be undone: the table
    // entry is removed and the block freed.
    EXPECT_EQ(m.count("ExitBootServices"), 0u);
    EXPECT_FALSE(m.ledger().find(seen.map)->live);
}

TEST_F(FirmwareExit, CallbackFailureKeepsTheSnapshotWhenItsRemovalFails)
{
    // The first InstallConfigurationTable call installs the snapshot and the second, with this
    // failure, would remove it.
    m.fail("InstallConfigurationTable", EFI_DEVICE_ERROR, 2);  // the snapshot's removal
    EFI_STATUS status = exit_boot_services_with_retry(
        m.image_handle(), nullptr,
        [](memory_map_record*, void*) -> EFI_STATUS { return EFI_LOAD_ERROR; });
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    const void* installed = final_map();
    ASSERT_NE(installed, nullptr);
    // While the table still points to the record, the record must stay allocated; freeing it would
    // leave the table with a dangling pointer.
    EXPECT_TRUE(m.ledger().find(installed)->live);
}

TEST_F(FirmwareExit, CallbackFailsOnAMissingOrResizedPlaceholder)
{
    // An absent optional builds a tree without /chosen, whereas an empty map builds the node
    // without any properties. The third case has all four, but the size is 8 bytes wide where 4
    // are expected.
    struct {
        const char* what;
        std::optional<std::map<std::string, std::string>> chosen;
    } cases[] = {
        {"no /chosen", std::nullopt},
        {"no mmap-start", std::map<std::string, std::string>{}},
        {"mmap-size of 8 bytes",
         std::map<std::string, std::string>{{"keltu,uefi-mmap-start", be64(~0ull)},
                                            {"keltu,uefi-mmap-size", be64(~0ull)},
                                            {"keltu,uefi-mmap-desc-size", be32(~0u)},
                                            {"keltu,uefi-mmap-desc-ver", be32(~0u)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> tree = build_tree({}, {}, c.chosen);
        std::vector<uint8_t> before = tree;
        // Room for the record's header and one 48-byte descriptor, matching the sizes set below.
        std::vector<uint8_t> record(sizeof(memory_map_record) + 48, 0);
        auto* map = reinterpret_cast<memory_map_record*>(record.data());
        map->size = 48;
        map->descriptor_size = 48;
        map->descriptor_version = 1;
        exit_context context{};
        context.device_tree = tree.data();
        EXPECT_EQ(on_final_memory_map(map, &context), EFI_LOAD_ERROR);
        // True for the third case alone. The properties are written in order and not rolled back,
        // so the start keeps its new value when the size after it fails.
        if (c.chosen && c.chosen->count("keltu,uefi-mmap-start")) {
            // The start was written; the properties after the failing one are as they were.
            std::map<std::string, std::string> props =
                properties(tree.data(), fdt_path_offset(tree.data(), "/chosen"));
            EXPECT_EQ(props["keltu,uefi-mmap-start"],
                      be64(reinterpret_cast<uintptr_t>(map->descriptors)));
            EXPECT_EQ(props["keltu,uefi-mmap-desc-size"], be32(~0u));
        } else {
            // The first property could not be written, so the tree must be unchanged byte for
            // byte.
            EXPECT_EQ(tree, before);
        }
    }
}

}  // namespace

namespace {

// The fake firmware's exit itself: the key decides, and boot services are gone afterwards.
TEST(FakeExitServices, StaleKeyIsRefusedAndLateCallsAreReported)
{
    fake_uefi::Machine m;
    EFI_BOOT_SERVICES* bs = m.system_table()->BootServices;
    const UINTN key = m.state<fake_uefi::Pages>().key;
    EXPECT_EQ(bs->ExitBootServices(m.image_handle(), key + 1), EFI_INVALID_PARAMETER);
    // Here the key is right and only the handle is wrong, so this refusal cannot be due to a stale
    // key.
    EXPECT_EQ(bs->ExitBootServices(m.system_table(), key), EFI_INVALID_PARAMETER);  // not the image
    // Refused attempts leave boot services running and are not findings.
    EXPECT_EQ(m.report(), "");
    EXPECT_EQ(bs->ExitBootServices(m.image_handle(), key), EFI_SUCCESS);
    void* p = nullptr;
    // The status is ignored on purpose, since the check concerns only the report of a late call.
    bs->AllocatePool(EfiLoaderData, 8, &p);
    EXPECT_NE(m.report().find("call of AllocatePool after ExitBootServices"), std::string::npos)
        << m.report();
    // Freeing the block would be another late call, so it is marked as kept instead.
    m.ledger().keep(p);
}

}  // namespace
