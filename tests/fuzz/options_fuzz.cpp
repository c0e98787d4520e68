// The option parser with arbitrary lines: the tokenizer must stay inside the line and make
// progress, and the parser must leave its line unchanged and free its copy.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/char_class.h"
#include "fuzz/support/fuzz_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n)
{
    fuzz_firmware::reset();
    size_t len = strnlen(reinterpret_cast<const char*>(data), n);
    char* line = static_cast<char*>(std::malloc(len + 1));
    std::memcpy(line, data, len);
    line[len] = '\0';

    if (parse_boot_options(line) != EFI_SUCCESS)
        std::abort();
    if (std::memcmp(line, data, len) != 0 || fuzz_firmware::live_blocks() != 0)
        std::abort();

    // The tokenizer over the whole line, in place.
    char* p = const_cast<char*>(skip_blanks(line));
    while (*p != '\0') {
        char *param, *val;
        char* next = next_option_token(p, &param, &val);
        if (next <= p || next > line + len || param < line || param > line + len)
            std::abort();
        if (val != nullptr && (val < line || val > line + len))
            std::abort();
        if (val != nullptr)
            list_has_option(val, param);
        p = next;
    }
    std::free(line);
    return 0;
}
