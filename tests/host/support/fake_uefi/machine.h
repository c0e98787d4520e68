// The fake UEFI firmware: one modelled machine that host tests boot the loader on.
//
// A Machine owns a system table with its boot services, runtime services, console and
// configuration tables, a handle database with the running image's loaded-image protocol, and a
// ledger of the memory the loader takes from it. Every service call and protocol call is
// recorded in order (calls()), any call can be made to fail with any status (fail()), and
// report() tells at the end of a test what was leaked, freed twice or called without a model.
//
// Extending the machine: a new service or protocol lives in a file of its own that
//   - fills its members of boot_services() / runtime_services() from an installer registered
//     with FAKE_UEFI_EXTENSION(name) { ... }, which runs for every new Machine;
//   - keeps its state in a Machine::Extension subclass reached through m.state<T>(), whose
//     report() adds its own findings (leaked pages, open events, ...) to the end-of-test report;
//   - records each call with a ServiceCall, which also applies injected failures.
// Members that nothing models answer EFI_UNSUPPORTED and are listed by report().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "support/fake_uefi/ledger.h"
#include "uefi/efi.h"

namespace fake_uefi {

std::string guid_text(const EFI_GUID& guid);
bool guid_equal(const EFI_GUID& a, const EFI_GUID& b);
std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string utf16_to_utf8(const std::u16string& text);  // unpaired surrogates as U+FFFD
std::u16string utf8_to_utf16(const std::string& text);
// memcpy that copies nothing when n is 0, whatever the pointers (an empty vector's data() may
// be NULL, which memcpy does not allow).
inline void copy_bytes(void* to, const void* from, size_t n)
{
    if (n != 0)
        __builtin_memcpy(to, from, n);
}

struct Call {
    std::string service;  // "AllocatePool", "ConOut.OutputString", ...
    std::string detail;   // the arguments that matter, as text
    EFI_STATUS status = EFI_SUCCESS;
    bool injected = false;  // the status came from fail()
};

class Machine;

// One protocol instance on a handle.
struct ProtocolEntry {
    EFI_GUID guid;
    void* interface;
};

struct Handle {
    std::vector<ProtocolEntry> protocols;
};

class Machine {
public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine that the service functions act on (exactly one exists at a time).
    static Machine& current();

    // Tables handed to the loader.
    EFI_SYSTEM_TABLE* system_table() { return &system_table_; }
    EFI_BOOT_SERVICES& boot_services() { return boot_services_; }
    EFI_RUNTIME_SERVICES& runtime_services() { return runtime_services_; }
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL& con_out() { return con_out_; }
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL& con_in() { return con_in_; }

    // ---- call log and failure injection
    const std::vector<Call>& calls() const { return calls_; }
    std::vector<Call> calls_to(const std::string& service) const;
    std::vector<std::string> call_names() const;
    size_t count(const std::string& service) const;
    // The nth call (1-based, counted from the machine's start) to `service` and the next
    // times - 1 calls fail with `status` without being carried out; times < 0: every call from
    // the nth on.
    void fail(const std::string& service, EFI_STATUS status, unsigned nth = 1, int times = 1);
    void clear_failures() { failures_.clear(); }

    // ---- memory: pool blocks (and, through extensions, pages)
    Ledger& ledger() { return ledger_; }

    // ---- handles and protocols
    EFI_HANDLE new_handle();
    void install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
    bool uninstall_protocol(EFI_HANDLE handle, const EFI_GUID& guid);
    void* protocol(EFI_HANDLE handle, const EFI_GUID& guid) const;
    std::vector<EFI_HANDLE> handles_with(const EFI_GUID& guid) const;
    Handle* handle(EFI_HANDLE h);

    // ---- the running image
    EFI_HANDLE image_handle() const { return image_handle_; }
    EFI_LOADED_IMAGE_PROTOCOL& loaded_image() { return loaded_image_; }
    void set_load_options(const std::u16string& text, bool with_nul = false);
    void set_load_options_bytes(const std::vector<uint8_t>& bytes);

