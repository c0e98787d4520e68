// The initrd step on the fake firmware: the load-file device on the initrd media path (and its
// measurement), the "initrd=" files as the second source, "noinitrd", the location record, and
// every failure with its message and what it gives back. The fixture's report at the end of
// each case checks that nothing but the installed record and the initrd's pages is left.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_uefi/device_paths.h"
#include "support/fake_uefi/file_system.h"
#include "support/fake_uefi/load_file2.h"
#include "support/fake_uefi/tcg2.h"
#include "support/loader_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fake_uefi::FakeFile;
using fake_uefi::Machine;
using fake_uefi::bytes_of;

// Contents of the fake device unless a case supplies its own. The measured cases rely on this
// default, because the recorded measurement is compared with these bytes.
const Bytes kDeviceInitrd = bytes_of("device-initrd");

// What a case's set-up function works on. It reaches the fake devices through the machine it is
// given, so the functions in the table need no captures and can be defined before a machine
// exists.
struct World {
    Machine& m;
    fake_uefi::LoadFile2Device& device() { return m.state<fake_uefi::LoadFile2Device>(); }
    fake_uefi::Tcg2& tpm() { return m.state<fake_uefi::Tcg2>(); }
    // Until this is called the machine offers no initrd device, and the step goes on to the
    // "initrd=" files.
    void with_device(Bytes data = kDeviceInitrd) { device().attach(m, std::move(data)); }
    void with_tpm() { tpm().attach(m); }
    void options(const std::u16string& text) { m.set_load_options(text); }
};

struct Case {
    const char* what;
    std::function<void(World&)> setup;
    // Status load_initrd must return. EFI_SUCCESS does not imply an initrd: having none to load is
    // a success too.
    EFI_STATUS status;
    std::string console;   // without the "EFI stub: " prefixes
    // An empty string and "-" are different results: the first is an installed record of size 0,
    // the second no record at all.
    std::string initrd;    // contents of the installed initrd; "-" for no record
    // Whether the TPM was asked to extend, not whether it agreed: the case with a failing
    // measurement has true here.
    bool measured;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.what;
}

// Texts shared by the cases. A source message is printed once the data is loaded, so it also
// appears in cases that fail later, when the record is allocated or installed.
const char kFromDevice[] = "Loaded initrd from KELTU_EFI_INITRD_MEDIA_GUID device path\n";
const char kMeasured[] = "Measured initrd data into PCR 9\n";
const char kFromFiles[] = "Loaded initrd from command line option\n";
const char kNoTable[] = "-";

