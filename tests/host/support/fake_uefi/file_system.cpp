// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL.OpenVolume and EFI_FILE_PROTOCOL Open, Close, Read and
// GetInfo over in-memory volumes (see file_system.h).

#include "support/fake_uefi/file_system.h"

#include <cstring>

#include "support/fake_uefi/device_paths.h"

namespace fake_uefi {

// Copies one byte per char and adds no terminator, so "abc" gives three bytes and zeros inside the
// text are kept.
std::vector<uint8_t> bytes_of(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

namespace {

// Declared ahead because new_handle() stores the addresses of these functions, while open_volume
// and file_open in turn call new_handle().
EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, CHAR16*, UINT64, UINT64);
EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL*);
EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL*, UINTN*, VOID*);
EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL*, EFI_GUID*, UINTN*, VOID*);
EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL**);

// Builds, from a member's function pointer type, a function of the same signature that notes an
// unmodelled call and answers EFI_UNSUPPORTED. The members filled this way share the text "File
// member", so the note does not tell which one was called.
template <typename F> struct Unused;
template <typename R, typename... A> struct Unused<R (*)(A...)> {
    static R call(A...)
    {
        Machine::current().unmodelled("File member");
        return static_cast<R>(EFI_UNSUPPORTED);
    }
};

// Each handle lives in its own heap block, so the protocol address given to the loader stays valid
// when the vector grows. Entries stay in the list after a close, which is how a second close is
// recognised.
FileSystems::OpenHandle& new_handle(FileSystems& fs, Volume* volume, const FakeFile* file,
                                    std::string what)
{
    fs.handles.push_back(std::make_unique<FileSystems::OpenHandle>());
    FileSystems::OpenHandle& h = *fs.handles.back();
    h.volume = volume;
    h.file = file;
    h.what = std::move(what);
    EFI_FILE_PROTOCOL& p = h.protocol;
    p.Revision = 0x00010000;
    p.Open = &file_open;
    p.Close = &file_close;
    p.Delete = &Unused<EFI_FILE_DELETE>::call;
    p.Read = &file_read;
    p.Write = &Unused<EFI_FILE_WRITE>::call;
    p.GetPosition = &Unused<EFI_FILE_GET_POSITION>::call;
    p.SetPosition = &Unused<EFI_FILE_SET_POSITION>::call;
    p.GetInfo = &file_get_info;
    p.SetInfo = &Unused<EFI_FILE_SET_INFO>::call;
    p.Flush = &Unused<EFI_FILE_FLUSH>::call;
    return h;
}

// Compares addresses only and never reads through p, so an unknown pointer gives NULL. Closed
// handles are found too; the callers check open themselves.
FileSystems::OpenHandle* handle_of(EFI_FILE_PROTOCOL* p)
{
    for (auto& h : Machine::current().state<FileSystems>().handles)
        if (&h->protocol == p)
            return h.get();
    return nullptr;
}

