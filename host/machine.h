// The simulated machine the host program runs the system on: the kernel stand-in on the virtual or
// the real-time clock, "\SystemRoot\" over a host folder, and the simulated headset's registry entries.
#pragma once

#include <ntkernel.h>
#include <sim/kernel_sim.h>
#include <sim/registry_sim.h>

#include <filesystem>
#include <string>

namespace host
{

// The instance the host's headset is entered under.
inline constexpr char kHeadsetInstance[] = "6&2F1A0C3B&0&1";

class SimulatedMachine
{
public:
    // Boots the kernel stand-in on `clock`; "\SystemRoot\" stands for systemRoot. On the real-time
    // clock the driver's request timeouts are wall time: a loaded machine can let one pass before
    // the simulated bus answers.
    SimulatedMachine(const std::filesystem::path &systemRoot, sim::ClockMode clock);
    ~SimulatedMachine();
    SimulatedMachine(const SimulatedMachine &) = delete;
    SimulatedMachine &operator=(const SimulatedMachine &) = delete;

    // The end-of-run checks, once: "" when the system left nothing behind. The destructor then only
    // resets.
    std::string Finish();

    // Writes the Enum entries and software key of a headset with these identifiers (hardware IDs
    // as the USB bus makes them, most specific first) and returns its device object.
    PDEVICE_OBJECT PlugHeadset(uint16_t vendorId, uint16_t productId, uint16_t revision);

    const sim::registry::DeviceInstance &Headset() const { return m_Headset; }
    std::string SettingsKey() const { return m_Headset.driverKey + "\\Settings"; }

private:
    sim::registry::DeviceInstance m_Headset;
    alignas(16) unsigned char m_DeviceObject[64] = {};
    bool m_Finished = false;
};

// "STATUS_SUCCESS", "STATUS_UNSUCCESSFUL (0xC0000001)", ... for messages.
std::string StatusText(NTSTATUS status);

// The driver's DbgPrint lines so far under a "Driver log" heading; nothing when it logged none.
void PrintDriverLog();

// The PnP manager's START_DEVICE line, which says how the start ended, or "no START_DEVICE".
std::string StartLine();

// Why a start failed, as the driver logged it: the step that failed and, after it, the control
// request that failed last before that step, each with its status ("STATUS_CANCELLED (0xC0000120)")
// and what the driver added ("StartHardware step ParseControlFromConfig failed with ... after request
// GET_MAX wValue 0x0201 wIndex 0x0200 failed with ..."). Without a step, the request; "" when the
// driver logged neither.
std::string StartFailureCause();
// The control requests the driver logged as failed, with the status as above: "request ..." for one,
// else their count, the first and the last ("the driver logged 3 failed requests, the first ..., the
// last ..."); "" when none.
std::string FailedRequests();
// "the headset did not start (START_DEVICE -> 0x...)" and, after a colon, StartFailureCause().
std::string NotStartedLine();

} // namespace host
