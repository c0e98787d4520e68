// String routines.

#include "common/mem.h"

extern "C" {

size_t strlen(const char* s)
{
    size_t n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

size_t strnlen(const char* s, size_t max)
{
    size_t n = 0;
    // The bound is tested first, so s[max] is not read and s needs no NUL within max bytes.
    while (n < max && s[n] != '\0')
        ++n;
    return n;
}

int strcmp(const char* a, const char* b)
{
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    // Checking only x for NUL is enough: if b ends first, its 0 differs from the nonzero *x and
    // stops the loop.
    while (*x != '\0' && *x == *y) {
        ++x;
        ++y;
    }
    return *x == *y ? 0 : (*x < *y ? -1 : 1);
}

int strncmp(const char* a, const char* b, size_t n)
{
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
        if (x[i] == '\0')
            return 0;
    }
    return 0;
}

char* strrchr(const char* s, int c)
{
    const char* last = nullptr;
    for (;; ++s) {
        // Matching before the end test lets c == 0 return the terminator's address.
        if (*s == static_cast<char>(c))
            last = s;
        if (*s == '\0')
            return const_cast<char*>(last);
    }
}

char* strstr(const char* haystack, const char* needle)
{
    const size_t n = strlen(needle);
    // strncmp stops at the haystack's NUL, so a needle longer than the remaining text reads
    // nothing past it.
    for (; *haystack != '\0'; ++haystack)
        if (strncmp(haystack, needle, n) == 0)
            return const_cast<char*>(haystack);
    // An empty needle gets here only with an empty haystack; otherwise it matches on the first
    // pass.
    return n == 0 ? const_cast<char*>(haystack) : nullptr;
}

}  // extern "C"
