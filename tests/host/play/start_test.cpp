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

// A headset whose start fails: a play or a capture prints the driver's log, which says why, then the
// start's status.
TEST_F(PlayStart, AHeadsetThatDoesNotStartSaysWhyWithTheDriversLog)
{
    host::SetPlugHook(
        [](usbsim::Bus &bus, unsigned port) {
            bus.InjectFault(port, {}, {usbsim::FaultKind::FailAfter, 3});
        });
    m_Options.tone = host::Tone{1000, 0.1, 48000, 2, 16};
    for (const bool capture : {false, true})
    {
        EXPECT_EQ(capture ? Capture() : Play(), 1);
        EXPECT_EQ(m_Err, std::string("zelko-host: ") + (capture ? "capture" : "play") +
                             " --device uac1: the headset did not start (START_DEVICE -> 0xC0000001)\n");
        EXPECT_NE(m_Out.find("\nDriver log\n  StartHardware identification string 0x50 or 0x32 not readable "
                             "0xC0000001\nPool "),
                  std::string::npos)
            << m_Out;
        EXPECT_FALSE(std::filesystem::exists(m_Options.output));
    }
}

} // namespace
