// The ARM run-time ABI's unsigned division, checked against the host's own division.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

extern "C" {
// Compares both division helpers with the host's operators, over pairs of boundary values and then
// a repeatable pseudo-random sequence. The combined helper's 64-bit result carries the quotient in
// its low word and the remainder in its high word: 7 / 2 gives 0x0000000100000003.
uint32_t __aeabi_uidiv(uint32_t numerator, uint32_t divisor);
uint64_t __aeabi_uidivmod(uint32_t numerator, uint32_t divisor);
}

namespace {

void expect_division(uint32_t n, uint32_t d)
{
    SCOPED_TRACE(testing::Message() << n << " / " << d);
    EXPECT_EQ(__aeabi_uidiv(n, d), n / d);
    const uint64_t qr = __aeabi_uidivmod(n, d);
    EXPECT_EQ(static_cast<uint32_t>(qr), n / d);        // r0
    EXPECT_EQ(static_cast<uint32_t>(qr >> 32), n % d);  // r1
}

TEST(AeabiDivision, EdgeValues)
{
    const uint32_t values[] = {0,          1,          2,          3,          7,
                               48,         960,        4095,       4096,       0x7fffffff,
                               0x80000000, 0x80000001, 0xfffffffe, 0xffffffff};
    for (uint32_t n : values)
        for (uint32_t d : values)
            if (d != 0)
                expect_division(n, d);
}

TEST(AeabiDivision, RandomValues)
{
    std::mt19937 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        const uint32_t n = rng();
        // The random shift spreads divisors over all bit lengths; unshifted ones would mostly be
        // huge and give tiny quotients. It can also produce 0, which the host division cannot
        // take.
        uint32_t d = rng() >> (rng() % 32);
        if (d == 0)
            d = 1;
        expect_division(n, d);
    }
}

}  // namespace
