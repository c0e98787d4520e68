# Memory-routine test program (tests/system/mem_routines_test.py runs it; tools/bench counts
# it). It links the block routines' object and the decoder glue's object (for its CRC32)
# exactly as the image links them; --gc-sections drops the glue's calls into the decoder.
# Included by the top-level Makefile.
MEM_CHECK_DIR := $(BUILD)/memcheck
MEM_CHECK     := $(MEM_CHECK_DIR)/mem_check.elf
MEM_CHECK_FLAGS := -marm -march=armv7-a -mfloat-abi=soft -ffreestanding -Os -fno-builtin \
    -fno-tree-loop-distribute-patterns -fno-exceptions -fno-rtti -fno-unwind-tables \
    -fno-asynchronous-unwind-tables -nostdlib -fno-pic -I$(ROOT) -Wall -Wextra -Werror

.PHONY: mem-check
all: mem-check
mem-check: $(MEM_CHECK)

$(MEM_CHECK): $(ROOT)/tests/memcheck/mem_check_start.S $(ROOT)/tests/memcheck/mem_check.cpp \
        $(ROOT)/tests/memcheck/mem_check.ld $(ROOT)/tests/support/crc32_reference.h \
        $(TGT)/common/mem_block.o $(TGT)/boot/xz_glue.o
	@mkdir -p $(dir $@)
	$(CXX) $(MEM_CHECK_FLAGS) -T $(ROOT)/tests/memcheck/mem_check.ld -Wl,--build-id=none \
	    -Wl,--gc-sections $(ROOT)/tests/memcheck/mem_check_start.S \
	    $(ROOT)/tests/memcheck/mem_check.cpp $(TGT)/common/mem_block.o $(TGT)/boot/xz_glue.o -o $@
