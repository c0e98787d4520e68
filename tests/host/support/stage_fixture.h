// Fixture for the device-tree and firmware-exit stage on the fake firmware: a memory map with
// runtime regions, helpers that build source trees with libfdt and read the tree handed over,
// and run_stage(), which returns either the stage's failure status or the hand-over.
#pragma once

#include <libfdt.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_uefi/exit_services.h"
#include "support/fake_uefi/file_system.h"
#include "support/fake_uefi/firmware_tables.h"
#include "support/fake_uefi/pages.h"
#include "support/fake_uefi/variables.h"
#include "support/handover_stub.h"
#include "support/loader_fixture.h"
#include "uefi/efi_variable.h"

inline EFI_MEMORY_DESCRIPTOR descriptor(UINT32 type, UINT64 start, UINT64 pages, UINT64 attribute)
{
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    d.Attribute = attribute;
    return d;
}

constexpr UINT64 kRuntime = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;

// The worked layout of the runtime map, between conventional and boot-services ranges.
inline std::vector<EFI_MEMORY_DESCRIPTOR> worked_example_map()
{
    return {
        descriptor(EfiConventionalMemory, 0x40000000, 0x10000, EFI_MEMORY_WB),
        descriptor(EfiRuntimeServicesCode, 0x3e000000, 1024, kRuntime),
        descriptor(EfiBootServicesData, 0x3f000000, 0x100, EFI_MEMORY_WB),
        descriptor(EfiRuntimeServicesData, 0x3f5f3000, 16, kRuntime),
        descriptor(EfiRuntimeServicesData, 0x3f800000, 512, kRuntime),
        descriptor(EfiRuntimeServicesCode, 0x3fa00000, 511, kRuntime),
    };
}

inline std::vector<fake_uefi::Region> regions(const std::vector<EFI_MEMORY_DESCRIPTOR>& map)
{
    std::vector<fake_uefi::Region> out;
    for (const EFI_MEMORY_DESCRIPTOR& d : map)
        out.push_back(fake_uefi::Region{static_cast<EFI_MEMORY_TYPE>(d.Type), d.PhysicalStart,
                                        d.NumberOfPages, d.Attribute});
    return out;
}

struct MemReserve {
    uint64_t address, size;
};

// A tree with the given memory reservations, root properties and /chosen properties
// (nullopt for chosen: no /chosen node); `pad` bytes of an extra property make it large.
inline std::vector<uint8_t> build_tree(
    const std::vector<MemReserve>& reservations,
    const std::map<std::string, std::string>& root_props,
    const std::optional<std::map<std::string, std::string>>& chosen_props, size_t pad = 0)
{
    std::vector<uint8_t> buf(0x10000 + pad * 2);
    void* t = buf.data();
    EXPECT_EQ(fdt_create_empty_tree(t, static_cast<int>(buf.size())), 0);
    for (const MemReserve& r : reservations)
        EXPECT_EQ(fdt_add_mem_rsv(t, r.address, r.size), 0);
    for (const auto& [name, value] : root_props)
        EXPECT_EQ(fdt_setprop(t, 0, name.c_str(), value.data(), static_cast<int>(value.size())), 0);
    int memory = fdt_add_subnode(t, 0, "memory@40000000");
    EXPECT_GE(memory, 0);
    EXPECT_EQ(fdt_setprop_string(t, memory, "device_type", "memory"), 0);
    if (pad != 0) {
        std::vector<uint8_t> blob(pad, 0x77);
        EXPECT_EQ(fdt_setprop(t, 0, "padding", blob.data(), static_cast<int>(pad)), 0);
    }
    if (chosen_props) {
        int chosen = fdt_add_subnode(t, 0, "chosen");
        EXPECT_GE(chosen, 0);
        for (const auto& [name, value] : *chosen_props)
            EXPECT_EQ(fdt_setprop(t, chosen, name.c_str(), value.data(),
                                  static_cast<int>(value.size())), 0);
    }
    EXPECT_EQ(fdt_pack(t), 0);
    buf.resize(fdt_totalsize(t));
    return buf;
}

