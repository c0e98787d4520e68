// Probe kernel: reports over ARM semihosting what it was entered with and whether its own
// image arrived intact, then exits QEMU (status 0 for an intact image, 1 otherwise).
//
// Report lines, each "probe: key=value ...":
//   entry: r0 r1 r2 cpsr sctlr base len sp
//   hyp (only when entered in HYP mode): hsctlr hcr hcptr hstr hvbar hdcr
//   image: ok|corrupt hash expected
//   bootdata (when r2 points to a device tree or an ATAG list): kind (1 tree, 2 ATAGs) at len
//       hash, the FNV-1a hash of its len bytes (a tree's totalsize; an ATAG list through the
//       ATAG_NONE header), so that a test can compare them with what the bootloader placed
//   pgd (option bit 0): runs of the page directory below the image, "first-last:attr" where
//       entry i reads (i << 20) | attr, and raw "index=value" for any other entry
//   with option bit 1, what the UEFI loader handed over in r2 and its tables:
//     fdt: magic totalsize rsv (number of memory reservations)
//     chosen NAME=HEX: each /chosen property's bytes (bootargs also as "bootargs TEXT")
//     cfg: g0-g3 (the GUID's four words) table w0-w3 (its first words), per configuration table
//     display: type width height bpp base_lo base_hi size line, and display-channels: sizes
//       positions (red, green, blue, reserved: one byte each, red lowest) one flags, read as a
//       kernel reads the display-info table when there is one
//     mmap: the memory map that "keltu,uefi-mmap-start" names, runtime descriptors only:
//       type phys virt_hi virt_lo pages
//     pci: bus dev class command, for the devices on buses 0-3 of the tree's PCI host bridge

#include <stddef.h>
#include <stdint.h>

#include "tests/support/semihosting.h"

