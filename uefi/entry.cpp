// UEFI entry point. The loader is not built yet: the firmware gets EFI_UNSUPPORTED back.

#include <stdint.h>

extern "C" uint32_t uefi_image_entry(void*, void*)
{
    return 0x80000003u;  // EFI_UNSUPPORTED
}
