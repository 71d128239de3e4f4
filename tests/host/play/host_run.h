// zelko-host's play and capture run in the test's own process, on the virtual clock, with what they
// print caught and the hooks a test set cleared afterwards.
#pragma once

#include <gtest/gtest.h>

#include <sim/usb_iso_engine.h>

#include "host/commands.h"
#include "host/wav/wav_file.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace host_test
{

// The headset frame each frame of a recording of the ramp (16-bit samples, `channels` channels)
// stands for, or -1 for a frame that is not the ramp's (a stranger, or silence in its place). Two
// frames in a row tell it, as the ramp's definition says: the difference of their first channels is
// the step of the frame's block of 65,536 frames, the first channel that step times the frame's
// place in its block. Any two mono frames tell some place: four in a row are checked against the
// headset's own pattern (fewer at the recording's end).
inline std::vector<int64_t> RampFrames(const std::vector<uint8_t> &recording, unsigned channels)
{
    const size_t block = 2 * channels, frames = recording.size() / block;
    const auto ch0 = [&](size_t f) { return uint16_t(recording[f * block] | recording[f * block + 1] << 8); };
    const auto is = [&](size_t f, int64_t n)
    {
        for (unsigned c = 0; c < channels; ++c)
            if (uint16_t(recording[f * block + 2 * c] | recording[f * block + 2 * c + 1] << 8) !=
                usbsim::IsoPatternSample(usbsim::IsoPattern::Ramp, 0, 0, 0, uint64_t(n), c, 2))
                return false;
        return true;
    };
    std::vector<int64_t> numbers(frames, -1);
    for (size_t f = 0; f < frames; ++f)
    {
        if (f > 0 && numbers[f - 1] >= 0 && is(f, numbers[f - 1] + 1))
        {
            numbers[f] = numbers[f - 1] + 1;
            continue;
        }
        const uint32_t step = f + 1 < frames ? uint16_t(ch0(f + 1) - ch0(f)) : 0;
        if (step % 2 == 0)
            continue;
        uint32_t inverse = step; // right to 3 bits; each step doubles them
        for (int i = 0; i < 3; ++i)
            inverse *= 2 - step * inverse;
        const int64_t n = int64_t(step >> 1) << 16 | uint16_t(ch0(f) * inverse);
        bool fits = true;
        for (size_t k = 0; k < 4 && f + k < frames; ++k)
            fits = fits && is(f + k, n + int64_t(k));
        if (fits)
            numbers[f] = n;
    }
    return numbers;
}

class HostRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A parameterised test's name holds a '/'.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        m_Folder =
            std::filesystem::temp_directory_path() / ("host_run_" + name + "_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_Folder);
        m_Options.examples = ZELKO_EXAMPLES;
        m_Options.output = m_Folder / "out.wav";
    }
    void TearDown() override
    {
        host::SetRunHook(nullptr);
        host::SetPlugHook(nullptr);
        host::SetPinHook(nullptr);
        host::SetTapHook(nullptr);
        host::SetFeedHook(nullptr);
        std::filesystem::remove_all(m_Folder);
    }
    // Runs play or capture; the exit code, with what went to stdout and stderr.
    int Run(int (*command)(const host::Options &))
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int code = command(m_Options);
        m_Out = ::testing::internal::GetCapturedStdout();
        m_Err = ::testing::internal::GetCapturedStderr();
        return code;
    }
    int Play() { return Run(host::RunPlay); }
    int Capture() { return Run(host::RunCapture); }
    // Plays, instead of the example, `frames` of 16-bit stereo at `rate` whose frames each name their
    // place: left 0x4000 | (n & 0x3FFF), right n >> 14, so that none is silent and a frame shifted by
    // part of one reads as no frame of the source. The frames [silentFrom, silentTo) are digital
    // silence instead.
    void UseNumberedSource(uint32_t frames, uint32_t rate, uint32_t silentFrom = 0, uint32_t silentTo = 0)
    {
        wav::Audio audio;
        audio.format = {2, rate, 16, 16, 0};
        audio.data.reserve(size_t(frames) * 4);
        for (uint32_t n = 0; n < frames; ++n)
        {
            const bool silent = n >= silentFrom && n < silentTo;
            for (const uint16_t v :
                 {uint16_t(silent ? 0 : 0x4000 | (n & 0x3FFF)), uint16_t(silent ? 0 : n >> 14)})
                audio.data.insert(audio.data.end(), {uint8_t(v), uint8_t(v >> 8)});
        }
        std::string error;
        ASSERT_TRUE(wav::Write(m_Folder / "numbered.wav", audio, &error)) << error;
        m_Options.input = m_Folder / "numbered.wav";
    }
    // The audio the run wrote, where its "wrote" line names the output; empty where it wrote none.
    std::vector<uint8_t> Written() const
    {
        if (OutLine("wrote ") != "wrote      " + m_Options.output.string())
            return {};
        wav::Reader reader;
        std::string error;
        EXPECT_TRUE(reader.Open(m_Options.output, &error)) << error;
        std::vector<uint8_t> audio(reader.Frames() * reader.Where().format.BlockAlign());
        EXPECT_EQ(reader.Read(audio.data(), reader.Frames(), &error), reader.Frames()) << error;
        return audio;
    }
    // The line of stdout that starts with `head`, or "".
    std::string OutLine(const std::string &head) const
    {
        const size_t at = m_Out.find("\n" + head);
        if (at == std::string::npos)
            return "";
        return m_Out.substr(at + 1, m_Out.find('\n', at + 1) - at - 1);
    }

    std::filesystem::path m_Folder;
    host::Options m_Options;
    std::string m_Out, m_Err;
};

} // namespace host_test
