// The load-options conversion with arbitrary UTF-16: the options lie in a heap block of
// exactly LoadOptionsSize bytes, so reading past them shows; the line must stay below 1024
// bytes, inside its buffer, and parse without fault.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/support/fuzz_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n)
{
    fuzz_firmware::reset();
    // Exactly LoadOptionsSize bytes, odd sizes included.
    uint8_t* options = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
    std::memcpy(options, data, n);

    EFI_LOADED_IMAGE_PROTOCOL image{};
    image.LoadOptions = n == 0 ? nullptr : options;
    image.LoadOptionsSize = static_cast<UINT32>(n);

    UINT32 size = 0;
    char* line = load_options_to_cmdline(&image, &size);
    if (line == nullptr || size == 0 || size > 1024)
        std::abort();
    size_t len = strnlen(line, size);
    if (len >= size)
        std::abort();
    if (parse_boot_options(line) != EFI_SUCCESS)
        std::abort();
    system_table->BootServices->FreePool(line);
    if (fuzz_firmware::live_blocks() != 0)
        std::abort();
    std::free(options);
    return 0;
}
