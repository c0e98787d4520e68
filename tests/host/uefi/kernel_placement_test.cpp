// Kernel placement: the 32 MiB window on a 2 MiB base inside the 34 MiB that the first fitting
// range gives, the head and tail given back exactly, its messages by level, and the refusal of
// a kernel too large for the window.

#include <gtest/gtest.h>

#include "boot/image_layout.h"
#include "support/loader_fixture.h"

// The image's size word and information table (tests/support/boot_symbols.cpp).
extern "C" uint8_t payload_size_word[4];
extern "C" struct image_info_table image_info_table;

namespace {

// Describes the kernel that the image carries for one test, then an empty one again.
class CarriedKernel {
public:
    CarriedKernel(uint32_t size, uint32_t bss)
    {
        for (int i = 0; i < 4; ++i)
            payload_size_word[i] = static_cast<uint8_t>(size >> (8 * i));
        image_info_table.kernel_bss_size = bss;
    }
    ~CarriedKernel()
    {
        for (uint8_t& b : payload_size_word)
            b = 0;
        image_info_table.kernel_bss_size = 0;
    }
};

constexpr uint32_t kWindow = 0x1ffb000;  // from the kernel destination to the window's end

using fake_uefi::Region;

struct Placement {
    UINT32 alloc;        // where alloc_pages_lowest lands (the start of the one free range)
    UINT32 kernel_base;
    UINT32 head_bytes;   // freed below the window
    UINT32 tail_bytes;   // freed above it
    bool info_message;
};

class KernelPlacement : public LoaderTest, public ::testing::WithParamInterface<Placement> {};

TEST_P(KernelPlacement, KeepsTheWindowAndGivesBackTheRest)
{
    const Placement& c = GetParam();
    pages().map = {Region{EfiConventionalMemory, c.alloc, 0x2200}};
    UINT32 image_addr = 1, alloc_size = 1, reserve_addr = 1, reserve_length = 1;
    ASSERT_EQ(place_kernel_image(&image_addr, &alloc_size, &reserve_addr, &reserve_length,
                                 &m.loaded_image(), m.image_handle()),
              EFI_SUCCESS);
    EXPECT_EQ(image_addr, c.kernel_base + 0x8000);
    EXPECT_EQ(alloc_size, 0u);
    EXPECT_EQ(reserve_addr, c.kernel_base + 0x3000);
    EXPECT_EQ(reserve_length, 0x2000000u);

    // Exactly the window stays allocated, as loader data.
    auto live = live_pages();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].address, reserve_addr);
    EXPECT_EQ(live[0].size, 0x2000000u);
    EXPECT_EQ(live[0].type, EfiLoaderData);

    std::vector<std::string> frees;
    for (const auto& call : m.calls_to("FreePages"))
        frees.push_back(call.detail);
    std::vector<std::string> expected;
    if (c.head_bytes != 0)
        expected.push_back(fake_uefi::strprintf("address=%#x pages=%u", c.alloc,
                                                c.head_bytes / 4096));
    expected.push_back(fake_uefi::strprintf("address=%#x pages=%u", reserve_addr + 0x2000000,
                                            c.tail_bytes / 4096));
    EXPECT_EQ(frees, expected);

    const std::string info = fake_uefi::strprintf(
        "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\n", c.alloc,
        c.kernel_base);
    EXPECT_EQ(m.console_text(), c.info_message ? info : "");  // DEBUG needs efi=debug
    free_page_range(reserve_length, reserve_addr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KernelPlacement,
    ::testing::Values(Placement{0x40000000, 0x40000000, 0x3000, 0x1fd000, false},
                      Placement{0x40002000, 0x40000000, 0x1000, 0x1ff000, false},
                      Placement{0x40003000, 0x40000000, 0, 0x200000, false},
                      Placement{0x40004000, 0x40200000, 0x1ff000, 0x1000, true},
                      Placement{0x401ff000, 0x40200000, 0x4000, 0x1fc000, true},
                      // an allocation that ends exactly at 4 GiB keeps its tail arithmetic
                      Placement{0xfde00000, 0xfde00000, 0x3000, 0x1fd000, false}));

