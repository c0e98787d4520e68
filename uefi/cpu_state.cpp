// The processor state at entry and at exit, recorded for the kernel in a configuration table,
// and the check that the processor has the long-descriptor translation format that the kernel
// is built for.

#include "uefi/cpu_registers.h"
#include "uefi/loader.h"

namespace {

// VMSA support field of ID_MMFR0: 5 (long descriptors), 6 (with PXN) and 7 (with the
// ARMv8.2 extensions) include the long-descriptor format; every other value lacks it.
bool has_long_descriptors(uint32_t id_mmfr0)
{
    const uint32_t vmsa = id_mmfr0 & ID_MMFR0_VMSA_MASK;
    return vmsa >= 5 && vmsa <= 7;
}

bool in_hyp_mode(uint32_t cpsr)
{
    return (cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP;
}

// The control register of the current mode: HSCTLR in HYP mode, else SCTLR.
uint32_t control_register(uint32_t cpsr)
{
    return in_hyp_mode(cpsr) ? cpu_read_hsctlr() : cpu_read_sctlr();
}

}  // namespace

extern "C" {

cpu_state_record* cpu_state = nullptr;

EFI_STATUS check_cpu_and_record_entry_state(void)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;
    const uint32_t cpsr = cpu_read_cpsr();
    const uint32_t control = control_register(cpsr);
    log_printf(LOG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
               (control & 1u) != 0 ? "en" : "dis");

    // Not cleared: the exit words are written before the kernel can read them.
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(cpu_state_record),
                                         reinterpret_cast<void**>(&cpu_state));
    if (EFI_ERROR(status)) {
        log_printf(LOG_ERR "ERROR: allocate_pool() failed\n");
        cpu_state = nullptr;
        return status;
    }
    cpu_state->entry_cpsr = cpsr;
    cpu_state->entry_sctlr = control;

    status = bs->InstallConfigurationTable(efi_guid_arg(CPU_STATE_TABLE_GUID), cpu_state);
    if (EFI_ERROR(status)) {
        log_printf(LOG_ERR "ERROR: install_configuration_table() failed\n");
        bs->FreePool(cpu_state);
        cpu_state = nullptr;
        return status;
    }

    if (has_long_descriptors(cpu_read_id_mmfr0()))
        return EFI_SUCCESS;

    log_printf(LOG_ERR "ERROR: This LPAE kernel is not supported by your CPU\n");
    remove_config_table(CPU_STATE_TABLE_GUID, cpu_state);
    cpu_state = nullptr;  // no dangling pointer to the freed record
    return EFI_UNSUPPORTED;
}

void record_exit_cpu_state(void)
{
    const uint32_t cpsr = cpu_read_cpsr();
    cpu_state->exit_cpsr = cpsr;
    cpu_state->exit_sctlr = control_register(cpsr);
}

}  // extern "C"
