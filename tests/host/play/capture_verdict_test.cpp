// A capture is judged by what it recorded, as a play by its bus. The oracle is the recording: the
// ramp's frames tell which frame of the headset each is (RampFrames); faults are scripted into the
// isochronous engine, or made in a recording fed to the check itself.
#include "host_run.h"

#include <sim/usb_iso_engine.h>

#include "host/bus_accounting.h"
#include "host/stream_match.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

constexpr uint8_t kCaptureData = 0x82; // every headset's microphone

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
    int Record()
    {
        m_Recording.clear();
        return Capture();
    }
    // The rate and channels of the recording, as its "Recorded" line gives them.
    std::pair<unsigned, unsigned> Recorded() const
    {
        unsigned rate = 0, channels = 0;
        EXPECT_EQ(std::sscanf(OutLine("Recorded").c_str(), "Recorded %u Hz, %u ch", &rate, &channels), 2)
            << m_Out;
        return {rate, channels};
    }
    // The headset frames the ramp recording steps over from the headset's first, the frames that are
    // not the ramp's, and those where it went back.
    struct Steps
    {
        uint64_t skipped = 0, strangers = 0, back = 0;
    };
    Steps RampSteps() const
    {
        Steps steps;
        int64_t last = -1;
        for (const int64_t n : host_test::RampFrames(m_Recording, Recorded().second))
        {
            if (n < 0)
                ++steps.strangers;
            else if (n <= last)
                ++steps.back;
            else
                steps.skipped += uint64_t(n - last - 1);
            last = n < 0 ? last : n;
        }
        return steps;
    }
    // A figure of the run's line: the number before " ms" in "<head> N ms<tail>", or 0 where the line
    // has none.
    unsigned Figure(const std::string &head, const std::string &tail) const
    {
        for (size_t at = m_Err.find(head); at != std::string::npos; at = m_Err.find(head, at + 1))
        {
            unsigned ms = 0;
            int end = 0;
            if (std::sscanf(m_Err.c_str() + at + head.size(), "%u ms%n", &ms, &end) == 1 &&
                m_Err.compare(at + head.size() + size_t(end), tail.size(), tail) == 0)
                return ms;
        }
        return 0;
    }
    unsigned Lacking() const { return Figure("the recording lacks ", " of what the headset sent"); }
    unsigned Silent() const { return Figure("the bus carried no packet for ", ""); }
    // The "bit-exact:" line agrees with the last line: yes exactly where that names no audio lacking,
    // recorded twice or not the headset's.
    void ExpectBitExactAgrees() const
    {
        const bool figures = Lacking() ||
                             m_Err.find(" recorded twice or out of order") != std::string::npos ||
                             m_Err.find(" of the recording is not the headset's") != std::string::npos;
        EXPECT_EQ(OutLine("bit-exact: ").substr(11, 3), figures ? "no " : "yes") << m_Out << m_Err;
        EXPECT_EQ(m_Err.find("audio lost: ") != std::string::npos, Lacking() != 0) << m_Err;
    }
    // A run that started wrote what it recorded, failed or not.
    void ExpectWrittenAsRecorded() const
    {
        ASSERT_FALSE(m_Recording.empty());
        EXPECT_TRUE(Written() == m_Recording) << "the file holds what the client read";
    }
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
        if (m_Recording.size() >= 2 * 24000 && m_Recording.size() < 2 * 28800)
            iso->SetPattern(kCaptureData, usbsim::IsoPattern::Sine);
        else if (m_Recording.size() >= 2 * 28800)
            iso->SetPattern(kCaptureData, usbsim::IsoPattern::Ramp);
    };
    EXPECT_EQ(Record(), 1);
    const uint64_t off = RampSteps().strangers;
    ASSERT_GT(off, 48u * 90) << "about 100 ms of the sine";
    ASSERT_LT(off, 48u * 130);
    EXPECT_NE(m_Out.find("\nbit-exact: no (against the ramp)\n"), std::string::npos) << m_Out;
    const std::string ms = std::to_string((off + 24) / 48) + " ms";
    EXPECT_EQ(m_Err, Line("audio lost: the recording lacks " + ms + " of what the headset sent, " + ms +
                          " of the recording is not the headset's"));
    ExpectWrittenAsRecorded();
}

