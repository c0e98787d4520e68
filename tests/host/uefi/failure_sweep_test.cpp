// Every firmware failure, one call at a time: a whole boot on a well-equipped fake machine,
// from the entry to the hand-over, first clean, then once for every firmware call of that clean
// boot with that call failing (once, and from then on). Each run must end without a crash in a
// hand-over or in an error status (never EFI_SUCCESS), a failure in an optional step must still
// hand over, and the memory left allocated must be what a boot leaves by design: the command
// line, an installed initrd and the configuration tables, plus, after a hand-over, what the
// kernel is given; no configuration table may point at memory that was given back.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/fake_cpu.h"
#include "support/fake_uefi/device_paths.h"
#include "support/fake_uefi/events.h"
#include "support/fake_uefi/exit_services.h"
#include "support/fake_uefi/file_system.h"
#include "support/fake_uefi/firmware_tables.h"
#include "support/fake_uefi/graphics.h"
#include "support/fake_uefi/load_file2.h"
#include "support/fake_uefi/machine.h"
#include "support/fake_uefi/pages.h"
#include "support/fake_uefi/pci_io.h"
#include "support/fake_uefi/rng.h"
#include "support/fake_uefi/tcg2.h"
#include "support/fake_uefi/variables.h"
#include "support/handover_stub.h"
#include "support/stage_fixture.h"
#include "tests/support/loader_state.h"
#include "uefi/efi_pci.h"
#include "uefi/loader.h"

namespace {

using fake_uefi::Ledger;
using fake_uefi::Machine;

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 31);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A small device tree for the firmware's table and for "dtb=" files.
Bytes small_tree()
{
    return build_tree({{0x48000000, 0x1000}}, {{"model", std::string("keltu,board\0", 12)}},
                      std::map<std::string, std::string>{
                          {"stdout-path", std::string("/uart\0", 6)}});
}

// The firmware parts both machines share: a memory map with runtime regions, a TPM with an
// event log and final events, and PCI devices (a bridge on bus 0, a network card and a VGA
// display behind it).
void common_firmware(Machine& m)
{
    m.state<fake_uefi::Pages>().map = regions(worked_example_map());

    const std::vector<fake_uefi::Algorithm> banks = {{0x0004, 20}, {0x000b, 32}};
    auto& tpm = m.state<fake_uefi::Tcg2>();
    tpm.attach(m);
    const Bytes spec = fake_uefi::spec_id_event(banks);
    const Bytes first = fake_uefi::pcr_event2(0, 1, banks, {'a', 'b', 'c'});
    const Bytes last = fake_uefi::pcr_event2(7, 5, banks, {'d', 'e'});
    tpm.log2.status = EFI_SUCCESS;
    tpm.log2.bytes = cat({spec, first, last});
    tpm.log2.last_entry = static_cast<int64_t>(spec.size() + first.size());
    tpm.set_final_events(m, 1, fake_uefi::pcr_event2(9, 6, banks, {'f'}));

    constexpr UINT16 master = PCI_COMMAND_BUS_MASTER | 0x0002;
    fake_uefi::add_pci_device(m, 0, 0, PCI_CLASS_BRIDGE_PCI, master);
    fake_uefi::add_pci_device(m, 1, 0, 0x0200, master);
    fake_uefi::add_pci_device(m, 1, 1, PCI_CLASS_DISPLAY_VGA, master);
}

struct MachineSetup {
    const char* name;
    std::u16string options;
    std::function<void(Machine&)> build;
};

// The load-file machine: graphics with a console (its modes listed, a key pressed in the wait),
// an RNG and a "RandomSeed" variable, an initrd behind EFI_LOAD_FILE2_PROTOCOL, the firmware's
// own device tree, PCI DMA off on request.
const MachineSetup kLoadFileMachine = {
    "load-file initrd, firmware tree",
    u"root=/dev/vda console=ttyAMA0 efi=disable_early_pci_dma video=efifb:list",
    [](Machine& m) {
        common_firmware(m);
        m.state<fake_uefi::Graphics>().add_device({{800, 600}, {1024, 768}}, 0, true);
        m.state<fake_uefi::Events>().type_key(EFI_INPUT_KEY{0, u' '}, 20000000);  // after 2 s
        m.state<fake_uefi::Rng>().install(m);
        m.state<fake_uefi::Variables>().set(u"RandomSeed", SEED_TABLE_GUID, pattern(40, 3));
        m.state<fake_uefi::LoadFile2Device>().attach(m, pattern(20000, 7));
        fake_uefi::add_device_tree_table(m, small_tree());
    }};

