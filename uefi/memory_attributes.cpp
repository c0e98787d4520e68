// Memory protection for an image region whose code comes first: the code read-only and
// executable, the rest non-executable, through the firmware's memory-attribute protocol. A
// firmware without the protocol leaves the region as it is; a failing call ends the work with a
// warning and keeps what was already changed.

#include "uefi/efi_memory_attribute.h"
#include "uefi/loader.h"

extern "C" void remap_image_attributes(UINT32 base, UINT32 total_size, UINT32 exec_size)
{
    EFI_MEMORY_ATTRIBUTE_PROTOCOL* memory = nullptr;
    if (EFI_ERROR(system_table->BootServices->LocateProtocol(
            efi_guid_arg(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID), nullptr,
            reinterpret_cast<void**>(&memory))) ||
        memory == nullptr)
        return;

    UINT64 attributes = 0;
    EFI_STATUS status = memory->GetMemoryAttributes(memory, base, total_size, &attributes);
    if (EFI_ERROR(status)) {
        log_printf(LOG_WARN "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                   static_cast<unsigned long>(status));
        return;
    }

    if (EFI_ERROR(memory->SetMemoryAttributes(memory, base, exec_size, EFI_MEMORY_RO))) {
        log_printf(LOG_WARN "WARNING: Failed to remap code region read-only\n");
        return;
    }

    // A region that was wholly non-executable keeps its data so and gets its code back; one that
    // was executable keeps its code so and loses it for the data.
    if (attributes & EFI_MEMORY_XP) {
        if (EFI_ERROR(memory->ClearMemoryAttributes(memory, base, exec_size, EFI_MEMORY_XP)))
            log_printf(LOG_WARN "WARNING: Failed to remap code region executable\n");
    } else {
        const UINT64 data = static_cast<UINT64>(base) + exec_size;
        if (EFI_ERROR(memory->SetMemoryAttributes(memory, data, total_size - exec_size,
                                                  EFI_MEMORY_XP)))
            log_printf(LOG_WARN "WARNING: Failed to remap data region non-executable\n");
    }
}