// Packets the bus carried empty, a frame short, or with an error that fails their transfer: audio
// the recording lacks (an empty one's silence is not the headset's either), each figure exact and
// the same with either pattern: the ramp's frames count it, the sine's bus. A failed transfer's good
// packets are dropped with it, so they bring nothing. Not the sine beside an empty packet: its own
// zero frames read as silence there.
TEST_F(CaptureVerdict, FaultyPacketsAreAudioTheRecordingLacks)
{
    const struct
    {
        const char *name;
        const char *pattern;
        usbsim::IsoPacketScript kind;
        std::vector<uint64_t> packets;
        Steps steps; // of the ramp
        const char *said;
    } cases[] = {
        {"empty",
         "ramp",
         usbsim::IsoPacketScript::ZeroLength,
         {500, 900, 1300},
         {3 * 48, 3 * 49, 0},
         "audio lost: the recording lacks 3 ms of what the headset sent, 3 ms of the recording is not the "
         "headset's"},
        {"a frame short",
         "ramp",
         usbsim::IsoPacketScript::Short,
         {500, 900, 1300},
         {3, 0, 0},
         "audio lost: the recording lacks 1 ms of what the headset sent"},
        {"a frame short",
         "sine",
         usbsim::IsoPacketScript::Short,
         {500, 900, 1300},
         {},
         "audio lost: the recording lacks 1 ms of what the headset sent"},
        {"an error",
         "ramp",
         usbsim::IsoPacketScript::Error,
         {500},
         {107 * 48, 0, 0},
         "audio lost: 1 transfer failed or came late, the recording holds 1.900 s where 2 s were asked, "
         "the recording lacks 107 ms of what the headset sent, the bus carried no packet for 107 ms while "
         "the stream recovered"},
        {"an error",
         "sine",
         usbsim::IsoPacketScript::Error,
         {500},
         {},
         "audio lost: 1 transfer failed or came late, the recording holds 1.900 s where 2 s were asked, "
         "the recording lacks 107 ms of what the headset sent, the bus carried no packet for 107 ms while "
         "the stream recovered"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " " + c.pattern);
        m_Options.pattern = c.pattern;
        host::SetRunHook(
            [&c](usbsim::IsoEngine &iso)
            {
                const uint64_t next = iso.NextPacketSequence(kCaptureData);
                for (const uint64_t n : c.packets)
                    iso.ScriptPacket(kCaptureData, next + n, c.kind, 94);
            });
        EXPECT_EQ(Record(), 1);
        if (m_Options.pattern == "ramp")
        {
            const Steps steps = RampSteps();
            EXPECT_EQ(steps.skipped, c.steps.skipped) << "the ramp steps over what the packets lacked";
            EXPECT_EQ(steps.strangers, c.steps.strangers);
            EXPECT_EQ(steps.back, 0u);
        }
        EXPECT_EQ(m_Err, Line(c.said));
        ExpectBitExactAgrees();
        ExpectWrittenAsRecorded();
    }
}

