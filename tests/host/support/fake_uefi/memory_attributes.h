// The memory-attribute protocol of the fake firmware: EFI_MEMORY_ATTRIBUTE_PROTOCOL over a
// page-by-page record of the access attributes (EFI_MEMORY_RP, EFI_MEMORY_RO, EFI_MEMORY_XP).
//
// Absent until a test installs it. Pages never given attributes have `unset`. As the UEFI
// specification describes the protocol: a length of 0, an address or length off a page
// boundary, a NULL Attributes pointer, or attributes 0 or outside the three access bits are
// EFI_INVALID_PARAMETER; GetMemoryAttributes over pages whose attributes differ answers
// EFI_NO_MAPPING. Calls are logged as "MemoryAttribute.<member>" with base, length and
// attributes in hexadecimal; failures are injected as for any service.
#pragma once

#include <cstdint>
#include <map>

#include "support/fake_uefi/machine.h"
#include "uefi/efi_memory_attribute.h"

namespace fake_uefi {

struct MemoryAttributes : Machine::Extension {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol{};
    EFI_HANDLE handle = nullptr;
    std::map<uint64_t, uint64_t> pages;  // page number -> attributes
    uint64_t unset = 0;

    void install(Machine& m);
    // Gives every page of [base, base + length) exactly these attributes.
    void assign(uint64_t base, uint64_t length, uint64_t attributes);
    uint64_t at(uint64_t address) const;
};

}  // namespace fake_uefi
