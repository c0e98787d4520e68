# HYP shim test program (tests/system/hyp_test.py runs it). Included by the top-level Makefile.
SHIM_CHECK_DIR := $(BUILD)/hypshim
SHIM_CHECK     := $(SHIM_CHECK_DIR)/shim_check.bin
SHIM_CHECK_FLAGS := -marm -march=armv7-a -mfloat-abi=soft -ffreestanding -Os -fno-builtin \
    -fno-exceptions -fno-rtti -fno-unwind-tables -fno-asynchronous-unwind-tables -nostdlib \
    -fno-pic -I$(ROOT) -Wall -Wextra -Werror

.PHONY: shim-check
all: shim-check
shim-check: $(SHIM_CHECK)

$(SHIM_CHECK_DIR)/shim_check.elf: $(ROOT)/tests/hypshim/shim_check_start.S \
        $(ROOT)/tests/hypshim/shim_check.cpp $(ROOT)/tests/hypshim/shim_check.ld \
        $(TGT)/boot/hyp_shim.o $(TGT)/boot/handover.o
	@mkdir -p $(dir $@)
	$(CXX) $(SHIM_CHECK_FLAGS) -T $(ROOT)/tests/hypshim/shim_check.ld -Wl,--build-id=none \
	    $(ROOT)/tests/hypshim/shim_check_start.S $(ROOT)/tests/hypshim/shim_check.cpp \
	    $(TGT)/boot/hyp_shim.o $(TGT)/boot/handover.o -o $@

$(SHIM_CHECK): $(SHIM_CHECK_DIR)/shim_check.elf
	$(CROSS)objcopy -O binary $< $@
