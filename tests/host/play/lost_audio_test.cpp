// A play whose transfers came late or failed lost audio: it ends with exit code 1 and one line saying
// how many transfers were lost, how much of the source the bus lacks and, apart, how long the
// recoveries left the bus silent; the rate line says what it averaged over. So does a play whose
// positions went backwards or whose source did not play out. The faults are injected into the bus's
// isochronous engine or the audio engine's client on the virtual clock.
#include "host_run.h"

#include <sim/audio_client.h>
#include <sim/usb_iso_engine.h>

#include "host/wav/wav_file.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Plays the example unless a test says otherwise.
class LostAudio : public host_test::HostRun
{
protected:
    // The run failed with one line naming the transfers lost, the source audio the bus lacks and,
    // apart, the silence the recoveries put on the bus, which the rate line names too; it wrote what
    // reached the bus all the same.
    void ExpectLost(unsigned transfers, unsigned lackingMs)
    {
        const std::string head = "zelko-host: play --device uac1: audio lost: " + std::to_string(transfers) +
                                 (transfers == 1 ? " transfer" : " transfers") + " failed or came late, ";
        ASSERT_EQ(m_Err.compare(0, head.size(), head), 0) << m_Err;
        unsigned ms = 0, silent = 0;
        int end = 0;
        ASSERT_EQ(std::sscanf(m_Err.c_str() + head.size(),
                              "the bus lacks %u ms of the source, the recoveries put %u ms of silence on the "
                              "bus\n%n",
                              &ms, &silent, &end),
                  2)
            << m_Err;
        EXPECT_EQ(head.size() + size_t(end), m_Err.size()) << "one line: " << m_Err;
        EXPECT_EQ(ms, lackingMs);
        // Each recovery pauses the stream for 100 ms.
        EXPECT_GE(silent, 100 * transfers);
        EXPECT_NE(m_Out.find(" " + std::to_string(silent) +
                             " ms of them carrying no packet: not the device's rate)"),
                  std::string::npos)
            << m_Out;
        EXPECT_FALSE(Written().empty()) << "a failed run writes what it had";
    }
    // Runs `act` as each transfer is submitted, with the bus's engine and the submission's number
    // (from 1). The engine calls a copy of its hook: the count lives in the test.
    void OnSubmit(std::function<void(usbsim::IsoEngine &iso, unsigned submits)> act)
    {
        host::SetRunHook(
            [this, act](usbsim::IsoEngine &iso)
            { iso.SetSubmitHook([this, &iso, act](usbsim::IsoPipeId, PURB) { act(iso, ++m_Submits); }); });
    }

    // Plays, instead of the example, 2 s of the numbered source.
    void PlayNumbered() { UseNumberedSource(kNumbered, 48000); }
    // What the bus carried of the numbered source, counted from its frames alone: the numbers it
    // never carried, the frames that carry a number again, and the frames that are neither a number
    // nor silence; in milliseconds.
    struct Carried
    {
        uint64_t lackingMs = 0, twiceMs = 0, alteredMs = 0;
        bool operator==(const Carried &) const = default;
    };
    static Carried Count(const std::vector<uint8_t> &bus)
    {
        std::vector<bool> seen(kNumbered);
        uint64_t distinct = 0, numbered = 0, foreign = 0;
        for (size_t at = 0; at + 4 <= bus.size(); at += 4)
        {
            const uint16_t left = uint16_t(bus[at] | bus[at + 1] << 8),
                           right = uint16_t(bus[at + 2] | bus[at + 3] << 8);
            const uint32_t n = uint32_t(left & 0x3FFF) | uint32_t(right) << 14;
            if ((left & 0xC000) == 0x4000 && n < kNumbered)
            {
                ++numbered;
                distinct += !seen[n];
                seen[n] = true;
            }
            else
                foreign += left || right;
        }
        return {(kNumbered - distinct) / 48, (numbered - distinct) / 48, foreign / 48};
    }

