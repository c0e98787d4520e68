// AllocatePages, FreePages and GetMemoryMap over the machine's memory map (see pages.h).

#include "support/fake_uefi/pages.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#define FAKE_UEFI_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAKE_UEFI_ASAN 1
#endif
#endif
#ifdef FAKE_UEFI_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace fake_uefi {

namespace {

// Under AddressSanitizer, memory of the modelled RAM is addressable only while it is allocated.
void set_addressable(uint64_t start, uint64_t bytes, bool addressable)
{
#ifdef FAKE_UEFI_ASAN
    void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(start));
    if (addressable)
        ASAN_UNPOISON_MEMORY_REGION(p, bytes);
    else
        ASAN_POISON_MEMORY_REGION(p, bytes);
#else
    (void)start;
    (void)bytes;
    (void)addressable;
#endif
}

// The modelled RAM, mapped once per process at its own addresses. The range lies where a 32-bit
// process has nothing: above AddressSanitizer's shadow (which ends at 0x3fffffff on i386) and
// below the executable (0x56555000 and up) and the libraries, mappings and stack at the top.
// MAP_FIXED_NOREPLACE never takes over a host mapping: should the host have one there, every
// test stops at once with a clear message instead of depending on the host's layout.
void map_modelled_ram()
{
    static bool mapped = false;
    if (mapped)
        return;
    void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(Pages::ram_base));
    void* got = mmap(want, Pages::ram_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != want) {
        if (got != MAP_FAILED)
            munmap(got, Pages::ram_size);
        throw std::runtime_error(strprintf("fake UEFI: cannot map the modelled RAM at %#x "
                                           "(%#x bytes): the host uses that range",
                                           Pages::ram_base, Pages::ram_size));
    }
    set_addressable(Pages::ram_base, Pages::ram_size, false);
    mapped = true;
}

// Fills the pages of [start, start + bytes) that the host has backed with `value`. A page never
// touched since the machine started reads zero and stays so: filling it would only cost the host
// a fresh page (a 32 MiB window given back would be 8192 of them).
void fill_touched(uint64_t start, uint64_t bytes, uint8_t value)
{
    auto* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(start));
    const size_t pages = static_cast<size_t>(bytes / EFI_PAGE_SIZE);
    std::vector<unsigned char> resident(pages);
    if (mincore(p, static_cast<size_t>(bytes), resident.data()) != 0) {
        std::memset(p, value, static_cast<size_t>(bytes));
        return;
    }
    for (size_t i = 0; i < pages; ++i)
        if (resident[i] & 1)
            std::memset(p + i * EFI_PAGE_SIZE, value, EFI_PAGE_SIZE);
}

}  // namespace

Pages::Pages()
{
    map_modelled_ram();
    map = {Region{EfiConventionalMemory, ram_base, ram_size / EFI_PAGE_SIZE}};
}

Pages::~Pages()
{
    // The next machine finds its RAM as new: zero pages, none of them addressable.
    for (const auto& [start, bytes] : touched) {
        madvise(reinterpret_cast<void*>(static_cast<uintptr_t>(start)),
                static_cast<size_t>(bytes), MADV_DONTNEED);
        set_addressable(start, bytes, false);
    }
}

bool Pages::is_host_memory(uint64_t start, uint64_t bytes)
{
    return start >= ram_base && bytes <= ram_size && start - ram_base <= ram_size - bytes;
}

uint32_t Pages::add_host_region(uint32_t pages)
{
    const uint64_t bytes = static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;
    uint64_t start = ram_base;
    for (bool moved = true; moved;) {
        moved = false;
        for (const Region& r : map) {
            const uint64_t r_end = r.start + r.pages * EFI_PAGE_SIZE;
            if (start < r_end && r.start < start + bytes) {
                start = r_end;
                moved = true;
            }
        }
    }
    if (pages == 0 || !is_host_memory(start, bytes))
        throw std::logic_error("add_host_region: no room in the modelled RAM");
    // Free memory with garbage in it (written while addressable, then unaddressable again).
    set_addressable(start, bytes, true);
    std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(start)), 0xaf, bytes);
    set_addressable(start, bytes, false);
    touched.emplace_back(start, bytes);
    map.push_back(Region{EfiConventionalMemory, start, pages});
    return static_cast<uint32_t>(start);
}

