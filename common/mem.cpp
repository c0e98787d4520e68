// Memory routines. Byte loops on purpose: they run with the MMU off, where word accesses must
// be aligned, and their callers copy little outside the decoder, whose copies are short.

#include "common/mem.h"

#include <stdint.h>

extern "C" {

void* memcpy(void* dst, const void* src, size_t n)
{
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    while (n-- != 0)
        *d++ = *s++;
    return dst;
}

void* memmove(void* dst, const void* src, size_t n)
{
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (d <= s || d >= s + n)
        return memcpy(dst, src, n);
    d += n;
    s += n;
    while (n-- != 0)
        *--d = *--s;
    return dst;
}

void* memset(void* dst, int c, size_t n)
{
    uint8_t* d = static_cast<uint8_t*>(dst);
    while (n-- != 0)
        *d++ = static_cast<uint8_t>(c);
    return dst;
}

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
