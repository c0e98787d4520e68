// The formatter with arbitrary format strings and arguments. Input: a mode byte, two bytes of
// buffer size, the format (up to a 0 byte), then the bytes of the arguments.
//   mode bit 0 clear: every argument slot is a string pointer (8-bit and UTF-16 text made
//     from the input, or NULL), so any conversion may read any slot;
//   mode bit 0 set: every slot is an arbitrary 32-bit value, and the format has no 's'.
// The output buffer has exactly the given size; the formatter may not write outside it, and
// its result must not depend on the size.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "uefi/loader.h"

namespace {

constexpr size_t kSlots = 64;
constexpr int kMaxSpecifiers = 12;  // each takes at most 5 slots (* width, * precision, ll)

// A heap copy of the bytes, padded to an even length and ended by a zero UTF-16 unit, so it
// reads as a NUL-terminated 8-bit text and as a NUL-terminated UTF-16 text.
uint8_t* text_copy(const uint8_t* data, size_t n)
{
    size_t even = (n + 1) & ~size_t(1);
    uint8_t* p = static_cast<uint8_t*>(std::malloc(even + 2));
    std::memcpy(p, data, n);
    std::memset(p + n, 0, even + 2 - n);
    return p;
}

#define S8(i) s[i], s[i + 1], s[i + 2], s[i + 3], s[i + 4], s[i + 5], s[i + 6], s[i + 7]
#define ALL_SLOTS S8(0), S8(8), S8(16), S8(24), S8(32), S8(40), S8(48), S8(56)

int run(char* buffer, UINT32 size, const char* format, const uintptr_t* s)
{
    return format_bounded(buffer, size, format, ALL_SLOTS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n)
{
    if (n < 3)
        return 0;
    const bool numbers = data[0] & 1;
    const UINT32 size = (data[1] | (data[2] << 8)) % 1100;
    data += 3;
    n -= 3;

    std::vector<char> format;
    int specifiers = 0;
    size_t i = 0;
    for (; i < n && data[i] != 0; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '%' && ++specifiers > kMaxSpecifiers)
            break;
        if (numbers && c == 's')
            c = 'd';
        format.push_back(c);
    }
    format.push_back('\0');
    for (; i < n && data[i] != 0; ++i) {
    }
    const uint8_t* rest = data + (i < n ? i + 1 : n);
    size_t rest_n = data + n - rest;

    uintptr_t slots[kSlots];
    uint8_t* narrow = nullptr;
    uint8_t* wide = nullptr;
    if (numbers) {
        for (size_t k = 0; k < kSlots; ++k) {
            uint32_t v = 0;
            if (rest_n >= 4 * (k + 1))
                std::memcpy(&v, rest + 4 * k, 4);
            else
                v = static_cast<uint32_t>(k * 0x9e3779b9u);
            slots[k] = v;
        }
    } else {
        size_t half = rest_n / 2;
        narrow = text_copy(rest, half);
        wide = text_copy(rest + half, rest_n - half);
        for (size_t k = 0; k < kSlots; ++k) {
            uint8_t pick = k < rest_n ? rest[k] % 3 : static_cast<uint8_t>(k % 3);
            slots[k] = pick == 0 ? reinterpret_cast<uintptr_t>(narrow)
                       : pick == 1 ? reinterpret_cast<uintptr_t>(wide)
                                   : 0;
        }
    }

    char* out = size == 0 ? nullptr : static_cast<char*>(std::malloc(size));
    int result = run(out, size, format.data(), slots);
    if (result < 0)
        std::abort();
    if (size != 0 && out[static_cast<UINT32>(result) < size - 1 ? result : size - 1] != '\0')
        std::abort();
    char big[2048];
    if (run(big, sizeof big, format.data(), slots) != result)
        std::abort();
    std::free(out);
    std::free(narrow);
    std::free(wide);
    return 0;
}