// Gives [start, start + pages) the type, splitting the regions it lies in.
void Pages::set_type(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type)
{
    const uint64_t end = start + pages * EFI_PAGE_SIZE;
    std::vector<Region> out;
    for (const Region& r : map) {
        const uint64_t r_end = r.start + r.pages * EFI_PAGE_SIZE;
        if (end <= r.start || start >= r_end) {
            out.push_back(r);
            continue;
        }
        const uint64_t lo = start > r.start ? start : r.start;
        const uint64_t hi = end < r_end ? end : r_end;
        if (lo > r.start)
            out.push_back(Region{r.type, r.start, (lo - r.start) / EFI_PAGE_SIZE, r.attribute});
        out.push_back(Region{type, lo, (hi - lo) / EFI_PAGE_SIZE, r.attribute});
        if (hi < r_end)
            out.push_back(Region{r.type, hi, (r_end - hi) / EFI_PAGE_SIZE, r.attribute});
    }
    // Neighbours of one type and attribute merge, as the firmware's own map does.
    map.clear();
    for (const Region& r : out) {
        if (!map.empty() && map.back().type == r.type && map.back().attribute == r.attribute &&
            map.back().start + map.back().pages * EFI_PAGE_SIZE == r.start)
            map.back().pages += r.pages;
        else
            map.push_back(r);
    }
    ++key;
}

std::vector<EFI_MEMORY_DESCRIPTOR> descriptors_in(const uint8_t* descriptors, uint32_t size,
                                                  uint32_t descriptor_size)
{
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    for (uint32_t off = 0; descriptor_size != 0 && off + descriptor_size <= size;
         off += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, descriptors + off, sizeof d);
        out.push_back(d);
    }
    return out;
}