TEST_F(LoaderTest, PlacementMessagesByLevel)
{
    const std::string info =
        "EFI stub: Free memory starts at 0x40004000, setting kernel_base to 0x40200000\n";
    const std::string debug =
        "EFI stub: DEBUG: image addr == 0x40208000, reserve_addr == 0x40203000\n";
    const struct {
        INT32 level;
        std::string output;
    } cases[] = {{4, ""} /* quiet */, {7, info} /* initial */, {10, info + debug} /* efi=debug */};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        pages().map = {Region{EfiConventionalMemory, 0x40004000, 0x2200}};
        log_level = c.level;
        m.clear_console();
        UINT32 image_addr, alloc_size, reserve_addr, reserve_length;
        ASSERT_EQ(place_kernel_image(&image_addr, &alloc_size, &reserve_addr, &reserve_length,
                                     nullptr, nullptr),
                  EFI_SUCCESS);
        EXPECT_EQ(m.console_text(), c.output);
        free_page_range(reserve_length, reserve_addr);
    }
}

TEST_F(LoaderTest, PlacementFailureStoresAndKeepsNothing)
{
    pages().map = {Region{EfiConventionalMemory, 0x40000000, 0x21ff}};
    UINT32 image_addr = 1, alloc_size = 2, reserve_addr = 3, reserve_length = 4;
    EXPECT_EQ(place_kernel_image(&image_addr, &alloc_size, &reserve_addr, &reserve_length,
                                 nullptr, nullptr),
              EFI_NOT_FOUND);
    EXPECT_EQ(image_addr + alloc_size + reserve_addr + reserve_length, 10u);
    EXPECT_TRUE(live_pages().empty());
    EXPECT_EQ(m.console_text(),
              "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n");
}

