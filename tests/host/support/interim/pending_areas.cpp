// Test doubles for areas of the loader not merged yet; see pending_areas.h.

#include "support/interim/pending_areas.h"
#include "support/fake_uefi/exit_services.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include "uefi/efi_file.h"
#include "uefi/loader.h"

namespace fake_uefi {

// Serves pages, the memory map, two secure-boot variables and a one-file volume from the machine's
// state. AllocatePages takes host memory and enters it in the ledger, FreePages marks it released
// there, and GetMemoryMap derives both its extra descriptors and its key from that ledger. The
// file services share one DtbVolume, which offer_dtb_file() fills and attaches to the loaded
// image. The extension at the end puts the services into the machine's tables.
PendingAreas::~PendingAreas()
{
    // Released blocks are freed here too, as free_pages() leaves the host memory alone. Their
    // addresses therefore cannot come back from a later allocation while the machine lives.
    for (void* p : pages)
        std::free(p);
}

// A block counts once when allocated and once more when released, so either step raises the key
// and no sequence of them brings an old key back. Three blocks, one of them released, and no
// firmware changes give 0x1000 + 3 + 1 = 0x1004.
UINTN current_map_key(Machine& m)
{
    std::vector<Ledger::Block> blocks = m.ledger().all();
    UINTN events = static_cast<UINTN>(blocks.size());
    for (const Ledger::Block& b : blocks)
        events += !b.live;
    return 0x1000 + events + m.state<ExitServices>().firmware_map_changes;
}

namespace {

EFI_STATUS EFIAPI get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                 UINTN* descriptor_size, UINT32* descriptor_version)
{
    ServiceCall call("GetMemoryMap", strprintf("size=%u", size ? *size : 0u));
    if (call.injected())
        return call.status();
    Machine& m = call.machine();
    PendingAreas& p = m.state<PendingAreas>();
    if (size == nullptr || key == nullptr || descriptor_size == nullptr ||
        descriptor_version == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    ++p.map_calls;
    // Runs before the map is copied, so its changes show in this same call. Size queries count as
    // calls too, which lets a test grow the map between the query and the fetch.
    if (p.before_map)
        p.before_map(p.map_calls, p.map);
    // Works on a copy, or the page blocks added below would pile up in p.map from call to call.
    std::vector<EFI_MEMORY_DESCRIPTOR> all = p.map;
    for (const Ledger::Block& b : m.ledger().live(Ledger::Kind::Pages)) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = b.type;
        d.PhysicalStart = b.address;
        d.NumberOfPages = b.size / EFI_PAGE_SIZE;
        d.Attribute = EFI_MEMORY_WB;
        all.push_back(d);
    }
    // Entries are descriptor_size apart, not sizeof apart: six descriptors and one live block at
    // the default 48 need 7 * 48 = 336 bytes. The stride is reported even when the buffer is too
    // small, but the key is not.
    const UINTN need = static_cast<UINTN>(all.size() * p.descriptor_size);
    *descriptor_size = p.descriptor_size;
    *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    if (*size < need || map == nullptr) {
        *size = need;
        return call.finish(EFI_BUFFER_TOO_SMALL);
    }
    uint8_t* out = reinterpret_cast<uint8_t*>(map);
    for (const EFI_MEMORY_DESCRIPTOR& d : all) {
        // Bytes past the descriptor keep 0x5a, so a caller that steps by sizeof instead of the
        // reported size reads junk. descriptor_size must not be below sizeof d.
        std::memset(out, 0x5a, p.descriptor_size);
        std::memcpy(out, &d, sizeof d);
        out += p.descriptor_size;
    }
    *size = need;
    *key = current_map_key(m);
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS* address)
{
    ServiceCall call("AllocatePages", strprintf("type=%u memory=%u pages=%u max=%#llx", type,
                                                memory_type, pages,
                                                address ? (unsigned long long)*address : 0ull));
    if (call.injected())
        return call.status();
    if (address == nullptr || type != AllocateMaxAddress)
        return call.finish(EFI_INVALID_PARAMETER);
    // aligned_alloc wants a multiple of the alignment; a request for zero pages still takes one
    // page from the host.
    void* p = std::aligned_alloc(EFI_PAGE_SIZE, pages == 0 ? EFI_PAGE_SIZE : pages * EFI_PAGE_SIZE);
    if (p == nullptr)
        return call.finish(EFI_OUT_OF_RESOURCES);
    // A non-zero fill exposes callers that expect cleared pages.
    std::memset(p, 0xaf, pages * EFI_PAGE_SIZE);
    // The limit is inclusive and applies to the last byte: two pages at 0x10000 end at 0x11fff,
    // which a maximum of 0x11fff allows and 0x11ffe does not. Nothing lower is searched for, the
    // host's one answer is taken or refused.
    if (reinterpret_cast<uintptr_t>(p) + pages * EFI_PAGE_SIZE - 1 > *address) {
        std::free(p);
        return call.finish(EFI_NOT_FOUND);
    }
    Machine& m = call.machine();
    m.state<PendingAreas>().pages.push_back(p);
    m.ledger().allocated(Ledger::Kind::Pages, reinterpret_cast<uintptr_t>(p),
                         uint64_t(pages) * EFI_PAGE_SIZE, memory_type);
    *address = reinterpret_cast<uintptr_t>(p);
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS address, UINTN pages)
{
    ServiceCall call("FreePages", strprintf("%#llx pages=%u", (unsigned long long)address, pages));
    if (call.injected())
        return call.status();
    Ledger& ledger = call.machine().ledger();
    const Ledger::Block* b = ledger.find(reinterpret_cast<const void*>(uintptr_t(address)));
    // A live block has to be released whole: two pages of a four-page block are refused. Unknown
    // or already released addresses go on to the ledger, whose refusal becomes EFI_NOT_FOUND.
    if (b != nullptr && b->live && b->size != uint64_t(pages) * EFI_PAGE_SIZE)
        return call.finish(EFI_INVALID_PARAMETER);
    if (!ledger.released(Ledger::Kind::Pages, uintptr_t(address), uint64_t(pages) * EFI_PAGE_SIZE))
        return call.finish(EFI_NOT_FOUND);
    return call.finish(EFI_SUCCESS);
}


// "SecureBoot" and "SetupMode" as PendingAreas::secure_boot asks: 3 enabled (1, 0), 2 disabled
// (0, 0), 1 unreadable.
EFI_STATUS EFIAPI get_variable(CHAR16* name, EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                               VOID* data)
{
    ServiceCall call("GetVariable", utf16_to_utf8(name ? std::u16string(name) : u""));
    if (call.injected())
        return call.status();
    (void)vendor;
    const int state = call.machine().state<PendingAreas>().secure_boot;
    if (state == 1)
        return call.finish(EFI_DEVICE_ERROR);
    UINT8 value;
    if (std::u16string(name) == u"SecureBoot")
        value = state == 3;
    else if (std::u16string(name) == u"SetupMode")
        value = 0;
    else
        return call.finish(EFI_NOT_FOUND);
    // Comes before data is touched, so a size query may pass a null buffer.
    if (*size < 1) {
        *size = 1;
        return call.finish(EFI_BUFFER_TOO_SMALL);
    }
    if (attributes)
        *attributes = 0x7;
    *static_cast<UINT8*>(data) = value;
    *size = 1;
    return call.finish(EFI_SUCCESS);
}

// The image's volume with the one file "board.dtb".
struct DtbVolume : Machine::Extension {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL fs{};
    EFI_FILE_PROTOCOL root{};
    EFI_FILE_PROTOCOL file{};
    std::vector<uint8_t> data;
    // One position serves the single file object, so opening the file again rewinds it for earlier
    // handles as well.
    uint64_t position = 0;
    // Counts the root and the file together: opening the volume and then the file makes 2, and
    // both need a close.
    int open_handles = 0;
    void report(std::vector<std::string>& findings) const override
    {
        if (open_handles != 0)
            findings.push_back(strprintf("%d file handles left open", open_handles));
    }
};

DtbVolume& volume() { return Machine::current().state<DtbVolume>(); }

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL*)
{
    ServiceCall call("File.Close");
    --volume().open_handles;
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, CHAR16* name,
                            UINT64, UINT64)
{
    ServiceCall call("File.Open", utf16_to_utf8(name));
    if (call.injected())
        return call.status();
    DtbVolume& v = volume();
    // The file opens from the root alone, by its exact name: another case or a leading backslash
    // is not found.
    if (self != &v.root || std::u16string(name) != u"board.dtb")
        return call.finish(EFI_NOT_FOUND);
    v.position = 0;
    ++v.open_handles;
    *out = &v.file;
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL*, UINTN* size, VOID* buffer)
{
    ServiceCall call("File.Read");
    DtbVolume& v = volume();
    // Clamped to what is left: with 100 bytes, position 64 and a request for 64, 36 are read. At
    // the end the read succeeds with size 0, which is how UEFI signals end of file.
    UINTN n = std::min<uint64_t>(*size, v.data.size() - v.position);
    std::memcpy(buffer, v.data.data() + v.position, n);
    v.position += n;
    *size = n;
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL*, EFI_GUID*, UINTN* size, VOID* buffer)
{
    ServiceCall call("File.GetInfo");
    if (*size < 82)
        return call.finish(EFI_BUFFER_TOO_SMALL);
    // Fields other than Size and FileSize read as zero, and so does the file name.
    std::memset(buffer, 0, 82);
    EFI_FILE_INFO_HEADER* info = static_cast<EFI_FILE_INFO_HEADER*>(buffer);
    info->Size = 82;
    info->FileSize = volume().data.size();
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL** root)
{
    ServiceCall call("OpenVolume");
    ++volume().open_handles;
    *root = &volume().root;
    return call.finish(EFI_SUCCESS);
}

}  // namespace

