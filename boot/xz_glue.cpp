// The single-call run of the XZ decoder, with the CRC32 routine that the decoder's standalone
// build expects (a word at a time over the one 256-entry table).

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

// The CRC register takes one aligned word at a time, then four table steps over it, low byte
// first (the image is little-endian, so that is the word's first byte in memory); bytes before
// the first word boundary and after the last whole word go through one step each. Every load
// stays aligned: the decoder may run with the MMU off.
uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc)
{
    typedef uint32_t __attribute__((__may_alias__)) aliased_word;
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                  "the word steps take the low byte first");
    const uint32_t* table = crc32_lookup_table;
    // The table's address stays in a register: without this the compiler reloads it from the
    // GOT on every pass of the word loop.
    asm("" : "+r"(table));
    crc = ~crc;
    for (; size != 0 && (reinterpret_cast<uintptr_t>(buf) & 3) != 0; --size)
        crc = table[(crc ^ *buf++) & 0xff] ^ (crc >> 8);
    const uint8_t* const end = buf + (size & ~static_cast<size_t>(3));
    if (buf != end) {
        do {
            crc ^= *reinterpret_cast<const aliased_word*>(buf);
            buf += 4;
            crc = table[crc & 0xff] ^ (crc >> 8);
            crc = table[crc & 0xff] ^ (crc >> 8);
            crc = table[crc & 0xff] ^ (crc >> 8);
            crc = table[crc & 0xff] ^ (crc >> 8);
        } while (buf != end);
    }
    for (size &= 3; size != 0; --size)
        crc = table[(crc ^ *buf++) & 0xff] ^ (crc >> 8);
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
