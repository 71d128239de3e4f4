// A play whose transfers came late or failed lost audio: it ends with exit code 1 and one line saying
// how many transfers were lost and how much audio the bus lacks, and the rate line says what it
// averaged over. The faults are injected into the bus's isochronous engine on the virtual clock.
#include <gtest/gtest.h>

#include <sim/audio_client.h>
#include <sim/usb_iso_engine.h>

#include "host/commands.h"
#include "host/wav/wav_file.h"

#include <filesystem>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace
{

class LostAudio : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Folder = std::filesystem::temp_directory_path() / ("host_lost_audio_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_Folder);
        m_Options.examples = ZELKO_EXAMPLES;
        m_Options.output = m_Folder / "bus.wav";
    }
    void TearDown() override
    {
        host::SetRunHook(nullptr);
        host::SetPinHook(nullptr);
        std::filesystem::remove_all(m_Folder);
    }
    // Plays the example; the exit code, with what went to stdout and stderr.
    int Play()
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int code = host::RunPlay(m_Options);
        m_Out = ::testing::internal::GetCapturedStdout();
        m_Err = ::testing::internal::GetCapturedStderr();
        return code;
    }
    // The run failed with one line naming the transfers lost and at least the audio they carried,
    // and said that its rate is an average over a gap; it wrote nothing.
    void ExpectLost(unsigned transfers, unsigned atLeastMs)
    {
        unsigned lost = 0, ms = 0;
        int end = 0;
        ASSERT_EQ(std::sscanf(m_Err.c_str(),
                              "zelko-host: play --device uac1: audio lost: %u transfers failed or came late, "
                              "the bus lacks %u ms of audio\n%n",
                              &lost, &ms, &end),
                  2)
            << m_Err;
        EXPECT_EQ(size_t(end), m_Err.size()) << "one line: " << m_Err;
        EXPECT_EQ(lost, transfers);
        EXPECT_GE(ms, atLeastMs);
        EXPECT_NE(
            m_Out.find(" " + std::to_string(ms) + " ms of them carrying no packet: not the device's rate)"),
            std::string::npos)
            << m_Out;
        EXPECT_FALSE(std::filesystem::exists(m_Options.output));
    }

    std::filesystem::path m_Folder;
    host::Options m_Options;
    std::string m_Out, m_Err;
};

TEST_F(LostAudio, ACleanRunSaysItsRateCoversEveryFrame)
{
    EXPECT_EQ(Play(), 0) << m_Err;
    EXPECT_NE(
        m_Out.find(
            "measured rate 48000.0 Hz (bus, averaged over 2109 USB frames, every one carrying a packet)"),
        std::string::npos)
        << m_Out;
    EXPECT_TRUE(std::filesystem::exists(m_Options.output));
}

// The submitter is held up 3 ms before three transfers mid-stream reach the bus (a loaded machine):
// each arrives after its start frame has passed.
TEST_F(LostAudio, LateTransfersEndTheRunWithTheAudioTheBusLacks)
{
    unsigned submits = 0;
    host::SetRunHook(
        [&submits](usbsim::IsoEngine &iso)
        {
            iso.SetSubmitHook(
                [&iso, &submits](usbsim::IsoPipeId, PURB)
                {
                    ++submits;
                    if (submits % 100 == 0 && submits <= 300)
                        iso.SetFrameOrigin(ULONG(submits / 100 * 3));
                });
        });
    EXPECT_EQ(Play(), 1);
    // Each transfer carries 5 ms.
    ExpectLost(3, 15);
}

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

// The pin's client is held up for a few services (a loaded machine): the stream plays past what it
// wrote. The bus keeps its length, but the audio there is not the source's.
TEST_F(LostAudio, UnderrunsEndTheRunAsLostAudio)
{
    host::SetPinHook([](sim::audio::Pin &pin) { pin.SkipWrites(5); });
    EXPECT_EQ(Play(), 1);
    EXPECT_NE(m_Out.find(", errors 0, underruns 1\n"), std::string::npos) << m_Out;
    // The audio the client never wrote is gone from the bus.
    EXPECT_EQ(m_Err,
              "zelko-host: play --device uac1: audio lost: 1 underrun (the stream played past what was "
              "written), the bus lacks 25 ms of audio\n");
    EXPECT_FALSE(std::filesystem::exists(m_Options.output));
}

// The source's frames 50 to 65 ms never reach the pin: a bus that goes on without a gap, only 15 ms
// short of the source's sound, lost audio all the same (the lead of silence before the stream and the
// silence after it do not make up for it).
TEST_F(LostAudio, ABusShortOfTheSourceEndsTheRunWithWhatItLacks)
{
    wav::Reader example;
    std::string error;
    ASSERT_TRUE(example.Open(m_Options.examples / "play-example.wav", &error)) << error;
    const wav::Format format = example.Where().format;
    ASSERT_EQ(format.rate, 48000u);
    host::SetPinHook(
        [&](sim::audio::Pin &pin)
        {
            // What the feed has queued: the example's first frames, as it stores them.
            const size_t frames = pin.SourceQueued() / format.BlockAlign(), from = 2400, lost = 720;
            ASSERT_GT(frames, from + lost);
            std::vector<uint8_t> queued(frames * format.BlockAlign());
            ASSERT_EQ(example.Read(queued.data(), frames, &error), frames) << error;
            queued.erase(queued.begin() + std::ptrdiff_t(from * format.BlockAlign()),
                         queued.begin() + std::ptrdiff_t((from + lost) * format.BlockAlign()));
            pin.SetSource(std::move(queued));
        });
    EXPECT_EQ(Play(), 1);
    EXPECT_NE(m_Out.find(", errors 0, underruns 0\n"), std::string::npos) << m_Out;
    EXPECT_NE(m_Out.find("every one carrying a packet)"), std::string::npos) << m_Out;
    EXPECT_EQ(m_Err, "zelko-host: play --device uac1: audio lost: the bus lacks 15 ms of audio\n");
    EXPECT_FALSE(std::filesystem::exists(m_Options.output));
}

} // namespace
