/*
 * Configuration of the XZ decoder for the boot image: single-call mode only, the ARM BCJ filter
 * only, integrity checks none and CRC32 only (any other check type is refused as
 * XZ_OPTIONS_ERROR), memory from the boot heap, copies through the common memory routines.
 * The decoder sources include this file through xz_private.h.
 */
#ifndef KELTU_XZ_CONFIG_H
#define KELTU_XZ_CONFIG_H

#define XZ_DEC_SINGLE
#define XZ_DEC_ARM
#define XZ_INTERNAL_CRC32 1

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "xz.h"

#ifdef __cplusplus
extern "C" {
#endif
void* heap_alloc(uint32_t size);
void heap_release(void* block);
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
#ifdef __cplusplus
}
#endif

#define kmalloc(size, flags)    heap_alloc(size)
#define kfree(ptr)              heap_release(ptr)
#define vmalloc(size)           heap_alloc(size)
#define vfree(ptr)              heap_release(ptr)

#define GFP_KERNEL 0
#define NOINLINE __attribute__((__noinline__))
#define noinline_for_stack NOINLINE
#ifndef __always_inline
#define __always_inline inline __attribute__((__always_inline__))
#endif

#ifndef min
#define min(x, y) ((x) < (y) ? (x) : (y))
#endif
#define min_t(type, x, y) min((type)(x), (type)(y))

/* The decoder needs no memset or memcmp: these two helpers stay within memcpy and memmove's
 * company, which is all the common routines promise it. */
static inline bool memeq(const void* a, const void* b, size_t size)
{
    const uint8_t* x = (const uint8_t*)a;
    const uint8_t* y = (const uint8_t*)b;
    size_t i;
    for (i = 0; i < size; ++i)
        if (x[i] != y[i])
            return false;
    return true;
}

static inline void memzero(void* buf, size_t size)
{
    volatile uint8_t* p = (volatile uint8_t*)buf;
    size_t i;
    for (i = 0; i < size; ++i)
        p[i] = 0;
}

/* Byte-wise loads and stores: the decoder may run with the MMU off, where an unaligned word
 * access faults on ARMv6 and later and rotates on earlier cores. */
static inline uint32_t get_unaligned_le32(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline uint32_t get_unaligned_be32(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static inline void put_unaligned_le32(uint32_t v, uint8_t* p)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline void put_unaligned_be32(uint32_t v, uint8_t* p)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

#define get_le32 get_unaligned_le32

#endif
