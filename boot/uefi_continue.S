/*
 * Continuation entry for the UEFI loader. Not yet joined to the road: it stops here.
 */
#include "boot/arm.h"

        .syntax unified
        .arm

FUNC uefi_boot_continue, .text.boot.uefi_continue
        b       .
ENDFUNC uefi_boot_continue
