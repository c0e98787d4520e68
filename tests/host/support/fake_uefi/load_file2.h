// An initrd device of the fake firmware: EFI_LOAD_FILE2_PROTOCOL on a handle whose device path
// is the initrd vendor media path (or any other path a test gives), serving `data`. The size
// query (no buffer, or one too small) answers EFI_BUFFER_TOO_SMALL with the size, unless a test
// sets size_answer; `delivered` can make a load report another byte count than it copied.
#pragma once

#include <cstdint>
#include <vector>

#include "support/fake_uefi/machine.h"
#include "uefi/efi_load_file.h"

namespace fake_uefi {

struct LoadFile2Device : Machine::Extension {
    EFI_LOAD_FILE2_PROTOCOL protocol{};
    EFI_HANDLE handle = nullptr;
    std::vector<uint8_t> path;
    std::vector<uint8_t> data;
    EFI_STATUS size_answer = EFI_BUFFER_TOO_SMALL;
    int64_t delivered = -1;                 // < 0: data.size()
    std::vector<std::vector<uint8_t>> paths_asked;  // FilePath of each call, to its end node

    // Installs the protocol and the device path (the initrd media path when path is empty).
    void attach(Machine& m, std::vector<uint8_t> contents, std::vector<uint8_t> device_path = {});
};

}  // namespace fake_uefi
