// The machine core: system table, stubs for every member without a model, call log, failure
// injection, handle database, configuration tables, console capture and the report.

#include "support/fake_uefi/machine.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace fake_uefi {

namespace {

// The one live Machine, set by its constructor and cleared by its destructor. Service functions
// are plain function pointers without a context argument, so they find their machine here.
Machine* g_current = nullptr;

// A function-local static is built on first use, so registrars that run during static
// initialisation of other source files find the list ready. The order between source files is not
// fixed, so an installer should not count on another having run before it.
std::vector<std::pair<const char*, Installer>>& registry()
{
    static std::vector<std::pair<const char*, Installer>> installers;
    return installers;
}

}  // namespace

ExtensionRegistrar::ExtensionRegistrar(const char* name, Installer installer)
{
    registry().emplace_back(name, installer);
}

// Formats into a stack buffer and repeats into the string when the result does not fit. vsnprintf
// returns the length without the NUL, so n = 255 still fits and n = 256 takes the second pass. A
// negative n gives an empty string.
std::string strprintf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char small[256];
    va_list copy;
    // The first vsnprintf uses up its va_list, so it gets a copy and ap stays fresh for the second
    // pass.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string out;
    if (n < static_cast<int>(sizeof small)) {
        out.assign(small, n < 0 ? 0 : n);
    } else {
        out.resize(n + 1);
        vsnprintf(&out[0], n + 1, format, ap);
        out.resize(n);
    }
    va_end(ap);
    return out;
}

std::string guid_text(const EFI_GUID& g)
{
    return strprintf("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                     g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                     g.Data4[6], g.Data4[7]);
}

bool guid_equal(const EFI_GUID& a, const EFI_GUID& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string utf16_to_utf8(const std::u16string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        // A high surrogate followed by a low one is a pair: 0xd83d 0xde00 gives 0x10000 + (0x3d <<
        // 10) + 0x200 = 0x1f600, and the extra ++i skips the low half. A surrogate without its
        // partner falls to the next branch, so none is encoded as it stands.
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 &&
            s[i + 1] < 0xe000) {
            c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
            ++i;
        } else if (c >= 0xd800 && c < 0xe000) {
            c = 0xfffd;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

std::u16string utf8_to_utf16(const std::string& s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char b = s[i];
        uint32_t c;
        int n;
        if (b < 0x80) { c = b; n = 1; }
        else if ((b & 0xe0) == 0xc0) { c = b & 0x1f; n = 2; }
        else if ((b & 0xf0) == 0xe0) { c = b & 0x0f; n = 3; }
        else { c = b & 0x07; n = 4; }
        // The bound on i + k keeps a sequence cut off at the end of the string from reading past
        // it. Such a character is built from the bytes present, then i passes s.size() and the
        // loop ends.
        for (int k = 1; k < n && i + k < s.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        i += n;
        if (c >= 0x10000) {
            // 0x1f600 lies 0xf600 above 0x10000, and 0xf600 >> 10 = 0x3d gives 0xd83d. The low
            // half can use c itself, because subtracting 0x10000 leaves the low ten bits
            // unchanged: 0x200 gives 0xde00.
            out += static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xdc00 + (c & 0x3ff));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// ---------------------------------------------------------------- machine

Machine& Machine::current()
{
    if (g_current == nullptr)
        throw std::logic_error("fake UEFI service called with no Machine alive");
    return *g_current;
}

Machine::Machine()
{
    // Throwing here leaves g_current alone: no destructor runs for an object whose constructor
    // threw, so the first machine stays current.
    if (g_current != nullptr)
        throw std::logic_error("only one fake UEFI Machine may exist at a time");
    g_current = this;

    firmware_vendor_ = u"Keltu fake firmware";
    boot_services_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_BOOT_SERVICES), 0,
                          0};
    runtime_services_.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046,
                             sizeof(EFI_RUNTIME_SERVICES), 0, 0};
    system_table_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(EFI_SYSTEM_TABLE), 0, 0};
    system_table_.FirmwareVendor = &firmware_vendor_[0];
    system_table_.FirmwareRevision = 0x10000;
    system_table_.BootServices = &boot_services_;
    system_table_.RuntimeServices = &runtime_services_;

    // Stubs go in before the installers run at the end of the constructor, so a model overwrites
    // the stub of its member. In the other order the stubs would wipe out the models.
    install_stubs();

    console_handle_ = new_handle();
    con_out_.Mode = &con_out_mode_;
    con_out_mode_.MaxMode = 1;
    con_out_mode_.Attribute = 0x07;
    con_out_mode_.CursorVisible = 1;
    system_table_.ConsoleOutHandle = console_handle_;
    system_table_.ConOut = &con_out_;
    system_table_.StandardErrorHandle = console_handle_;
    system_table_.StdErr = &con_out_;
    system_table_.ConsoleInHandle = console_handle_;
    system_table_.ConIn = &con_in_;
    install_protocol(console_handle_, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &con_out_);
    install_protocol(console_handle_, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &con_in_);

    image_handle_ = new_handle();
    loaded_image_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded_image_.SystemTable = &system_table_;
    loaded_image_.ImageCodeType = EfiLoaderCode;
    loaded_image_.ImageDataType = EfiLoaderData;
    install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);
    sync_tables();

    for (auto& [name, installer] : registry()) {
        (void)name;
        installer(*this);
    }
}

