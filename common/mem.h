/*
 * Memory and string routines with their standard meaning, shared by the start-up code, the
 * decoder, libfdt and the UEFI loader. strncmp returns -1, 0 or 1. Every access they make is
 * aligned (they also run with the MMU off), and they use no GOT entry and no data, so they may
 * be called before the GOT fix-up. memcpy, memmove and memset (common/mem_block.S) move whole
 * words, 32 bytes per step, where the pointers share their alignment within a word, and single
 * bytes elsewhere.
 */
#ifndef KELTU_COMMON_MEM_H
#define KELTU_COMMON_MEM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strrchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);

#ifdef __cplusplus
}
#endif

#endif
