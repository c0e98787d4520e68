// Payload unpacking, the boot heap and the start-up code's only exits on failure.

#include "boot/unpack.h"

#include "boot/image_layout.h"

extern "C" {
// Linker-script symbols: the XZ stream, immediately followed by the size word; payload_end is
// the end of the size word.
extern const uint8_t payload_start[];
extern const uint8_t payload_end[];
extern const uint8_t payload_size_word[];
}

namespace {

// The start-up code has no console device on either path: its console output reads each text
// through to its terminating NUL and writes nothing anywhere.
void boot_console_write(const char* text)
{
    const volatile char* p = text;
    while (*p != '\0')
        ++p;
}

}  // namespace

extern "C" {

void halt_with_message(const char* text)
{
    boot_console_write("\n\n");
    boot_console_write(text);
    boot_console_write("\n\n -- System halted");
    for (;;) {
    }
}

void division_by_zero_trap(void)
{
    halt_with_message("Attempting division by 0!");
}

void unpack_payload(uint8_t* output, uint8_t* heap_start_in, uint8_t* heap_end_in)
{
    heap_start = heap_start_in;
    heap_end = heap_end_in;
    boot_console_write("Uncompressing Keltu...");
    const uint32_t size = read_size_word(payload_size_word);
    // The decoder is given the stream together with the size word; the stream ends four bytes
    // before the input does and those bytes are never consumed.
    xz_single_call_unpack(payload_start, static_cast<uint32_t>(payload_end - payload_start), output,
                          size, halt_with_message);
    boot_console_write(" done, booting the kernel.\n");
}

void buffer_overflow_trap(const char*)
{
    halt_with_message("detected buffer overflow");
}

void* heap_alloc(uint32_t size)
{
    if (static_cast<int32_t>(size) < 0)
        return nullptr;
    uintptr_t p = reinterpret_cast<uintptr_t>(heap_cursor != nullptr ? heap_cursor : heap_start);
    p = (p + 7) & ~static_cast<uintptr_t>(7);
    // The cursor moves even when the request then fails, so every later request fails too until
    // all live blocks are released.
    heap_cursor = reinterpret_cast<uint8_t*>(p + size);
    if (reinterpret_cast<uintptr_t>(heap_cursor) > reinterpret_cast<uintptr_t>(heap_end) - 1)
        return nullptr;
    ++heap_live_count;
    return reinterpret_cast<void*>(p);
}

void heap_release(void*)
{
    if (--heap_live_count == 0)
        heap_cursor = heap_start;
}

}  // extern "C"
