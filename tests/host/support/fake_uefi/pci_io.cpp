// PCI I/O devices and DisconnectController; see pci_io.h.

#include "support/fake_uefi/pci_io.h"

#include <cstring>

namespace fake_uefi {
namespace {

// Matches by the address of each device's embedded io, so an unknown or null pointer is compared
// but not dereferenced and gives nullptr.
PciDevice* device_of(EFI_PCI_IO_PROTOCOL* io)
{
    for (auto& d : Machine::current().state<PciBus>().devices)
        if (&d->io == io)
            return d.get();
    return nullptr;
}

EFI_STATUS EFIAPI get_location(EFI_PCI_IO_PROTOCOL* io, UINTN* segment, UINTN* bus,
                               UINTN* device, UINTN* function)
{
    // Looked up before the ServiceCall so that the log can carry the handle; for an unknown
    // interface it logs a null handle, and the refusal waits until an injected failure has had its
    // turn.
    PciDevice* d = device_of(io);
    ServiceCall call("PciIo.GetLocation", strprintf("%p", d ? d->handle : nullptr));
    if (call.injected())
        return call.status();
    if (d == nullptr || !segment || !bus || !device || !function)
        return call.finish(EFI_INVALID_PARAMETER);
    *segment = 0;
    *bus = d->bus;
    *device = d->device;
    *function = 0;
    return call.finish(EFI_SUCCESS);
}

// Returns a pointer into the device itself, so a read sees the latest command written. Offsets
// other than these two give nullptr, which pci_read turns into EFI_UNSUPPORTED.
UINT16* config_register(PciDevice* d, UINT32 offset)
{
    if (offset == PCI_CLASS_CODE_OFFSET)
        return &d->class_code;
    if (offset == PCI_COMMAND_OFFSET)
        return &d->command;
    return nullptr;
}

EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL* io, EFI_PCI_IO_PROTOCOL_WIDTH width,
                           UINT32 offset, UINTN count, VOID* buffer)
{
    PciDevice* d = device_of(io);
    ServiceCall call("PciIo.Pci.Read",
                     strprintf("%p offset=%#x width=%u", d ? d->handle : nullptr, offset, width));
    if (call.injected())
        return call.status();
    UINT16* reg = d ? config_register(d, offset) : nullptr;
    if (reg == nullptr || width != EfiPciIoWidthUint16 || count != 1 || buffer == nullptr)
        return call.finish(EFI_UNSUPPORTED);
    // The comparison adds 1 for the command register and 0 for the class code. Injected and
    // refused reads have returned by now and are not counted.
    d->command_reads += offset == PCI_COMMAND_OFFSET;
    std::memcpy(buffer, reg, 2);
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI pci_write(EFI_PCI_IO_PROTOCOL* io, EFI_PCI_IO_PROTOCOL_WIDTH width,
                            UINT32 offset, UINTN count, VOID* buffer)
{
    PciDevice* d = device_of(io);
    ServiceCall call("PciIo.Pci.Write",
                     strprintf("%p offset=%#x width=%u", d ? d->handle : nullptr, offset, width));
    if (call.injected())
        return call.status();
    // The offset is tested directly rather than through config_register, which would also let the
    // class code be written.
    if (d == nullptr || offset != PCI_COMMAND_OFFSET || width != EfiPciIoWidthUint16 ||
        count != 1 || buffer == nullptr)
        return call.finish(EFI_UNSUPPORTED);
    ++d->command_writes;
    // All 16 bits are replaced, with none masked or preserved: writing 0x0004 over 0x0007 leaves
    // 0x0004.
    std::memcpy(&d->command, buffer, 2);
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child)
{
    ServiceCall call("DisconnectController", strprintf("%p", controller));
    if (call.injected())
        return call.status();
    if (driver != nullptr || child != nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    // The flag is not tested first, so disconnecting the same controller twice succeeds both
    // times. A handle that belongs to no PCI device ends in EFI_NOT_FOUND.
    for (auto& d : call.machine().state<PciBus>().devices)
        if (d->handle == controller) {
            d->driver_connected = false;
            return call.finish(EFI_SUCCESS);
        }
    return call.finish(EFI_NOT_FOUND);
}

}  // namespace

PciDevice& add_pci_device(Machine& m, UINTN bus, UINTN device, UINT16 class_code, UINT16 command)
{
    // Each device has its own heap allocation because the installed protocol points at its io
    // member: growth of the devices vector moves the unique_ptrs, not the devices.
    auto d = std::make_unique<PciDevice>();
    d->io.GetLocation = &get_location;
    d->io.Pci.Read = &pci_read;
    d->io.Pci.Write = &pci_write;
    d->bus = bus;
    d->device = device;
    d->class_code = class_code;
    d->command = command;
    d->handle = m.new_handle();
    m.install_protocol(d->handle, EFI_PCI_IO_PROTOCOL_GUID, &d->io);
    m.state<PciBus>().devices.push_back(std::move(d));
    // The move above left d empty, so the reference comes from the vector's last element.
    return *m.state<PciBus>().devices.back();
}

}  // namespace fake_uefi

FAKE_UEFI_EXTENSION(pci_io)
{
    machine.boot_services().DisconnectController = &fake_uefi::disconnect_controller;
}