    // Has `edit` change what the feed has queued when the pin is opened, the source's first frames,
    // as `pin` plays them; `edit` gets the bytes and the frame's size. The stream then plays the
    // edited frames in their place.
    void EditQueued(sim::audio::Pin &pin, const std::function<void(std::vector<uint8_t> &, size_t)> &edit)
    {
        wav::Reader example;
        std::string error;
        ASSERT_TRUE(example.Open(
            m_Options.input.empty() ? m_Options.examples / "play-example.wav" : m_Options.input, &error))
            << error;
        const wav::Format format = example.Where().format;
        ASSERT_EQ(format.rate, 48000u);
        const size_t frames = pin.SourceQueued() / format.BlockAlign();
        ASSERT_GT(frames, 4800u);
        std::vector<uint8_t> queued(frames * format.BlockAlign());
        ASSERT_EQ(example.Read(queued.data(), frames, &error), frames) << error;
        edit(queued, format.BlockAlign());
        pin.SetSource(std::move(queued));
    }
    // A pin hook that has three services of the client find the stream's position a quarter of the
    // buffer back, as from a stream whose position jumped back, and edits the queued frames with
    // `edit` if it is given.
    host::PinHook Backwards(std::function<void(std::vector<uint8_t> &, size_t)> edit = nullptr)
    {
        return [this, edit](sim::audio::Pin &pin)
        {
            pin.ShiftPositionsBack(pin.BufferSize() / 4, 3);
            if (edit)
                EditQueued(pin, edit);
        };
    }

    // What a capture's line says of a recording of `frames` at 48 kHz, shorter than the `asked` seconds.
    static std::string Holds(size_t frames, unsigned asked = 2)
    {
        char text[80];
        std::snprintf(text, sizeof text, "the recording holds %.3f s where %u s were asked, ",
                      frames / 48000.0, asked);
        return text;
    }

    unsigned m_Submits = 0;
    static constexpr uint32_t kNumbered = 96000;
};

// The 15 ms of the source from 50 ms on, in frames.
constexpr size_t kFrom = 2400, kFrames = 720;

TEST_F(LostAudio, ACleanRecordingSaysItsRateCoversEveryFrame)
{
    EXPECT_EQ(Capture(), 0) << m_Err;
    EXPECT_NE(m_Out.find("measured rate 48000.0 Hz (bus, averaged over 2005 USB frames, every one carrying a "
                         "packet)\nbit-exact: yes (against the sine)\n"),
              std::string::npos)
        << m_Out;
    EXPECT_NE(m_Out.find(", errors 0, overruns 0, positions backwards 0\n"), std::string::npos) << m_Out;
    EXPECT_TRUE(std::filesystem::exists(m_Options.output));
}

TEST_F(LostAudio, ACleanRunSaysItsRateCoversEveryFrame)
{
    EXPECT_EQ(Play(), 0) << m_Err;
    EXPECT_NE(
        m_Out.find(
            "measured rate 48000.0 Hz (bus, averaged over 2119 USB frames, every one carrying a packet)"),
        std::string::npos)
        << m_Out;
    EXPECT_TRUE(std::filesystem::exists(m_Options.output));
}

// The submitter is held up 3 ms before three transfers mid-stream reach the bus (a loaded machine):
// each arrives after its start frame has passed.
TEST_F(LostAudio, LateTransfersEndTheRunWithTheAudioTheBusLacks)
{
    OnSubmit(
        [](usbsim::IsoEngine &iso, unsigned submits)
        {
            if (submits % 100 == 0 && submits <= 300)
                iso.SetFrameOrigin(ULONG(submits / 100 * 3));
        });
    EXPECT_EQ(Play(), 1);
    // Each transfer carries 5 ms.
    ExpectLost(3, 15);
}

// The bus refuses one transfer at its submission (a port gone to low power for a moment): a failed
// transfer like any other.
TEST_F(LostAudio, ARefusedTransferEndsTheRunAsAFailedOne)
{
    OnSubmit(
        [](usbsim::IsoEngine &iso, unsigned submits)
        {
            if (submits == 100)
                iso.Refuse(STATUS_POWER_STATE_INVALID, USBD_STATUS_NOT_SUPPORTED);
            else if (submits == 101)
                iso.StopRefusing();
        });
    EXPECT_EQ(Play(), 1);
    ExpectLost(1, 5);
}

