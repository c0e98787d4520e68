// PCI devices on the fake firmware: each is a handle with EFI_PCI_IO_PROTOCOL (GetLocation,
// Pci.Read and Pci.Write of the 16-bit class-code and command registers) and a driver that
// DisconnectController takes off.
#pragma once

#include <memory>
#include <vector>

#include "support/fake_uefi/machine.h"
#include "uefi/efi_pci.h"

namespace fake_uefi {

struct PciDevice {
    EFI_PCI_IO_PROTOCOL io{};  // first member: the interface pointer is the device
    EFI_HANDLE handle = nullptr;
    UINTN bus = 0;
    UINTN device = 0;
    UINT16 class_code = 0;  // Base Class in the high byte, Sub-Class in the low byte
    UINT16 command = 0;
    bool driver_connected = true;
    unsigned command_reads = 0;
    unsigned command_writes = 0;
};

struct PciBus : Machine::Extension {
    std::vector<std::unique_ptr<PciDevice>> devices;
};

// Adds a device with its handle (in the order of LocateHandle's answer).
PciDevice& add_pci_device(Machine& m, UINTN bus, UINTN device, UINT16 class_code, UINT16 command);

}  // namespace fake_uefi
