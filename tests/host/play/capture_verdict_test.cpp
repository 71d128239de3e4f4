// A capture is judged by what it recorded, as a play is by its bus: a recording that is not the
// headset's pattern fails the run with what it lacks and what is not the headset's, and a short or
// empty packet is audio the recording lacks, not a time the bus carried no packet. The oracle is the
// recording itself: the ramp's 16-bit samples count the headset's frames. On the virtual clock, the
// faults scripted into the bus's isochronous engine.
#include "host_run.h"

#include <sim/usb_bus.h>
#include <sim/usb_iso_engine.h>

#include <cstdio>
#include <string>
#include <tuple>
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
    // Frames of the uac1 recording (16-bit mono) whose sample is not the ramp's one step on from
    // the first frame's: where the recording was altered, or everything after a skip.
    uint64_t OffRamp() const
    {
        uint64_t off = 0;
        for (size_t f = 0; f < Frames(); ++f)
            off += Sample(f) != uint16_t(Sample(0) + f);
        return off;
    }
    // The frames the ramp steps over (each step of more than one frame, less one) and the frames of
    // silence between its frames, which it steps across; a 0 where the ramp wraps to it is the ramp's.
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
    // What the line says of a recording shorter than asked, as the run prints it.
    std::string Holds() const
    {
        char text[96];
        std::snprintf(text, sizeof text, "the recording holds %.3f s where %u s were asked, ",
                      double(Frames()) / 48000, m_Options.seconds);
        return Frames() < m_Options.seconds * 48000u ? text : "";
    }
    std::string Line(const std::string &what) const
    {
        return "zelko-host: capture --device " + m_Options.device + ": " + what + "\n";
    }

    std::vector<uint8_t> m_Recording;
    std::function<void()> m_OnTap;
};

// The headset's source turns to the sine for a while half a second in, and back: the recording
// lacks the ramp there and holds what is not the headset's, the same stretch, counted from the
// recording itself; the run fails and writes nothing.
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
    EXPECT_FALSE(std::filesystem::exists(m_Options.output));
}

// Three packets carry nothing, or a frame less than the headset sampled: its clock ran past their
// audio, which the recording lacks. For an empty packet the stream records silence in its place,
// which is not the headset's either; a short one the ramp steps over. The bus carried a packet in
// every frame, and neither the line nor the rate line says otherwise. The sine, which repeats every
// millisecond, shows a frame short as a step and is counted as the ramp is.
class ShortPackets : public CaptureVerdict,
                     public ::testing::WithParamInterface<std::tuple<bool, const char *>>
{
};

TEST_P(ShortPackets, AreAudioTheRecordingLacks)
{
    const bool empty = std::get<0>(GetParam());
    m_Options.pattern = std::get<1>(GetParam());
    host::SetRunHook(
        [empty](usbsim::IsoEngine &iso)
        {
            const uint64_t next = iso.NextPacketSequence(kCaptureData);
            for (const uint64_t n : {500, 900, 1300})
                iso.ScriptPacket(kCaptureData, next + n,
                                 empty ? usbsim::IsoPacketScript::ZeroLength : usbsim::IsoPacketScript::Short,
                                 94);
        });
    EXPECT_EQ(Capture(), 1);
    if (m_Options.pattern == "ramp")
    {
        const Steps steps = RampSteps();
        EXPECT_EQ(steps.skipped, empty ? 3 * 48u : 3u) << "the ramp steps over what the packets lacked";
        // The stream records silence in an empty packet's place, a frame more than it lacked.
        EXPECT_EQ(steps.silent, empty ? 3 * 49u : 0u);
    }
    EXPECT_NE(m_Out.find("every one carrying a packet)\n"), std::string::npos) << m_Out;
    // 3 x 48 frames; 3 frames, shown as a millisecond.
    EXPECT_EQ(m_Err, Line("audio lost: " + Holds() +
                          (empty ? "the recording lacks 3 ms of what the headset sent, 3 ms of the recording "
                                   "is not the headset's"
                                 : "the recording lacks 1 ms of what the headset sent")));
    EXPECT_FALSE(std::filesystem::exists(m_Options.output));
}

// The sine beside an empty packet's silence meets its own all-zero frames, which the matcher takes
// for silence: only a frame short is checked on it.
INSTANTIATE_TEST_SUITE_P(EmptyOrAFrameShort, ShortPackets,
                         ::testing::Values(std::tuple{true, "ramp"}, std::tuple{false, "ramp"},
                                           std::tuple{false, "sine"}),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) ? "Empty" : "AFrameShort") + "_" +
                                    std::get<1>(info.param);
                         });

// The transfers in flight when the recording stops fail: the headset sampled on after the
// recording's last frame, and none of that is lacking. The run fails for the failed transfers alone.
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
    EXPECT_EQ(RampSteps().skipped, 0u);
    EXPECT_NE(m_Out.find("\nbit-exact: yes (against the ramp)\n"), std::string::npos) << m_Out;
    EXPECT_NE(m_Err.find("the recording lacks nothing the headset sent"), std::string::npos) << m_Err;
    EXPECT_EQ(m_Err.find("audio lost"), std::string::npos) << m_Err;
}

// A clean recording is the pattern on either class of headset: exit code 0, nothing on stderr, the
// file written.
class CleanCapture : public CaptureVerdict,
                     public ::testing::WithParamInterface<std::tuple<const char *, const char *>>
{
};

TEST_P(CleanCapture, IsThePatternAndPasses)
{
    m_Options.device = std::get<0>(GetParam());
    m_Options.pattern = std::get<1>(GetParam());
    EXPECT_EQ(Capture(), 0) << m_Err;
    EXPECT_EQ(m_Err, "");
    EXPECT_NE(m_Out.find("\nbit-exact: yes (against the " + m_Options.pattern + ")\n"), std::string::npos)
        << m_Out;
    EXPECT_TRUE(std::filesystem::exists(m_Options.output));
}

INSTANTIATE_TEST_SUITE_P(BothClasses, CleanCapture,
                         ::testing::Combine(::testing::Values("uac1", "uac2"),
                                            ::testing::Values("ramp", "sine")),
                         [](const auto &info)
                         { return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param); });

// The bus will not give the driver its interface, so the headset does not start: the line says so
// with how the start ended, after the driver's log, which names the cause. No file.
TEST_F(CaptureVerdict, AHeadsetThatDoesNotStartSaysWhyWithTheDriversLog)
{
    host::SetPlugHook([](usbsim::Bus &bus, unsigned port) { bus.FailBusInterfaceQuery(port); });
    EXPECT_EQ(Capture(), 1);
    EXPECT_EQ(m_Err, Line("the headset did not start (START_DEVICE -> 0xC0000001)"));
    EXPECT_NE(m_Out.find("\nDriver log\n  AcquireBusInterface query failed C00000BB\n"), std::string::npos)
        << m_Out;
    EXPECT_FALSE(std::filesystem::exists(m_Options.output));
}

} // namespace