namespace {

struct entry_state {
    uint32_t base, sctlr, cpsr, r0, r1, r2;
    uint32_t hsctlr, hcr, hcptr, hstr, hvbar, hdcr;
    uint32_t sp;
};

using semihosting::line;

inline uint32_t semihost(uint32_t op, const void* arg)
{
    return semihosting::call(op, arg);
}

uint32_t image_hash(const volatile uint32_t* p, uint32_t words)
{
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < words; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

void dump_page_directory(uint32_t base)
{
    const volatile uint32_t* pgd =
        reinterpret_cast<const volatile uint32_t*>((base - 0x4000) & ~0x3fffu);
    line l;
    l.str("probe: pgd");
    l.field("at", reinterpret_cast<uint32_t>(pgd));
    l.flush();
    uint32_t i = 0;
    while (i < 4096) {
        const uint32_t e = pgd[i];
        l.str("probe: pgd ");
        if ((e >> 20) != i) {
            l.hex(i);
            l.put('=');
            l.hex(e);
            ++i;
        } else {
            const uint32_t attr = e & 0xfffff;
            uint32_t j = i;
            while (j + 1 < 4096 && pgd[j + 1] == (((j + 1) << 20) | attr))
                ++j;
            l.hex(i);
            l.put('-');
            l.hex(j);
            l.put(':');
            l.hex(attr);
            i = j + 1;
        }
        l.flush();
    }
}


uint32_t be32_at(const volatile uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The boot data in r2, read only where the image itself reads it: a tree on an 8-byte
// boundary, an ATAG list on a 4-byte boundary.
void report_boot_data(uint32_t r2)
{
    if (r2 == 0 || (r2 & 3) != 0)
        return;
    const volatile uint8_t* p = reinterpret_cast<const volatile uint8_t*>(r2);
    const volatile uint32_t* w = reinterpret_cast<const volatile uint32_t*>(r2);
    uint32_t kind = 0, len = 0;
    if ((r2 & 7) == 0 && be32_at(p) == 0xd00dfeed) {
        kind = 1;
        len = be32_at(p + 4);
        if (len > 0x1000000)
            return;
    } else if (w[1] == 0x54410001) {
        uint32_t off = 0;
        for (;;) {
            if (off + 8 > 0x10000)
                return;
            const uint32_t size = w[off / 4], tag = w[off / 4 + 1];
            if (tag == 0)
                break;
            if (size < 2 || size > 0x4000)
                return;
            off += size * 4;
        }
        kind = 2;
        len = off + 8;
    } else {
        return;
    }
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < len; ++i)
        h = (h ^ p[i]) * 16777619u;
    line l;
    l.str("probe: bootdata");
    l.field("kind", kind);
    l.field("at", r2);
    l.field("len", len);
    l.field("hash", h);
    l.flush();
}

uint32_t word_at(uint32_t address)
{
    return *reinterpret_cast<const volatile uint32_t*>(address);
}

bool same_name(const volatile uint8_t* a, const char* b)
{
    while (*b != '\0')
        if (*a++ != static_cast<uint8_t>(*b++))
            return false;
    return *a == 0;
}

struct chosen_view {
    uint32_t system_table, mmap_start, mmap_size, desc_size;
    uint32_t ecam;  // configuration space of the PCI host bridge (a device_type "pci" node)
};

// Walks the structure block; prints the memory reservations' count and /chosen's properties.
chosen_view dump_device_tree(uint32_t tree)
{
    const volatile uint8_t* t = reinterpret_cast<const volatile uint8_t*>(tree);
    line l;
    chosen_view view;
    view.system_table = 0;
    view.mmap_start = 0;
    view.mmap_size = 0;
    view.desc_size = 0;
    view.ecam = 0;
    const uint32_t magic = be32_at(t);
    uint32_t rsv = 0;
    const uint32_t rsv_off = be32_at(t + 16);
    while (be32_at(t + rsv_off + rsv * 16) | be32_at(t + rsv_off + rsv * 16 + 4) |
           be32_at(t + rsv_off + rsv * 16 + 8) | be32_at(t + rsv_off + rsv * 16 + 12))
        ++rsv;
    l.str("probe: fdt");
    l.field("magic", magic);
    l.field("totalsize", be32_at(t + 4));
    l.field("rsv", rsv);
    l.flush();
    if (magic != 0xd00dfeed)
        return view;
    const volatile uint8_t* strings = t + be32_at(t + 12);
    uint32_t off = be32_at(t + 8);
    int depth = 0;
    bool in_chosen = false;
    bool node_is_pci = false;
    uint32_t node_reg = 0;
    for (;;) {
        const uint32_t token = be32_at(t + off);
        off += 4;
        if (token == 1) {  // begin node
            const volatile uint8_t* name = t + off;
            uint32_t n = 0;
            while (name[n] != 0)
                ++n;
            off += (n + 4) & ~3u;
            ++depth;
            in_chosen = depth == 2 && same_name(name, "chosen");
            node_is_pci = false;
            node_reg = 0;
        } else if (token == 2) {
            if (depth == 2 && node_is_pci && view.ecam == 0)
                view.ecam = node_reg;
            --depth;
            in_chosen = false;
        } else if (token == 3) {
            const uint32_t len = be32_at(t + off);
            const volatile uint8_t* name = strings + be32_at(t + off + 4);
            const volatile uint8_t* value = t + off + 8;
            off += 8 + ((len + 3) & ~3u);
            if (depth == 2 && same_name(name, "device_type") && same_name(value, "pci"))
                node_is_pci = true;
            if (depth == 2 && len >= 8 && same_name(name, "reg"))
                node_reg = be32_at(value + 4);  // two address cells, below 4 GiB
            if (!in_chosen)
                continue;
            if (same_name(name, "bootargs")) {
                l.str("probe: bootargs ");
                for (uint32_t i = 0; i + 1 < len && i < 120; ++i)
                    l.put(static_cast<char>(value[i]));
                l.flush();
            }
            l.str("probe: chosen ");
            for (const volatile uint8_t* c = name; *c != 0; ++c)
                l.put(static_cast<char>(*c));
            l.put('=');
            for (uint32_t i = 0; i < len && i < 48; ++i) {
                l.put("0123456789abcdef"[value[i] >> 4]);
                l.put("0123456789abcdef"[value[i] & 15]);
            }
            l.flush();
            if (len == 8 && same_name(name, "keltu,uefi-system-table"))
                view.system_table = be32_at(value + 4);
            if (len == 8 && same_name(name, "keltu,uefi-mmap-start"))
                view.mmap_start = be32_at(value + 4);
            if (len == 4 && same_name(name, "keltu,uefi-mmap-size"))
                view.mmap_size = be32_at(value);
            if (len == 4 && same_name(name, "keltu,uefi-mmap-desc-size"))
                view.desc_size = be32_at(value);
        } else if (token == 4) {
        } else {
            break;
        }
    }
    return view;
}

// A firmware pointer that SetVirtualAddressMap may have turned virtual, back to physical by
// the runtime descriptors of the map.
uint32_t physical(const chosen_view& v, uint32_t address)
{
    for (uint32_t off = 0; v.desc_size != 0 && off < v.mmap_size; off += v.desc_size) {
        const uint32_t d = v.mmap_start + off;
        if ((word_at(d + 36) & 0x80000000u) == 0 || word_at(d + 20) != 0)
            continue;
        const uint32_t virt = word_at(d + 16), bytes = word_at(d + 24) << 12;
        if (address >= virt && address - virt < bytes && virt != word_at(d + 8))
            return word_at(d + 8) + (address - virt);
    }
    return address;
}

// Functions 0 of the devices on buses 0 to 3: class code and command register.
void dump_pci(uint32_t ecam)
{
    line l;
    for (uint32_t bus = 0; bus < 4; ++bus)
        for (uint32_t dev = 0; dev < 32; ++dev) {
            const uint32_t config = ecam + (bus << 20) + (dev << 15);
            if ((word_at(config) & 0xffff) == 0xffff)
                continue;
            l.str("probe: pci");
            l.field("bus", bus);
            l.field("dev", dev);
            l.field("class", word_at(config + 8) >> 16);
            l.field("command", word_at(config + 4) & 0xffff);
            l.flush();
        }
}

uint32_t le_at(uint32_t address, int bytes)
{
    const volatile uint8_t* p = reinterpret_cast<const volatile uint8_t*>(address);
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// The display-info table's fields, at their fixed offsets (the block is packed).
void dump_display_info(uint32_t block)
{
    line l;
    l.str("probe: display");
    l.field("type", le_at(block + 0x0f, 1));
    l.field("width", le_at(block + 0x12, 2));
    l.field("height", le_at(block + 0x14, 2));
    l.field("bpp", le_at(block + 0x16, 2));
    l.field("base_lo", le_at(block + 0x18, 4));
    l.field("base_hi", le_at(block + 0x3a, 4));
    l.field("size", le_at(block + 0x1c, 4));
    l.field("line", le_at(block + 0x24, 2));
    l.flush();
    l.str("probe: display-channels");
    l.field("sizes", le_at(block + 0x26, 1) | le_at(block + 0x28, 1) << 8 |
                         le_at(block + 0x2a, 1) << 16 | le_at(block + 0x2c, 1) << 24);
    l.field("positions", le_at(block + 0x27, 1) | le_at(block + 0x29, 1) << 8 |
                             le_at(block + 0x2b, 1) << 16 | le_at(block + 0x2d, 1) << 24);
    l.field("one", le_at(block + 0x32, 2));
    l.field("flags", le_at(block + 0x36, 4));
    l.flush();
}

void dump_uefi_handover(uint32_t tree)
{
    const chosen_view v = dump_device_tree(tree);
    if (v.ecam != 0)
        dump_pci(v.ecam);
    line l;
    if (v.system_table != 0) {
        const uint32_t count = word_at(v.system_table + 64);
        const uint32_t entries = physical(v, word_at(v.system_table + 68));
        for (uint32_t i = 0; i < count && i < 32; ++i) {
            const uint32_t e = entries + i * 20;
            l.str("probe: cfg");
            l.field("g0", word_at(e));
            l.field("g1", word_at(e + 4));
            l.field("g2", word_at(e + 8));
            l.field("g3", word_at(e + 12));
            const uint32_t table = physical(v, word_at(e + 16));
            l.field("table", table);
            l.field("w0", word_at(table));
            l.field("w1", word_at(table + 4));
            l.field("w2", word_at(table + 8));
            l.field("w3", word_at(table + 12));
            l.flush();
            if (word_at(e) == 0xe03fc20a && word_at(e + 4) == 0x406e85dc &&
                word_at(e + 8) == 0xb54a0eb9 && word_at(e + 12) == 0x951d3702)
                dump_display_info(table);
        }
    }
    for (uint32_t off = 0; v.desc_size != 0 && off < v.mmap_size; off += v.desc_size) {
        const uint32_t d = v.mmap_start + off;
        if ((word_at(d + 36) & 0x80000000u) == 0)
            continue;
        l.str("probe: mmap");
        l.field("type", word_at(d));
        l.field("phys", word_at(d + 8));
        l.field("virt_hi", word_at(d + 20));
        l.field("virt_lo", word_at(d + 16));
        l.field("pages", word_at(d + 24));
        l.flush();
    }
}

}  // namespace

extern "C" [[noreturn]] void probe_main(const entry_state* s)
{
    const uint32_t length = reinterpret_cast<const volatile uint32_t*>(s->base)[1];
    const uint32_t options = reinterpret_cast<const volatile uint32_t*>(s->base)[2];
    line l;
    l.str("probe: entry");
    l.field("r0", s->r0);
    l.field("r1", s->r1);
    l.field("r2", s->r2);
    l.field("cpsr", s->cpsr);
    l.field("sctlr", s->sctlr);
    l.field("base", s->base);
    l.field("len", length);
    l.field("sp", s->sp);
    l.flush();
    if ((s->cpsr & 0x1f) == 0x1a) {
        l.str("probe: hyp");
        l.field("hsctlr", s->hsctlr);
        l.field("hcr", s->hcr);
        l.field("hcptr", s->hcptr);
        l.field("hstr", s->hstr);
        l.field("hvbar", s->hvbar);
        l.field("hdcr", s->hdcr);
        l.flush();
    }
    const volatile uint32_t* image = reinterpret_cast<const volatile uint32_t*>(s->base);
    const uint32_t words = length / 4 - 1;
    const uint32_t hash = image_hash(image, words);
    const bool ok = hash == image[words];
    l.str(ok ? "probe: image=ok" : "probe: image=corrupt");
    l.field("hash", hash);
    l.field("expected", image[words]);
    l.flush();
    report_boot_data(s->r2);
    if ((options & 1) != 0)
        dump_page_directory(s->base);
    if ((options & 2) != 0)
        dump_uefi_handover(s->r2);
    // SYS_EXIT: ADP_Stopped_ApplicationExit gives status 0, RunTimeErrorUnknown status 1.
    static const uint32_t ok_reason = 0x20026, fail_reason = 0x20023;
    semihost(0x18, reinterpret_cast<const void*>(ok ? ok_reason : fail_reason));
    for (;;) {
    }
}
