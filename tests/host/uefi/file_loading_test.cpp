// Files named by an option of the load options, loaded back to back into one page block, on the
// fake firmware's volumes. The fixture's report at the end of every test checks that no page,
// pool block (the converted device paths among them) or file handle is left behind and that
// nothing is freed twice.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fake_uefi/device_paths.h"
#include "support/fake_uefi/file_system.h"
#include "support/loader_fixture.h"

namespace {

using fake_uefi::FakeFile;
using fake_uefi::bytes_of;

const CHAR16 kInitrd[] = u"initrd=";
const CHAR16 kDtb[] = u"dtb=";

class FileLoading : public LoaderTest {
protected:
    void SetUp() override
    {
        LoaderTest::SetUp();
        // The image's own volume, as the firmware's kernel loader or a FAT disk gives it.
        fake_uefi::Volume& own = fs().add_volume(
            m, u"VenMedia(1428f772-b64a-441e-b8c3-9ebdd7f893c7)",
            {FakeFile{u"a", bytes_of("AAAA")}, FakeFile{u"b", bytes_of("bb")},
             FakeFile{u"EFI\\a.img", bytes_of("efi-a")}, FakeFile{u"dir\\x", bytes_of("xx")},
             FakeFile{u"a\tb", bytes_of("tab")}, FakeFile{u"\"a\"", bytes_of("quoted")},
             FakeFile{u"empty", {}}, FakeFile{u"empty2", {}},
             FakeFile{u"page", std::vector<uint8_t>(4096, 0x11)},
             FakeFile{u"one", {0x22}}, FakeFile{u"hundred", std::vector<uint8_t>(100, 0x33)},
             FakeFile{u"twohundred", std::vector<uint8_t>(200, 0x44)},
             FakeFile{std::u16string(255, u'n'), bytes_of("long")}});
        m.loaded_image().DeviceHandle = own.handle;
        own_volume = &own;
    }

    fake_uefi::FileSystems& fs() { return m.state<fake_uefi::FileSystems>(); }

    EFI_STATUS load(const std::u16string& options, const CHAR16* option = kInitrd,
                    UINT32 soft = 0xffffffff, UINT32 hard = 0xffffffff)
    {
        m.set_load_options(options);
        const INT32 bytes = static_cast<INT32>(std::char_traits<char16_t>::length(option) * 2);
        return load_files_named_by_option(&m.loaded_image(), option, bytes, soft, hard, &addr,
                                          &size);
    }

    // The block's contents, then the block given back as a caller does.
    std::string take_block()
    {
        std::string out(reinterpret_cast<const char*>(static_cast<uintptr_t>(addr)), size);
        free_page_range(size, addr);
        return out;
    }

    std::vector<std::string> details(const char* service)
    {
        std::vector<std::string> out;
        for (const auto& c : m.calls_to(service))
            out.push_back(c.detail);
        return out;
    }

