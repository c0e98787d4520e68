/*
 * Forced into every translation unit that runs before the GOT fix-up (the UEFI loader, the
 * RAM-start finder, libfdt, the common routines): every symbol, declared or defined, is hidden,
 * so the compiler reaches it relative to the code and never through a GOT entry.
 */
#pragma GCC visibility push(hidden)