// The file machine: "initrd=" files on a named device and on the image's own volume, and a
// "dtb=" file there (Secure Boot off), a graphics mode set by resolution, no virtual map.
const MachineSetup kFileMachine = {
    "initrd= and dtb= files",
    u"initrd=VenHw(disk0)/boot\\initrd.img initrd=extra.img dtb=board.dtb efi=novamap "
    u"console=ttyAMA0 video=efifb:1024x768",
    [](Machine& m) {
        common_firmware(m);
        m.state<fake_uefi::Graphics>().add_device({{800, 600}, {1024, 768}}, 0, false);
        auto& fs = m.state<fake_uefi::FileSystems>();
        fs.add_volume(m, u"VenHw(disk0)",
                      {fake_uefi::FakeFile{u"boot\\initrd.img", pattern(9000, 11)}});
        fake_uefi::Volume& own = fs.add_volume(
            m, u"VenHw(own)",
            {fake_uefi::FakeFile{u"extra.img", pattern(5000, 13)},
             fake_uefi::FakeFile{u"board.dtb", small_tree()}});
        m.loaded_image().DeviceHandle = own.handle;
    }};

struct Outcome {
    bool handed_over = false;
    EFI_STATUS status = EFI_SUCCESS;
    HandOver handover{};
};

// The loader's globals and the fake processor as at load, then one boot of the machine.
Outcome boot(Machine& m, const MachineSetup& setup)
{
    reset_loader_state();
    cpu_state = nullptr;
    text_to_path_protocol = nullptr;
    boot_services_may_be_down = 0;
    fake_cpu::reset();
    system_table = m.system_table();
    m.set_load_options(setup.options);
    setup.build(m);
    Outcome out;
    try {
        out.status = uefi_image_entry(m.image_handle(), m.system_table());
    } catch (const HandOver& h) {
        out.handed_over = true;
        out.handover = h;
    }
    return out;
}

// ---------------------------------------------------------------- what the clean boot's calls are

bool detail_names(const fake_uefi::Call& c, const EFI_GUID& guid)
{
    return c.detail.find(fake_uefi::guid_text(guid)) != std::string::npos;
}

