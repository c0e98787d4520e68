// PCI DMA off before the exit: which devices lose their drivers, which bridges stop bus
// mastering, and the failures that are reported and passed over.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_uefi/pci_io.h"
#include "support/stage_fixture.h"

namespace {

using fake_uefi::add_pci_device;
using fake_uefi::PciDevice;

// Runs disable_pci_bus_mastering over fake PCI devices and checks what it did to each one's driver
// and command register, what it printed and whether its pool memory was freed. Devices are added
// to the fake machine m, which also records every service call, so the order of steps can be
// checked, and can make a chosen call fail. The last test reaches the same routine through
// run_stage, to show that the disable_pci_dma setting controls it and that it runs early enough.
constexpr UINT16 kBridge = PCI_CLASS_BRIDGE_PCI;
constexpr UINT16 kVga = PCI_CLASS_DISPLAY_VGA;
// Shares base class 0x03 with VGA but not the subclass, so exempting every display would fail its
// row.
constexpr UINT16 kOtherDisplay = 0x0380;
constexpr UINT16 kNetwork = 0x0200;
// The second bit shows that only mastering is cleared: a stopped bridge must read 0x0002, not 0.
constexpr UINT16 kMaster = PCI_COMMAND_BUS_MASTER | 0x0002;  // memory space on too

class PciShutdown : public FakeUefiTest {};

TEST_F(PciShutdown, DisconnectsOffBusZeroExceptVgaThenStopsBridges)
{
    struct Row {
        UINTN bus;
        UINT16 class_code, command;
        bool disconnected;
        UINT16 command_after;
    } rows[] = {
        {0, kBridge, kMaster, false, 0x0002},          // root bridge: kept, mastering off
        {0, kNetwork, kMaster, false, kMaster},        // bus 0: never disconnected
        {0, kVga, kMaster, false, kMaster},
        {1, kVga, kMaster, false, kMaster},            // VGA off bus 0 keeps its driver
        {1, kOtherDisplay, kMaster, true, kMaster},    // any other display is disconnected
        {1, kBridge, kMaster, true, 0x0002},           // disconnected, then mastering off
        {1, kBridge, 0x0002, true, 0x0002},            // already off: not written
        {2, kNetwork, kMaster, true, kMaster},         // behind a bridge: disconnected
    };
    // The pointers are read after the run, so devices added earlier must stay where they are as
    // more are added.
    std::vector<PciDevice*> devices;
    for (const Row& r : rows)
        devices.push_back(&add_pci_device(m, r.bus, devices.size(), r.class_code, r.command));

    disable_pci_bus_mastering();

    for (size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(!devices[i]->driver_connected, rows[i].disconnected);
        EXPECT_EQ(devices[i]->command, rows[i].command_after);
        const bool bridge = rows[i].class_code == kBridge;
        // A non-bridge's command register is never touched; a bridge's is read once and
        // written only when mastering was on.
        EXPECT_EQ(devices[i]->command_reads, bridge ? 1u : 0u);
        // A bridge whose mastering is already off expects 0 writes, the others 1.
        EXPECT_EQ(devices[i]->command_writes,
                  bridge && (rows[i].command & PCI_COMMAND_BUS_MASTER) ? 1u : 0u);
    }
    // Every disconnection comes before the first bridge is stopped.
    std::vector<std::string> names = m.call_names();
    auto last_disconnect = std::find(names.rbegin(), names.rend(), "DisconnectController");
    auto first_write = std::find(names.begin(), names.end(), "PciIo.Pci.Write");
    // Turns the reverse iterator into a forward index: a last disconnect at index 6 is 7 steps
    // from rend, and 7 - 1 = 6. A missing write would give the end of the list and pass here, but
    // the write counts above catch that.
    EXPECT_LT(names.rend() - last_disconnect - 1, first_write - names.begin());
    EXPECT_EQ(m.console_text(), "");
    EXPECT_EQ(m.ledger().live_count(fake_uefi::Ledger::Kind::Pool), 0u);
}

TEST_F(PciShutdown, NoPciDeviceDoesNothing)
{
    disable_pci_bus_mastering();
    // The size query finds nothing, so there is no allocation and no second query. Finding no
    // device is not reported as an error, unlike the device error in the next test.
    EXPECT_EQ(m.call_names(), std::vector<std::string>{"LocateHandle"});
    EXPECT_EQ(m.console_text(), "");
}

TEST_F(PciShutdown, FailuresAreReportedAndPassedOver)
{
    const std::string kLocate = "EFI stub: ERROR: Failed to locate PCI I/O handles'\n";
    struct {
        const char* what;
        const char* service;
        // Counted within the case: LocateHandle call 1 asks for the size, call 2 fetches the list.
        unsigned nth;
        EFI_STATUS status;
        std::string text;
        // How many of the two bridges end with mastering off. The failed class read still expects
        // 2, because it costs the device only its place in the disconnecting pass; the later pass
        // stops it all the same.
        unsigned bridges_stopped;
    } cases[] = {
        {"size query fails", "LocateHandle", 1, EFI_DEVICE_ERROR, kLocate, 0},
        {"size query answers success", "LocateHandle", 1, EFI_SUCCESS, "", 0},
        {"no memory for the list", "AllocatePool", 1, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n", 0},
        {"list fails", "LocateHandle", 2, EFI_DEVICE_ERROR, kLocate, 0},
        {"first bridge write fails, the second goes on", "PciIo.Pci.Write", 1, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to disable PCI busmastering\n", 1},
        {"a class read fails: that device is skipped", "PciIo.Pci.Read", 1, EFI_DEVICE_ERROR, "",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m.clear_failures();
        m.clear_console();
        m.state<fake_uefi::PciBus>().devices.clear();
        PciDevice& a = add_pci_device(m, 1, 0, kBridge, kMaster);
        PciDevice& b = add_pci_device(m, 2, 0, kBridge, kMaster);
        // m.count covers the earlier cases too, so nth is added to it: after one LocateHandle
        // call, nth 1 means call 2.
        m.fail(c.service, c.status, static_cast<unsigned>(m.count(c.service)) + c.nth);
        disable_pci_bus_mastering();
        EXPECT_EQ(m.console_text(), c.text);
        // Each negation gives 0 or 1, so the sum is the number of bridges stopped.
        EXPECT_EQ(unsigned(!(a.command & PCI_COMMAND_BUS_MASTER)) +
                      unsigned(!(b.command & PCI_COMMAND_BUS_MASTER)),
                  c.bridges_stopped);
        // The handle list must be freed on the failing paths too.
        EXPECT_EQ(m.ledger().live_count(fake_uefi::Ledger::Kind::Pool), 0u);
        // Clearing the device list does not remove the protocol from the handles; left there, they
        // would turn up in the next case's search.
        m.uninstall_protocol(a.handle, EFI_PCI_IO_PROTOCOL_GUID);
        m.uninstall_protocol(b.handle, EFI_PCI_IO_PROTOCOL_GUID);
    }
}

class PciShutdownInTheExit : public StageTest {};

TEST_F(PciShutdownInTheExit, RunsBeforeTheSnapshotWhenAsked)
{
    for (UINT8 asked : {0, 1}) {
        SCOPED_TRACE(int(asked));
        m.state<fake_uefi::PciBus>().devices.clear();
        PciDevice& nic = add_pci_device(m, 1, 0, kNetwork, kMaster);
        // Set directly, while both rounds pass the same command line: the setting alone decides,
        // so with 0 the driver stays connected despite the option text.
        disable_pci_dma = asked;
        // The first round leaves the fake firmware exited, so both marks are cleared before the
        // stage runs again.
        exits().exited = false;
        exits().virtual_map_set = false;
        m.clear_failures();
        // Marks where this round's calls begin, so that the order check ignores the round before.
        size_t first = m.calls().size();
        Outcome out = run_stage("efi=disable_early_pci_dma");
        ASSERT_TRUE(out.handover.has_value()) << m.console_text();
        keep_handed_over_memory();
        EXPECT_EQ(!nic.driver_connected, asked == 1);
        if (asked) {
            // The shutdown, with its pool block, precedes the snapshot's size query.
            std::vector<std::string> names;
            for (size_t i = first; i < m.calls().size(); ++i)
                names.push_back(m.calls()[i].service);
            auto disconnect = std::find(names.begin(), names.end(), "DisconnectController");
            auto install = std::find(names.begin(), names.end(), "InstallConfigurationTable");
            // InstallConfigurationTable stands for the start of the snapshot. If no disconnect was
            // logged, its index is the list's end and the check fails.
            EXPECT_LT(disconnect - names.begin(), install - names.begin());
        }
        m.uninstall_protocol(nic.handle, EFI_PCI_IO_PROTOCOL_GUID);
    }
}

}  // namespace
