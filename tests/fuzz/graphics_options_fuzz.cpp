// The "video=efifb:" item parser with arbitrary text: it must stay inside the text (the copy is
// exactly as long as the text and its NUL) and write only a known kind; and since an invalid item
// ends at the next comma, a valid item after one more comma always decides.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/support/fuzz_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n)
{
    fuzz_firmware::reset();
    const size_t len = strnlen(reinterpret_cast<const char*>(data), n);
    char* text = static_cast<char*>(std::malloc(len + 1));
    std::memcpy(text, data, len);
    text[len] = '\0';

    graphics_option = graphics_option_record{0, 0, 0, 0, 0};
    parse_framebuffer_options(text);
    if (graphics_option.kind > graphics_list)
        std::abort();

    // Whatever came before, a last item "list" after a comma is parsed and decides.
    char* with_list = static_cast<char*>(std::malloc(len + 6));
    std::memcpy(with_list, text, len);
    std::memcpy(with_list + len, ",list", 6);
    parse_framebuffer_options(with_list);
    if (graphics_option.kind != graphics_list)
        std::abort();

    std::free(with_list);
    std::free(text);
    return 0;
}
