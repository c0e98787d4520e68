// UEFI variables of the fake firmware: GetVariable over a store that tests fill.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_uefi/machine.h"

namespace fake_uefi {

struct Variables : Machine::Extension {
    struct Variable {
        std::u16string name;
        EFI_GUID vendor;
        uint32_t attributes;
        std::vector<uint8_t> data;
    };
    std::vector<Variable> store;

    void set(const std::u16string& name, const EFI_GUID& vendor, std::vector<uint8_t> data,
             uint32_t attributes = 0x7 /* non-volatile, boot and runtime access */);
    void remove(const std::u16string& name, const EFI_GUID& vendor);
    const Variable* find(const std::u16string& name, const EFI_GUID& vendor) const;
};

}  // namespace fake_uefi