// A transfer failing across the asked length's end, or transfers after it: the recording lacks
// nothing of that length, with either pattern (the sine's count on the bus stops there too). The run
// fails for them alone.
TEST_F(CaptureVerdict, TransfersLostAfterTheAskedLengthLackNothing)
{
    for (const std::string pattern : {"ramp", "sine"})
        for (const auto &[first, last] : {std::pair{400u, 400u}, {401u, 409u}})
        {
            SCOPED_TRACE(pattern + ", transfers " + std::to_string(first) + " to " + std::to_string(last));
            m_Options.pattern = pattern;
            host::SetRunHook(
                [first, last](usbsim::IsoEngine &iso)
                {
                    const uint64_t next = iso.NextTransferSequence(kCaptureData);
                    for (uint64_t n = first; n <= last; ++n)
                        iso.ScriptTransferFailure(kCaptureData, next + n);
                });
            EXPECT_EQ(Record(), 1);
            EXPECT_NE(m_Out.find("\nbit-exact: yes (against the " + pattern + ")\n"), std::string::npos)
                << m_Out;
            EXPECT_NE(
                m_Err.find(": 1 transfer failed or came late, the recording lacks nothing the headset sent"),
                std::string::npos)
                << m_Err;
            ExpectBitExactAgrees();
        }
}

// The README's row of the table of what each headset's microphone records, or "".
std::string ReadmeRow(const std::string &device)
{
    std::ifstream readme(std::filesystem::path(ZELKO_EXAMPLES).parent_path() / "README.md");
    for (std::string line; std::getline(readme, line);)
        if (line.rfind("| `" + device + "` | ", 0) == 0)
            return line;
    return "";
}

// A clean recording of either pattern on every headset passes and is written; the ramp's is the
// headset's frames from its first, one after the other; each records what the README says it does.
TEST_F(CaptureVerdict, ACleanCaptureIsThePatternAndPassesOnEveryHeadset)
{
    for (const char *device : {"uac1", "uac2", "mirk", "dova", "tesh", "plon", "grue"})
        for (const std::string pattern : {"ramp", "sine"})
        {
            SCOPED_TRACE(device + (" " + pattern));
            m_Options.device = device;
            m_Options.pattern = pattern;
            EXPECT_EQ(Record(), 0) << m_Err;
            EXPECT_EQ(m_Err, "");
            EXPECT_NE(m_Out.find("\nbit-exact: yes (against the " + pattern + ")\n"), std::string::npos)
                << m_Out;
            const std::string recorded = OutLine("Recorded ");
            EXPECT_EQ(ReadmeRow(device), "| `" + std::string(device) + "` | " +
                                             recorded.substr(9, recorded.rfind(", ") - 9) + " |");
            if (pattern == "ramp")
            {
                const Steps steps = RampSteps();
                EXPECT_EQ(steps.skipped + steps.strangers + steps.back, 0u);
            }
            ExpectWrittenAsRecorded();
        }
}

// A failed transfer whose recovery the driver's thread is held up in, for a few milliseconds to
// three seconds (a starved machine): the headset samples on meanwhile. Past the matcher's half a
// second and the 16-bit ramp's first 65,536 frames, the recording lacks the hold and nothing else,
// within a millisecond of what its ramp steps over and of the bus's silence, at 48 kHz and 96 kHz and
// with either pattern.
TEST_F(CaptureVerdict, ARecoveryHeldForAnyTimeLacksItsHold)
{
    for (const char *device : {"uac1", "uac2"})
        for (const unsigned held : {4u, 392u, 541u, 1365u, 3089u})
            for (const std::string pattern : {"ramp", "sine"})
            {
                SCOPED_TRACE(device + (" held " + std::to_string(held) + " ms, ") + pattern);
                m_Options.device = device;
                m_Options.pattern = pattern;
                m_Options.seconds = 5;
                bool holding = false;
                unsigned submits = 0; // the engine calls a copy of its hook: the count lives here
                host::SetRunHook(
                    [&holding, &submits, held](usbsim::IsoEngine &iso)
                    {
                        iso.ScriptTransferFailure(kCaptureData, iso.NextTransferSequence(kCaptureData) + 50);
                        // The stream's start and the recovery's restart submit at PASSIVE_LEVEL, the
                        // transfers between from their completions.
                        iso.SetSubmitHook(
                            [&holding, &submits, held](usbsim::IsoPipeId, PURB)
                            {
                                if (++submits < 50 || holding || KeGetCurrentIrql() != PASSIVE_LEVEL)
                                    return;
                                holding = true;
                                LARGE_INTEGER wait;
                                wait.QuadPart = -LONGLONG(held) * 10000;
                                KeDelayExecutionThread(KernelMode, FALSE, &wait);
                            });
                    });
                EXPECT_EQ(Record(), 1);
                ASSERT_TRUE(holding);
                const unsigned lacking = Lacking(), silent = Silent();
                EXPECT_GE(silent, held + 100) << "the failed transfer, the recovery's pause and the hold";
                EXPECT_LE(silent, held + 110);
                EXPECT_LE(lacking, silent + 1) << m_Err;
                EXPECT_GE(lacking + 1, silent) << m_Err;
                if (pattern == "ramp")
                {
                    const Steps steps = RampSteps();
                    EXPECT_EQ(steps.back + steps.strangers, 0u);
                    EXPECT_NEAR(double(lacking), steps.skipped * 1000.0 / Recorded().first, 1.0);
                }
                EXPECT_EQ(m_Err.find("twice"), std::string::npos) << m_Err;
                EXPECT_EQ(m_Err.find("not the headset's"), std::string::npos) << m_Err;
                ExpectBitExactAgrees();
            }
}

