// EFI_LOAD_FILE2_PROTOCOL.LoadFile of the fake initrd device (see load_file2.h).

#include "support/fake_uefi/load_file2.h"

#include <cstring>

#include "uefi/loader.h"

namespace fake_uefi {

namespace {

// Copies a device path node by node, end node included. Bytes 2 and 3 hold the node length, low
// byte first: 0x14 0x01 gives 0x114 = 276.
std::vector<uint8_t> path_bytes(const EFI_DEVICE_PATH_PROTOCOL* path)
{
    std::vector<uint8_t> out;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
    for (;;) {
        const size_t len = p[2] | p[3] << 8;
        out.insert(out.end(), p, p + (len < 4 ? 4 : len));
        // The type byte alone decides, so an end-of-instance node stops the walk too. A length
        // below the 4-byte node header also ends it; with length 0, p would never advance.
        if (p[0] == 0x7f || len < 4)
            return out;
        p += len;
    }
}

EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                            BOOLEAN boot_policy, UINTN* size, VOID* buffer)
{
    ServiceCall call("LoadFile2.LoadFile",
                     strprintf("size=%u buffer=%s boot_policy=%u", size ? *size : 0u,
                               buffer ? "yes" : "no", boot_policy));
    if (call.injected())
        return call.status();
    LoadFile2Device& d = call.machine().state<LoadFile2Device>();
    if (self != &d.protocol || file_path == nullptr || size == nullptr || boot_policy != 0)
        return call.finish(EFI_INVALID_PARAMETER);
    d.paths_asked.push_back(path_bytes(file_path));
    // Both cases report the full size so that the caller can allocate and ask again, but
    // size_answer applies just to a missing buffer. With 10 bytes of data, a 4-byte buffer gets
    // *size = 10.
    if (buffer == nullptr || *size < d.data.size()) {
        *size = static_cast<UINTN>(d.data.size());
        return call.finish(buffer == nullptr ? d.size_answer : EFI_BUFFER_TOO_SMALL);
    }
    copy_bytes(buffer, d.data.data(), d.data.size());
    *size = static_cast<UINTN>(d.delivered < 0 ? d.data.size() : d.delivered);
    return call.finish(EFI_SUCCESS);
}

}  // namespace

void LoadFile2Device::attach(Machine& m, std::vector<uint8_t> contents,
                             std::vector<uint8_t> device_path)
{
    data = std::move(contents);
    path = device_path.empty()
               ? std::vector<uint8_t>(initrd_device_path.bytes, initrd_device_path.bytes + 24)
               : std::move(device_path);
    protocol.LoadFile = &load_file;
    handle = m.new_handle();
    // The handle database keeps these raw pointers, so path must be filled first and left alone
    // afterwards.
    m.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, path.data());
    m.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol);
}

}  // namespace fake_uefi

// A new machine has no initrd device until attach() is called.
FAKE_UEFI_EXTENSION(load_file2)
{
    (void)machine;
}
