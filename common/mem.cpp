// Memory comparison and search. Byte loops: they run with the MMU off too, where word accesses
// must be aligned, and their callers look at short areas. The block routines (memcpy, memmove,
// memset) are in mem_block.S.

#include "common/mem.h"

#include <stdint.h>

extern "C" {

int memcmp(const void* a, const void* b, size_t n)
{
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

void* memchr(const void* s, int c, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(s);
    for (size_t i = 0; i < n; ++i)
        if (p[i] == static_cast<uint8_t>(c))
            return const_cast<uint8_t*>(p + i);
    return nullptr;
}

}  // extern "C"
