/*
 * Gives the loader a host-side firmware to call: reset() wires static tables to the callbacks here
 * and points system_table at them, so a target calls it before running loader code. The pool
 * callbacks share one counter, which live_blocks() reports. reset() leaves that counter alone, so
 * a block leaked by one input still counts in the next.
 */
#include "fuzz/support/fuzz_firmware.h"

#include "tests/support/loader_state.h"

#include <cstdlib>
#include <cstring>

namespace fuzz_firmware {
namespace {

EFI_SYSTEM_TABLE st;
EFI_BOOT_SERVICES bs;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
int live = 0;

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer)
{
    *buffer = std::malloc(size == 0 ? 1 : size);
    if (*buffer == nullptr)
        return EFI_OUT_OF_RESOURCES;
    // The nonzero fill makes loader code that expects zeroed pool memory misbehave visibly.
    std::memset(*buffer, 0xaf, size);
    ++live;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(VOID* buffer)
{
    std::free(buffer);
    --live;
    return EFI_SUCCESS;
}

// No protocol is installed: the measurements look for the TPM and find none.
EFI_STATUS EFIAPI locate_protocol(EFI_GUID*, VOID*, VOID** interface)
{
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, CHAR16* text)
{
    if (self != &con_out)
        std::abort();
    // The console's buffer holds at most 127 units and the zero unit.
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    if (n == 0 || n > 127)
        std::abort();
    return EFI_SUCCESS;
}

}  // namespace

void reset()
{
    st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st.BootServices = &bs;
    st.ConOut = &con_out;
    bs.AllocatePool = &allocate_pool;
    bs.FreePool = &free_pool;
    bs.LocateProtocol = &locate_protocol;
    con_out.OutputString = &output_string;
    reset_loader_state();
    system_table = &st;
}

int live_blocks()
{
    return live;
}

}  // namespace fuzz_firmware