    // ---- configuration tables (kept in system_table()->ConfigurationTable)
    void add_table(const EFI_GUID& guid, void* table);  // firmware's own, not logged
    void* table(const EFI_GUID& guid) const;
    const std::vector<EFI_CONFIGURATION_TABLE>& tables() const { return tables_; }
    bool is_installed_table(const void* table) const;
    EFI_STATUS install_table_service(const EFI_GUID& guid, void* table);

    // ---- console output
    // Each OutputString call's text, as handed over (CR LF included).
    const std::vector<std::u16string>& console_writes() const { return console_writes_; }
    std::u16string console_units() const;
    std::string console_text() const;  // UTF-8, CR dropped
    void clear_console() { console_writes_.clear(); }
    void record_console_write(const CHAR16* text);

    // ---- extension state
    struct Extension {
        virtual ~Extension() = default;
        // Adds one line per finding (leak, misuse) to the end-of-test report.
        virtual void report(std::vector<std::string>& findings) const { (void)findings; }
    };
    template <typename T> T& state()
    {
        auto it = extensions_.find(typeid(T));
        if (it == extensions_.end())
            it = extensions_.emplace(typeid(T), std::make_unique<T>()).first;
        return static_cast<T&>(*it->second);
    }

    // Calls of members without a model (answered EFI_UNSUPPORTED).
    void unmodelled(const char* service);

    // Findings of the whole machine: leaked or twice-freed memory, unmodelled calls, and the
    // extensions' own. Empty when all is well.
    std::vector<std::string> findings() const;
    std::string report() const;

    // Used by ServiceCall.
    size_t begin_call(const std::string& service, const std::string& detail,
                      EFI_STATUS* injected);
    void end_call(size_t index, EFI_STATUS status) { calls_[index].status = status; }

private:
    struct Failure {
        std::string service;
        EFI_STATUS status;
        unsigned nth;
        int times;
    };

    void install_stubs();
    void sync_tables();

    EFI_SYSTEM_TABLE system_table_{};
    EFI_BOOT_SERVICES boot_services_{};
    EFI_RUNTIME_SERVICES runtime_services_{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
    SIMPLE_TEXT_OUTPUT_MODE con_out_mode_{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
    std::u16string firmware_vendor_;

    std::vector<Call> calls_;
    std::map<std::string, unsigned> call_counts_;
    std::vector<Failure> failures_;
    std::vector<std::string> unmodelled_;

    Ledger ledger_;
    std::vector<std::unique_ptr<Handle>> handles_;
    EFI_HANDLE image_handle_ = nullptr;
    EFI_HANDLE console_handle_ = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
    std::vector<uint8_t> load_options_;
    std::vector<EFI_CONFIGURATION_TABLE> tables_;
    std::vector<std::u16string> console_writes_;
    std::map<std::type_index, std::unique_ptr<Extension>> extensions_;
};

// Records one call on construction and applies an injected failure:
//   ServiceCall call("AllocatePool", strprintf("size=%u", size));
//   if (call.injected()) return call.status();
//   ...; return call.finish(EFI_SUCCESS);
class ServiceCall {
public:
    ServiceCall(const std::string& service, const std::string& detail = {});
    bool injected() const { return injected_; }
    EFI_STATUS status() const { return status_; }
    EFI_STATUS finish(EFI_STATUS status);
    Machine& machine() { return machine_; }

private:
    Machine& machine_;
    size_t index_;
    bool injected_;
    EFI_STATUS status_ = EFI_SUCCESS;
};

// Installers of extensions run, in registration order, on every new Machine after the core
// services are in place.
using Installer = void (*)(Machine&);
struct ExtensionRegistrar {
    ExtensionRegistrar(const char* name, Installer installer);
};
#define FAKE_UEFI_EXTENSION(name)                                                  \
    static void fake_uefi_install_##name(::fake_uefi::Machine& machine);           \
    static ::fake_uefi::ExtensionRegistrar fake_uefi_registrar_##name(#name,       \
                                                                      &fake_uefi_install_##name); \
    static void fake_uefi_install_##name(::fake_uefi::Machine& machine)

}  // namespace fake_uefi
