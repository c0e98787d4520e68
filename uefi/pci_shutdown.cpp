// PCI DMA off ahead of the firmware exit ("efi=disable_early_pci_dma"): the drivers of PCI
// devices off bus 0 are disconnected, so that they stop their transfers, VGA-compatible display
// controllers excepted (the console may still be on them); then every PCI-to-PCI bridge stops
// forwarding bus-master cycles. Failures are reported or passed over, never fatal.

#include "uefi/efi_pci.h"
#include "uefi/loader.h"

namespace {

EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle)
{
    void* pci = nullptr;
    if (EFI_ERROR(system_table->BootServices->HandleProtocol(
            handle, efi_guid_arg(EFI_PCI_IO_PROTOCOL_GUID), &pci)))
        return nullptr;
    return static_cast<EFI_PCI_IO_PROTOCOL*>(pci);
}

bool read_config16(EFI_PCI_IO_PROTOCOL* pci, UINT32 offset, UINT16* value)
{
    return !EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value));
}

}  // namespace

extern "C" void disable_pci_bus_mastering(void)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;
    UINTN size = 0;
    EFI_STATUS status =
        bs->LocateHandle(ByProtocol, efi_guid_arg(EFI_PCI_IO_PROTOCOL_GUID), nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;  // no PCI device
    if (status != EFI_BUFFER_TOO_SMALL) {
        log_printf(LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }

    EFI_HANDLE* pci_handle = nullptr;
    if (EFI_ERROR(bs->AllocatePool(EfiLoaderData, size, reinterpret_cast<void**>(&pci_handle)))) {
        log_printf(LOG_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    if (EFI_ERROR(bs->LocateHandle(ByProtocol, efi_guid_arg(EFI_PCI_IO_PROTOCOL_GUID), nullptr,
                                   &size, pci_handle))) {
        log_printf(LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        bs->FreePool(pci_handle);
        return;
    }
    const UINTN count = size / sizeof(EFI_HANDLE);

    // Devices behind a bridge lose their drivers first, while the bridges still forward.
    for (UINTN i = 0; i < count; ++i) {
        EFI_PCI_IO_PROTOCOL* pci = pci_io_of(pci_handle[i]);
        if (pci == nullptr)
            continue;
        UINTN segment, bus, device, function;
        if (EFI_ERROR(pci->GetLocation(pci, &segment, &bus, &device, &function)) || bus == 0)
            continue;
        UINT16 class_code;
        if (!read_config16(pci, PCI_CLASS_CODE_OFFSET, &class_code) ||
            class_code == PCI_CLASS_DISPLAY_VGA)
            continue;
        bs->DisconnectController(pci_handle[i], nullptr, nullptr);
    }

    for (UINTN i = 0; i < count; ++i) {
        EFI_PCI_IO_PROTOCOL* pci = pci_io_of(pci_handle[i]);
        if (pci == nullptr)
            continue;
        UINT16 class_code, command;
        if (!read_config16(pci, PCI_CLASS_CODE_OFFSET, &class_code) ||
            class_code != PCI_CLASS_BRIDGE_PCI ||
            !read_config16(pci, PCI_COMMAND_OFFSET, &command) ||
            !(command & PCI_COMMAND_BUS_MASTER))
            continue;
        command &= static_cast<UINT16>(~PCI_COMMAND_BUS_MASTER);
        if (EFI_ERROR(pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command)))
            log_printf(LOG_ERR "ERROR: Failed to disable PCI busmastering\n");
    }

    bs->FreePool(pci_handle);
}
