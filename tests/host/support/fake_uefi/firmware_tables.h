// Configuration tables that the firmware itself offers: its device tree and its
// runtime-properties table. The machine keeps their memory; neither is in the ledger.
#pragma once

#include <cstdint>
#include <vector>

#include "support/fake_uefi/machine.h"

namespace fake_uefi {

struct FirmwareTables : Machine::Extension {
    std::vector<uint8_t> device_tree;
    EFI_RT_PROPERTIES_TABLE rt_properties{};
};

// Installs a copy of blob as the firmware's device-tree table and returns the copy.
void* add_device_tree_table(Machine& m, const std::vector<uint8_t>& blob);
void add_rt_properties_table(Machine& m, UINT32 runtime_services_supported);

}  // namespace fake_uefi
