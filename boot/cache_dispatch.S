/*
 * Cache entry points. Until the processor table is in place every operation returns at once,
 * which is what a processor without cache operations gets.
 *   caches_enable:           keeps r4, r5, r7, r8, sp
 *   caches_disable:          keeps r4-r8, r10, r11, sp
 *   caches_clean_invalidate: r0 = start, r1 = end; keeps r4-r8, sp
 * None pushes anything or touches memory through sp.
 */
#include "boot/arm.h"

        .syntax unified
        .arm

FUNC caches_enable, .text.boot.cache_dispatch
        mov     pc, lr
ENDFUNC caches_enable

FUNC caches_disable, .text.boot.cache_dispatch
        mov     pc, lr
ENDFUNC caches_disable

FUNC caches_clean_invalidate, .text.boot.cache_dispatch
        mov     pc, lr
ENDFUNC caches_clean_invalidate
