// Unsigned 32-bit division for the ARM run-time ABI: the compiler calls these for every `/` and
// `%` on unsigned 32-bit values (ARMv7-A has no divide instruction). Only the UEFI loader
// divides. A divisor of 0 ends in the start-up code's halt.

#include <stdint.h>

#include "boot/unpack.h"

namespace {

// Restoring shift-and-subtract division, one quotient bit per step from the top. The bit
// shifted out of the partial remainder is kept, so divisors of 2^31 and above work too.
uint32_t divide(uint32_t numerator, uint32_t divisor, uint32_t* remainder)
{
    if (divisor == 0)
        division_by_zero_trap();
    uint32_t quotient = 0;
    uint32_t rest = 0;
    for (int bit = 31; bit >= 0; --bit) {
        const uint32_t carry = rest >> 31;
        rest = (rest << 1) | ((numerator >> bit) & 1u);
        if (carry != 0 || rest >= divisor) {
            rest -= divisor;
            quotient |= 1u << bit;
        }
    }
    *remainder = rest;
    return quotient;
}

}  // namespace

extern "C" {

// r0 = numerator / divisor.
uint32_t __aeabi_uidiv(uint32_t numerator, uint32_t divisor)
{
    uint32_t remainder;
    return divide(numerator, divisor, &remainder);
}

// r0 = quotient, r1 = remainder: a 64-bit result comes back in r0 (low word) and r1.
uint64_t __aeabi_uidivmod(uint32_t numerator, uint32_t divisor)
{
    uint32_t remainder;
    const uint32_t quotient = divide(numerator, divisor, &remainder);
    return static_cast<uint64_t>(remainder) << 32 | quotient;
}

}  // extern "C"
