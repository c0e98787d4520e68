# Keltu boot image: build, demo and tests.
#
#   make                 target objects, tools, probe kernels and the demo image
#   make demo            build the demo image around the probe kernel and boot it in QEMU
#   make check           all host and system tests (CTest)
#   make image KERNEL=F OUT=F [BSS_SIZE=N]   same as tools/mkimage F OUT --bss-size N
#
# Everything lands in build/. The two libraries are fetched into build/deps from Debian's
# source packages and checked against deps/pins.sha256.

MAKEFLAGS += --no-builtin-rules
.SUFFIXES:

ROOT    := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
BUILD   ?= $(ROOT)/build
TGT     := $(BUILD)/target
DEPS    := $(BUILD)/deps
CROSS   ?= arm-none-eabi-

CC      := $(CROSS)gcc
CXX     := $(CROSS)g++
PYTHON  ?= python3

NEWLIB_INC := /usr/lib/arm-none-eabi/include

# ARM state only, no FPU, ARMv4 and later, position independent, no unaligned accesses.
ARCH_V4 := -marm -march=armv4 -mfloat-abi=soft -mno-unaligned-access
# The UEFI loader calls firmware code that may be Thumb: it needs BLX, so ARMv7 (which the
# loader requires of the processor anyway).
ARCH_V7 := -marm -march=armv7-a -mfloat-abi=soft -mno-unaligned-access

BASE_FLAGS := -ffreestanding -fpic -Os -ffunction-sections -fdata-sections \
    -fno-stack-protector -fno-common -fno-builtin -fno-tree-loop-distribute-patterns \
    -fno-toplevel-reorder -fno-unwind-tables -fno-asynchronous-unwind-tables \
    -ffile-prefix-map=$(ROOT)=. -ffile-prefix-map=$(BUILD)=build \
    -I$(ROOT) -I$(DEPS)/libfdt -I$(DEPS)/xz -I$(ROOT)/boot/xz -isystem $(NEWLIB_INC) \
    -Wall -Wextra -Werror
CXX_FLAGS  := -std=gnu++17 -fno-exceptions -fno-rtti -fno-threadsafe-statics \
    -fno-use-cxa-atexit -nostdinc++
HIDDEN     := -include $(ROOT)/common/hidden.h
DEPFLAGS    = -MMD -MP