void offer_dtb_file(Machine& m, const std::vector<uint8_t>& data)
{
    DtbVolume& v = m.state<DtbVolume>();
    v.data = data;
    v.fs.OpenVolume = &open_volume;
    // Root and file share the same functions; file_open() tells them apart by self.
    for (EFI_FILE_PROTOCOL* f : {&v.root, &v.file}) {
        f->Open = &file_open;
        f->Close = &file_close;
        f->Read = &file_read;
        f->GetInfo = &file_get_info;
    }
    EFI_HANDLE device = m.new_handle();
    m.install_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v.fs);
    // Makes the new handle the image's own device, where a loader looks for files beside itself.
    m.loaded_image().DeviceHandle = device;
}

}  // namespace fake_uefi

FAKE_UEFI_EXTENSION(pending_areas)
{
    machine.boot_services().GetMemoryMap = &fake_uefi::get_memory_map;
    machine.boot_services().AllocatePages = &fake_uefi::allocate_pages;
    machine.boot_services().FreePages = &fake_uefi::free_pages;
    machine.runtime_services().GetVariable = &fake_uefi::get_variable;
}

// The processor registers that the loader reads, as a host has none: SVC mode, MMU on.
extern "C" {
// The low five bits, 0x13, are SVC mode; bits 6 to 8 mask FIQ, IRQ and asynchronous aborts.
uint32_t cpu_read_cpsr() { return 0x600001d3; }
// Bits 0, 2 and 12 are set: MMU, data cache and instruction cache on.
uint32_t cpu_read_sctlr() { return 0x00c5187d; }
// The same three bits are clear here, so the Hyp-mode MMU and caches read as off.
uint32_t cpu_read_hsctlr() { return 0x30c50838; }
// The lowest field is 5, which on ARMv7 means long-descriptor page tables are supported.
uint32_t cpu_read_id_mmfr0() { return 0x10201105; }
}
