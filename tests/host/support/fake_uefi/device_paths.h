// Device paths of the fake firmware: the text-to-device-path protocol and LocateDevicePath.
//
// Text is converted node by node at each '/': a node written Name(arguments) becomes a vendor
// hardware node that carries its text, anything else a media file-path node with its text and a
// NUL; an end node follows. Tests can make the converter answer any bytes for a given text
// (malformed nodes, NULL). The converted path is pool memory of the caller's, in the ledger.
// LocateDevicePath finds the handle with the protocol whose own device path is the longest
// node-by-node prefix of the path, and moves the path past it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/fake_uefi/machine.h"
#include "uefi/efi_file.h"

namespace fake_uefi {

std::vector<uint8_t> device_path_from_text(const std::u16string& text);
std::vector<uint8_t> device_path_node(uint8_t type, uint8_t subtype,
                                      const std::vector<uint8_t>& payload);
std::vector<uint8_t> end_node();

struct DevicePaths : Machine::Extension {
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol{};
    EFI_HANDLE protocol_handle = nullptr;
    // Answers of the converter for given texts: the bytes of the path, or empty for NULL.
    std::map<std::u16string, std::vector<uint8_t>> conversions;
    // Device paths installed on handles (the bytes live here).
    std::vector<std::unique_ptr<std::vector<uint8_t>>> installed;

    // Installs the device path of `text` on the handle; returns its bytes.
    const std::vector<uint8_t>& give_device_path(Machine& m, EFI_HANDLE handle,
                                                 const std::u16string& text);
    // Takes the converter away, as on a firmware without it.
    void remove_protocol(Machine& m);
};

}  // namespace fake_uefi
