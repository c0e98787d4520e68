// The loader's settings with their values at load. The command line's options change them
// (options.cpp); the boot sequence may also set no_virtual_map.

#include "uefi/loader.h"

extern "C" {
INT32 log_level = 7;
UINT8 no_kaslr = 1;
UINT8 option_flag0 = 0;
UINT8 no_initrd = 0;
UINT8 no_chunk = 0;
UINT8 no_virtual_map = 0;
UINT8 disable_pci_dma = 0;
}
