// Each headset's start with one of its control requests failed, one request of each kind (type, code
// and value) of a clean start, under each fault the bus stand-in has in turn (stalled, answered short
// or with a length it did not move, failing with every request after it, answered after the driver
// has given up, left unanswered, failing with a status of its own), under play, capture and start in
// turn: a start that fails or goes on without an endpoint names the requests that failed with their
// statuses (the one hit, where one was), and no fault reads as the user's mistake. The bus refuses the
// pins' transfers: a sweep of the start needs nothing after them.
#include "host_run.h"

#include <sim/usb_bus.h>
#include <sim/usb_iso_engine.h>

#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace
{

// Whether `text` says "failed with" a status (a name with its code, or a bare code), or that the
// answer came cut short.
bool NamesStatus(const std::string &text)
{
    if (text.find(" cut short: ") != std::string::npos)
        return true;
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
    using usbsim::FaultKind;
    // Every kind the stand-in has, once at the request (a delay past the driver's 500 ms), FailAfter
    // at it and every request after it.
    const usbsim::ControlFault kinds[] = {
        {FaultKind::Stall, 0, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, 1},
        {FaultKind::Short, 1, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, 1},
        {FaultKind::WrongLength, 0x1000, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, 1},
        {FaultKind::FailAfter},
        {FaultKind::Delay, 600, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, 1},
        {FaultKind::NoAnswer, 0, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, 1},
        {FaultKind::Fail, 0, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_INVALID_DEVICE_STATE, 1},
    };
    constexpr unsigned kKinds = sizeof kinds / sizeof kinds[0];
    int (*const commands[])(const host::Options &) = {host::RunPlay, host::RunCapture, host::RunStart};
    unsigned turn = 0, failedStarts = 0, withoutEndpoint = 0, felt[kKinds] = {};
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
            // Each kind under each command in turn.
            const unsigned kind = turn / 3 % kKinds;
            usbsim::ControlFault fault = kinds[kind];
            (fault.kind == FaultKind::FailAfter ? fault.value : fault.after) = point;
            SCOPED_TRACE(std::string(device) + " " + r.ToString() + ", fault " + std::to_string(kind));
            host::SetPlugHook([&fault](usbsim::Bus &b, unsigned port) { b.InjectFault(port, {}, fault); });
            const int code = Run(commands[turn++ % 3]);
            EXPECT_NE(code, 2) << m_Err;
            // A start that failed, or went on without an endpoint, names the requests that failed,
            // with their statuses: the one the fault hit, where only that one was hit.
            const bool failed =
                           m_Err.find("the headset did not start (START_DEVICE -> 0x") != std::string::npos,
                       without = m_Err.find("the headset started without endpoint ") != std::string::npos;
            EXPECT_TRUE(code == 0 || failed || without ||
                        m_Err.find("the pin did not run") != std::string::npos)
                << m_Err;
            if (!failed && !without)
                continue;
            ++felt[kind];
            failedStarts += failed;
            withoutEndpoint += without;
            const size_t after = m_Err.find(" after ", failed ? m_Err.find(" step ") : 0);
            EXPECT_TRUE(after != std::string::npos && NamesStatus(m_Err.substr(after))) << m_Err;
            char hit[32];
            std::snprintf(hit, sizeof hit, "wValue 0x%04X wIndex 0x%04X", r.wValue, r.wIndex);
            if (fault.kind != FaultKind::FailAfter)
            {
                EXPECT_NE(m_Err.find(hit), std::string::npos) << m_Err;
            }
        }
    }
    EXPECT_GT(failedStarts, 0u);
    EXPECT_GT(withoutEndpoint, 0u);
    for (unsigned kind = 0; kind < kKinds; ++kind)
        EXPECT_GT(felt[kind], 0u) << "fault " << kind;
}

} // namespace