// Folds ASCII letters only: u'b' becomes u'B', while digits, backslashes and accented letters come
// back unchanged.
char16_t fold(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// The lengths must agree first, or the loop could index past the end of b.
bool same_name(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

// The volume is recognised by the address of the protocol embedded in it. Each successful call
// makes a new root handle, and each of those needs its own close.
EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root)
{
    ServiceCall call("OpenVolume", strprintf("%p", static_cast<void*>(self)));
    // An injected failure returns before any argument is looked at, so outputs and handles stay as
    // they were. The other services here keep the same order.
    if (call.injected())
        return call.status();
    FileSystems& fs = call.machine().state<FileSystems>();
    Volume* volume = nullptr;
    for (auto& v : fs.volumes)
        if (&v->protocol == self)
            volume = v.get();
    if (volume == nullptr || root == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    *root = &new_handle(fs, volume, nullptr, "root directory").protocol;
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, CHAR16* name,
                            UINT64 mode, UINT64 attributes)
{
    (void)attributes;
    ServiceCall call("File.Open", name ? utf16_to_utf8(name) : std::string("(null)"));
    if (call.injected())
        return call.status();
    FileSystems::OpenHandle* dir = handle_of(self);
    if (dir == nullptr || !dir->open || out == nullptr || name == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    // The comparison is exact, so a mode that adds write or create to read is refused as well.
    if (mode != EFI_FILE_MODE_READ)
        return call.finish(EFI_WRITE_PROTECTED);
    // Only a root handle has a NULL file, so relative opens work from the root and nowhere else.
    if (dir->file != nullptr)
        return call.finish(EFI_NOT_FOUND);  // files hold no files
    std::u16string path(name);
    // FakeFile paths carry no leading backslash, so u"\\EFI\\a.img" is cut to u"EFI\\a.img" before
    // the comparison. Names such as u".." get no special treatment.
    while (!path.empty() && path[0] == u'\\')
        path.erase(0, 1);
    // The first matching file wins. The new handle keeps a pointer to the element itself, hence
    // the loop by reference, and the volume's files must not be added to or removed while handles
    // on them are in use.
    for (const FakeFile& f : dir->volume->files)
        if (same_name(f.path, path)) {
            FileSystems& fs = call.machine().state<FileSystems>();
            *out = &new_handle(fs, dir->volume, &f, "file " + utf16_to_utf8(f.path)).protocol;
            return call.finish(EFI_SUCCESS);
        }
    return call.finish(EFI_NOT_FOUND);
}

// An injected failure leaves the handle open, so report() will still list it unless a later close
// succeeds.
EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL* self)
{
    ServiceCall call("File.Close");
    if (call.injected())
        return call.status();
    FileSystems::OpenHandle* h = handle_of(self);
    if (h == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    if (!h->open) {
        call.machine().state<FileSystems>().misuse.push_back(h->what + " closed twice");
        return call.finish(EFI_INVALID_PARAMETER);
    }
    // The entry is only marked, not erased: handle_of() must still find it to tell a second close
    // from an unknown pointer.
    h->open = false;
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL* self, UINTN* size, VOID* buffer)
{
    ServiceCall call("File.Read", strprintf("size=%u", size ? *size : 0u));
    if (call.injected())
        return call.status();
    FileSystems::OpenHandle* h = handle_of(self);
    // A root handle has no contents to read and answers EFI_UNSUPPORTED, even when it is closed or
    // size is NULL. The remaining bad cases answer EFI_INVALID_PARAMETER.
    if (h == nullptr || !h->open || size == nullptr || h->file == nullptr)
        return call.finish(h != nullptr && h->file == nullptr ? EFI_UNSUPPORTED
                                                              : EFI_INVALID_PARAMETER);
    const uint64_t have = h->file->data.size();
    // Clamps the read to what is left: with 10 bytes of data, position 8 and a request for 4, left
    // is 2 and n is 2. At the end n is 0 and the call succeeds with *size 0, which is how a caller
    // sees the end of the file. reported_size plays no part here.
    const uint64_t left = h->position < have ? have - h->position : 0;
    const uint64_t n = *size < left ? *size : left;
    // A NULL buffer is accepted when there is nothing to copy.
    if (n != 0 && buffer == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    copy_bytes(buffer, n != 0 ? h->file->data.data() + h->position : nullptr, n);
    h->position += n;
    *size = static_cast<UINTN>(n);
    return call.finish(EFI_SUCCESS);
}

// Meant to be called twice: a first call with too small a size learns the size needed, a second
// one gets the header followed by the name.
EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL* self, EFI_GUID* type, UINTN* size,
                                VOID* buffer)
{
    ServiceCall call("File.GetInfo", strprintf("size=%u", size ? *size : 0u));
    if (call.injected())
        return call.status();
    FileSystems::OpenHandle* h = handle_of(self);
    if (h == nullptr || !h->open || type == nullptr || size == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    if (!guid_equal(*type, EFI_FILE_INFO_ID))
        return call.finish(EFI_UNSUPPORTED);
    std::u16string name = h->file != nullptr ? h->file->path : u"";
    // Only the last component is reported: u"EFI\\a.img" gives u"a.img". The root directory has an
    // empty name.
    const size_t slash = name.rfind(u'\\');
    if (slash != std::u16string::npos)
        name = name.substr(slash + 1);
    // The name takes two bytes per unit plus a terminator, so u"a.img" adds 12 bytes to the
    // header.
    const size_t need = sizeof(EFI_FILE_INFO_HEADER) + (name.size() + 1) * 2;
    // Checked before the buffer pointer, so that a caller may ask for the size with *size 0 and a
    // NULL buffer.
    if (*size < need) {
        *size = static_cast<UINTN>(need);
        return call.finish(EFI_BUFFER_TOO_SMALL);
    }
    if (buffer == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    EFI_FILE_INFO_HEADER info{};
    info.Size = need;
    if (h->file != nullptr) {
        info.FileSize = h->file->reported_size >= 0
                            ? static_cast<uint64_t>(h->file->reported_size)
                            : h->file->data.size();
        // Rounds up to a multiple of 512: 1 gives 512, 512 stays 512 and 513 gives 1024.
        info.PhysicalSize = (info.FileSize + 511) & ~511ull;
        info.Attribute = EFI_FILE_READ_ONLY;
    } else {
        info.Attribute = EFI_FILE_DIRECTORY;
    }
    std::memcpy(buffer, &info, sizeof info);
    // c_str() supplies the terminator that the extra unit in the length copies.
    std::memcpy(static_cast<uint8_t*>(buffer) + sizeof info, name.c_str(), (name.size() + 1) * 2);
    *size = static_cast<UINTN>(need);
    return call.finish(EFI_SUCCESS);
}

}  // namespace

Volume& FileSystems::add_volume(Machine& m, const std::u16string& device_text,
                                std::vector<FakeFile> files)
{
    // Held by pointer so that the installed protocol and the returned reference stay valid when
    // further volumes are added.
    volumes.push_back(std::make_unique<Volume>());
    Volume& v = *volumes.back();
    v.protocol.Revision = 0x00010000;
    v.protocol.OpenVolume = &open_volume;
    v.handle = m.new_handle();
    v.files = std::move(files);
    m.install_protocol(v.handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v.protocol);
    m.state<DevicePaths>().give_device_path(m, v.handle, device_text);
    return v;
}

size_t FileSystems::open_count() const
{
    size_t n = 0;
    // open is a bool and adds 0 or 1.
    for (const auto& h : handles)
        n += h->open;
    return n;
}

void FileSystems::report(std::vector<std::string>& findings) const
{
    // Root directory handles count like files. Each extra close of a handle has its own entry in
    // misuse.
    for (const auto& h : handles)
        if (h->open)
            findings.push_back(h->what + " left open");
    for (const std::string& s : misuse)
        findings.push_back(s);
}

}  // namespace fake_uefi
