// A capture is judged by what it recorded, as a play by its bus. The oracle is the recording: the
// ramp's 16-bit samples count the headset's frames; faults are scripted into the isochronous engine.
#include "host_run.h"

#include <sim/usb_iso_engine.h>

#include <string>
#include <utility>
#include <vector>

namespace
{

constexpr uint8_t kCaptureData = 0x82; // the class 1.0 headset's microphone

class CaptureVerdict : public host_test::HostRun
{
protected:
    void SetUp() override
    {
        HostRun::SetUp();
        m_Options.pattern = "ramp";
        host::SetTapHook(
            [this](const uint8_t *bytes, size_t size)
            {
                m_Recording.insert(m_Recording.end(), bytes, bytes + size);
                if (m_OnTap)
                    m_OnTap();
            });
    }
    // Frames of the uac1 recording (16-bit mono) off the ramp that its first frame starts.
    uint64_t OffRamp() const
    {
        uint64_t off = 0;
        for (size_t f = 0; f < Frames(); ++f)
            off += Sample(f) != uint16_t(Sample(0) + f);
        return off;
    }
    // The frames the ramp steps over, and the silent ones it steps across (a 0 it wraps to is its own).
    struct Steps
    {
        uint64_t skipped = 0, silent = 0;
    };
    Steps RampSteps() const
    {
        Steps steps;
        for (size_t f = 1, last = 0; f < Frames(); ++f)
        {
            if (Sample(f) == 0 && Sample(last) != 0xFFFF)
            {
                ++steps.silent;
                continue;
            }
            steps.skipped += uint16_t(Sample(f) - Sample(last) - 1);
            last = f;
        }
        return steps;
    }
    size_t Frames() const { return m_Recording.size() / 2; }
    uint16_t Sample(size_t f) const { return uint16_t(m_Recording[2 * f] | m_Recording[2 * f + 1] << 8); }
    std::string Line(const std::string &what) const
    {
        return "zelko-host: capture --device " + m_Options.device + ": " + what + "\n";
    }

    std::vector<uint8_t> m_Recording;
    std::function<void()> m_OnTap;
};

// The headset's source turns to the sine for 100 ms and back: the run fails naming that stretch as
// lacking and as not the headset's, and writes what it recorded.
TEST_F(CaptureVerdict, ARampAlteredMidwayFailsWithWhatIsNotTheHeadsets)
{
    usbsim::IsoEngine *iso = nullptr;
    host::SetRunHook([&iso](usbsim::IsoEngine &engine) { iso = &engine; });
    m_OnTap = [&]
    {
        if (Frames() >= 24000 && Frames() < 28800)
            iso->SetPattern(kCaptureData, usbsim::IsoPattern::Sine);
        else if (Frames() >= 28800)
            iso->SetPattern(kCaptureData, usbsim::IsoPattern::Ramp);
    };
    EXPECT_EQ(Capture(), 1);
    const uint64_t off = OffRamp();
    ASSERT_GT(off, 48u * 90) << "about 100 ms of the sine";
    ASSERT_LT(off, 48u * 130);
    EXPECT_NE(m_Out.find("\nbit-exact: no (against the ramp)\n"), std::string::npos) << m_Out;
    const std::string ms = std::to_string((off + 24) / 48) + " ms";
    EXPECT_EQ(m_Err, Line("audio lost: the recording lacks " + ms + " of what the headset sent, " + ms +
                          " of the recording is not the headset's"));
    EXPECT_TRUE(Written() == m_Recording) << "a failed run writes what it recorded";
}

// Three packets empty or a frame short: audio the recording lacks (an empty one's silence is not the
// headset's either), never a frame the bus carried no packet in. Not the sine beside an empty packet:
// its own zero frames read as silence there.
TEST_F(CaptureVerdict, ShortPacketsAreAudioTheRecordingLacks)
{
    for (const auto &[empty, pattern] : {std::pair{true, "ramp"}, {false, "ramp"}, {false, "sine"}})
    {
        SCOPED_TRACE(std::string(empty ? "empty " : "a frame short ") + pattern);
        m_Options.pattern = pattern;
        m_Recording.clear();
        host::SetRunHook(
            [zeroLength = empty](usbsim::IsoEngine &iso)
            {
                const uint64_t next = iso.NextPacketSequence(kCaptureData);
                for (const uint64_t n : {500, 900, 1300})
                    iso.ScriptPacket(kCaptureData, next + n,
                                     zeroLength ? usbsim::IsoPacketScript::ZeroLength
                                                : usbsim::IsoPacketScript::Short,
                                     94);
            });
        EXPECT_EQ(Capture(), 1);
        if (m_Options.pattern == "ramp")
        {
            const Steps steps = RampSteps();
            EXPECT_EQ(steps.skipped, empty ? 3 * 48u : 3u) << "the ramp steps over what the packets lacked";
            EXPECT_EQ(steps.silent, empty ? 3 * 49u : 0u);
        }
        EXPECT_NE(m_Out.find("every one carrying a packet)\n"), std::string::npos) << m_Out;
        EXPECT_EQ(m_Err,
                  Line(empty ? "audio lost: the recording lacks 3 ms of what the headset sent, 3 ms of "
                               "the recording is not the headset's"
                             : "audio lost: the recording lacks 1 ms of what the headset sent"));
        EXPECT_TRUE(Written() == m_Recording) << "a failed run writes what it recorded";
    }
}

// Transfers failing after the recording's last frame lose nothing of it: the run fails for them alone.
TEST_F(CaptureVerdict, TransfersLostAfterTheLastFrameLackNothing)
{
    host::SetRunHook(
        [](usbsim::IsoEngine &iso)
        {
            const uint64_t next = iso.NextTransferSequence(kCaptureData);
            for (uint64_t n = 401; n < 410; ++n)
                iso.ScriptTransferFailure(kCaptureData, next + n);
        });
    EXPECT_EQ(Capture(), 1);
    EXPECT_NE(m_Out.find("\nbit-exact: yes (against the ramp)\n"), std::string::npos) << m_Out;
    EXPECT_NE(m_Err.find("the recording lacks nothing the headset sent"), std::string::npos) << m_Err;
    EXPECT_EQ(m_Err.find("audio lost"), std::string::npos) << m_Err;
}

// A clean recording of either pattern on either class of headset passes and is written.
TEST_F(CaptureVerdict, ACleanCaptureIsThePatternAndPasses)
{
    for (const char *device : {"uac1", "uac2"})
        for (const std::string pattern : {"ramp", "sine"})
        {
            SCOPED_TRACE(device + (" " + pattern));
            m_Options.device = device;
            m_Options.pattern = pattern;
            EXPECT_EQ(Capture(), 0) << m_Err;
            EXPECT_EQ(m_Err, "");
            EXPECT_NE(m_Out.find("\nbit-exact: yes (against the " + pattern + ")\n"), std::string::npos)
                << m_Out;
            EXPECT_TRUE(std::filesystem::remove(m_Options.output));
        }
}

} // namespace