# Sources. The decoder and unpack_payload reach their globals through the GOT (default
# visibility); everything else is hidden and uses no GOT entry.
BOOT_ASM   := $(wildcard $(ROOT)/boot/*.S)
BOOT_CXX   := $(wildcard $(ROOT)/boot/*.cpp)
COMMON_CXX := $(wildcard $(ROOT)/common/*.cpp)
COMMON_ASM := $(wildcard $(ROOT)/common/*.S)
UEFI_CXX   := $(wildcard $(ROOT)/uefi/*.cpp)
GOT_USERS  := $(ROOT)/boot/unpack.cpp $(ROOT)/boot/xz_glue.cpp
LIBFDT_SRC := fdt.c fdt_addresses.c fdt_empty_tree.c fdt_ro.c fdt_rw.c fdt_sw.c fdt_wip.c
XZ_SRC     := xz_dec_stream.c xz_dec_lzma2.c xz_dec_bcj.c

obj = $(patsubst $(ROOT)/%,$(TGT)/%.o,$(basename $(1)))
BOOT_ASM_OBJ   := $(call obj,$(BOOT_ASM))
BOOT_CXX_OBJ   := $(call obj,$(BOOT_CXX))
COMMON_OBJ     := $(call obj,$(COMMON_CXX)) $(call obj,$(COMMON_ASM))
UEFI_OBJ       := $(call obj,$(UEFI_CXX))
LIBFDT_OBJ     := $(patsubst %.c,$(TGT)/deps/libfdt/%.o,$(LIBFDT_SRC))
XZ_OBJ         := $(patsubst %.c,$(TGT)/deps/xz/%.o,$(XZ_SRC))
GOT_USER_OBJ   := $(call obj,$(GOT_USERS)) $(XZ_OBJ)
TARGET_OBJS    := $(BOOT_ASM_OBJ) $(BOOT_CXX_OBJ) $(COMMON_OBJ) $(XZ_OBJ) $(LIBFDT_OBJ) $(UEFI_OBJ)

DEPS_STAMP := $(DEPS)/.complete

.PHONY: all target deps demo check test image clean object-check bench
all: target probes demo-image

# Packages: installed when a required command is missing (needs root on Debian 12).
REQUIRED_CMDS := $(CC) qemu-system-arm xz dtc cmake g++ gdb-multiarch
deps:
	@missing=""; for c in $(REQUIRED_CMDS); do command -v $$c >/dev/null 2>&1 || missing="$$missing $$c"; done; \
	 if [ -n "$$missing" ]; then echo "missing:$$missing; installing packages"; $(ROOT)/tools/install-deps; fi

$(DEPS_STAMP):
	$(ROOT)/tools/fetch-deps $(DEPS)

# Every extracted library file is checked again on each build.
.PHONY: verify-deps
verify-deps: $(DEPS_STAMP)
	@$(ROOT)/tools/fetch-deps $(DEPS)

$(TGT)/boot/%.o: $(ROOT)/boot/%.S | $(DEPS_STAMP)
	@mkdir -p $(dir $@)
	$(CC) $(ARCH_V4) $(DEPFLAGS) -I$(ROOT) -c $< -o $@

$(filter-out $(call obj,$(GOT_USERS)),$(BOOT_CXX_OBJ)): $(TGT)/boot/%.o: $(ROOT)/boot/%.cpp | $(DEPS_STAMP)
	@mkdir -p $(dir $@)
	$(CXX) $(ARCH_V4) $(BASE_FLAGS) $(CXX_FLAGS) $(HIDDEN) $(DEPFLAGS) -c $< -o $@

$(call obj,$(GOT_USERS)): $(TGT)/boot/%.o: $(ROOT)/boot/%.cpp | $(DEPS_STAMP)
	@mkdir -p $(dir $@)
	$(CXX) $(ARCH_V4) $(BASE_FLAGS) $(CXX_FLAGS) $(DEPFLAGS) -c $< -o $@

$(TGT)/common/%.o: $(ROOT)/common/%.S | $(DEPS_STAMP)
	@mkdir -p $(dir $@)
	$(CC) $(ARCH_V4) $(DEPFLAGS) -I$(ROOT) -c $< -o $@

$(TGT)/common/%.o: $(ROOT)/common/%.cpp | $(DEPS_STAMP)
	@mkdir -p $(dir $@)
	$(CXX) $(ARCH_V4) $(BASE_FLAGS) $(CXX_FLAGS) $(HIDDEN) $(DEPFLAGS) -c $< -o $@

$(TGT)/uefi/%.o: $(ROOT)/uefi/%.cpp | $(DEPS_STAMP)
	@mkdir -p $(dir $@)
	$(CXX) $(ARCH_V7) $(BASE_FLAGS) $(CXX_FLAGS) $(HIDDEN) -fno-zero-initialized-in-bss $(DEPFLAGS) -c $< -o $@

$(TGT)/deps/libfdt/%.o: $(DEPS)/libfdt/%.c | $(DEPS_STAMP)
	@mkdir -p $(dir $@)
	$(CC) $(ARCH_V4) $(BASE_FLAGS) -std=gnu11 -Wno-sign-compare $(HIDDEN) $(DEPFLAGS) -c $< -o $@

$(TGT)/deps/xz/%.o: $(DEPS)/xz/%.c | $(DEPS_STAMP)
	@mkdir -p $(dir $@)
	$(CC) $(ARCH_V4) $(BASE_FLAGS) -std=gnu11 -Wno-implicit-fallthrough $(DEPFLAGS) -c $< -o $@

$(DEPS)/libfdt/%.c $(DEPS)/xz/%.c: $(DEPS_STAMP) ;
# The extracted library sources are inputs, not intermediate files: never delete them, and
# never try to make dependency files (*.d) from them.
.PRECIOUS: $(DEPS)/libfdt/%.c $(DEPS)/xz/%.c
%.d: ;

$(TGT)/image.ld: $(ROOT)/boot/image.lds $(TGT)/layout_constants.ld
	@mkdir -p $(dir $@)
	cp $< $@

$(TGT)/layout_constants.ld: $(ROOT)/boot/layout_constants.ld.in $(ROOT)/boot/image_layout.h
	@mkdir -p $(dir $@)
	$(CC) -E -P -x c -I$(ROOT) $< -o $@

# The object list that tools/mkimage links, after the position-independence check of every
# compiled object.
$(TGT)/objects.list: $(TARGET_OBJS) $(TGT)/image.ld $(ROOT)/tools/check_objects.py
	$(PYTHON) $(ROOT)/tools/check_objects.py --got-users $(GOT_USER_OBJ) --loader $(UEFI_OBJ) -- $(TARGET_OBJS)
	@printf '%s\n' $(TARGET_OBJS) > $@

target: verify-deps $(TGT)/objects.list

# For the build's own tests: compile SRC with the flags of AREA (boot, common or uefi) into OBJ
# and run the position-independence check on it alone.
object-check: $(DEPS_STAMP)
	$(CXX) $(if $(filter uefi,$(AREA)),$(ARCH_V7),$(ARCH_V4)) $(BASE_FLAGS) $(CXX_FLAGS) $(HIDDEN) \
	    $(if $(filter uefi,$(AREA)),-fno-zero-initialized-in-bss) -c $(SRC) -o $(OBJ)
	$(PYTHON) $(ROOT)/tools/check_objects.py $(if $(filter uefi,$(AREA)),--loader $(OBJ)) -- $(OBJ)

# Probe kernels and the demo image.
include $(ROOT)/tests/probe/probe.mk
include $(ROOT)/tests/hypshim/shim_check.mk
include $(ROOT)/tests/memcheck/mem_check.mk

demo-image: $(BUILD)/demo.img
$(BUILD)/demo.img: $(TGT)/objects.list $(PROBE_SMALL) $(ROOT)/tools/mkimage $(wildcard $(ROOT)/tools/*.py)
	KELTU_NO_MAKE=1 $(ROOT)/tools/mkimage $(PROBE_SMALL) $@ --elf $@.elf --build $(BUILD)

demo: deps
	$(MAKE) -f $(ROOT)/Makefile all
	$(PYTHON) $(ROOT)/tests/system/demo.py $(BUILD)/demo.img

# KERNEL and OUT may hold spaces: each reaches mkimage as one argument.
ifneq ($(filter image,$(MAKECMDGOALS)),)
ifeq ($(and $(KERNEL),$(OUT)),)
$(error make image needs KERNEL=<kernel image> and OUT=<boot image to write> (missing: $(strip $(if $(KERNEL),,KERNEL) $(if $(OUT),,OUT))))
endif
endif
shell_quote = '$(subst ','\'',$(1))'
image: target
	KELTU_NO_MAKE=1 $(call shell_quote,$(ROOT)/tools/mkimage) $(call shell_quote,$(KERNEL)) \
	    $(call shell_quote,$(OUT)) --bss-size $(call shell_quote,$(or $(BSS_SIZE),0)) \
	    --build $(call shell_quote,$(BUILD))

# Host tests (32-bit, the target's integer widths; built twice, plain and under AddressSanitizer
# and UndefinedBehaviorSanitizer) and system tests, all under CTest.
# Fuzz targets (tests/fuzz, clang with libFuzzer) run as CTest tests for a bounded time.
check test: deps
	$(MAKE) -f $(ROOT)/Makefile all
	CC=clang-14 CXX=clang++-14 cmake -S $(ROOT)/tests/fuzz -B $(BUILD)/fuzz -DKELTU_SOURCE=$(ROOT) \
	    -DKELTU_BUILD=$(BUILD) >/dev/null
	cmake --build $(BUILD)/fuzz -j$$(nproc)
	cmake -S $(ROOT) -B $(BUILD)/host -DCMAKE_BUILD_TYPE=Debug -DKELTU_BUILD=$(BUILD) >/dev/null
	cmake --build $(BUILD)/host -j$$(nproc)
	cd $(BUILD)/host && ctest --output-on-failure -j$$(nproc)
	@grep -h '^failure sweep' $(BUILD)/host/Testing/Temporary/LastTest.log | sort || true

# Figures, not tests: guest instructions from image entry to kernel entry.
bench: all
	$(PYTHON) $(ROOT)/tools/bench/boot_bench.py $(BUILD)

clean:
	rm -rf $(TGT) $(BUILD)/host $(BUILD)/probe $(BUILD)/demo.img

-include $(shell find $(TGT) -name '*.d' 2>/dev/null)
