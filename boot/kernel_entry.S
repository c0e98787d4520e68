/*
 * The road's last step: the caches turned off, then the way into the kernel. It lies with the
 * hand-over code in the block that the continuation entry writes back to memory before any
 * cache goes off (image.lds), so that what runs with the caches off is the code as it lies in
 * memory, whatever the cache-line alignment of the build.
 */
#include "boot/arm.h"

        .syntax unified
        .arm

/*
 * disable_caches_and_enter_kernel: caches_disable, then the kernel: directly when the image was
 * not entered in HYP mode, else through the final HVC into kernel_entry_hyp_vectors (vector 0x14
 * from SVC mode, 0x08 from HYP mode with the firmware's HYP MMU on).
 * In: r4, r7, r8 as jump_to_kernel wants them, SPSR = the entry mode. Never returns.
 * hyp_shim_set_vbar, outside the block, runs only on the HYP roads, where the image's code in
 * memory is as it was written: bare-metal the image was entered with its caches off and a copy
 * is cleaned as soon as it is made, a firmware with its HYP MMU off loaded the image without
 * caches, and with the firmware's HYP MMU on that MMU and its caches stay on until the final
 * vector.
 */
FUNC disable_caches_and_enter_kernel, .text.boot.kernel_entry
        bl      caches_disable                  /* keeps r4-r8 */
        TEST_ENTERED_IN_HYP r0
        bne     jump_to_kernel
        ldr     r0, .Lkhv_rel
.Lkhv_pc:
        add     r0, pc, r0                      /* run address of kernel_entry_hyp_vectors */
        bl      hyp_shim_set_vbar               /* changes r0 and r1 only */
        HVC_0
        b       .

.Lkhv_rel:
        .word   kernel_entry_hyp_vectors - (.Lkhv_pc + 8)
ENDFUNC disable_caches_and_enter_kernel