// Three failed 5 ms transfers lose 15 ms of the source, not the hundreds the recoveries' pauses last.
TEST_F(LostAudio, FailedTransfersEndTheRunWithTheAudioTheBusLacks)
{
    host::SetRunHook(
        [](usbsim::IsoEngine &iso)
        {
            const uint64_t next = iso.NextTransferSequence(0x01);
            for (uint64_t n : {50, 150, 250})
                iso.ScriptTransferFailure(0x01, next + n);
        });
    EXPECT_EQ(Play(), 1);
    // Each transfer carries 5 ms.
    ExpectLost(3, 15);
}

// A failed transfer just before, inside or just after 600 ms of the source's own silence: the bus
// lacks its 5 ms and nothing else, as where the source has sound throughout.
TEST_F(LostAudio, AFailedTransferBesideSilenceInTheSourceLacksItsOwnAudioOnly)
{
    host::SetRunHook([](usbsim::IsoEngine &iso)
                     { iso.ScriptTransferFailure(0x01, iso.NextTransferSequence(0x01) + 150); });
    // Where the transfer falls: the first frame the bus lacks of the plain numbered source.
    std::vector<uint8_t> bus;
    host::SetTapHook([&bus](const uint8_t *bytes, size_t size)
                     { bus.insert(bus.end(), bytes, bytes + size); });
    PlayNumbered();
    ASSERT_EQ(Play(), 1);
    ExpectLost(1, 5);
    std::vector<bool> seen(kNumbered);
    for (size_t at = 0; at + 4 <= bus.size(); at += 4)
        if (const uint32_t n = uint32_t(bus[at] | (bus[at + 1] & 0x3F) << 8) | uint32_t(bus[at + 2]) << 14;
            (bus[at + 1] & 0xC0) == 0x40 && n < kNumbered)
            seen[n] = true;
    const uint32_t lost = uint32_t(std::find(seen.begin(), seen.end(), false) - seen.begin());
    ASSERT_GT(lost, 28800u);
    ASSERT_LT(lost + 28800 + 240, kNumbered);
    host::SetTapHook(nullptr);
    constexpr uint32_t kSilence = 28800;
    for (const auto &[from, where] :
         {std::pair{lost + 240, "just before"}, {lost - 10000, "inside"}, {lost - kSilence, "just after"}})
    {
        SCOPED_TRACE(where);
        UseNumberedSource(kNumbered, 48000, from, from + kSilence);
        EXPECT_EQ(Play(), 1);
        ExpectLost(1, 5);
    }
}

// The pin's client is held up for a few services (a loaded machine): the stream plays past what it
// wrote. The bus keeps its length, but the audio there is not the source's.
TEST_F(LostAudio, UnderrunsEndTheRunAsLostAudio)
{
    host::SetPinHook([](sim::audio::Pin &pin) { pin.SkipWrites(5); });
    EXPECT_EQ(Play(), 1);
    EXPECT_NE(m_Out.find(", errors 0, underruns 1, positions backwards 0\n"), std::string::npos) << m_Out;
    // The audio the client never wrote is gone from the bus.
    EXPECT_EQ(m_Err,
              "zelko-host: play --device uac1: audio lost: 1 underrun (the stream played past what was "
              "written), the bus lacks 25 ms of the source\n");
    EXPECT_FALSE(Written().empty()) << "a failed run writes what it had";
}