// Each row starts from a fresh machine whose boot volume holds the files a, b and empty.
// EFI_NOT_FOUND while trying the device sends the step on to the files; another error from the
// device ends it, and the rows that also name a file show that the file is then not tried.
const Case kCases[] = {
    // ---- what is loaded
    {"nothing offered", [](World&) {}, EFI_SUCCESS, "", kNoTable, false},
    {"noinitrd, with a device and files",
     [](World& w) {
         w.with_device();
         w.options(u"noinitrd initrd=a");
         // load_initrd is called directly in these tests, so the flag is set by hand beside the
         // option text.
         no_initrd = 1;
     },
     EFI_SUCCESS, "", kNoTable, false},
    {"device, measured", [](World& w) {
         w.with_device();
         w.with_tpm();
     },
     EFI_SUCCESS, std::string(kFromDevice) + kMeasured, "device-initrd", true},
    {"device without a TPM", [](World& w) { w.with_device(); }, EFI_SUCCESS, kFromDevice,
     "device-initrd", false},
    {"device, measurement fails: warned, installed",
     [](World& w) {
         w.with_device();
         w.with_tpm();
         // A failed measurement is a warning only: the initrd is installed and the step succeeds.
         // The printed 0x80000007 is EFI_DEVICE_ERROR in 32-bit form, the top bit for an error and
         // 7 for its number.
         w.tpm().extend_status = EFI_DEVICE_ERROR;
     },
     EFI_SUCCESS,
     std::string(kFromDevice) + "WARNING: Failed to measure data for event 0: 0x80000007\n",
     "device-initrd", true},
    {"device first: the option is not looked at",
     [](World& w) {
         w.with_device();
         w.options(u"initrd=a");
     },
     EFI_SUCCESS, kFromDevice, "device-initrd", false},
    {"device delivers 0 bytes: installed empty, not measured",
     [](World& w) {
         w.with_device();
         w.with_tpm();
         // The device announces its 13 bytes and then delivers none. A TPM is present, so the
         // missing measurement comes from the empty data.
         w.device().delivered = 0;
     },
     EFI_SUCCESS, kFromDevice, "", false},
    {"device delivers fewer bytes than it announced",
     [](World& w) {
         w.with_device();
         // The record takes the delivered size and not the announced one: the first 6 bytes of
         // "device-initrd" are "device".
         w.device().delivered = 6;
     },
     EFI_SUCCESS, kFromDevice, "device", false},
    {"files: one", [](World& w) { w.options(u"initrd=a"); }, EFI_SUCCESS, kFromFiles, "AAAA",
     false},
    {"files: two make one initrd, never measured",
     [](World& w) {
         // The TPM is there so that a measurement of file data would be noticed.
         w.with_tpm();
         // The files are joined in option order with no gap: 4 bytes of a and 2 of b make a record
         // of size 6.
         w.options(u"initrd=a initrd=b");
     },
     EFI_SUCCESS, kFromFiles, "AAAAbb", false},
    {"files: only empty files", [](World& w) { w.options(u"initrd=empty"); }, EFI_SUCCESS, "",
     kNoTable, false},
    {"files: image device without a file system",
     [](World& w) {
         // A new handle without a file system replaces the volume set up by the fixture. The
         // problem is printed, but the step treats it as having no files and succeeds.
         w.m.loaded_image().DeviceHandle = w.m.new_handle();
         w.options(u"initrd=a");
     },
     EFI_SUCCESS, "ERROR: Failed to handle fs_proto\n", kNoTable, false},
    {"device path leads to no handle: files",
     [](World& w) {
         w.with_device();
         w.options(u"initrd=a");
         w.m.fail("LocateDevicePath", EFI_NOT_FOUND);
     },
     EFI_SUCCESS, kFromFiles, "AAAA", false},
    {"handle without the protocol: files",
     [](World& w) {
         w.with_device();
         w.options(u"initrd=a");
         // Only the first lookup fails, the one for the device. Opening the files afterwards can
         // still look up protocols.
         w.m.fail("HandleProtocol", EFI_NOT_FOUND);
     },
     EFI_SUCCESS, kFromFiles, "AAAA", false},
    {"no pages under the limit (EFI_NOT_FOUND): files",
     [](World& w) {
         w.with_device();
         w.options(u"initrd=a");
         // The status decides, not the service: here the files get their turn, while
         // EFI_OUT_OF_RESOURCES from the same call ends the step.
         w.m.fail("AllocatePages", EFI_NOT_FOUND);
     },
     EFI_SUCCESS, kFromFiles, "AAAA", false},

    // ---- failures
    {"device path lookup fails otherwise",
     [](World& w) {
         w.with_device();
         w.options(u"initrd=a");
         w.m.fail("LocateDevicePath", EFI_DEVICE_ERROR);
     },
     EFI_DEVICE_ERROR, "ERROR: Failed to load initrd: 0x80000007\n", kNoTable, false},
    {"HandleProtocol fails otherwise",
     [](World& w) {
         w.with_device();
         w.m.fail("HandleProtocol", EFI_INVALID_PARAMETER);
     },
     EFI_INVALID_PARAMETER, "ERROR: Failed to load initrd: 0x80000002\n", kNoTable, false},
    {"no pages (EFI_OUT_OF_RESOURCES)",
     [](World& w) {
         w.with_device();
         w.options(u"initrd=a");
         w.m.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
     },
     EFI_OUT_OF_RESOURCES, "ERROR: Failed to load initrd: 0x80000009\n", kNoTable, false},
    {"size query answers EFI_SUCCESS: no fall back",
     [](World& w) {
         w.with_device();
         w.options(u"initrd=a");
         // A size query passes no buffer, and the answer it needs is EFI_BUFFER_TOO_SMALL together
         // with the size. A plain success gives nothing to go on and is turned into
         // EFI_LOAD_ERROR.
         w.device().size_answer = EFI_SUCCESS;
     },
     EFI_LOAD_ERROR, "ERROR: Failed to load initrd: 0x80000001\n", kNoTable, false},
    {"size query fails",
     [](World& w) {
         w.with_device();
         w.m.fail("LoadFile2.LoadFile", EFI_DEVICE_ERROR);
     },
     EFI_LOAD_ERROR, "ERROR: Failed to load initrd: 0x80000001\n", kNoTable, false},
    {"second LoadFile fails: pages freed",
     [](World& w) {
         w.with_device();
         w.with_tpm();
         // Call 1 is the size query and call 2 fetches the data, so the pages are already
         // allocated when the failure comes and have to be returned.
         w.m.fail("LoadFile2.LoadFile", EFI_DEVICE_ERROR, 2);
     },
     EFI_LOAD_ERROR, "ERROR: Failed to load initrd: 0x80000001\n", kNoTable, false},
    {"device claims more bytes than it was given room for: pages freed",
     [](World& w) {
         w.with_device(Bytes(100, 7));
         // 100 bytes take one page of 4096; a claim of 4097 is one byte more than that page holds,
         // so the size cannot be believed.
         w.device().delivered = 4097;
     },
     EFI_LOAD_ERROR, "ERROR: Failed to load initrd: 0x80000001\n", kNoTable, false},
    {"files: a named file is missing",
     [](World& w) { w.options(u"initrd=a initrd=missing"); },
     EFI_NOT_FOUND,
     "ERROR: Failed to open file: missing\nERROR: Failed to load initrd: 0x8000000e\n", kNoTable,
     false},
    {"record allocation fails: device pages freed",
     [](World& w) {
         w.with_device();
         w.with_tpm();
         // The measurement's own event is the first pool block; the record the second.
         w.m.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 2);
     },
     EFI_OUT_OF_RESOURCES,
     std::string(kFromDevice) + kMeasured + "ERROR: Failed to load initrd: 0x80000009\n",
     kNoTable, true},
    {"record allocation fails: file block freed",
     [](World& w) {
         w.options(u"initrd=a initrd=b");
         // From the first pool allocation on, each one fails. The file data is already loaded by
         // then, hence the success message ahead of the error.
         w.m.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 1, -1);
     },
     EFI_OUT_OF_RESOURCES, std::string(kFromFiles) + "ERROR: Failed to load initrd: 0x80000009\n",
     kNoTable, false},
    {"installation fails: record and pages freed",
     [](World& w) {
         w.with_device();
         // This comes last in the step, so both the record and the initrd's pages exist and both
         // have to be undone.
         w.m.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
     },
     EFI_OUT_OF_RESOURCES,
     std::string(kFromDevice) + "ERROR: Failed to load initrd: 0x80000009\n", kNoTable, false},
};

