// How a play starts: the endpoint it takes without --endpoint, found as soon as the headset's render
// endpoints have registered, and the one line of a pin that does not run, naming the step that
// failed and what the bus made of the stream's first transfers. On the virtual clock.
#include "host_run.h"

#include <sim/audio_client.h>
#include <sim/kernel_sim.h>
#include <sim/usb_bus.h>
#include <sim/usb_iso_engine.h>

#include <string>

namespace
{

class PlayStart : public host_test::HostRun
{
protected:
    // Plays a short tone on `device`; the virtual time at which the pin was about to run.
    LONGLONG PinTime(const std::string &device, const std::string &endpoint)
    {
        m_Options.device = device;
        m_Options.endpoint = endpoint;
        m_Options.tone = host::Tone{1000, 0.1, 48000, 2, 16};
        LONGLONG at = -1;
        host::SetPinHook([&at](sim::audio::Pin &) { at = sim::Now(); });
        EXPECT_EQ(Play(), 0) << m_Err;
        return at;
    }

    ULONG m_Origin = 0; // the bus's frame origin the submit hook moved on to
};

// Mirk registers a speaker and no headphones: the play takes the speaker the moment it is there, as
// early as a play that names it, not after waiting for headphones that never come.
TEST_F(PlayStart, AHeadsetWithoutHeadphonesPlaysToItsSpeakerWithoutAWait)
{
    const LONGLONG named = PinTime("mirk", "SPKOut00");
    ASSERT_GE(named, 0);
    const LONGLONG chosen = PinTime("mirk", "");
    EXPECT_EQ(chosen, named);
    EXPECT_NE(m_Out.find("Headset    --device mirk, endpoint SPKOut00, virtual time"), std::string::npos)
        << m_Out;
    // A headset with headphones still plays to them.
    PinTime("uac1", "");
    EXPECT_NE(m_Out.find("Headset    --device uac1, endpoint HPOut00, virtual time"), std::string::npos)
        << m_Out;
}

// Every transfer of the start reaches the bus a frame after its start frame (a machine too loaded to
// keep the lead): the driver sends the first one again three times, then gives the start up.
TEST_F(PlayStart, APinWhoseFirstTransfersMissTheirFramesSaysSo)
{
    host::SetRunHook(
        [this](usbsim::IsoEngine &iso)
        {
            iso.SetSubmitHook(
                [this, &iso](usbsim::IsoPipeId, PURB urb)
                {
                    const ULONG start = urb->UrbIsochronousTransfer.StartFrame;
                    m_Origin += start - iso.CurrentFrame() + 1;
                    iso.SetFrameOrigin(m_Origin);
                });
        });
    EXPECT_EQ(Play(), 1);
    EXPECT_EQ(m_Err, "zelko-host: play --device uac1: the pin did not run: its step from KSSTATE_PAUSE to "
                     "KSSTATE_RUN failed with STATUS_UNSUCCESSFUL (0xC0000001); its first transfers missed "
                     "their USB frames 4 times (each reached the bus after its start frame had passed)\n");
    EXPECT_EQ(m_Out.find("wrote"), std::string::npos) << m_Out;
    EXPECT_FALSE(std::filesystem::exists(m_Options.output));
}

// A headset whose start fails at one control request: play, capture and start each print the
// driver's log, then one line with the step that failed and the request under it with its status,
// both as the driver logged them. One row per kind of step: a descriptor read, a class GET of a unit
// that goes unanswered, a class SET restoring a unit's value, and the chip's register write.
TEST_F(PlayStart, AHeadsetThatDoesNotStartNamesTheStepAndTheRequestThatFailed)
{
    using usbsim::FaultKind;
    using usbsim::RequestType;
    const struct
    {
        const char *device;
        usbsim::RequestMatch match;
        usbsim::ControlFault fault;
        const char *line; // after "the headset did not start "
    } rows[] = {
        {"uac1",
         {true, RequestType::Standard, {}, 6, 0x0200, 0x0000},
         {FaultKind::Stall},
         "(START_DEVICE -> 0xC0000001): StartHardware step ReadConfigurationDescriptor failed with "
         "STATUS_UNSUCCESSFUL (0xC0000001) after request GET_DESCRIPTOR wValue 0x0200 wIndex 0x0000 failed "
         "with STATUS_UNSUCCESSFUL (0xC0000001)"},
        {"uac2",
         {true, RequestType::Class, {}, 0x02, 0x0201, 0x0200},
         {FaultKind::NoAnswer},
         "(START_DEVICE -> 0xC0000120): StartHardware step ParseControlFromConfig failed with "
         "STATUS_CANCELLED (0xC0000120) after request GET_RANGE wValue 0x0201 wIndex 0x0200 failed with "
         "STATUS_CANCELLED (0xC0000120): no answer within 500 ms, cancelled"},
        {"uac1",
         {false, RequestType::Class, {}, 0x01, 0x0201, 0x0200},
         {FaultKind::Fail, 0, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_INVALID_DEVICE_STATE},
         "(START_DEVICE -> 0xC0000184): Init step ConnectAll failed with 0xC0000184 after request SET_CUR "
         "wValue 0x0201 wIndex 0x0200 failed with 0xC0000184"},
        {"mirk",
         {false, RequestType::Class, {}, 0x09, 0x0200, 0x0003},
         {FaultKind::Stall},
         "(START_DEVICE -> 0xC0000001): StartHardware step ParseControlFromConfig failed with "
         "STATUS_UNSUCCESSFUL (0xC0000001) after request class 0x09 wValue 0x0200 wIndex 0x0003 failed with "
         "STATUS_UNSUCCESSFUL (0xC0000001)"},
    };
    m_Options.tone = host::Tone{1000, 0.1, 48000, 2, 16};
    const std::pair<const char *, int (*)(const host::Options &)> commands[] = {
        {"play", host::RunPlay}, {"capture", host::RunCapture}, {"start", host::RunStart}};
    for (const auto &row : rows)
        for (const auto &[name, command] : commands)
        {
            host::SetPlugHook([&row](usbsim::Bus &bus, unsigned port)
                              { bus.InjectFault(port, row.match, row.fault); });
            m_Options.device = row.device;
            EXPECT_EQ(Run(command), 1);
            EXPECT_EQ(m_Err, std::string("zelko-host: ") + name + " --device " + row.device +
                                 ": the headset did not start " + row.line + "\n");
            // The driver's own line for the request, its status as a code.
            const std::string request = row.line + std::string(row.line).find(" after request ") + 15;
            EXPECT_NE(m_Out.find("\nDriver log\n"), std::string::npos) << m_Out;
            EXPECT_NE(m_Out.find("\n  SubmitUrb request " + request.substr(0, request.find(" failed with ")) +
                                 " failed 0x"),
                      std::string::npos)
                << m_Out;
            EXPECT_FALSE(std::filesystem::exists(m_Options.output));
        }
}

// A start that goes on without an endpoint after a request failed is the headset's fault, not the
// user's: exit code 1 after the driver's log, the line naming the failed requests, for the endpoint
// the user named and for the command's default (which mirk's plain class, taken when its identifying
// string does not come, names otherwise). A name the user mistyped stays a mistake.
TEST_F(PlayStart, AHeadsetThatStartedWithoutItsEndpointSaysWhyAndIsNoMistake)
{
    using usbsim::RequestType;
    const usbsim::RequestMatch presence{true, RequestType::Vendor, {}, 0x81, 0x0200, 0x0400},
        string{true, RequestType::Standard, {}, 6, 0x0350, 0x0409};
    const std::string uac1 =
        "the headset started without endpoint MicIn00 (its capture endpoints: none): the "
        "driver logged 3 failed requests, the first vendor GET_CUR wValue 0x0800 wIndex "
        "0x0300 failed with STATUS_UNSUCCESSFUL (0xC0000001), the last vendor GET_CUR wValue "
        "0x0200 wIndex 0x0400 failed with STATUS_UNSUCCESSFUL (0xC0000001)";
    const struct
    {
        const char *device;
        const usbsim::RequestMatch *match; // stalled once
        const char *endpoint;
        int code;
        std::string line;
    } rows[] = {
        {"uac1", &presence, "", 1, uac1},
        {"uac1", &presence, "MicIn00", 1, uac1},
        {"mirk", &string, "", 1,
         "the headset started without endpoint MicIn00 (its capture endpoints: RecIn00): the driver logged 7 "
         "failed "
         "requests, the first GET_DESCRIPTOR wValue 0x0350 wIndex 0x0409 failed with STATUS_UNSUCCESSFUL "
         "(0xC0000001), the last vendor GET_CUR wValue 0x02FF wIndex 0x0E00 failed with STATUS_UNSUCCESSFUL "
         "(0xC0000001)"},
        {"uac1", nullptr, "MicIn01", 2,
         "the headset has no endpoint MicIn01 (its capture endpoints: MicIn00)"},
    };
    for (const auto &row : rows)
    {
        host::SetPlugHook(
            [&row](usbsim::Bus &bus, unsigned port)
            {
                if (row.match)
                    bus.InjectFault(
                        port, *row.match,
                        {usbsim::FaultKind::Stall, 0, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, 1});
            });
        m_Options.device = row.device;
        m_Options.endpoint = row.endpoint;
        EXPECT_EQ(Capture(), row.code);
        EXPECT_EQ(m_Err, "zelko-host: capture --device " + std::string(row.device) + ": " + row.line + "\n");
        EXPECT_EQ(m_Out.find("\nDriver log\n") != std::string::npos, row.code == 1) << m_Out;
    }
}

} // namespace