TEST_F(LoaderTest, PlacementHoldsWhenFreeingTheHeadFails)
{
    pages().map = {Region{EfiConventionalMemory, 0x40004000, 0x2200}};
    m.fail("FreePages", EFI_DEVICE_ERROR);
    UINT32 image_addr, alloc_size, reserve_addr, reserve_length;
    ASSERT_EQ(place_kernel_image(&image_addr, &alloc_size, &reserve_addr, &reserve_length,
                                 nullptr, nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(image_addr, 0x40208000u);
    auto live = live_pages();
    ASSERT_EQ(live.size(), 1u);  // the head stays with the window, the tail went back
    EXPECT_EQ(live[0].address, 0x40004000u);
    EXPECT_EQ(live[0].size, 0x1ff000u + 0x2000000u);
    system_table->BootServices->FreePages(0x40004000, 0x1ff);
    free_page_range(reserve_length, reserve_addr);
}

// The entry reserves the window before the boot sequence and gives it back when the boot
// fails; a failed placement ends the boot with both messages.
TEST_F(LoaderTest, EntryReservesTheWindowAndFreesItOnFailure)
{
    m.set_load_options(u"efi=debug");
    m.fail("GetMemoryMap", EFI_DEVICE_ERROR, 3, -1);  // the device-tree stage fails at once
    EXPECT_EQ(uefi_image_entry(m.image_handle(), m.system_table()), EFI_LOAD_ERROR);
    const std::string text = m.console_text();
    EXPECT_NE(text.find("EFI stub: DEBUG: image addr == 0x40008000, reserve_addr == 0x40003000\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(live_pages().empty());  // the window is given back
    m.ledger().keep(reinterpret_cast<void*>(m.ledger().all()[0].address));  // the command line
}

TEST_F(LoaderTest, EntryWithoutRoomForTheKernel)
{
    pages().map = {Region{EfiConventionalMemory, 0x40000000, 0x1000}};
    m.set_load_options(u"");
    EXPECT_EQ(uefi_image_entry(m.image_handle(), m.system_table()), EFI_NOT_FOUND);
    EXPECT_EQ(m.console_text(),
              "EFI stub: Booting Keltu Kernel...\n"
              "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n"
              "EFI stub: ERROR: Failed to relocate kernel\n");
    EXPECT_EQ(m.count("run_boot_sequence"), 0u);
    EXPECT_EQ(m.table(CPU_STATE_TABLE_GUID), nullptr);  // the sequence never ran
    m.ledger().keep(reinterpret_cast<void*>(m.ledger().all()[0].address));
}

// The unpacked kernel and its BSS must fit from the destination to the window's end; a kernel
// that does not is refused before any firmware call, with nothing stored.
TEST_F(LoaderTest, KernelTooLargeForTheWindowIsRefused)
{
    const struct {
        const char* what;
        uint32_t size, bss;
        bool fits;
    } cases[] = {
        {"exactly the window", kWindow, 0, true},
        {"a byte over", kWindow + 1, 0, false},
        {"BSS fills the rest", 0x1000000, kWindow - 0x1000000, true},
        {"BSS a byte over", 0x1000000, kWindow - 0x1000000 + 1, false},
        {"BSS alone too large", 0x1000, 0xfffff000, false},  // wraps to 0 in 32 bits
        {"size word at its largest", 0xffffffff, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CarriedKernel kernel(c.size, c.bss);
        pages().map = {Region{EfiConventionalMemory, 0x40000000, 0x4000}};
        m.clear_console();
        const size_t allocations = m.count("AllocatePages") + m.count("GetMemoryMap");
        UINT32 image_addr = 1, alloc_size = 2, reserve_addr = 3, reserve_length = 4;
        const EFI_STATUS status = place_kernel_image(&image_addr, &alloc_size, &reserve_addr,
                                                     &reserve_length, nullptr, nullptr);
        if (c.fits) {
            EXPECT_EQ(status, EFI_SUCCESS);
            EXPECT_EQ(image_addr, 0x40008000u);
            free_page_range(reserve_length, reserve_addr);
            continue;
        }
        EXPECT_EQ(status, EFI_LOAD_ERROR);
        EXPECT_EQ(image_addr + alloc_size + reserve_addr + reserve_length, 10u);
        EXPECT_EQ(m.count("AllocatePages") + m.count("GetMemoryMap"), allocations);
        EXPECT_EQ(m.console_text(),
                  fake_uefi::strprintf("EFI stub: ERROR: Kernel of %u bytes with %u bytes of BSS "
                                       "does not fit its window of 33533952 bytes\n",
                                       c.size, c.bss));
        EXPECT_TRUE(live_pages().empty());
    }
}

// Through the entry: refused after the booting line, before the boot sequence has done
// anything; only the command line stays, as after any failed placement.
TEST_F(LoaderTest, EntryRefusesAKernelTooLargeForTheWindow)
{
    CarriedKernel kernel(0x2000000, 0x38df4);
    m.set_load_options(u"console=ttyAMA0");
    EXPECT_EQ(uefi_image_entry(m.image_handle(), m.system_table()), EFI_LOAD_ERROR);
    EXPECT_EQ(m.console_text(),
              "EFI stub: Booting Keltu Kernel...\n"
              "EFI stub: ERROR: Kernel of 33554432 bytes with 232948 bytes of BSS does not fit "
              "its window of 33533952 bytes\n"
              "EFI stub: ERROR: Failed to relocate kernel\n");
    EXPECT_EQ(m.count("AllocatePages"), 0u);
    EXPECT_EQ(m.count("InstallConfigurationTable"), 0u);  // no step of the sequence ran
    auto blocks = m.ledger().live(fake_uefi::Ledger::Kind::Pool);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blocks[0].address)), "console=ttyAMA0");
    m.ledger().keep(reinterpret_cast<void*>(blocks[0].address));
}

}  // namespace