// Whether the boot must still hand over when call i of the clean boot fails. Optional steps
// fail soft: the load options' measurement, graphics, TPM log, initrd, random seed and
// memreserve record (steps 2 to 7 of the sequence, which lie between the graphics size query
// and the memreserve record's installation), the Secure Boot read (unknown: no "dtb=" file),
// PCI DMA off and SetVirtualAddressMap. So do console output and every release: no caller can
// act on a failed FreePool, FreePages, File.Close or CloseEvent.
std::vector<bool> soft_calls(const std::vector<fake_uefi::Call>& calls)
{
    std::vector<bool> soft(calls.size(), false);
    auto find_from = [&](size_t from, const std::function<bool(const fake_uefi::Call&)>& pred) {
        for (size_t i = from; i < calls.size(); ++i)
            if (pred(calls[i]))
                return i;
        return calls.size();
    };
    auto mark = [&](size_t from, size_t to) {
        for (size_t i = from; i <= to && i < calls.size(); ++i)
            soft[i] = true;
    };
    // The load options' measurement: the TPM looked up, its event built, extended and freed.
    const size_t tpm = find_from(0, [](const fake_uefi::Call& c) {
        return c.service == "LocateProtocol" && detail_names(c, EFI_TCG2_PROTOCOL_GUID);
    });
    const size_t extend = find_from(tpm, [](const fake_uefi::Call& c) {
        return c.service == "Tcg2.HashLogExtendEvent";
    });
    mark(tpm, find_from(extend, [](const fake_uefi::Call& c) { return c.service == "FreePool"; }));
    // Steps 2 to 7 of the boot sequence.
    const size_t graphics = find_from(0, [](const fake_uefi::Call& c) {
        return c.service == "LocateHandle" && detail_names(c, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
    });
    mark(graphics, find_from(graphics, [](const fake_uefi::Call& c) {
             return c.service == "InstallConfigurationTable" &&
                    detail_names(c, MEMRESERVE_TABLE_GUID);
         }));
    // PCI DMA off: from the handle query to the release of the handle list.
    const size_t pci = find_from(0, [](const fake_uefi::Call& c) {
        return c.service == "LocateHandle" && detail_names(c, EFI_PCI_IO_PROTOCOL_GUID);
    });
    size_t pci_last = pci;
    for (size_t i = pci; i < calls.size(); ++i) {
        const fake_uefi::Call& c = calls[i];
        if (c.service.rfind("PciIo.", 0) == 0 || c.service == "DisconnectController" ||
            (c.service == "HandleProtocol" && detail_names(c, EFI_PCI_IO_PROTOCOL_GUID)))
            pci_last = i;
    }
    mark(pci, find_from(pci_last,
                        [](const fake_uefi::Call& c) { return c.service == "FreePool"; }));
    for (size_t i = 0; i < calls.size(); ++i) {
        const std::string& s = calls[i].service;
        if (s == "FreePool" || s == "FreePages" || s == "File.Close" || s == "CloseEvent" ||
            s.rfind("ConOut.", 0) == 0 || s == "SetVirtualAddressMap" ||
            (s == "GetVariable" && calls[i].detail.rfind("SecureBoot", 0) == 0))
            soft[i] = true;
    }
    return soft;
}

// ---------------------------------------------------------------- what a boot leaves behind

unsigned long address_in(const std::string& detail, const char* key)
{
    const size_t at = key[0] == '\0' ? 0 : detail.find(key);
    if (at == std::string::npos)
        return 0;
    return std::strtoul(detail.c_str() + at + std::strlen(key), nullptr, 0);
}

bool overlaps(const Ledger::Block& b, uint64_t start, uint64_t bytes)
{
    return start < b.address + b.size && b.address < start + bytes;
}

// Every live block that is neither an installed configuration table nor left by design, and
// every configuration table that points at memory given back.
std::vector<std::string> unexplained(Machine& m, const MachineSetup& setup, const Outcome& out,
                                     const Bytes& dtb_file)
{
    std::vector<std::string> problems;
    // Releases that the firmware was made to refuse: what they named stays allocated.
    std::vector<std::pair<uint64_t, uint64_t>> refused;
    for (const fake_uefi::Call& c : m.calls()) {
        if (!c.injected)
            continue;
        if (c.service == "FreePool")
            refused.emplace_back(address_in(c.detail, ""), 1);
        else if (c.service == "FreePages")
            refused.emplace_back(address_in(c.detail, "address="),
                                 static_cast<uint64_t>(address_in(c.detail, "pages=")) *
                                     EFI_PAGE_SIZE);
    }
    const std::string line = fake_uefi::utf16_to_utf8(setup.options);
    const auto* initrd = static_cast<const initrd_location*>(
        m.table(KELTU_EFI_INITRD_MEDIA_GUID));
    const auto& exits = m.state<fake_uefi::ExitServices>();

    for (const Ledger::Block& b : m.ledger().all()) {
        if (!b.live || m.is_installed_table(reinterpret_cast<const void*>(b.address)))
            continue;
        const auto* bytes = reinterpret_cast<const uint8_t*>(b.address);
        bool by_design = false;
        // The command line: it becomes "bootargs".
        by_design |= b.kind == Ledger::Kind::Pool && b.size == line.size() + 1 &&
                     std::memcmp(bytes, line.c_str(), line.size() + 1) == 0;
        // An installed initrd.
        by_design |= initrd != nullptr && b.kind == Ledger::Kind::Pages &&
                     overlaps(b, initrd->base, 1);
        for (const auto& [start, size] : refused)
            by_design |= overlaps(b, start, size);
        if (out.handed_over) {
            // What the kernel is given: its window, the tree, the runtime descriptors, and the
            // "dtb=" files the tree was made from.
            by_design |= b.kind == Ledger::Kind::Pages &&
                         (overlaps(b, out.handover.kernel_destination, 1) ||
                          b.address == reinterpret_cast<uintptr_t>(out.handover.tree) ||
                          (b.size >= dtb_file.size() && !dtb_file.empty() &&
                           std::memcmp(bytes, dtb_file.data(), dtb_file.size()) == 0));
            by_design |= b.kind == Ledger::Kind::Pool &&
                         b.address == reinterpret_cast<uintptr_t>(exits.virtual_map_address);
        }
        if (!by_design)
            problems.push_back(Ledger::describe(b, "left allocated"));
    }
    for (const EFI_CONFIGURATION_TABLE& t : m.tables()) {
        const Ledger::Block* b = m.ledger().find(t.VendorTable);
        if (b != nullptr && !b->live)
            problems.push_back("table " + fake_uefi::guid_text(t.VendorGuid) +
                               " points at freed memory");
    }
    // The display-info block goes when the boot fails, unless its removal was refused.
    if (!out.handed_over && m.table(DISPLAY_INFO_TABLE_GUID) != nullptr) {
        bool refused_removal = false;
        for (const fake_uefi::Call& c : m.calls())
            refused_removal |= c.injected && c.service == "InstallConfigurationTable" &&
                               detail_names(c, DISPLAY_INFO_TABLE_GUID);
        if (!refused_removal)
            problems.push_back("display-info block still installed after a failed boot");
    }
    // The machine's own findings, less the leaks judged above; a file handle or an event whose
    // close was refused stays open.
    size_t refused_closes = 0, refused_event_closes = 0;
    for (const fake_uefi::Call& c : m.calls()) {
        refused_closes += c.injected && c.service == "File.Close";
        refused_event_closes += c.injected && c.service == "CloseEvent";
    }
    auto ends_with = [](const std::string& f, const std::string& tail) {
        return f.size() > tail.size() && f.compare(f.size() - tail.size(), tail.size(), tail) == 0;
    };
    size_t open_files = 0;
    for (const std::string& f : m.findings()) {
        if (ends_with(f, " leaked"))
            continue;
        if (ends_with(f, " left open") && ++open_files <= refused_closes)
            continue;
        if (ends_with(f, " event(s) created by the loader never closed") &&
            std::strtoul(f.c_str(), nullptr, 10) <= refused_event_closes)
            continue;
        problems.push_back(f);
    }
    return problems;
}

// ---------------------------------------------------------------- the sweep

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kSanitized = " under ASan and UBSan";
#else
constexpr const char* kSanitized = "";
#endif

struct Injection {
    std::string service;
    unsigned nth;
    int times;  // 1: once; -1: from then on
    EFI_STATUS status;
};

std::string describe(const Injection& f)
{
    return fake_uefi::strprintf("%s #%u %s with %#x", f.service.c_str(), f.nth,
                                f.times < 0 ? "from then on" : "once", f.status);
}

// Calls that a failure path makes after the first failure and that must be failable as well:
// releases and table removals (no caller can act on their failure, so they are soft), and
// whatever the clean boot never calls (the Stall that stands in for a failed key wait).
bool second_failure_candidate(const fake_uefi::Call& c, const std::set<std::string>& clean)
{
    return c.service == "FreePool" || c.service == "FreePages" || c.service == "File.Close" ||
           c.service == "CloseEvent" ||
           (c.service == "InstallConfigurationTable" &&
            c.detail.find("(nil)") != std::string::npos) ||
           clean.count(c.service) == 0;
}

class FailureSweep : public ::testing::TestWithParam<const MachineSetup*> {
protected:
    void TearDown() override
    {
        reset_loader_state();
        cpu_state = nullptr;
        text_to_path_protocol = nullptr;
        boot_services_may_be_down = 0;
        fake_cpu::reset();
    }

    // One boot with the failures injected, judged; returns its calls.
    std::vector<fake_uefi::Call> run(const MachineSetup& setup, const Bytes& dtb_file,
                                     const std::vector<Injection>& failures, bool must_hand_over)
    {
        Machine m;
        for (const Injection& f : failures)
            m.fail(f.service, f.status, f.nth, f.times);
        const Outcome out = boot(m, setup);
        ++runs_;
        unsigned here = 0;
        for (const fake_uefi::Call& c : m.calls())
            here += c.injected;
        injected_ += here;
        handed_over_ += out.handed_over;

        EXPECT_GE(here, failures.size()) << "a failure was never injected";
        if (!out.handed_over) {
            EXPECT_TRUE(EFI_ERROR(out.status)) << "a failed boot returned success";
        }
        if (must_hand_over) {
            EXPECT_TRUE(out.handed_over)
                << "an optional step stopped the boot: status " << std::hex << out.status << "\n"
                << m.console_text();
        }
        EXPECT_EQ(unexplained(m, setup, out, dtb_file), std::vector<std::string>{})
            << m.console_text();
        return m.calls();
    }

    unsigned runs_ = 0, injected_ = 0, handed_over_ = 0;
};

TEST_P(FailureSweep, EveryFirmwareCallFailing)
{
    const MachineSetup& setup = *GetParam();
    const Bytes dtb_file = setup.options.find(u"dtb=") != std::u16string::npos ? small_tree()
                                                                                 : Bytes{};

    // The clean boot: it hands over, leaving only what it leaves by design.
    const std::vector<fake_uefi::Call> clean = run(setup, dtb_file, {}, true);
    const std::vector<bool> soft = soft_calls(clean);
    std::set<std::string> services;
    for (const fake_uefi::Call& c : clean)
        services.insert(c.service);

    std::map<std::string, unsigned> seen;
    unsigned second = 0;
    for (size_t i = 0; i < clean.size(); ++i) {
        const unsigned nth = ++seen[clean[i].service];
        // A plain error, and EFI_NOT_FOUND, which some steps take as "look elsewhere".
        for (const auto& [times, status] : {std::pair<int, EFI_STATUS>{1, EFI_DEVICE_ERROR},
                                            {-1, EFI_DEVICE_ERROR},
                                            {1, EFI_NOT_FOUND},
                                            {-1, EFI_NOT_FOUND}}) {
            const Injection f{clean[i].service, nth, times, status};
            SCOPED_TRACE(describe(f) + " (call " + std::to_string(i) + " of the clean boot)");
            // A failure from then on is soft only when every later call it reaches is.
            bool must_hand_over = soft[i];
            for (size_t k = i + 1; times < 0 && k < clean.size(); ++k)
                if (clean[k].service == f.service)
                    must_hand_over = must_hand_over && soft[k];
            const std::vector<fake_uefi::Call> calls = run(setup, dtb_file, {f}, must_hand_over);

            // Then, after this one failure, each release, removal or new call of its failure
            // path fails as well, one at a time.
            if (times != 1 || status != EFI_DEVICE_ERROR)
                continue;
            std::map<std::string, unsigned> count;
            for (size_t j = 0; j < calls.size(); ++j) {
                const unsigned n = ++count[calls[j].service];
                if (j <= i || !second_failure_candidate(calls[j], services))
                    continue;
                const Injection g{calls[j].service, n, 1, EFI_DEVICE_ERROR};
                SCOPED_TRACE("then " + describe(g));
                run(setup, dtb_file, {f, g}, must_hand_over);
                ++second;
            }
        }
    }
    std::printf("failure sweep%s (%s): %zu firmware calls of %zu services, %u boots (%u with a "
                "second failure), %u injected failures, %u boots handed over\n",
                kSanitized, setup.name, clean.size(), services.size(), runs_, second, injected_,
                handed_over_);
}

INSTANTIATE_TEST_SUITE_P(Machines, FailureSweep,
                         ::testing::Values(&kLoadFileMachine, &kFileMachine),
                         [](const ::testing::TestParamInfo<const MachineSetup*>& info) {
                             return std::string(info.index == 0 ? "LoadFile" : "Files");
                         });

}  // namespace