// The bus refuses the capture's transfers for 120 ms or more (a port gone to low power): the stream
// gives up and the bus carries nothing more. The line says when the bus stopped, and the recording
// lacks what the headset sampled from there to the asked length.
TEST_F(CaptureVerdict, ABusThatStopsSaysWhenAndLacksTheRest)
{
    for (const char *device : {"uac1", "uac2"})
        for (const std::string pattern : {"ramp", "sine"})
        {
            SCOPED_TRACE(device + (" " + pattern));
            m_Options.device = device;
            m_Options.pattern = pattern;
            unsigned submits = 0;
            ULONG refused = 0;
            host::SetRunHook(
                [&submits, &refused](usbsim::IsoEngine &iso)
                {
                    iso.SetSubmitHook(
                        [&iso, &submits, &refused](usbsim::IsoPipeId, PURB)
                        {
                            if (++submits == 50)
                            {
                                iso.Refuse(STATUS_POWER_STATE_INVALID, USBD_STATUS_NOT_SUPPORTED);
                                refused = iso.CurrentFrame();
                            }
                            else if (refused && iso.CurrentFrame() >= refused + 120)
                                iso.StopRefusing();
                        });
                });
            EXPECT_EQ(Record(), 1);
            double stopped = 0, held = 0;
            int at = -1;
            ASSERT_EQ(std::sscanf(m_Err.c_str(),
                                  "zelko-host: capture --device %*s audio lost: 2 transfers failed or came "
                                  "late, the recording holds %lf s where 2 s were asked, the bus carried no "
                                  "packet after %lf s, %n",
                                  &held, &stopped, &at),
                      2)
                << m_Err;
            EXPECT_EQ(m_Err.substr(size_t(at)),
                      "the recording lacks " + std::to_string(Lacking()) + " ms of what the headset sent\n");
            EXPECT_NEAR(stopped, 0.245, 0.002) << "49 transfers of 5 ms";
            // What the headset sampled up to 2 s from the run's start, its first frame a frame or two
            // after it, less what the recording holds.
            EXPECT_GE(Lacking() + held * 1000, 1997);
            EXPECT_LE(Lacking() + held * 1000, 1999);
            ExpectBitExactAgrees();
            ExpectWrittenAsRecorded();
        }
}

// ---- The check itself, fed recordings made of the headset's pattern --------------------------------