Machine::~Machine()
{
    g_current = nullptr;
}

// Every member starts without a model: it answers EFI_UNSUPPORTED and is reported.
namespace {

// What a stub returns, by return type. A type that is not a status, such as the TPL from RaiseTPL,
// gets the numeric value of EFI_UNSUPPORTED; the void specialisation returns nothing.
template <typename R> struct Unsupported {
    static R value() { return static_cast<R>(EFI_UNSUPPORTED); }
};
template <> struct Unsupported<void> {
    static void value() {}
};

template <typename F> struct StubOf;
// Splits the member's own pointer type into R and A, so one template yields a stub of the right
// signature for each listed member. Name is a template argument because the stub has no other way
// to know its member; it needs a named constant array, as a string literal is not allowed there.
template <typename R, typename... A> struct StubOf<R (*)(A...)> {
    template <const char* Name> static R call(A...)
    {
        Machine::current().unmodelled(Name);
        return Unsupported<R>::value();
    }
};

// C-style variadic functions do not match the parameter pack of StubOf, so the two members of that
// kind have handwritten stubs.
EFI_STATUS EFIAPI unmodelled_install_multiple(EFI_HANDLE*, ...)
{
    Machine::current().unmodelled("InstallMultipleProtocolInterfaces");
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI unmodelled_uninstall_multiple(EFI_HANDLE, ...)
{
    Machine::current().unmodelled("UninstallMultipleProtocolInterfaces");
    return EFI_UNSUPPORTED;
}

#define NAME(member) constexpr char name_##member[] = #member;
// This list drives both the name constants and the stub assignments. A member left out keeps the
// null pointer of the zero-initialised table unless install_stubs() or an installer sets it, and
// calling it would crash instead of being reported.
#define BOOT_MEMBERS(X)                                                                      \
    X(RaiseTPL) X(RestoreTPL) X(AllocatePages) X(FreePages) X(GetMemoryMap) X(AllocatePool)  \
    X(FreePool) X(CreateEvent) X(SetTimer) X(WaitForEvent) X(SignalEvent) X(CloseEvent)      \
    X(CheckEvent) X(InstallProtocolInterface) X(ReinstallProtocolInterface)                  \
    X(UninstallProtocolInterface) X(HandleProtocol) X(RegisterProtocolNotify)                \
    X(LocateHandle) X(LocateDevicePath) X(InstallConfigurationTable) X(LoadImage)            \
    X(StartImage) X(Exit) X(UnloadImage) X(ExitBootServices) X(GetNextMonotonicCount)        \
    X(Stall) X(SetWatchdogTimer) X(ConnectController) X(DisconnectController)                \
    X(OpenProtocol) X(CloseProtocol) X(OpenProtocolInformation) X(ProtocolsPerHandle)        \
    X(LocateHandleBuffer) X(LocateProtocol) X(CalculateCrc32) X(CreateEventEx)
#define RUNTIME_MEMBERS(X)                                                                   \
    X(GetTime) X(SetTime) X(GetWakeupTime) X(SetWakeupTime) X(SetVirtualAddressMap)          \
    X(ConvertPointer) X(GetVariable) X(GetNextVariableName) X(SetVariable)                   \
    X(GetNextHighMonotonicCount) X(ResetSystem) X(UpdateCapsule) X(QueryCapsuleCapabilities) \
    X(QueryVariableInfo)
#define CONOUT_MEMBERS(X)                                                                    \
    X(Reset) X(OutputString) X(TestString) X(QueryMode) X(SetMode) X(SetAttribute)           \
    X(ClearScreen) X(SetCursorPosition) X(EnableCursor)
#define CONIN_MEMBERS(X) X(ReadKeyStroke)

BOOT_MEMBERS(NAME)
RUNTIME_MEMBERS(NAME)
constexpr char name_ConOut_Reset[] = "ConOut.Reset";
constexpr char name_ConOut_OutputString[] = "ConOut.OutputString";
constexpr char name_ConOut_TestString[] = "ConOut.TestString";
constexpr char name_ConOut_QueryMode[] = "ConOut.QueryMode";
constexpr char name_ConOut_SetMode[] = "ConOut.SetMode";
constexpr char name_ConOut_SetAttribute[] = "ConOut.SetAttribute";
constexpr char name_ConOut_ClearScreen[] = "ConOut.ClearScreen";
constexpr char name_ConOut_SetCursorPosition[] = "ConOut.SetCursorPosition";
constexpr char name_ConOut_EnableCursor[] = "ConOut.EnableCursor";
constexpr char name_ConIn_Reset[] = "ConIn.Reset";
constexpr char name_ConIn_ReadKeyStroke[] = "ConIn.ReadKeyStroke";

// Uses memmove because CopyMem has to cope with overlapping buffers. This function and set_mem do
// their work without a ServiceCall, so they are neither logged nor subject to injected failures.
VOID EFIAPI copy_mem(VOID* destination, VOID* source, UINTN length)
{
    std::memmove(destination, source, length);
}

VOID EFIAPI set_mem(VOID* buffer, UINTN size, UINT8 value)
{
    std::memset(buffer, value, size);
}

}  // namespace

void Machine::install_stubs()
{
#define BOOT_STUB(member) \
    boot_services_.member = &StubOf<decltype(boot_services_.member)>::call<name_##member>;
#define RUNTIME_STUB(member) \
    runtime_services_.member = &StubOf<decltype(runtime_services_.member)>::call<name_##member>;
#define CONOUT_STUB(member) \
    con_out_.member = &StubOf<decltype(con_out_.member)>::call<name_ConOut_##member>;
    BOOT_MEMBERS(BOOT_STUB)
    RUNTIME_MEMBERS(RUNTIME_STUB)
    CONOUT_MEMBERS(CONOUT_STUB)
    con_in_.Reset = &StubOf<decltype(con_in_.Reset)>::call<name_ConIn_Reset>;
    con_in_.ReadKeyStroke = &StubOf<decltype(con_in_.ReadKeyStroke)>::call<name_ConIn_ReadKeyStroke>;
    boot_services_.InstallMultipleProtocolInterfaces = &unmodelled_install_multiple;
    boot_services_.UninstallMultipleProtocolInterfaces = &unmodelled_uninstall_multiple;
    boot_services_.CopyMem = &copy_mem;
    boot_services_.SetMem = &set_mem;
}

// Logs the call without begin_call(), so call_counts_ does not advance and failures set with
// fail() do not apply. count() still sees the call, since it counts log entries.
void Machine::unmodelled(const char* service)
{
    calls_.push_back(Call{service, "(no model)", EFI_UNSUPPORTED, false});
    unmodelled_.push_back(service);
}

// ---------------------------------------------------------------- call log, failures

size_t Machine::begin_call(const std::string& service, const std::string& detail,
                           EFI_STATUS* injected)
{
    unsigned n = ++call_counts_[service];
    bool fail = false;
    for (const Failure& f : failures_) {
        if (f.service != service || n < f.nth)
            continue;
        // With nth = 2 and times = 2, calls 2 and 3 fail, as n must be below 4. The earliest
        // matching entry wins. Because n counts from the machine's start, an entry with nth = 1
        // and times = 1 added after three calls never fires: the next n is 4.
        if (f.times < 0 || n < f.nth + static_cast<unsigned>(f.times)) {
            *injected = f.status;
            fail = true;
            break;
        }
    }
    // Logged at the start with a provisional EFI_SUCCESS, which finish() replaces through the
    // returned index. A call made inside another one therefore appears after it.
    calls_.push_back(Call{service, detail, fail ? *injected : EFI_SUCCESS, fail});
    return calls_.size() - 1;
}

void Machine::fail(const std::string& service, EFI_STATUS status, unsigned nth, int times)
{
    failures_.push_back(Failure{service, status, nth, times});
}

std::vector<Call> Machine::calls_to(const std::string& service) const
{
    std::vector<Call> out;
    for (const Call& c : calls_)
        if (c.service == service)
            out.push_back(c);
    return out;
}

std::vector<std::string> Machine::call_names() const
{
    std::vector<std::string> out;
    for (const Call& c : calls_)
        out.push_back(c.service);
    return out;
}

size_t Machine::count(const std::string& service) const
{
    size_t n = 0;
    for (const Call& c : calls_)
        n += c.service == service;
    return n;
}

ServiceCall::ServiceCall(const std::string& service, const std::string& detail)
    : machine_(Machine::current()), injected_(false)
{
    EFI_STATUS injected = EFI_SUCCESS;
    // An index is kept, not a reference, because calls_ may move its entries when further calls
    // are logged before finish(). Entries are appended and not removed, so the index stays valid.
    index_ = machine_.begin_call(service, detail, &injected);
    injected_ = machine_.calls()[index_].injected;
    status_ = injected;
}

EFI_STATUS ServiceCall::finish(EFI_STATUS status)
{
    status_ = status;
    machine_.end_call(index_, status);
    return status;
}

// ---------------------------------------------------------------- handles

EFI_HANDLE Machine::new_handle()
{
    // The address of the heap object is the EFI_HANDLE, so it must not move when handles_ grows;
    // unique_ptr keeps it in place. A handle lives until the machine is destroyed, even with no
    // protocols left.
    handles_.push_back(std::make_unique<Handle>());
    return handles_.back().get();
}

// Compares addresses without following h, so a foreign or null handle just gives nullptr.
Handle* Machine::handle(EFI_HANDLE h)
{
    for (auto& p : handles_)
        if (p.get() == h)
            return p.get();
    return nullptr;
}

void Machine::install_protocol(EFI_HANDLE h, const EFI_GUID& guid, void* interface)
{
    Handle* handle_record = handle(h);
    if (handle_record == nullptr)
        throw std::logic_error("install_protocol on an unknown handle");
    // Installing a GUID again replaces its interface, so this function does not create a second
    // entry for it on the same handle.
    for (ProtocolEntry& e : handle_record->protocols)
        if (guid_equal(e.guid, guid)) {
            e.interface = interface;
            return;
        }
    handle_record->protocols.push_back(ProtocolEntry{guid, interface});
}

bool Machine::uninstall_protocol(EFI_HANDLE h, const EFI_GUID& guid)
{
    Handle* handle_record = handle(h);
    if (handle_record == nullptr)
        return false;
    auto& list = handle_record->protocols;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (guid_equal(it->guid, guid)) {
            list.erase(it);
            return true;
        }
    return false;
}

void* Machine::protocol(EFI_HANDLE h, const EFI_GUID& guid) const
{
    for (auto& p : handles_)
        if (p.get() == h)
            for (const ProtocolEntry& e : p->protocols)
                if (guid_equal(e.guid, guid))
                    return e.interface;
    return nullptr;
}

std::vector<EFI_HANDLE> Machine::handles_with(const EFI_GUID& guid) const
{
    std::vector<EFI_HANDLE> out;
    for (auto& p : handles_)
        for (const ProtocolEntry& e : p->protocols)
            if (guid_equal(e.guid, guid)) {
                out.push_back(p.get());
                break;
            }
    return out;
}

// ---------------------------------------------------------------- loaded image

void Machine::set_load_options(const std::u16string& text, bool with_nul)
{
    // Zero-filled, so the optional terminator needs no write of its own: two characters give 4
    // bytes, or 6 with with_nul.
    std::vector<uint8_t> bytes(text.size() * 2 + (with_nul ? 2 : 0), 0);
    copy_bytes(bytes.data(), text.data(), text.size() * 2);
    set_load_options_bytes(bytes);
}

void Machine::set_load_options_bytes(const std::vector<uint8_t>& bytes)
{
    // An exact-size copy: reading past LoadOptionsSize shows under a memory checker.
    load_options_ = bytes;
    loaded_image_.LoadOptionsSize = static_cast<UINT32>(bytes.size());
    // Read after the assignment to load_options_, which may move the storage. Empty options appear
    // as a null pointer with size 0.
    loaded_image_.LoadOptions = bytes.empty() ? nullptr : load_options_.data();
}

// ---------------------------------------------------------------- configuration tables

void Machine::sync_tables()
{
    // push_back may move the vector and erase shortens it, so this must run after a change to
    // tables_. Otherwise the system table could point to freed memory or give a wrong count.
    system_table_.NumberOfTableEntries = static_cast<UINTN>(tables_.size());
    system_table_.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

// Adds without looking for the GUID, so duplicates are possible; table() and
// install_table_service() then act on the first.
void Machine::add_table(const EFI_GUID& guid, void* t)
{
    tables_.push_back(EFI_CONFIGURATION_TABLE{guid, t});
    sync_tables();
}

void* Machine::table(const EFI_GUID& guid) const
{
    for (const EFI_CONFIGURATION_TABLE& t : tables_)
        if (guid_equal(t.VendorGuid, guid))
            return t.VendorTable;
    return nullptr;
}

bool Machine::is_installed_table(const void* t) const
{
    for (const EFI_CONFIGURATION_TABLE& e : tables_)
        if (e.VendorTable == t)
            return true;
    return false;
}

// InstallConfigurationTable as the UEFI specification describes it: a new GUID is added, a
// known one has its table replaced, a NULL table removes the entry (EFI_NOT_FOUND when there is
// none), and a NULL GUID is EFI_INVALID_PARAMETER.
EFI_STATUS Machine::install_table_service(const EFI_GUID& guid, void* t)
{
    for (auto it = tables_.begin(); it != tables_.end(); ++it) {
        if (!guid_equal(it->VendorGuid, guid))
            continue;
        if (t == nullptr)
            tables_.erase(it);
        else
            it->VendorTable = t;
        sync_tables();
        return EFI_SUCCESS;
    }
    if (t == nullptr)
        return EFI_NOT_FOUND;
    tables_.push_back(EFI_CONFIGURATION_TABLE{guid, t});
    sync_tables();
    return EFI_SUCCESS;
}

// ---------------------------------------------------------------- console

void Machine::record_console_write(const CHAR16* text)
{
    // Builds a string from the NUL-terminated text, so the log has its own copy and the caller may
    // reuse the buffer.
    console_writes_.emplace_back(text);
}

std::u16string Machine::console_units() const
{
    std::u16string all;
    for (const auto& w : console_writes_)
        all += w;
    return all;
}

std::string Machine::console_text() const
{
    std::u16string units;
    // Works on the joined writes, so a surrogate pair split between two OutputString calls still
    // becomes one character. A CR is dropped wherever it stands, not just before LF.
    for (char16_t c : console_units())
        if (c != u'\r')
            units += c;
    return utf16_to_utf8(units);
}

// ---------------------------------------------------------------- report

std::vector<std::string> Machine::findings() const
{
    // The callback tells the ledger whether a block's address equals the VendorTable of an
    // installed configuration table. The comparison is exact, so a table placed further inside a
    // block does not match.
    std::vector<std::string> out = ledger_.findings(
        [this](const Ledger::Block& b) {
            return is_installed_table(reinterpret_cast<const void*>(b.address));
        });
    for (const std::string& s : unmodelled_)
        out.push_back("call of " + s + ", which the fake firmware does not model");
    // The map is ordered by type_index, so these findings need not follow the order in which
    // extensions were registered or first used.
    for (const auto& [type, ext] : extensions_) {
        (void)type;
        ext->report(out);
    }
    return out;
}

std::string Machine::report() const
{
    std::string text;
    for (const std::string& s : findings())
        text += s + "\n";
    return text;
}

}  // namespace fake_uefi
