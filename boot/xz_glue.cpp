// The single-call run of the XZ decoder, with the CRC32 routine that the decoder's standalone
// build expects.

#include "boot/unpack.h"

extern "C" {
#include "xz.h"
}

extern "C" {

void crc32_table_fill(void)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ ((c & 1) != 0 ? 0xEDB88320u : 0u);
        crc32_lookup_table[i] = c;
    }
}

uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc)
{
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = crc32_lookup_table[(crc ^ buf[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

const char* xz_result_text(int result)
{
    switch (result) {
    case XZ_MEM_ERROR:
        return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR:
        return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR:
        return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
        return "XZ-compressed data is corrupt";
    default:
        return "Bug in the XZ decompressor";
    }
}

int xz_single_call_unpack(const uint8_t* input, uint32_t input_length, uint8_t* output,
                          uint32_t output_limit, xz_error_callback on_error)
{
    crc32_table_fill();
    xz_dec* decoder = xz_dec_init(XZ_SINGLE, 0);
    if (decoder == nullptr) {
        on_error("XZ decompressor ran out of memory");
        return -1;
    }
    xz_buf buf;
    buf.in = input;
    buf.in_pos = 0;
    buf.in_size = input_length;
    buf.out = output;
    buf.out_pos = 0;
    buf.out_size = output_limit;
    const xz_ret result = xz_dec_run(decoder, &buf);
    xz_dec_end(decoder);
    if (result == XZ_STREAM_END)
        return 0;
    on_error(xz_result_text(result));
    return -1;
}

}  // extern "C"