// The same tree with a version-16 header: versions 16 and 16, and the word where version 17
// sizes the structure block left 0, as dtc leaves it (version 16's header ends before it).
inline std::vector<uint8_t> as_version16(std::vector<uint8_t> tree)
{
    auto* h = reinterpret_cast<fdt_header*>(tree.data());
    h->version = cpu_to_fdt32(16);
    h->last_comp_version = cpu_to_fdt32(16);
    h->size_dt_struct = 0;
    return tree;
}

inline std::string str0(const char* s)  // a string property's bytes with the NUL
{
    return std::string(s, std::strlen(s) + 1);
}

// Every property of a node: name -> value bytes.
inline std::map<std::string, std::string> properties(const void* tree, int node)
{
    std::map<std::string, std::string> out;
    int prop;
    fdt_for_each_property_offset(prop, tree, node)
    {
        const char* name;
        int len;
        const void* value = fdt_getprop_by_offset(tree, prop, &name, &len);
        out[name] = std::string(static_cast<const char*>(value), len);
    }
    return out;
}

inline std::vector<std::string> subnodes(const void* tree, int node)
{
    std::vector<std::string> out;
    int child;
    fdt_for_each_subnode(child, tree, node) out.push_back(fdt_get_name(tree, child, nullptr));
    return out;
}

inline std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

inline std::string be64(uint64_t v)
{
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

class StageTest : public LoaderTest {
public:
    fake_uefi::Machine& machine() { return m; }

    static constexpr UINT32 kImageAddr = 0x48008000;

    void SetUp() override
    {
        LoaderTest::SetUp();
        boot_services_may_be_down = 0;
        pages().map = regions(worked_example_map());
        cpu_state_ = {1, 2, 0xdeadbeef, 0xdeadbeef};
        cpu_state = &cpu_state_;
    }
    void TearDown() override
    {
        LoaderTest::TearDown();
        boot_services_may_be_down = 0;
    }

    cpu_state_record cpu_state_{};

    // 3 enabled, 2 disabled (the firmware's default: no "SecureBoot"), 1 unreadable.
    void set_secure_boot(int state)
    {
        auto& vars = m.state<fake_uefi::Variables>();
        if (state == 3) {
            vars.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, {1});
            vars.set(u"SetupMode", EFI_GLOBAL_VARIABLE, {0});
        } else if (state == 1) {
            m.fail("GetVariable", EFI_DEVICE_ERROR, 1, -1);
        }
    }

    // "dtb=board.dtb" in the load options and that file on the image's own volume.
    void name_dtb_file(const std::vector<uint8_t>& bytes)
    {
        m.set_load_options(u"dtb=board.dtb");
        fake_uefi::Volume& own = m.state<fake_uefi::FileSystems>().add_volume(
            m, u"VenHw(own)", {fake_uefi::FakeFile{u"board.dtb", bytes}});
        m.loaded_image().DeviceHandle = own.handle;
    }
    fake_uefi::ExitServices& exits() { return m.state<fake_uefi::ExitServices>(); }

    // The stage's outcome: a status (it returned) or the hand-over.
    struct Outcome {
        EFI_STATUS status = EFI_SUCCESS;
        std::optional<HandOver> handover;
    };

    Outcome run_stage(const std::string& cmdline)
    {
        cmdline_ = cmdline;
        Outcome out;
        try {
            out.status = prepare_device_tree_and_leave_firmware(m.image_handle(), &m.loaded_image(),
                                                                kImageAddr, &cmdline_[0]);
        } catch (const HandOver& h) {
            out.handover = h;
        }
        return out;
    }

    // After a hand-over, what the kernel keeps: the tree, the runtime buffer, the source files.
    void keep_handed_over_memory()
    {
        for (const fake_uefi::Ledger::Block& b : m.ledger().all())
            if (b.live)
                m.ledger().keep(reinterpret_cast<const void*>(b.address));
    }

    // The EFI stub's lines, without the prefix.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        std::string text = m.console_text();
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            std::string line = text.substr(pos, end == std::string::npos ? end : end - pos);
            const std::string prefix = "EFI stub: ";
            if (line.compare(0, prefix.size(), prefix) == 0)
                line = line.substr(prefix.size());
            out.push_back(line);
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        return out;
    }

    std::vector<std::string> errors() const
    {
        std::vector<std::string> out;
        for (const std::string& s : messages())
            if (s.compare(0, 7, "ERROR: ") == 0)
                out.push_back(s);
        return out;
    }

    std::string cmdline_;
};
