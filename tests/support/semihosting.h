// ARM semihosting for the tests' own bare-metal programs (the probe kernel and the HYP shim
// test program): one call, and a line builder whose lines go out through SYS_WRITE0.
#ifndef KELTU_TESTS_SEMIHOSTING_H
#define KELTU_TESTS_SEMIHOSTING_H

#include <stddef.h>
#include <stdint.h>

namespace semihosting {

constexpr uint32_t SYS_WRITE0 = 0x04;
constexpr uint32_t SYS_EXIT = 0x18;
constexpr uint32_t EXIT_OK = 0x20026;       // ADP_Stopped_ApplicationExit: QEMU exits with 0
constexpr uint32_t EXIT_FAILED = 0x20023;   // ADP_Stopped_RunTimeErrorUnknown: exit status 1

inline uint32_t call(uint32_t op, const void* arg)
{
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

// Builds one report line of "key=value" fields with 8-digit hexadecimal values.
struct line {
    char buf[640];
    size_t n = 0;
    void put(char c)
    {
        if (n + 1 < sizeof buf)
            buf[n++] = c;
    }
    void str(const char* s)
    {
        while (*s != '\0')
            put(*s++);
    }
    void hex(uint32_t v)
    {
        for (int i = 28; i >= 0; i -= 4)
            put("0123456789abcdef"[(v >> i) & 0xf]);
    }
    void field(const char* key, uint32_t v)
    {
        put(' ');
        str(key);
        put('=');
        hex(v);
    }
    void pair(const char* key, uint32_t before, uint32_t after)
    {
        field(key, before);
        put('/');
        hex(after);
    }
    void flush()
    {
        put('\n');
        buf[n] = '\0';
        call(SYS_WRITE0, buf);
        n = 0;
    }
};

}  // namespace semihosting

#endif
