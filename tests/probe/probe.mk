# Probe kernels: the tests' own payload. Included by the top-level Makefile.
PROBE_DIR   := $(BUILD)/probe
PROBE_FLAGS := $(ARCH_V4) -ffreestanding -fpic -Os -fno-builtin -fno-exceptions -fno-rtti \
    -fno-unwind-tables -fno-asynchronous-unwind-tables -nostdlib -include $(ROOT)/common/hidden.h \
    -Wall -Wextra -Werror
PROBE_SMALL := $(PROBE_DIR)/probe.bin
PROBE_PGD   := $(PROBE_DIR)/probe-pgd.bin
PROBE_LARGE := $(PROBE_DIR)/probe-large.bin
PROBE_MEDIUM := $(PROBE_DIR)/probe-medium.bin
PROBE_UEFI  := $(PROBE_DIR)/probe-uefi.bin

.PHONY: probes
probes: $(PROBE_SMALL) $(PROBE_PGD) $(PROBE_LARGE) $(PROBE_MEDIUM) $(PROBE_UEFI)

$(PROBE_DIR)/probe.elf: $(ROOT)/tests/probe/probe_start.S $(ROOT)/tests/probe/probe.cpp $(ROOT)/tests/probe/probe.ld
	@mkdir -p $(dir $@)
	$(CXX) $(PROBE_FLAGS) -T $(ROOT)/tests/probe/probe.ld -Wl,--build-id=none \
	    $(ROOT)/tests/probe/probe_start.S $(ROOT)/tests/probe/probe.cpp -o $@

$(PROBE_DIR)/probe-raw.bin: $(PROBE_DIR)/probe.elf
	$(CROSS)objcopy -O binary $< $@

$(PROBE_SMALL): $(PROBE_DIR)/probe-raw.bin $(ROOT)/tests/probe/mkprobe.py
	$(PYTHON) $(ROOT)/tests/probe/mkprobe.py $< $@

$(PROBE_PGD): $(PROBE_DIR)/probe-raw.bin $(ROOT)/tests/probe/mkprobe.py
	$(PYTHON) $(ROOT)/tests/probe/mkprobe.py $< $@ --options 1

$(PROBE_LARGE): $(PROBE_DIR)/probe-raw.bin $(ROOT)/tests/probe/mkprobe.py
	$(PYTHON) $(ROOT)/tests/probe/mkprobe.py $< $@ --large

# 256 KiB: larger than the image, so that an image loaded just above the kernel destination
# must move, whatever the image's own size.
$(PROBE_MEDIUM): $(PROBE_DIR)/probe-raw.bin $(ROOT)/tests/probe/mkprobe.py
	$(PYTHON) $(ROOT)/tests/probe/mkprobe.py $< $@ --filler 0x40000

$(PROBE_UEFI): $(PROBE_DIR)/probe-raw.bin $(ROOT)/tests/probe/mkprobe.py
	$(PYTHON) $(ROOT)/tests/probe/mkprobe.py $< $@ --options 2