    UINT32 addr = 0x5a5a;
    UINT32 size = 0x5a5a;
    fake_uefi::Volume* own_volume = nullptr;
};

// ---------------------------------------------------------------- the search and the names

struct Search {
    const char* name;
    std::u16string options;
    std::string loaded;  // the block's contents; empty: EFI_NOT_READY
};

class Names : public FileLoading, public ::testing::WithParamInterface<Search> {};

TEST_P(Names, LoadWhatTheOptionsName)
{
    const Search& c = GetParam();
    const EFI_STATUS s = load(c.options);
    if (c.loaded.empty()) {
        EXPECT_EQ(s, EFI_NOT_READY);
        EXPECT_EQ(addr, 0u);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(m.count("AllocatePages"), 0u);
    } else {
        ASSERT_EQ(s, EFI_SUCCESS) << m.console_text();
        EXPECT_EQ(take_block(), c.loaded);
    }
    EXPECT_EQ(m.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Names,
    ::testing::Values(
        Search{"NoOptions", u"", ""},
        Search{"OptionAbsent", u"root=/dev/vda quiet", ""},
        Search{"OptionEndsTheOptions", u"root=/dev/vda initrd=", ""},
        Search{"OneUnitAfterTheOption", u"initrd=a", "AAAA"},
        Search{"InsideALongerWord", u"xinitrd=a", "AAAA"},
        Search{"LetterCaseCounts", u"INITRD=a", ""},
        Search{"TwoFilesBackToBack", u"initrd=a initrd=b", "AAAAbb"},
        Search{"LeadingSeparatorsSkipped", u"initrd=\\EFI\\a.img", "efi-a"},
        Search{"MixedLeadingSeparators", u"initrd=/\\/a", "AAAA"},
        Search{"SlashesBecomeBackslashes", u"initrd=dir/x", "xx"},
        Search{"EndsAtLineFeed", u"initrd=a\ninitrd=b", "AAAAbb"},
        Search{"EndsAtNul", std::u16string(u"initrd=a\0initrd=b", 17), "AAAAbb"},
        Search{"TabIsOrdinary", u"initrd=a\tb", "tab"},
        Search{"QuotesAreOrdinary", u"initrd=\"a\"", "quoted"},
        Search{"AfterDoubleDash", u"-- initrd=b", "bb"},
        Search{"EmptyFilesOnly", u"initrd=empty initrd=empty2", ""},
        Search{"EmptyAndFull", u"initrd=empty initrd=b initrd=empty2", "bb"},
        Search{"NameOf300Units",
               // 300 units without a stop: 255 of name, then the search goes on
               u"initrd=" + std::u16string(255, u'n') + u"initrd=b " + std::u16string(36, u'z'),
               "longbb"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileLoading, OddLoadOptionsSizeDropsTheLastByte)
{
    std::vector<uint8_t> raw = {'i', 0, 'n', 0, 'i', 0, 't', 0, 'r', 0, 'd', 0, '=', 0, 'a', 0, 'x'};
    m.set_load_options_bytes(raw);
    ASSERT_EQ(load_files_named_by_option(&m.loaded_image(), kInitrd, 14, ~0u, ~0u, &addr, &size),
              EFI_SUCCESS);
    EXPECT_EQ(take_block(), "AAAA");
}

TEST_F(FileLoading, DebugLineTellsWhatCameIn)
{
    log_level = 10;  // efi=debug
    ASSERT_EQ(load(u"dtb=a dtb=b", kDtb), EFI_SUCCESS);
    EXPECT_EQ(m.console_text(),
              fake_uefi::strprintf("EFI stub: DEBUG: Loaded 6 bytes of files named by dtb= at 0x%x\n",
                                   addr));
    take_block();
    m.clear_console();
    EXPECT_EQ(load(u"dtb=empty", kDtb), EFI_NOT_READY);
    EXPECT_EQ(m.console_text(), "");
}

TEST_F(FileLoading, DtbOptionHasItsOwnLength)
{
    ASSERT_EQ(load(u"initrd=b dtb=a", kDtb), EFI_SUCCESS);
    EXPECT_EQ(take_block(), "AAAA");
}

// ---------------------------------------------------------------- the block

TEST_F(FileLoading, BlockGrowsOnlyWhenItsPagesMustGrow)
{
    ASSERT_EQ(load(u"initrd=page initrd=one"), EFI_SUCCESS);
    EXPECT_EQ(size, 4097u);
    // One page for the first file; two for both, the first copied over and its page freed.
    auto allocs = details("AllocatePages");
    ASSERT_EQ(allocs.size(), 2u);
    EXPECT_EQ(allocs[0], "type=1 memory_type=2 pages=1 address=0xffffffff");
    EXPECT_EQ(allocs[1], "type=1 memory_type=2 pages=2 address=0xffffffff");
    EXPECT_EQ(m.count("FreePages"), 1u);
    ASSERT_EQ(live_pages().size(), 1u);
    EXPECT_EQ(live_pages()[0].address, addr);
    const std::string block = take_block();
    EXPECT_EQ(block, std::string(4096, '\x11') + "\x22");

    m.clear_console();
    const size_t before = m.count("AllocatePages");
    ASSERT_EQ(load(u"initrd=hundred initrd=twohundred"), EFI_SUCCESS);
    EXPECT_EQ(m.count("AllocatePages"), before + 1);  // both share one page
    EXPECT_EQ(take_block(), std::string(100, '\x33') + std::string(200, '\x44'));
}

TEST_F(FileLoading, EachReadAsksForEveryMissingByte)
{
    ASSERT_EQ(load(u"initrd=hundred initrd=twohundred"), EFI_SUCCESS);
    EXPECT_EQ(details("File.Read"), (std::vector<std::string>{"size=100", "size=200"}));
    EXPECT_EQ(details("File.GetInfo"), (std::vector<std::string>{"size=592", "size=592"}));
    take_block();
}

struct Limits {
    UINT32 soft;
    UINT32 hard;
    EFI_STATUS first_attempt;  // injected into the first AllocatePages, or EFI_SUCCESS
    std::vector<std::string> asked;
    EFI_STATUS status;
};

TEST_F(FileLoading, SoftLimitFirstThenHardLimitOnlyOnOutOfResources)
{
    const Limits cases[] = {
        {0x0fffffff, 0xffffffff, EFI_OUT_OF_RESOURCES,
         {"address=0xfffffff", "address=0xffffffff"}, EFI_SUCCESS},
        {0x0fffffff, 0xffffffff, EFI_NOT_FOUND, {"address=0xfffffff"}, EFI_NOT_FOUND},
        {0xffffffff, 0xffffffff, EFI_SUCCESS, {"address=0xffffffff"}, EFI_SUCCESS},
        {0xffffffff, 0x7fffffff, EFI_OUT_OF_RESOURCES, {"address=0x7fffffff"},
         EFI_OUT_OF_RESOURCES},
    };
    for (const Limits& c : cases) {
        SCOPED_TRACE(c.asked[0]);
        const size_t first = m.count("AllocatePages");
        if (c.first_attempt != EFI_SUCCESS)
            m.fail("AllocatePages", c.first_attempt, first + 1);
        addr = size = 0x5a5a;
        m.clear_console();
        EXPECT_EQ(load(u"initrd=b", kInitrd, c.soft, c.hard), c.status);
        auto all = details("AllocatePages");
        std::vector<std::string> asked;
        for (size_t i = first; i < all.size(); ++i)
            asked.push_back(all[i].substr(all[i].find("address=")));
        EXPECT_EQ(asked, c.asked);
        if (c.status == EFI_SUCCESS)
            EXPECT_EQ(take_block(), "bb");
        else
            EXPECT_EQ(m.console_text(), "EFI stub: ERROR: Failed to allocate memory for files\n");
    }
}

// ---------------------------------------------------------------- the two roads

TEST_F(FileLoading, DevicePathTextOpensThePathOnThatDevice)
{
    fs().add_volume(m, u"VenHw(disk0)", {FakeFile{u"EFI\\a.dtb", bytes_of("tree")}});
    ASSERT_EQ(load(u"dtb=VenHw(disk0)/\\EFI\\a.dtb dtb=a", kDtb), EFI_SUCCESS);
    EXPECT_EQ(take_block(), "treeAAAA");  // the second name is a plain path: the own volume
    // Converted paths are released (the report would show them as leaked pool blocks).
    EXPECT_EQ(m.count("ConvertTextToDevicePath"), 2u);
    EXPECT_EQ(m.count("LocateProtocol"), 1u);  // looked up once, then kept
    EXPECT_NE(text_to_path_protocol, nullptr);
    EXPECT_EQ(details("File.Open"), (std::vector<std::string>{"\\EFI\\a.dtb", "a"}));
}

TEST_F(FileLoading, WithoutTheConverterEveryNameOpensOnTheOwnVolume)
{
    m.state<fake_uefi::DevicePaths>().remove_protocol(m);
    ASSERT_EQ(load(u"initrd=a initrd=dir/x"), EFI_SUCCESS);
    EXPECT_EQ(take_block(), "AAAAxx");
    EXPECT_EQ(m.count("LocateProtocol"), 2u);  // tried again for each file
    EXPECT_EQ(m.count("ConvertTextToDevicePath"), 0u);
    EXPECT_EQ(text_to_path_protocol, nullptr);
}

TEST_F(FileLoading, ConverterWithoutAnswerTakesTheOwnVolume)
{
    m.state<fake_uefi::DevicePaths>().conversions[u"a"] = {};
    ASSERT_EQ(load(u"initrd=a"), EFI_SUCCESS);
    EXPECT_EQ(take_block(), "AAAA");
}

TEST_F(FileLoading, NoFileSystemOnTheLocatedDeviceTakesTheOwnVolume)
{
    fs().add_volume(m, u"VenHw(disk0)", {FakeFile{u"b", bytes_of("other")}});
    own_volume->files.push_back(FakeFile{u"VenHw(disk0)\\b", bytes_of("own")});
    m.fail("HandleProtocol", EFI_UNSUPPORTED, 1);  // the located device's file system
    ASSERT_EQ(load(u"initrd=VenHw(disk0)/b"), EFI_SUCCESS);
    // Road A never reached the node: the own volume opens the whole text, slashes turned.
    EXPECT_EQ(take_block(), "own");
    EXPECT_EQ(details("File.Open"), (std::vector<std::string>{"VenHw(disk0)\\b"}));
    EXPECT_EQ(m.console_text(), "");
}

TEST_F(FileLoading, RoadAOpenVolumeNotFoundFallsBackWithTheNodeText)
{
    fs().add_volume(m, u"VenHw(disk0)", {});
    m.fail("OpenVolume", EFI_NOT_FOUND, 1);
    ASSERT_EQ(load(u"initrd=VenHw(disk0)/b"), EFI_SUCCESS);
    EXPECT_EQ(take_block(), "bb");  // "b", the node's text, opened on the own volume
    EXPECT_EQ(m.console_text(), "EFI stub: ERROR: Failed to open volume\n");
}

// ---------------------------------------------------------------- failures

TEST_F(FileLoading, MissingResultPointers)
{
    m.set_load_options(u"initrd=a");
    EXPECT_EQ(load_files_named_by_option(&m.loaded_image(), kInitrd, 14, ~0u, ~0u, nullptr, &size),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_files_named_by_option(&m.loaded_image(), kInitrd, 14, ~0u, ~0u, &addr, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(m.calls().size(), 0u);
}

struct Failure {
    const char* name;
    std::u16string second;  // the second name, after "initrd=a " which loads
    const char* service;    // injected into the second file's call to it, or nullptr
    unsigned nth;
    EFI_STATUS injected;
    EFI_STATUS status;
    std::string message;
};

class Failures : public FileLoading, public ::testing::WithParamInterface<Failure> {
protected:
    void SetUp() override
    {
        FileLoading::SetUp();
        fs().add_volume(m, u"VenHw(disk0)", {FakeFile{u"d", bytes_of("dd")}});
        own_volume->files.push_back(FakeFile{u"short", bytes_of("abc"), 10});
        own_volume->files.push_back(FakeFile{u"huge", {}, 0x100000000ll});
        own_volume->files.push_back(FakeFile{u"rest", {}, 0xfffffffcll});  // 4 + this > 4 GiB
        own_volume->files.push_back(FakeFile{u"fits", {}, 0xfffffffbll});  // 4 + this fits
        // A device path whose file-path node is shorter than its own header.
        std::vector<uint8_t> bad = fake_uefi::device_path_from_text(u"VenHw(disk0)");
        bad.resize(bad.size() - 4);
        for (uint8_t b : {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2, 0, 0x7f, 0xff, 4, 0})
            bad.push_back(b);
        m.state<fake_uefi::DevicePaths>().conversions[u"VenHw(disk0)/short-node"] = bad;
        // The image's device without a file system, for the HandleProtocol row.
        no_fs_handle = m.new_handle();
    }
    EFI_HANDLE no_fs_handle = nullptr;
};

TEST_P(Failures, FreeEverythingAndStoreNothing)
{
    const Failure& c = GetParam();
    // The failure comes with the third file: the first comes by road A, the second by road B,
    // and a fourth is never tried. nth counts the service's calls from the first file on.
    const bool own_device_broken = std::string(c.name) == "OwnDeviceWithoutFileSystem";
    if (own_device_broken)
        m.loaded_image().DeviceHandle = no_fs_handle;
    if (c.service != nullptr)
        m.fail(c.service, c.injected, c.nth);
    const std::u16string options =
        own_device_broken ? u"initrd=VenHw(disk0)/d initrd=" + c.second
                          : u"initrd=VenHw(disk0)/d initrd=a initrd=" + c.second + u" initrd=b";
    EXPECT_EQ(load(options), c.status);
    EXPECT_EQ(addr, 0x5a5au);
    EXPECT_EQ(size, 0x5a5au);
    EXPECT_TRUE(live_pages().empty());
    EXPECT_EQ(fs().open_count(), 0u);
    EXPECT_EQ(m.console_text(), c.message);
    // Later names are not tried.
    for (const auto& call : m.calls_to("File.Open"))
        EXPECT_NE(call.detail, "b");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    ::testing::Values(
        Failure{"DevicePathWithoutFilePath", u"VenHw(disk0)", nullptr, 0, 0, EFI_LOAD_ERROR,
                "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\n"},
        Failure{"FilePathNodeShorterThanItsHeader", u"VenHw(disk0)/short-node", nullptr, 0, 0,
                EFI_LOAD_ERROR, "EFI stub: WARNING: Unexpected device path node type: (4, 4)\n"},
        Failure{"RoadAOpenVolumeFails", u"VenHw(disk0)/d", "OpenVolume", 3, EFI_DEVICE_ERROR,
                EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to open volume\n"},
        Failure{"OwnDeviceWithoutFileSystem", u"a", nullptr, 0, 0, EFI_UNSUPPORTED,
                "EFI stub: ERROR: Failed to handle fs_proto\n"},
        Failure{"RoadBOpenVolumeFails", u"hundred", "OpenVolume", 3, EFI_VOLUME_CORRUPTED,
                EFI_VOLUME_CORRUPTED, "EFI stub: ERROR: Failed to open volume\n"},
        Failure{"OpenFails", u"missing/file", nullptr, 0, 0, EFI_NOT_FOUND,
                "EFI stub: ERROR: Failed to open file: missing\\file\n"},
        Failure{"EmptyName", u" ", nullptr, 0, 0, EFI_NOT_FOUND,
                "EFI stub: ERROR: Failed to open file: \n"},
        Failure{"GetInfoFails", u"hundred", "File.GetInfo", 3, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
                "EFI stub: ERROR: Failed to get file info\n"},
        Failure{"BlockGrowthFails", u"page", "AllocatePages", 2, EFI_OUT_OF_RESOURCES,
                EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\n"},
        Failure{"ReadFails", u"page", "File.Read", 3, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
                "EFI stub: ERROR: Failed to read file\n"},
        Failure{"FileShorterThanItsInfo", u"short", nullptr, 0, 0, EFI_LOAD_ERROR,
                "EFI stub: ERROR: Failed to read file\n"},
        Failure{"FileOf4GiB", u"huge", nullptr, 0, 0, EFI_OUT_OF_RESOURCES,
                "EFI stub: ERROR: File too large to load\n"},
        Failure{"TotalPast4GiB", u"rest", nullptr, 0, 0, EFI_OUT_OF_RESOURCES,
                "EFI stub: ERROR: File too large to load\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused file reads nothing and takes no memory for itself.
TEST_F(Failures, OversizedFilesAreRefusedBeforeAnythingIsRead)
{
    EXPECT_EQ(load(u"initrd=b initrd=huge"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(m.count("File.Read"), 1u);       // b's alone
    EXPECT_EQ(m.count("AllocatePages"), 1u);   // b's block alone
    m.clear_console();
    // 4 + 0xfffffffb is exactly 0xffffffff: accepted, and then no memory holds it.
    EXPECT_EQ(load(u"initrd=a initrd=fits"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(m.console_text(), "EFI stub: ERROR: Failed to allocate memory for files\n");
}

}  // namespace
