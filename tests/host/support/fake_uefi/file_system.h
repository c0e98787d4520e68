// File systems of the fake firmware: volumes (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on a handle of
// their own, with a device path) holding in-memory files, opened through EFI_FILE_PROTOCOL.
// Names are looked up from the root as FAT does, without regard to case, with backslashes as
// separators (a slash is no separator). A file can be made to report a size other than its
// contents (reported_size). Every handle that OpenVolume or Open hands out must be closed once:
// the report lists handles left open and handles closed twice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_uefi/machine.h"
#include "uefi/efi_file.h"

namespace fake_uefi {

struct FakeFile {
    std::u16string path;  // from the root, without a leading backslash: u"EFI\\a.img"
    std::vector<uint8_t> data;
    int64_t reported_size = -1;  // FileSize in GetInfo when >= 0, else data.size()
};

struct Volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol{};
    EFI_HANDLE handle = nullptr;
    std::vector<FakeFile> files;
};

struct FileSystems : Machine::Extension {
    struct OpenHandle {
        EFI_FILE_PROTOCOL protocol{};
        Volume* volume = nullptr;
        const FakeFile* file = nullptr;  // NULL for the root directory
        uint64_t position = 0;
        bool open = true;
        std::string what;
    };
    std::vector<std::unique_ptr<Volume>> volumes;
    std::vector<std::unique_ptr<OpenHandle>> handles;
    std::vector<std::string> misuse;

    // A volume on a new handle with the device path of device_text ("VenHw(disk0)").
    Volume& add_volume(Machine& m, const std::u16string& device_text,
                       std::vector<FakeFile> files = {});
    size_t open_count() const;
    void report(std::vector<std::string>& findings) const override;
};

std::vector<uint8_t> bytes_of(const std::string& text);

}  // namespace fake_uefi
