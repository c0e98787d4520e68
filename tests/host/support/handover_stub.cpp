// uefi_boot_continue for host builds; see handover_stub.h.

#include "support/handover_stub.h"

#include "uefi/loader.h"

extern "C" void uefi_boot_continue(UINT32 kernel_destination, void* tree, UINT32 tree_size)
{
    throw HandOver{kernel_destination, tree, tree_size};
}
