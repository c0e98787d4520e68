// Measurement of tagged events into the TPM. Not part of this loader yet: every measurement
// answers EFI_UNSUPPORTED, as on a machine without a TPM, and the boot goes on.

#include "uefi/loader.h"

extern "C" EFI_STATUS extend_pcr_with_tagged_event(const void* data, UINT32 size, UINT32 event)
{
    (void)data;
    (void)size;
    (void)event;
    return EFI_UNSUPPORTED;
}
