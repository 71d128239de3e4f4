// Each headset's start with one of its control requests failed, one request of each kind (type, code
// and value) of a clean start, each in turn stalled, left unanswered until the driver cancels it, or
// failing with every request after it, under play, capture and start in turn: a start that fails
// names its step and request with their statuses, and no fault reads as the user's mistake. The bus
// refuses the pins' transfers: a sweep of the start needs nothing after them.
#include "host_run.h"

#include <sim/usb_bus.h>
#include <sim/usb_iso_engine.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace
{

// Whether `text` says "failed with" a status: a name with its code, or a bare code.
bool NamesStatus(const std::string &text)
{
    const size_t at = text.find(" failed with ");
    return at != std::string::npos &&
           (text.compare(at + 13, 7, "STATUS_") == 0 || text.compare(at + 13, 2, "0x") == 0);
}

class StartSweep : public host_test::HostRun
{
};

TEST_F(StartSweep, EveryKindOfRequestFailedNamesItsStepAndRequestAndIsNeverAMistake)
{
    m_Options.tone = host::Tone{1000, 0.05, 48000, 2, 16};
    usbsim::Bus *bus = nullptr;
    std::vector<usbsim::Event> requests;
    host::SetRunHook(
        [&](usbsim::IsoEngine &iso)
        {
            if (bus)
                for (const usbsim::Event &e : bus->Log())
                    if (e.kind == usbsim::EventKind::Urb && (e.bmRequestType || e.bRequest))
                        requests.push_back(e);
            iso.Refuse(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
        });
    const usbsim::ControlFault kinds[] = {
        {usbsim::FaultKind::Stall, 0, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, 1},
        {usbsim::FaultKind::NoAnswer, 0, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, 1},
        {usbsim::FaultKind::FailAfter},
    };
    int (*const commands[])(const host::Options &) = {host::RunPlay, host::RunCapture, host::RunStart};
    unsigned turn = 0, failedStarts = 0, withoutEndpoint = 0;
    for (const char *device : {"uac1", "uac2", "mirk", "dova", "tesh", "plon", "grue"})
    {
        m_Options.device = device;
        requests.clear();
        host::SetPlugHook([&bus](usbsim::Bus &b, unsigned) { bus = &b; });
        Play(); // clean: its requests, up to where the session has started the headset
        bus = nullptr;
        std::set<std::tuple<uint8_t, uint8_t, uint16_t>> seen;
        for (uint32_t point = 0; point < requests.size(); ++point)
        {
            const usbsim::Event &r = requests[point];
            if (!seen.insert({r.bmRequestType, r.bRequest, r.wValue}).second)
                continue;
            usbsim::ControlFault fault = kinds[turn / 3 % 3];
            (fault.kind == usbsim::FaultKind::FailAfter ? fault.value : fault.after) = point;
            SCOPED_TRACE(std::string(device) + " " + r.ToString() + ", fault " +
                         std::to_string(turn / 3 % 3));
            host::SetPlugHook([&fault](usbsim::Bus &b, unsigned port) { b.InjectFault(port, {}, fault); });
            const int code = Run(commands[turn++ % 3]);
            EXPECT_NE(code, 2) << m_Err;
            const size_t step = m_Err.find(" step "), request = m_Err.find(" after request ");
            bool named = code == 0 || m_Err.find("the pin did not run") != std::string::npos;
            if (m_Err.find("the headset did not start (START_DEVICE -> 0x") != std::string::npos &&
                ++failedStarts)
                named = step < request && request != std::string::npos &&
                        NamesStatus(m_Err.substr(step, request - step)) && NamesStatus(m_Err.substr(request));
            else if (m_Err.find("the headset started without endpoint ") != std::string::npos &&
                     ++withoutEndpoint)
                named = m_Err.find(" request") != std::string::npos && NamesStatus(m_Err);
            EXPECT_TRUE(named) << m_Err;
        }
    }
    EXPECT_GT(failedStarts, 0u);
    EXPECT_GT(withoutEndpoint, 0u);
}

} // namespace