// The capture's client is held up for 14 services (70 ms) with a 50 ms buffer: the stream writes over
// what the client has not read, and the client moves on past it. The headset's ramp counts its frames: the
// frames it sent up to the recording's last, less those the recording holds, are what the recording
// lacks, and the line says so.
TEST_F(LostAudio, AnOverrunEndsTheCaptureWithWhatTheRecordingLacks)
{
    host::SetPinHook([](sim::audio::Pin &pin) { pin.SkipWrites(14); });
    m_Options.pattern = "ramp";
    std::vector<uint8_t> recording;
    host::SetTapHook([&recording](const uint8_t *bytes, size_t size)
                     { recording.insert(recording.end(), bytes, bytes + size); });
    EXPECT_EQ(Capture(), 1);
    EXPECT_NE(m_Out.find("Recorded 48000 Hz, 1 ch, 16-bit"), std::string::npos) << m_Out;
    EXPECT_NE(m_Out.find(", errors 0, overruns 1, positions backwards 0\n"), std::string::npos) << m_Out;
    const std::vector<int64_t> numbers = host_test::RampFrames(recording, 1);
    const size_t frames = numbers.size();
    ASSERT_GT(frames, 0u);
    ASSERT_EQ(std::count(numbers.begin(), numbers.end(), -1), 0);
    const int64_t last = numbers.back();
    ASSERT_GE(last + 1, int64_t(frames));
    const uint64_t lost = uint64_t(last + 1) - frames;
    EXPECT_GE(lost, 48u * 10) << "the client fell 20 ms behind its buffer";
    unsigned lacking = 0;
    int end = 0;
    const std::string head =
        "zelko-host: capture --device uac1: audio lost: 1 overrun (the stream wrote over "
        "what was not yet read), " +
        Holds(frames);
    ASSERT_EQ(m_Err.compare(0, head.size(), head), 0) << m_Err;
    ASSERT_EQ(std::sscanf(m_Err.c_str() + head.size(),
                          "the recording lacks %u ms of what the headset sent\n%n", &lacking, &end),
              1)
        << m_Err;
    EXPECT_EQ(head.size() + size_t(end), m_Err.size()) << m_Err;
    EXPECT_EQ(lacking, (lost + 24) / 48);
    EXPECT_FALSE(Written().empty()) << "a failed run writes what it had";
}

// How far behind a capture's client may fall. Held up 100 ms into the recording for whole services (one
// a 5 ms transfer's completion) with a 50 ms buffer, the client next reads what a service more wrote.
// The stream writes a block before its position passes over it, so a client a whole buffer behind
// finds its oldest unread block written over already: an overrun like one further behind, where
// the client drops what it had not read. The headset's ramp counts its frames: the recording holds
// them in order, with one step over what it lacks, or all of them.
struct Held
{
    const char *name;
    unsigned services;  // the client is held for
    unsigned lackingMs; // what the recording lacks, 0: nothing, bit-exact
};

class HeldCapture : public LostAudio, public ::testing::WithParamInterface<Held>
{
};

TEST_P(HeldCapture, AWholeBufferUnreadIsAnOverrun)
{
    const Held held = GetParam();
    m_Options.pattern = "ramp";
    sim::audio::Pin *capture = nullptr;
    host::SetPinHook([&capture](sim::audio::Pin &pin) { capture = &pin; });
    std::vector<uint8_t> recording;
    host::SetTapHook(
        [&](const uint8_t *bytes, size_t size)
        {
            const size_t before = recording.size(), at = 2 * 4800;
            recording.insert(recording.end(), bytes, bytes + size);
            if (before < at && recording.size() >= at)
                capture->SkipWrites(held.services);
        });
    const int code = Capture();
    ASSERT_NE(m_Out.find("Recorded 48000 Hz, 1 ch, 16-bit"), std::string::npos) << m_Out;
    std::vector<uint64_t> steps; // the frames each step of the ramp moved on, where not by one
    const std::vector<int64_t> numbers = host_test::RampFrames(recording, 1);
    for (size_t f = 1; f < numbers.size(); ++f)
        if (const int64_t step = numbers[f] - numbers[f - 1]; step != 1)
            steps.push_back(uint64_t(step));
    if (held.lackingMs == 0)
    {
        EXPECT_EQ(code, 0) << m_Err;
        EXPECT_NE(m_Out.find(", overruns 0, positions backwards 0\nt"), std::string::npos) << m_Out;
        EXPECT_NE(m_Out.find("\nbit-exact: yes (against the ramp)\n"), std::string::npos) << m_Out;
        EXPECT_TRUE(steps.empty()) << steps.size() << " steps, the first " << steps[0];
        EXPECT_TRUE(std::filesystem::exists(m_Options.output));
        return;
    }
    EXPECT_EQ(code, 1);
    EXPECT_NE(m_Out.find(", overruns 1, positions backwards 0\nt"), std::string::npos) << m_Out;
    EXPECT_NE(m_Out.find("\nbit-exact: no (against the ramp)\n"), std::string::npos) << m_Out;
    EXPECT_EQ(m_Err,
              "zelko-host: capture --device uac1: audio lost: 1 overrun (the stream wrote over what was "
              "not yet read), " +
                  Holds(recording.size() / 2) + "the recording lacks " + std::to_string(held.lackingMs) +
                  " ms of what the headset sent\n");
    EXPECT_EQ(steps, std::vector<uint64_t>{1 + 48u * held.lackingMs});
    EXPECT_FALSE(Written().empty()) << "a failed run writes what it had";
}

