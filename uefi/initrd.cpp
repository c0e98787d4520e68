// The initial RAM disk: from a load-file device on the initrd vendor media path (put there by
// an earlier boot component, and measured into the TPM), else from the files that "initrd="
// options name. Its place is told to the kernel by a small configuration table. The step is
// soft: the boot goes on whatever it returns.

#include "uefi/efi_file.h"
#include "uefi/efi_load_file.h"
#include "uefi/loader.h"

extern "C" {

const initrd_device_path_bytes initrd_device_path = {{
    MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0,
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0,
}};

}  // extern "C"

namespace {

const CHAR16 kInitrdOption[] = u"initrd=";
static_assert(sizeof(kInitrdOption) - sizeof(CHAR16) == 14, "the option text is 14 bytes");

// The load-file road. EFI_NOT_FOUND (no such device, or no pages under the limit) sends the
// caller to the files. *base and *size are written only on success; *pages_size is the byte
// count the pages were taken for, which is what they are given back by.
EFI_STATUS load_from_device(UINT32 hard_limit, UINT32* base, UINT32* size, UINT32* pages_size)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;
    EFI_DEVICE_PATH_PROTOCOL* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(
        const_cast<UINT8*>(initrd_device_path.bytes));
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status =
        bs->LocateDevicePath(efi_guid_arg(EFI_LOAD_FILE2_PROTOCOL_GUID), &path, &handle);
    if (EFI_ERROR(status))
        return status;
    EFI_LOAD_FILE2_PROTOCOL* load_file = nullptr;
    status = bs->HandleProtocol(handle, efi_guid_arg(EFI_LOAD_FILE2_PROTOCOL_GUID),
                                reinterpret_cast<void**>(&load_file));
    if (EFI_ERROR(status))
        return status;

    // The size query must answer EFI_BUFFER_TOO_SMALL; anything else is a broken provider.
    UINTN bytes = 0;
    if (load_file->LoadFile(load_file, path, 0, &bytes, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    UINT32 addr = 0;
    status = alloc_pages_below(bytes, &addr, hard_limit);
    if (EFI_ERROR(status))
        return status;
    const UINT32 allocated = bytes;
    // A provider that claims to have delivered more than it was given room for cannot be
    // trusted with the record's size either.
    if (EFI_ERROR(load_file->LoadFile(load_file, path, 0, &bytes,
                                      reinterpret_cast<void*>(static_cast<UINTN>(addr)))) ||
        bytes > allocated) {
        free_page_range(allocated, addr);
        return EFI_LOAD_ERROR;
    }
    log_printf(LOG_INFO "Loaded initrd from KELTU_EFI_INITRD_MEDIA_GUID device path\n");

    if (bytes != 0 &&
        extend_pcr_with_tagged_event(reinterpret_cast<void*>(static_cast<UINTN>(addr)), bytes,
                                     TAGGED_EVENT_INITRD) == EFI_SUCCESS)
        log_printf(LOG_INFO "Measured initrd data into PCR 9\n");
    *base = addr;
    *size = bytes;
    *pages_size = allocated;
    return EFI_SUCCESS;
}

EFI_STATUS install_location(UINT32 base, UINT32 size, UINT32 pages_size,
                            initrd_location** table)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;
    initrd_location* record = nullptr;
    EFI_STATUS status =
        bs->AllocatePool(EfiLoaderData, sizeof(initrd_location), reinterpret_cast<void**>(&record));
    if (EFI_ERROR(status)) {
        free_page_range(pages_size, base);
        return status;
    }
    record->base = base;
    record->size = size;
    status = bs->InstallConfigurationTable(efi_guid_arg(KELTU_EFI_INITRD_MEDIA_GUID), record);
    if (EFI_ERROR(status)) {
        bs->FreePool(record);
        free_page_range(pages_size, base);
        return status;
    }
    if (table != nullptr)
        *table = record;
    return EFI_SUCCESS;
}

EFI_STATUS load_and_install(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, UINT32 soft_limit,
                            UINT32 hard_limit, initrd_location** table)
{
    UINT32 base = 0;
    UINT32 size = 0;
    UINT32 pages_size = 0;
    EFI_STATUS status = load_from_device(hard_limit, &base, &size, &pages_size);
    if (status == EFI_NOT_FOUND) {
        if (loaded_image == nullptr)
            return EFI_SUCCESS;
        status = load_files_named_by_option(loaded_image, kInitrdOption,
                                            sizeof(kInitrdOption) - sizeof(CHAR16), soft_limit,
                                            hard_limit, &base, &size);
        // No file named, or nowhere to read files from: no initrd, and that is no fault.
        if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED)
            return EFI_SUCCESS;
        if (EFI_ERROR(status))
            return status;
        log_printf(LOG_INFO "Loaded initrd from command line option\n");
        pages_size = size;  // the block's pages are counted from its total
    } else if (EFI_ERROR(status)) {
        return status;
    }
    return install_location(base, size, pages_size, table);
}

}  // namespace

extern "C" EFI_STATUS load_initrd(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, UINT32 soft_limit,
                                  UINT32 hard_limit, initrd_location** table)
{
    if (no_initrd)
        return EFI_SUCCESS;
    const EFI_STATUS status = load_and_install(loaded_image, soft_limit, hard_limit, table);
    if (EFI_ERROR(status))
        log_printf(LOG_ERR "ERROR: Failed to load initrd: 0x%lx\n",
                   static_cast<unsigned long>(status));
    return status;
}
