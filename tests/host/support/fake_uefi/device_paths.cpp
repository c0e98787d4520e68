// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL.ConvertTextToDevicePath and LocateDevicePath (see
// device_paths.h).

#include "support/fake_uefi/device_paths.h"

#include <cstring>

namespace fake_uefi {

// The length counts the 4-byte header and is stored low byte first: a 300-byte payload gives 304,
// stored as 0x30, 0x01. The field has 16 bits, so a payload may be at most 65531 bytes.
std::vector<uint8_t> device_path_node(uint8_t type, uint8_t subtype,
                                      const std::vector<uint8_t>& payload)
{
    const size_t length = 4 + payload.size();
    std::vector<uint8_t> node = {type, subtype, static_cast<uint8_t>(length),
                                 static_cast<uint8_t>(length >> 8)};
    node.insert(node.end(), payload.begin(), payload.end());
    return node;
}

std::vector<uint8_t> end_node()
{
    return device_path_node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
}

namespace {

// The buffer starts zeroed and two bytes longer when a NUL is wanted, so copying just the text
// leaves the terminator in place.
std::vector<uint8_t> utf16_bytes(const std::u16string& text, bool nul)
{
    std::vector<uint8_t> out(text.size() * 2 + (nul ? 2 : 0), 0);
    copy_bytes(out.data(), text.data(), text.size() * 2);
    return out;
}

}  // namespace

// Empty pieces from leading, doubled or trailing slashes add no node, and empty text gives a lone
// end node. For example, "PciRoot(0x0)/a" becomes a 28-byte hardware node (4 + 12 * 2), an 8-byte
// file node (4 + 2 + 2 for the NUL) and the 4-byte end node, 40 bytes in all.
std::vector<uint8_t> device_path_from_text(const std::u16string& text)
{
    std::vector<uint8_t> path;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find(u'/', begin);
        if (end == std::u16string::npos)
            end = text.size();
        const std::u16string piece = text.substr(begin, end - begin);
        if (!piece.empty()) {
            const size_t paren = piece.find(u'(');
            // A name must precede the parenthesis and the piece must end with one, so "(x)" and
            // "a(1).efi" are both file paths.
            const bool device_node = paren != std::u16string::npos && paren > 0 &&
                                     piece.back() == u')';
            std::vector<uint8_t> node =
                device_node ? device_path_node(HARDWARE_DEVICE_PATH, 4, utf16_bytes(piece, false))
                            : device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                               utf16_bytes(piece, true));
            path.insert(path.end(), node.begin(), node.end());
        }
        begin = end + 1;
    }
    std::vector<uint8_t> e = end_node();
    path.insert(path.end(), e.begin(), e.end());
    return path;
}

// The handle gets a pointer into the stored bytes, so they must stay unchanged in size while it is
// installed. Holding each vector by unique_ptr keeps the returned reference valid when more paths
// are added.
const std::vector<uint8_t>& DevicePaths::give_device_path(Machine& m, EFI_HANDLE handle,
                                                          const std::u16string& text)
{
    installed.push_back(std::make_unique<std::vector<uint8_t>>(device_path_from_text(text)));
    m.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, installed.back()->data());
    return *installed.back();
}

void DevicePaths::remove_protocol(Machine& m)
{
    m.uninstall_protocol(protocol_handle, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID);
}

namespace {

// A test's entry in conversions takes precedence over the regular conversion and is handed out
// unchecked, which is how malformed nodes reach the loader.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI convert_text_to_device_path(CONST CHAR16* text)
{
    ServiceCall call("ConvertTextToDevicePath",
                     text ? utf16_to_utf8(text) : std::string("(null)"));
    if (call.injected() || text == nullptr)
        return nullptr;
    Machine& m = call.machine();
    DevicePaths& d = m.state<DevicePaths>();
    const std::u16string key(text);
    auto it = d.conversions.find(key);
    const std::vector<uint8_t> bytes = it != d.conversions.end() ? it->second
                                                                 : device_path_from_text(key);
    // Only a conversions entry can be empty here, since the regular conversion ends with at least
    // an end node.
    if (bytes.empty()) {
        call.finish(EFI_NOT_FOUND);
        return nullptr;
    }
    VOID* out = nullptr;
    // Allocating through the boot services table makes this an ordinary pool allocation, so a
    // failing AllocatePool also makes the conversion return NULL.
    if (EFI_ERROR(m.boot_services().AllocatePool(EfiBootServicesData,
                                                 static_cast<UINTN>(bytes.size()), &out)))
        return nullptr;
    copy_bytes(out, bytes.data(), bytes.size());
    call.finish(EFI_SUCCESS);
    return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(out);
}

size_t node_length(const uint8_t* node)
{
    return static_cast<size_t>(node[2]) | static_cast<size_t>(node[3]) << 8;
}

// Looks at the type alone, so an end node of any subtype stops the walk.
bool is_end(const uint8_t* node)
{
    return node[0] == END_DEVICE_PATH_TYPE;
}

// Bytes of the device's nodes (its end node excluded) when they begin the path, else 0.
size_t prefix_length(const uint8_t* device, const uint8_t* path)
{
    size_t offset = 0;
    while (!is_end(device + offset)) {
        const size_t len = node_length(device + offset);
        // The order matters: a length below 4 would stall or misalign the walk, and equal lengths
        // must be known before memcmp reads that many bytes from both nodes. One mismatch rejects
        // the whole device, as a partial match is no prefix.
        if (len < 4 || is_end(path + offset) || node_length(path + offset) != len ||
            std::memcmp(device + offset, path + offset, len) != 0)
            return 0;
        offset += len;
    }
    return offset;
}

EFI_STATUS EFIAPI locate_device_path(EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                                     EFI_HANDLE* device)
{
    ServiceCall call("LocateDevicePath", protocol ? guid_text(*protocol) : std::string("(null)"));
    if (call.injected())
        return call.status();
    if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    Machine& m = call.machine();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*path);
    size_t best = 0;
    EFI_HANDLE best_handle = nullptr;
    for (EFI_HANDLE h : m.handles_with(*protocol)) {
        const void* own = m.protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID);
        if (own == nullptr)
            continue;
        const size_t n = prefix_length(static_cast<const uint8_t*>(own), p);
        // Starting from 0 with a strict comparison means that a device that does not match, or
        // whose path is only an end node, is never chosen. Among equal lengths the first handle
        // stays. With devices matching 28 and 40 bytes, the 40-byte one wins and the path moves on
        // by 40.
        if (n > best) {
            best = n;
            best_handle = h;
        }
    }
    // The caller's path and device are written only past this point, so a failed search leaves
    // both as they were.
    if (best_handle == nullptr)
        return call.finish(EFI_NOT_FOUND);
    *device = best_handle;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(p + best));
    return call.finish(EFI_SUCCESS);
}

}  // namespace
}  // namespace fake_uefi

FAKE_UEFI_EXTENSION(device_paths)
{
    // The protocol structure lives in the machine's state because the installed interface is a
    // pointer to it.
    fake_uefi::DevicePaths& d = machine.state<fake_uefi::DevicePaths>();
    d.protocol.ConvertTextToDevicePath = &fake_uefi::convert_text_to_device_path;
    d.protocol_handle = machine.new_handle();
    machine.install_protocol(d.protocol_handle, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
                             &d.protocol);
    machine.boot_services().LocateDevicePath = &fake_uefi::locate_device_path;
}