INSTANTIATE_TEST_SUITE_P(Services, HeldCapture,
                         ::testing::Values(Held{"JustUnderABuffer", 8, 0}, Held{"ExactlyABuffer", 9, 50},
                                           Held{"MoreThanABuffer", 10, 55}),
                         [](const ::testing::TestParamInfo<Held> &info) { return info.param.name; });

// The source's frames 50 to 65 ms never reach the pin: a bus that goes on without a gap, only 15 ms
// short of the source, lost audio all the same (the lead of silence before the stream and the
// silence after it do not make up for it).
TEST_F(LostAudio, ABusShortOfTheSourceEndsTheRunWithWhatItLacks)
{
    PlayNumbered();
    host::SetPinHook(
        [this](sim::audio::Pin &pin)
        {
            EditQueued(pin,
                       [](std::vector<uint8_t> &queued, size_t frame)
                       {
                           queued.erase(queued.begin() + std::ptrdiff_t(kFrom * frame),
                                        queued.begin() + std::ptrdiff_t((kFrom + kFrames) * frame));
                       });
        });
    EXPECT_EQ(Play(), 1);
    EXPECT_NE(m_Out.find(", errors 0, underruns 0, positions backwards 0\n"), std::string::npos) << m_Out;
    EXPECT_NE(m_Out.find("every one carrying a packet)"), std::string::npos) << m_Out;
    EXPECT_EQ(m_Err, "zelko-host: play --device uac1: audio lost: the bus lacks 15 ms of the source\n");
    EXPECT_FALSE(Written().empty()) << "a failed run writes what it had";
}

// The audio engine's client finds the stream's position a quarter of the buffer back at three of
// its services, as from a stream whose position jumped back. The client writes on from where it
// stood, so the bus carries the source whole; the count alone fails the run.
TEST_F(LostAudio, PositionsThatGoBackwardsAreCountedAndFailTheRun)
{
    host::SetPinHook(Backwards());
    EXPECT_EQ(Play(), 1);
    EXPECT_NE(m_Out.find(", errors 0, underruns 0, positions backwards 3\n"), std::string::npos) << m_Out;
    EXPECT_NE(m_Out.find("\nbit-exact: yes "), std::string::npos) << m_Out;
    EXPECT_EQ(m_Err,
              "zelko-host: play --device uac1: 3 positions went backwards, the source arrived whole\n");
    EXPECT_FALSE(Written().empty()) << "a failed run writes what it had";
}

