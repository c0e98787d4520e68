// Stand-ins for loader routines that other areas of the loader provide and that are not in this
// tree yet. Each is weak: the real definition replaces it as soon as it is linked in, and each
// fails the way its caller treats as "nothing there". Remove an entry once its area has landed.

#include "uefi/loader.h"

extern "C" {

__attribute__((weak)) EFI_STATUS snapshot_memory_map(memory_map_record**, int)
{
    return EFI_LOAD_ERROR;
}

__attribute__((weak)) EFI_STATUS alloc_pages_below(UINT32, UINT32*, UINT32)
{
    return EFI_OUT_OF_RESOURCES;
}

__attribute__((weak)) void free_page_range(UINT32, UINT32) {}

__attribute__((weak)) secure_boot_state query_secure_boot_state(void)
{
    return secure_boot_undetermined;
}

__attribute__((weak)) EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL*,
                                                            const CHAR16*, INT32, UINT32,
                                                            UINT32, UINT32*, UINT32*)
{
    return EFI_UNSUPPORTED;
}

__attribute__((weak)) void record_exit_cpu_state(void) {}

}  // extern "C"