namespace {

bool valid_memory_type(EFI_MEMORY_TYPE type)
{
    return type < EfiMaxMemoryType || type >= 0x70000000u;
}

// A conventional region that holds [start, start + bytes) whole.
const Region* free_region_holding(const Pages& p, uint64_t start, uint64_t bytes)
{
    for (const Region& r : p.map)
        if (r.type == EfiConventionalMemory && start >= r.start &&
            start + bytes <= r.start + r.pages * EFI_PAGE_SIZE)
            return &r;
    return nullptr;
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                 UINTN pages, EFI_PHYSICAL_ADDRESS* memory)
{
    ServiceCall call("AllocatePages",
                     strprintf("type=%u memory_type=%u pages=%u address=%#llx", type, memory_type,
                               pages, memory ? static_cast<unsigned long long>(*memory) : 0ull));
    if (call.injected())
        return call.status();
    Machine& m = call.machine();
    Pages& p = m.state<Pages>();
    if (memory == nullptr || type >= MaxAllocateType || !valid_memory_type(memory_type) ||
        memory_type == EfiConventionalMemory || pages == 0)
        return call.finish(EFI_INVALID_PARAMETER);
    const uint64_t bytes = static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;

    if (type == AllocateAddress) {
        const uint64_t start = *memory;
        if ((start & (EFI_PAGE_SIZE - 1)) != 0)
            return call.finish(EFI_NOT_FOUND);
        if (free_region_holding(p, start, bytes) == nullptr)
            return call.finish(EFI_NOT_FOUND);
        p.set_type(start, pages, memory_type);
        if (Pages::is_host_memory(start, bytes)) {
            p.touched.emplace_back(start, bytes);
            set_addressable(start, bytes, true);
        }
        m.ledger().allocated(Ledger::Kind::Pages, static_cast<uintptr_t>(start), bytes,
                             memory_type);
        return call.finish(EFI_SUCCESS);
    }

    // Below a highest address, or anywhere: the highest free pages of the modelled RAM that
    // fit, as UEFI firmware allocates, so that the loader can write into them.
    const uint64_t limit = type == AllocateMaxAddress ? *memory : 0xffffffffull;
    uint64_t best = 0;
    bool found = false;
    for (const Region& r : p.map) {
        if (r.type != EfiConventionalMemory)
            continue;
        uint64_t lo = r.start > Pages::ram_base ? r.start : Pages::ram_base;
        uint64_t hi = r.start + r.pages * EFI_PAGE_SIZE;
        if (hi > static_cast<uint64_t>(Pages::ram_base) + Pages::ram_size)
            hi = static_cast<uint64_t>(Pages::ram_base) + Pages::ram_size;
        if (hi > limit + 1)
            hi = (limit + 1) & ~static_cast<uint64_t>(EFI_PAGE_SIZE - 1);
        if (hi < lo + bytes)
            continue;
        const uint64_t start = hi - bytes;
        if (!found || start > best) {
            best = start;
            found = true;
        }
    }
    if (!found)
        return call.finish(EFI_OUT_OF_RESOURCES);
    p.set_type(best, pages, memory_type);
    p.touched.emplace_back(best, bytes);
    set_addressable(best, bytes, true);
    std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(best)), 0xaf, bytes);
    m.ledger().allocated(Ledger::Kind::Pages, static_cast<uintptr_t>(best), bytes, memory_type);
    *memory = best;
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    ServiceCall call("FreePages", strprintf("address=%#llx pages=%u",
                                            static_cast<unsigned long long>(memory), pages));
    if (call.injected())
        return call.status();
    Machine& m = call.machine();
    Pages& p = m.state<Pages>();
    const uint64_t bytes = static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;
    const uint64_t end = memory + bytes;
    for (const Ledger::Block& b : m.ledger().live(Ledger::Kind::Pages)) {
        if (pages == 0 || memory < b.address || end > b.address + b.size)
            continue;
        // Give back [memory, end) of this allocation: the rest stays allocated as new blocks.
        m.ledger().released(Ledger::Kind::Pages, b.address, b.size);
        if (memory > b.address)
            m.ledger().allocated(Ledger::Kind::Pages, b.address, memory - b.address, b.type);
        if (end < b.address + b.size)
            m.ledger().allocated(Ledger::Kind::Pages, static_cast<uintptr_t>(end),
                                 b.address + b.size - end, b.type);
        p.set_type(memory, pages, EfiConventionalMemory);
        // Freed RAM holds garbage where it was written (a use after free reads 0xdd instead of
        // what it wrote) and, under AddressSanitizer, is unaddressable.
        if (Pages::is_host_memory(memory, bytes)) {
            fill_touched(memory, bytes, 0xdd);
            set_addressable(memory, bytes, false);
        }
        return call.finish(EFI_SUCCESS);
    }
    // Not allocated (never, or no more): the ledger records the bad release.
    m.ledger().released(Ledger::Kind::Pages, static_cast<uintptr_t>(memory), bytes);
    return call.finish(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI get_memory_map(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* memory_map,
                                 UINTN* map_key, UINTN* descriptor_size,
                                 UINT32* descriptor_version)
{
    ServiceCall call("GetMemoryMap", strprintf("size=%u buffer=%p", map_size ? *map_size : 0u,
                                               static_cast<void*>(memory_map)));
    if (call.injected())
        return call.status();
    Pages& p = call.machine().state<Pages>();
    if (p.before_get_memory_map)
        p.before_get_memory_map(p);
    if (map_size == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    const uint32_t need = p.map_bytes();
    if (descriptor_size != nullptr)
        *descriptor_size = p.descriptor_size;
    if (descriptor_version != nullptr)
        *descriptor_version = p.descriptor_version;
    if (*map_size < need) {
        *map_size = need;
        return call.finish(EFI_BUFFER_TOO_SMALL);
    }
    if (memory_map == nullptr || map_key == nullptr || descriptor_size == nullptr ||
        descriptor_version == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    uint8_t* out = reinterpret_cast<uint8_t*>(memory_map);
    std::memset(out, 0, need);
    for (size_t i = 0; i < p.map.size(); ++i) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = p.map[i].type;
        d.PhysicalStart = p.map[i].start;
        d.NumberOfPages = p.map[i].pages;
        d.Attribute = p.map[i].attribute;
        std::memcpy(out + i * p.stride(), &d, sizeof d);
    }
    *map_size = need;
    *map_key = p.key;
    return call.finish(EFI_SUCCESS);
}

}  // namespace
}  // namespace fake_uefi

FAKE_UEFI_EXTENSION(pages)
{
    machine.state<fake_uefi::Pages>();
    machine.boot_services().AllocatePages = &fake_uefi::allocate_pages;
    machine.boot_services().FreePages = &fake_uefi::free_pages;
    machine.boot_services().GetMemoryMap = &fake_uefi::get_memory_map;
}
