// Files named on the command line: every file that one file option of the load options names,
// loaded back to back into one block of EfiLoaderData pages. A name is the text of a device
// path ending in a file path, or a path on the volume that the image itself was loaded from.

#include "common/mem.h"
#include "uefi/loader.h"

extern "C" {
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* text_to_path_protocol = nullptr;
}

namespace {

// GetInfo's buffer: EFI_FILE_INFO's fixed fields, then its FileName, which before the Open
// holds the name to open and afterwards the firmware's file information.
struct file_info_buffer {
    EFI_FILE_INFO_HEADER header;
    CHAR16 name[FILE_NAME_UNITS];
};
static_assert(sizeof(file_info_buffer) == 592, "file information buffer of 592 bytes");
static_assert(offsetof(file_info_buffer, name) == 80, "the name is EFI_FILE_INFO's FileName");

// The files loaded so far: their total, and the bytes that the block was allocated for (same
// page count, so either frees it whole).
struct file_block {
    UINT32 addr;
    UINT32 total;
    UINT32 allocated;
};

UINT32 page_count(UINT32 bytes)
{
    return (bytes >> EFI_PAGE_SHIFT) + ((bytes & (EFI_PAGE_SIZE - 1)) != 0);
}

EFI_BOOT_SERVICES* boot_services()
{
    return system_table->BootServices;
}

// Road A: the name read as the text of a device path. EFI_NOT_FOUND or EFI_UNSUPPORTED mean
// "not a device with a file system" and send the caller to the image's own volume; any other
// failure is the whole call's.
EFI_STATUS open_named_volume(CHAR16* name, EFI_FILE_PROTOCOL** volume)
{
    EFI_BOOT_SERVICES* bs = boot_services();
    if (text_to_path_protocol == nullptr &&
        EFI_ERROR(bs->LocateProtocol(efi_guid_arg(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID),
                                     nullptr, reinterpret_cast<void**>(&text_to_path_protocol)))) {
        text_to_path_protocol = nullptr;  // looked up again for the next file
        return EFI_UNSUPPORTED;
    }

    EFI_DEVICE_PATH_PROTOCOL* const converted =
        text_to_path_protocol->ConvertTextToDevicePath(name);
    if (converted == nullptr)
        return EFI_NOT_FOUND;

    EFI_STATUS status;
    EFI_DEVICE_PATH_PROTOCOL* rest = converted;
    EFI_HANDLE device = nullptr;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
    if (EFI_ERROR(bs->LocateDevicePath(efi_guid_arg(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), &rest,
                                       &device)) ||
        rest == nullptr ||
        EFI_ERROR(bs->HandleProtocol(device, efi_guid_arg(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID),
                                     reinterpret_cast<void**>(&fs)))) {
        status = EFI_NOT_FOUND;
    } else {
        // What remains after the device must start with a file-path node. A node shorter
        // than its own header is malformed and counts as unexpected.
        const UINT32 length = device_path_node_length(rest);
        if (rest->Type != MEDIA_DEVICE_PATH || rest->SubType != MEDIA_FILEPATH_DP ||
            length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
            log_printf(LOG_WARN "WARNING: Unexpected device path node type: (%x, %x)\n",
                       static_cast<unsigned>(rest->Type), static_cast<unsigned>(rest->SubType));
            status = EFI_LOAD_ERROR;
        } else {
            // The node's text replaces the name (nodes are byte-packed: copied bytewise).
            UINT32 units = (length - sizeof(EFI_DEVICE_PATH_PROTOCOL)) >> 1;
            if (units > FILE_NAME_UNITS - 1)
                units = FILE_NAME_UNITS - 1;
            memcpy(name, reinterpret_cast<const UINT8*>(rest) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                   units * sizeof(CHAR16));
            name[units] = 0;
            status = fs->OpenVolume(fs, volume);
            if (EFI_ERROR(status))
                log_printf(LOG_ERR "ERROR: Failed to open volume\n");
        }
    }

    // The converted path is the converter's pool memory, ours to release; its text has been
    // copied by now.
    bs->FreePool(converted);
    return status;
}

// Road B: the image's own volume.
EFI_STATUS open_own_volume(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, EFI_FILE_PROTOCOL** volume)
{
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
    EFI_STATUS status = boot_services()->HandleProtocol(
        loaded_image->DeviceHandle, efi_guid_arg(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID),
        reinterpret_cast<void**>(&fs));
    if (EFI_ERROR(status)) {
        log_printf(LOG_ERR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = fs->OpenVolume(fs, volume);
    if (EFI_ERROR(status))
        log_printf(LOG_ERR "ERROR: Failed to open volume\n");
    return status;
}

// A block for new_total bytes, at or below the soft limit when it lies below the hard one and
// that succeeds, else at or below the hard limit.
EFI_STATUS allocate_block(UINT32 new_total, UINT32 soft_limit, UINT32 hard_limit, UINT32* addr)
{
    if (soft_limit < hard_limit) {
        const EFI_STATUS status = alloc_pages_below(new_total, addr, soft_limit);
        if (status != EFI_OUT_OF_RESOURCES)
            return status;
    }
    return alloc_pages_below(new_total, addr, hard_limit);
}

// Reads size bytes of the file into dst. Each Read asks for every byte still missing. A Read
// that succeeds with no bytes (or more than were asked for) while bytes are missing means the
// file is shorter than its information said: the call fails instead of looping or running on.
EFI_STATUS read_whole_file(EFI_FILE_PROTOCOL* file, UINT8* dst, UINT32 size)
{
    UINT32 remaining = size;
    while (remaining != 0) {
        UINTN chunk = remaining;
        EFI_STATUS status = file->Read(file, &chunk, dst);
        if (!EFI_ERROR(status) && (chunk == 0 || chunk > remaining))
            status = EFI_LOAD_ERROR;
        if (EFI_ERROR(status)) {
            log_printf(LOG_ERR "ERROR: Failed to read file\n");
            return status;
        }
        dst += chunk;
        remaining -= chunk;
    }
    return EFI_SUCCESS;
}

// Opens the file named in info.name on its volume, grows the block when its pages do not hold
// the file and reads the file in behind the files before it. On failure the caller frees the
// block (block->allocated bytes); both handles are closed here.
EFI_STATUS load_one_file(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, file_info_buffer* info,
                         UINT32 soft_limit, UINT32 hard_limit, file_block* block)
{
    EFI_FILE_PROTOCOL* volume = nullptr;
    EFI_STATUS status = open_named_volume(info->name, &volume);
    if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED)
        status = open_own_volume(loaded_image, &volume);
    if (EFI_ERROR(status))
        return status;

    for (CHAR16* p = info->name; *p != 0; ++p)
        if (*p == u'/')
            *p = u'\\';

    EFI_FILE_PROTOCOL* file = nullptr;
    status = volume->Open(volume, &file, info->name, EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(status)) {
        log_printf(LOG_ERR "ERROR: Failed to open file: %ls\n", info->name);
        volume->Close(volume);
        return status;
    }

    UINTN info_size = sizeof(*info);
    status = file->GetInfo(file, efi_guid_arg(EFI_FILE_INFO_ID), &info_size, info);
    if (EFI_ERROR(status)) {
        log_printf(LOG_ERR "ERROR: Failed to get file info\n");
    } else if (info->header.FileSize > 0xffffffffull - block->total) {
        // Sizes and the total are 32-bit: a file of 4 GiB or more, or one that would carry the
        // total past 0xffffffff, cannot be placed and is refused before anything is read.
        log_printf(LOG_ERR "ERROR: File too large to load\n");
        status = EFI_OUT_OF_RESOURCES;
    } else {
        const UINT32 size = static_cast<UINT32>(info->header.FileSize);
        const UINT32 new_total = block->total + size;
        if (page_count(new_total) > page_count(block->total)) {
            UINT32 grown = 0;
            status = allocate_block(new_total, soft_limit, hard_limit, &grown);
            if (EFI_ERROR(status)) {
                log_printf(LOG_ERR "ERROR: Failed to allocate memory for files\n");
            } else {
                if (block->total != 0) {
                    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(grown)),
                           reinterpret_cast<const void*>(static_cast<uintptr_t>(block->addr)),
                           block->total);
                    free_page_range(block->total, block->addr);
                }
                block->addr = grown;
                block->allocated = new_total;
            }
        }
        if (!EFI_ERROR(status)) {
            status = read_whole_file(
                file, reinterpret_cast<UINT8*>(static_cast<uintptr_t>(block->addr)) + block->total,
                size);
            if (!EFI_ERROR(status))
                block->total = new_total;
        }
    }