// A bus that carries the source's audio twice, skips it or alters it is not the source: the run
// fails with what the bus lacks, what it played twice and what of it is not the source's, each as the
// bus's frames alone count it, and writes what reached the bus, also where it lacks none of the source (no
// audio lost, but not the source). The source's frames name their place.
TEST_F(LostAudio, ABusNotTheSourceFailsTheRunWithWhatItLacksRepeatsOrAlters)
{
    PlayNumbered();
    using Queued = std::vector<uint8_t>;
    const auto at = [](Queued &queued, size_t frame, size_t n)
    { return queued.begin() + std::ptrdiff_t(n * frame); };
    const struct
    {
        const char *name;
        std::function<void(Queued &, size_t)> edit;
        Carried carried;
        const char *said;
    } cases[] = {
        {"15 ms played twice in the place of the next 15 ms",
         [&](Queued &queued, size_t frame)
         {
             std::copy(at(queued, frame, kFrom), at(queued, frame, kFrom + kFrames),
                       at(queued, frame, kFrom + kFrames));
         },
         {15, 15, 0},
         "audio lost: the bus lacks 15 ms of the source, 15 ms of the source played twice or out of order"},
        {"40 ms skipped, 15 ms before them played twice",
         [&](Queued &queued, size_t frame)
         {
             queued.erase(at(queued, frame, kFrom), at(queued, frame, kFrom + 1920));
             const Queued again(at(queued, frame, 960), at(queued, frame, 960 + kFrames));
             queued.insert(at(queued, frame, 960 + kFrames), again.begin(), again.end());
         },
         {40, 15, 0},
         "audio lost: the bus lacks 40 ms of the source, 15 ms of the source played twice or out of order"},
        {"15 ms with their bits turned over",
         [&](Queued &queued, size_t frame)
         {
             std::transform(at(queued, frame, kFrom), at(queued, frame, kFrom + kFrames),
                            at(queued, frame, kFrom), [](uint8_t b) { return uint8_t(~b); });
         },
         {15, 0, 15},
         "audio lost: the bus lacks 15 ms of the source, 15 ms of the bus's sound is not the source's"},
        {"15 ms played again, nothing skipped",
         [&](Queued &queued, size_t frame)
         {
             const Queued again(at(queued, frame, kFrom), at(queued, frame, kFrom + kFrames));
             queued.insert(at(queued, frame, kFrom + kFrames), again.begin(), again.end());
         },
         {0, 15, 0},
         "15 ms of the source played twice or out of order"},
        {"15 ms that are no frame of the source put in, nothing skipped",
         [&](Queued &queued, size_t frame)
         { queued.insert(at(queued, frame, kFrom), kFrames * frame, uint8_t(0x81)); },
         {0, 0, 15},
         "15 ms of the bus's sound is not the source's"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        host::SetPinHook([&](sim::audio::Pin &pin) { EditQueued(pin, c.edit); });
        std::vector<uint8_t> bus;
        host::SetTapHook([&bus](const uint8_t *bytes, size_t size)
                         { bus.insert(bus.end(), bytes, bytes + size); });
        EXPECT_EQ(Play(), 1);
        EXPECT_EQ(Count(bus), c.carried);
        EXPECT_NE(m_Out.find(", errors 0, underruns 0, positions backwards 0\n"), std::string::npos) << m_Out;
        EXPECT_NE(
            m_Out.find(
                "\nbit-exact: no (front-left: bus channel 0 is not source channel 0 from source frame "),
            std::string::npos)
            << m_Out;
        EXPECT_EQ(m_Err, std::string("zelko-host: play --device uac1: ") + c.said + "\n");
        EXPECT_FALSE(Written().empty()) << "a failed run writes what it had";
    }
}

// Every transfer from the fortieth on fails: each recovery's three go out and fail in turn, and the
// stream crawls on by their 15 ms every recovery. The play waits five seconds past the source's length
// for it to play out, then says where the stream's position stood and when the bus carried its last
// packet: that of the fortieth 5 ms transfer, 199 ms after the first. No packet reaches the bus after
// the first failure, so what it lacks is the rest of the source.
TEST_F(LostAudio, ASourceThatDoesNotPlayOutEndsTheRunAtTheBound)
{
    m_Options.tone = host::Tone{1000, 2, 48000, 2, 16};
    host::SetRunHook(
        [](usbsim::IsoEngine &iso)
        {
            const uint64_t next = iso.NextTransferSequence(0x01);
            for (uint64_t n = 40; n < 2000; ++n)
                iso.ScriptTransferFailure(0x01, next + n);
        });
    EXPECT_EQ(Play(), 1) << m_Out;
    double stood = 0;
    unsigned transfers = 0, lacking = 0;
    int end = 0;
    ASSERT_EQ(
        std::sscanf(m_Err.c_str(),
                    "zelko-host: play --device uac1: audio lost: %u transfers failed or came late, the "
                    "source had not played out 5.0 s after its length (the stream's position stood at "
                    "%lf s of 2.000 s), the bus carried no packet after 0.199 s, the bus lacks %u ms of "
                    "the source\n%n",
                    &transfers, &stood, &lacking, &end),
        3)
        << m_Err;
    EXPECT_EQ(size_t(end), m_Err.size()) << m_Err;
    EXPECT_GT(transfers, 10u) << m_Out;
    EXPECT_LT(stood, 2.0);
    // The bus carried transfers 3 to 39, the source's first 185 ms: the rest is missing, read to its
    // end though the stream never took it.
    EXPECT_EQ(lacking, 2000u - 185);
    EXPECT_FALSE(Written().empty()) << "a failed run writes what it had";
}

} // namespace