// Removes each occurrence, not just the first, so that a case can list several messages in plain
// form. The search resumes at the position of the cut, because the rest of the text has moved up
// to it.
std::string without_prefixes(std::string text)
{
    const std::string prefix = "EFI stub: ";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at))
        text.erase(at, prefix.size());
    return text;
}

class Initrd : public LoaderTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        LoaderTest::SetUp();
        // The image's device handle is pointed at this volume, since "initrd=" names are looked up
        // on the device the image came from.
        fake_uefi::Volume& own = m.state<fake_uefi::FileSystems>().add_volume(
            m, u"VenMedia(1428f772-b64a-441e-b8c3-9ebdd7f893c7)",
            {FakeFile{u"a", bytes_of("AAAA")}, FakeFile{u"b", bytes_of("bb")},
             FakeFile{u"empty", {}}});
        m.loaded_image().DeviceHandle = own.handle;
    }
};

// Runs one row and checks the status, the console, the installed table, the memory left behind and
// the measurement. The memory checks are the same for "nothing to load" and for a failure: neither
// may leave anything.
TEST_P(Initrd, Loads)
{
    const Case& c = GetParam();
    World w{m};
    c.setup(w);
    // Counted after the set-up, which may itself allocate, so that only what load_initrd leaves
    // behind shows.
    const size_t pools_before = m.ledger().live_count(fake_uefi::Ledger::Kind::Pool);
    // A recognisable value that is no real record. Without an installed record the caller's
    // pointer must still hold it, so the function may write there only on full success.
    initrd_location* table = reinterpret_cast<initrd_location*>(0x5a5a);
    const UINT32 hard_limit = 0x7fffffff;
    EXPECT_EQ(load_initrd(&m.loaded_image(), 0xffffffff, hard_limit, &table), c.status);
    EXPECT_EQ(without_prefixes(m.console_text()), c.console);

    const auto* record = static_cast<const initrd_location*>(m.table(KELTU_EFI_INITRD_MEDIA_GUID));
    if (std::string(c.initrd) == kNoTable) {
        EXPECT_EQ(record, nullptr);
        EXPECT_EQ(table, reinterpret_cast<initrd_location*>(0x5a5a));
        EXPECT_TRUE(live_pages().empty());
        EXPECT_EQ(m.ledger().live_count(fake_uefi::Ledger::Kind::Pool), pools_before);
    } else {
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(table, record);
        const fake_uefi::Ledger::Block* block = m.ledger().find(record);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->type, EfiLoaderData);
        // Two 32-bit fields, the base and the size.
        EXPECT_EQ(block->size, 8u);
        EXPECT_EQ(record->size, c.initrd.size());
        EXPECT_EQ(record->base % 4096, 0u);
        // The fake firmware hands out real memory of the test process, so the base can be read
        // directly as a pointer.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(static_cast<uintptr_t>(record->base)),
                              record->size),
                  c.initrd);
        // Exactly the initrd's pages stay, at or below the hard limit, for the kernel.
        const auto pages = live_pages();
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].address, record->base);
        EXPECT_EQ(pages[0].type, EfiLoaderData);
        // The limit is the last usable address, so the last byte of the block is compared and not
        // the address after it.
        EXPECT_LE(pages[0].address + pages[0].size - 1, hard_limit);
        // These pages are meant to outlive the step; keep() tells the ledger so, or its report at
        // the end of the test would count them as left over.
        m.ledger().keep(reinterpret_cast<void*>(static_cast<uintptr_t>(record->base)));
    }

    const auto& extends = m.state<fake_uefi::Tcg2>().extends;
    if (c.measured) {
        ASSERT_EQ(extends.size(), 1u);
        EXPECT_EQ(extends[0].data, Bytes(kDeviceInitrd.begin(), kDeviceInitrd.end()));
        EXPECT_EQ(extends[0].event.size(), 39u);
        EXPECT_EQ(extends[0].event[18], 0xec);  // taggedEventID of the initrd's entry
    } else {
        // This holds for cases with a TPM as well, such as initrd files and an empty device
        // initrd.
        EXPECT_TRUE(extends.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Initrd, ::testing::ValuesIn(kCases));

TEST_F(LoaderTest, InitrdDeviceProtocolCalls)
{
    // The device is asked with the path that remains after its own (the end node), for its
    // size first and then for the bytes, into pages below the hard limit.
    m.state<fake_uefi::FileSystems>();
    fake_uefi::LoadFile2Device& d = m.state<fake_uefi::LoadFile2Device>();
    // 5000 bytes need two pages, so rounding up to whole pages becomes visible in the allocation.
    d.attach(m, Bytes(5000, 1));
    initrd_location* table = nullptr;
    ASSERT_EQ(load_initrd(&m.loaded_image(), 0xffffffff, 0x7fffffff, &table), EFI_SUCCESS);
    ASSERT_EQ(d.paths_asked.size(), 2u);
    EXPECT_EQ(d.paths_asked[0], (Bytes{0x7f, 0xff, 4, 0}));
    EXPECT_EQ(d.paths_asked[1], (Bytes{0x7f, 0xff, 4, 0}));
    const auto loads = m.calls_to("LoadFile2.LoadFile");
    // The size query: no buffer and size 0. The policy argument is 0 in both calls, as the
    // LoadFile2 protocol requires.
    EXPECT_EQ(loads[0].detail, "size=0 buffer=no boot_policy=0");
    EXPECT_EQ(loads[1].detail, "size=5000 buffer=yes boot_policy=0");
    const auto allocs = m.calls_to("AllocatePages");
    ASSERT_EQ(allocs.size(), 1u);
    // Type 1 is AllocateMaxAddress and memory type 2 is EfiLoaderData. The address is the hard
    // limit, the third argument of load_initrd, and not the larger second one.
    EXPECT_EQ(allocs[0].detail, "type=1 memory_type=2 pages=2 address=0x7fffffff");
    // The record holds the exact byte count, not the 8192 bytes of the two pages.
    EXPECT_EQ(table->size, 5000u);
    m.ledger().keep(reinterpret_cast<void*>(static_cast<uintptr_t>(table->base)));
}

// The null table pointer is acceptable here because nothing is installed and so nothing is written
// through it.
TEST_F(LoaderTest, InitrdWithoutLoadedImage)
{
    // No device and no loaded image to read options from: nothing to do, and no fault.
    EXPECT_EQ(load_initrd(nullptr, 0xffffffff, 0xffffffff, nullptr), EFI_SUCCESS);
    EXPECT_EQ(m.console_text(), "");
    EXPECT_EQ(m.table(KELTU_EFI_INITRD_MEDIA_GUID), nullptr);
}

TEST(InitrdDevicePath, Bytes)
{
    // A 20-byte node, 4 bytes of header and 16 of GUID, followed by the 4-byte end node that the
    // device is later asked with: 24 bytes in all.
    const Bytes expected = {4,    3,    20,   0,    0x27, 0xe4, 0x68, 0x55,
                            0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55,
                            0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4,    0};
    EXPECT_EQ(Bytes(initrd_device_path.bytes, initrd_device_path.bytes + 24), expected);
    // The GUID inside the path must match the one under which the record is installed, byte for
    // byte as it lies in memory.
    EXPECT_EQ(std::memcmp(&KELTU_EFI_INITRD_MEDIA_GUID, initrd_device_path.bytes + 4, 16), 0);
}

}  // namespace

