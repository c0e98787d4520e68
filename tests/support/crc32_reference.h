// The CRC-32 of the XZ format (reflected IEEE polynomial 0xEDB88320) one bit at a time, without
// a table: the reference that the decoder's word-at-a-time CRC32 is checked against, in the host
// tests and in the memory-routine test program on the target.
#ifndef KELTU_TESTS_CRC32_REFERENCE_H
#define KELTU_TESTS_CRC32_REFERENCE_H

#include <stddef.h>
#include <stdint.h>

// The CRC of n bytes at p, continuing crc (0 to start).
inline uint32_t reference_crc32(const uint8_t* p, size_t n, uint32_t crc)
{
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0u);
    }
    return ~crc;
}

#endif
