/*
 * The payload: the kernel's XZ stream, directly followed by its unpacked size as a
 * little-endian word. PAYLOAD_XZ and PAYLOAD_SIZE come from the image build.
 */
        .section .payload, "a", %progbits
        .incbin PAYLOAD_XZ
        .byte   (PAYLOAD_SIZE) & 0xff, ((PAYLOAD_SIZE) >> 8) & 0xff
        .byte   ((PAYLOAD_SIZE) >> 16) & 0xff, ((PAYLOAD_SIZE) >> 24) & 0xff
