// The loader's globals as they are at load, for tests that run the loader more than once.
#include "tests/support/loader_state.h"

#include "uefi/loader.h"

void reset_loader_state()
{
    system_table = nullptr;
    log_level = 7;
    no_kaslr = 1;
    option_flag0 = 0;
    no_initrd = 0;
    no_chunk = 0;
    no_virtual_map = 0;
    disable_pci_dma = 0;
    graphics_option = graphics_option_record{0, 0, 0, 0, 0};
}