// What PatternCheck and the capture's figures make of a recording of `frames` of the pattern in
// `format` after `edit`; `changed`: the frames the edit changed.
host::Losses Judge(const wav::Format &format, bool ramp, uint64_t frames,
                   const std::function<void(std::vector<uint8_t> &)> &edit, uint64_t *changed)
{
    const unsigned width = format.bits / 8, block = format.BlockAlign();
    std::vector<uint8_t> recording(frames * block);
    for (uint64_t n = 0; n < frames; ++n)
        for (unsigned c = 0; c < format.channels; ++c)
        {
            const uint32_t v = usbsim::IsoPatternSample(
                ramp ? usbsim::IsoPattern::Ramp : usbsim::IsoPattern::Sine, host::PatternCheck::kSineHz,
                host::PatternCheck::kSineScale, format.rate, n, c, width);
            for (unsigned b = 0; b < width; ++b)
                recording[n * block + c * width + b] = uint8_t(v >> (8 * b));
        }
    const std::vector<uint8_t> made = recording;
    edit(recording);
    *changed = 0;
    for (size_t at = 0; at < recording.size(); at += block)
        *changed += !std::equal(&made[at], &made[at] + block, &recording[at]);
    host::PatternCheck check(format, ramp);
    for (size_t at = 0; at < recording.size(); at += block)
        check.Frame(&recording[at]);
    host::CaptureRun run;
    run.format = format;
    run.periodic = check.Period() != 0;
    return host::CaptureLosses(check.Result(frames), {}, run);
}

// Every channel carries its own pattern and the pattern starts at the headset's first frame: a
// recording whose head or tail is zeros in the pattern's place, or whose channels are swapped, is not
// the headset's, on each headset's microphone format (mono and stereo, 48 kHz and 96 kHz, 16-bit):
// each frame changed is one the recording lacks and one not the headset's, and the bit-exact
// verdict says so with the figures.
TEST(PatternCheck, TellsEveryChannelAndWhereThePatternStartsAndEnds)
{
    const wav::Format formats[] = {{1, 48000, 16, 16, 0}, {1, 96000, 16, 16, 0}, {2, 48000, 16, 16, 0x3}};
    const struct
    {
        const char *name;
        uint64_t zeros; // frames of zeros at the head, or at the tail
        bool tail, swap;
    } faults[] = {
        {"none", 0, false, false},
        {"480 zeros at the head", 480, false, false},
        {"4800 zeros at the head", 4800, false, false},
        {"a zero frame at the tail", 1, true, false},
        {"15 zeros at the tail", 15, true, false},
        {"100 zeros at the tail", 100, true, false},
        {"its channels swapped", 0, false, true},
    };
    for (const wav::Format &format : formats)
        for (const bool ramp : {true, false})
            for (const auto &fault : faults)
            {
                if (fault.swap && format.channels < 2)
                    continue;
                SCOPED_TRACE(std::to_string(format.channels) + " ch " + std::to_string(format.rate) + " Hz " +
                             (ramp ? "ramp, " : "sine, ") + fault.name);
                const uint64_t frames = format.rate / 5, block = format.BlockAlign(); // 200 ms
                uint64_t changed = 0;
                const host::Losses losses = Judge(
                    format, ramp, frames,
                    [&](std::vector<uint8_t> &recording)
                    {
                        const auto from = recording.begin() +
                                          std::ptrdiff_t((fault.tail ? frames - fault.zeros : 0) * block);
                        std::fill(from, from + std::ptrdiff_t(fault.zeros * block), uint8_t(0));
                        for (size_t at = 0; fault.swap && at < recording.size(); at += block)
                            std::swap_ranges(&recording[at], &recording[at + 2], &recording[at + 2]);
                    },
                    &changed);
                EXPECT_EQ(changed > 0, fault.zeros || fault.swap);
                EXPECT_EQ(losses.lackingMs, host::FiguredMs(changed, format.rate));
                EXPECT_EQ(losses.alteredMs, host::FiguredMs(changed, format.rate));
                EXPECT_EQ(losses.twiceMs, 0u);
                EXPECT_EQ(losses.Exact(), changed == 0) << losses.Line(true);
            }
}

} // namespace