namespace {

// The boot sequence's hard limit: 512 MiB above the image's 4 MiB-aligned address, and the top
// of the 32-bit space for an image so high that this would pass 4 GiB.
TEST_F(LoaderTest, InitrdHardLimitInTheBootSequence)
{
    // 0x40123000 is rounded down to 0x40000000; adding 0x20000000 and taking the last byte below
    // gives 0x5fffffff. 0xdfc00000 is the highest image that still fits, ending at 0xffbfffff.
    // From 0xe0000000 on, the sum reaches 4 GiB and would wrap to a small number in 32 bits, so
    // the limit is 0xffffffff.
    struct {
        UINT32 image_addr;
        const char* max_address;
    } cases[] = {
        {0x40123000, "address=0x5fffffff"},
        {0xdfc00000, "address=0xffbfffff"},
        {0xe0000000, "address=0xffffffff"},
        {0xfe400000, "address=0xffffffff"},
    };
    // One byte is enough to make the step ask for pages, and that request carries the limit under
    // test.
    m.state<fake_uefi::LoadFile2Device>().attach(m, bytes_of("x"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_address);
        // The call log keeps growing over the loop, so the next call is the count so far plus one.
        // The refused request is still logged with its address, and no initrd pages are left to
        // account for.
        m.fail("AllocatePages", EFI_OUT_OF_RESOURCES, m.count("AllocatePages") + 1);
        // The device-tree stage, which follows, stops at its first call.
        m.fail("GetMemoryMap", EFI_DEVICE_ERROR, m.count("GetMemoryMap") + 1);
        char line[] = "";
        EXPECT_EQ(run_boot_sequence(m.image_handle(), &m.loaded_image(), c.image_addr, line),
                  EFI_LOAD_ERROR);
        // The sequence's own records are replaced by the next run's: they outlive it by design.
        m.ledger().keep(m.table(CPU_STATE_TABLE_GUID));
        m.ledger().keep(m.table(MEMRESERVE_TABLE_GUID));
        // The global would otherwise still point to this run's record when the next one starts.
        cpu_state = nullptr;
        const auto allocs = m.calls_to("AllocatePages");
        ASSERT_FALSE(allocs.empty());
        // The request of this run is the last one logged; earlier entries belong to previous
        // rounds of the loop.
        const std::string& detail = allocs.back().detail;
        EXPECT_EQ(detail.substr(detail.find("address=")), c.max_address);
    }
}

}  // namespace
