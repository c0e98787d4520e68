// Test doubles for areas of the loader not merged yet; see pending_areas.h.

#include "support/interim/pending_areas.h"
#include "support/fake_uefi/exit_services.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "uefi/loader.h"

namespace fake_uefi {

PendingAreas::~PendingAreas()
{
    for (void* p : pages)
        std::free(p);
}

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
    if (p.before_map)
        p.before_map(p.map_calls, p.map);
    std::vector<EFI_MEMORY_DESCRIPTOR> all = p.map;
    for (const Ledger::Block& b : m.ledger().live(Ledger::Kind::Pages)) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = b.type;
        d.PhysicalStart = b.address;
        d.NumberOfPages = b.size / EFI_PAGE_SIZE;
        d.Attribute = EFI_MEMORY_WB;
        all.push_back(d);
    }
    const UINTN need = static_cast<UINTN>(all.size() * p.descriptor_size);
    *descriptor_size = p.descriptor_size;
    *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    if (*size < need || map == nullptr) {
        *size = need;
        return call.finish(EFI_BUFFER_TOO_SMALL);
    }
    uint8_t* out = reinterpret_cast<uint8_t*>(map);
    for (const EFI_MEMORY_DESCRIPTOR& d : all) {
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
    void* p = std::aligned_alloc(EFI_PAGE_SIZE, pages == 0 ? EFI_PAGE_SIZE : pages * EFI_PAGE_SIZE);
    if (p == nullptr)
        return call.finish(EFI_OUT_OF_RESOURCES);
    std::memset(p, 0xaf, pages * EFI_PAGE_SIZE);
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
    if (b != nullptr && b->live && b->size != uint64_t(pages) * EFI_PAGE_SIZE)
        return call.finish(EFI_INVALID_PARAMETER);
    if (!ledger.released(Ledger::Kind::Pages, uintptr_t(address), uint64_t(pages) * EFI_PAGE_SIZE))
        return call.finish(EFI_NOT_FOUND);
    return call.finish(EFI_SUCCESS);
}

}  // namespace
}  // namespace fake_uefi

FAKE_UEFI_EXTENSION(pending_memory)
{
    machine.boot_services().GetMemoryMap = &fake_uefi::get_memory_map;
    machine.boot_services().AllocatePages = &fake_uefi::allocate_pages;
    machine.boot_services().FreePages = &fake_uefi::free_pages;
}

using fake_uefi::Machine;
using fake_uefi::PendingAreas;

extern "C" {

EFI_STATUS snapshot_memory_map(memory_map_record** map, int install)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    if (bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    const UINT32 capacity = size + 32 * descriptor_size;
    memory_map_record* record = nullptr;
    EFI_STATUS status = bs->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData,
                                         sizeof(memory_map_record) + capacity,
                                         reinterpret_cast<void**>(&record));
    if (EFI_ERROR(status))
        return status;
    if (install) {
        status = bs->InstallConfigurationTable(efi_guid_arg(BOOT_MEMORY_MAP_TABLE_GUID), record);
        if (EFI_ERROR(status)) {
            bs->FreePool(record);
            return status;
        }
    }
    record->size = capacity;
    record->capacity = capacity;
    status = bs->GetMemoryMap(&record->size,
                              reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(record->descriptors),
                              &record->key, &record->descriptor_size, &record->descriptor_version);
    if (EFI_ERROR(status)) {
        if (install)
            bs->InstallConfigurationTable(efi_guid_arg(BOOT_MEMORY_MAP_TABLE_GUID), nullptr);
        bs->FreePool(record);
        return status;
    }
    *map = record;
    return EFI_SUCCESS;
}

EFI_STATUS alloc_pages_below(UINT32 size, UINT32* addr, UINT32 highest)
{
    EFI_PHYSICAL_ADDRESS a = ((highest + 1) & ~0xfffu) - 1;
    EFI_STATUS status = system_table->BootServices->AllocatePages(
        AllocateMaxAddress, EfiLoaderData, (size + 4095) / 4096, &a);
    if (!EFI_ERROR(status))
        *addr = static_cast<UINT32>(a);
    return status;
}

void free_page_range(UINT32 size, UINT32 addr)
{
    if (size != 0)
        system_table->BootServices->FreePages(addr, (((size - 1) | 0xfff) + 1) / 4096);
}

secure_boot_state query_secure_boot_state(void)
{
    return static_cast<secure_boot_state>(Machine::current().state<PendingAreas>().secure_boot);
}

EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL*, const CHAR16* option,
                                      INT32 opt_bytes, UINT32, UINT32, UINT32* addr, UINT32* size)
{
    PendingAreas& p = Machine::current().state<PendingAreas>();
    ++p.dtb_loads;
    if (opt_bytes != 8 || std::memcmp(option, u"dtb=", 8) != 0)
        return EFI_INVALID_PARAMETER;
    if (p.dtb_files_status == EFI_NOT_READY) {
        *addr = 0;
        *size = 0;
    }
    if (p.dtb_files_status != EFI_SUCCESS)
        return p.dtb_files_status;
    UINT32 block = 0;
    EFI_STATUS status = alloc_pages_below(static_cast<UINT32>(p.dtb_files.size()), &block, ~0u);
    if (EFI_ERROR(status))
        return status;
    std::memcpy(reinterpret_cast<void*>(uintptr_t(block)), p.dtb_files.data(), p.dtb_files.size());
    p.dtb_block = block;
    *addr = block;
    *size = static_cast<UINT32>(p.dtb_files.size());
    return EFI_SUCCESS;
}

void record_exit_cpu_state(void)
{
    ++Machine::current().state<PendingAreas>().exit_cpu_state_records;
}

}  // extern "C"
