// A play whose stream cannot restart after a failed transfer: the driver cycles the headset's port,
// and the headset comes back through PnP as a new device while the play's pin stays on the old one,
// whose position stands. The run ends as a run that lost audio does, with exit code 1 and one line,
// leaving nothing behind and misusing nothing of the platform (a misuse would abort zelko-host).
#include "host_run.h"

#include <sim/kernel_sim.h>
#include <sim/pnp_sim.h>
#include <sim/usb_iso_engine.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// The PnP requests of the run, as the end-of-run check finds them.
std::vector<std::string> g_PnpLog;

std::string KeepPnpLog()
{
    g_PnpLog = sim::pnp::Log();
    return "";
}

const bool registered = (sim::RegisterComponent("host port cycle test", nullptr, &KeepPnpLog), true);

class PortCycle : public host_test::HostRun
{
protected:
    void SetUp() override
    {
        (void)registered;
        HostRun::SetUp();
        g_PnpLog.clear();
        sim::SetViolationHandler(
            [this](const std::string &message)
            {
                std::lock_guard<std::mutex> hold(m_Lock);
                m_Violations.push_back(message);
            });
    }
    void TearDown() override
    {
        sim::SetViolationHandler(nullptr);
        HostRun::TearDown();
    }
    // Where `entry` first stands in the PnP log from `from` on; the log's size when it does not.
    static size_t Find(const std::string &entry, size_t from = 0)
    {
        return size_t(
            std::find(g_PnpLog.begin() + long(std::min(from, g_PnpLog.size())), g_PnpLog.end(), entry) -
            g_PnpLog.begin());
    }

    std::mutex m_Lock;
    std::vector<std::string> m_Violations;
};

TEST_F(PortCycle, AStreamThatCannotRestartEndsTheRunWithOneLineAndNothingLeftBehind)
{
    // The bus refuses the fortieth transfer and the first one the recovery's restart sends.
    host::SetRunHook(
        [](usbsim::IsoEngine &iso)
        {
            const uint64_t next = iso.NextTransferSequence(0x01);
            iso.ScriptTransferFailure(0x01, next + 40, true);
            iso.ScriptTransferFailure(0x01, next + 41, true);
        });
    EXPECT_EQ(Play(), 1);
    EXPECT_TRUE(m_Violations.empty()) << m_Violations.front();
    EXPECT_NE(m_Out.find("\nPool       every block freed, nothing left behind\n"), std::string::npos)
        << m_Out;
    // The stream stood from the failure on: the source did not play out, and the bus lacks its rest.
    const std::string head = "zelko-host: play --device uac1: audio lost: ";
    EXPECT_EQ(m_Err.rfind(head, 0), 0u) << m_Err;
    EXPECT_NE(
        m_Err.find(" transfers failed or came late, the source had not played out 5.0 s after its length "
                   "(the stream's position stood at "),
        std::string::npos)
        << m_Err;
    EXPECT_EQ(m_Err.find('\n'), m_Err.size() - 1) << "one line: " << m_Err;
    EXPECT_FALSE(Written().empty()) << "a failed run writes what it had";

    // The headset came back while the play ran: a second start, before the old device's removal
    // (which waited for the play's pin) and the end of the run's own.
    const std::string started = "START_DEVICE -> 0x00000000";
    const size_t first = Find(started), second = Find(started, first + 1);
    ASSERT_LT(second, g_PnpLog.size()) << "the headset did not start again";
    EXPECT_LT(Find("SURPRISE_REMOVAL -> 0x00000000"), second);
    EXPECT_LT(second, Find("REMOVE_DEVICE -> 0x00000000"));
    EXPECT_EQ(std::count(g_PnpLog.begin(), g_PnpLog.end(), "REMOVE_DEVICE -> 0x00000000"), 2);
}

} // namespace