    file->Close(file);
    volume->Close(volume);
    return status;
}

}  // namespace

extern "C" EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                                 const CHAR16* option, INT32 opt_bytes,
                                                 UINT32 soft_limit, UINT32 hard_limit,
                                                 UINT32* addr, UINT32* size)
{
    if (addr == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;

    CHAR16* options = static_cast<CHAR16*>(loaded_image->LoadOptions);
    UINT32 options_size = loaded_image->LoadOptionsSize;
    load_options_hook(&options, &options_size);
    file_option_cursor cursor{options, options != nullptr ? options_size >> 1 : 0};

    file_info_buffer info;
    file_block block{0, 0, 0};
    while (next_file_option_name(&cursor, option, opt_bytes, info.name)) {
        const EFI_STATUS status = load_one_file(loaded_image, &info, soft_limit, hard_limit,
                                                &block);
        if (EFI_ERROR(status)) {
            // Later names are not tried; the files loaded so far are given up.
            free_page_range(block.allocated, block.addr);
            return status;
        }
    }

    *addr = block.addr;
    *size = block.total;
    // Shown with "efi=debug" only: the system test reads it to see, under the real firmware,
    // that the files came in whole.
    if (block.total != 0)
        log_printf(LOG_DEBUG "DEBUG: Loaded %u bytes of files named by %ls at 0x%lx\n",
                   block.total, option, static_cast<unsigned long>(block.addr));
    return block.total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}
