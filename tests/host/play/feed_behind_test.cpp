// A play whose feed falls behind: the thread that queues the source for the audio engine's client is
// held off for a while, so the client's queue runs dry. The client plays whole frames of silence
// meanwhile and counts an underrun; the play goes on until the whole source has been read and
// played, and fails. The oracle is the audio itself: each source frame carries its own number.
#include "host_run.h"

#include <sim/audio_client.h>

#include "host/wav/wav_file.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{

// What the bus carried of the numbered source, frame by frame.
struct Carried
{
    uint64_t numbered = 0;   // frames that are a source frame
    uint64_t inOrder = 0;    // of those, each the one after the frame before (the first: 0)
    uint64_t silentIn = 0;   // silent frames between the first numbered frame and the last
    uint64_t foreign = 0;    // frames that are neither a source frame nor silence
    int64_t last = -1;       // the last number
    uint64_t longestGap = 0; // the longest run of silence between numbered frames

    static Carried Of(const std::vector<uint8_t> &bus)
    {
        Carried c;
        uint64_t silent = 0;
        for (size_t at = 0; at + 4 <= bus.size(); at += 4)
        {
            const uint16_t left = uint16_t(bus[at] | bus[at + 1] << 8);
            const uint16_t right = uint16_t(bus[at + 2] | bus[at + 3] << 8);
            if (left == 0 && right == 0)
            {
                silent += c.numbered > 0;
                continue;
            }
            if ((left & 0xC000) != 0x4000 || right > 0xFF)
            {
                ++c.foreign;
                continue;
            }
            const int64_t n = int64_t(left & 0x3FFF) | int64_t(right) << 14;
            c.inOrder += n == c.last + 1;
            ++c.numbered;
            c.last = n;
            c.silentIn += silent;
            c.longestGap = std::max(c.longestGap, silent);
            silent = 0;
        }
        return c;
    }
};

class FeedBehind : public host_test::HostRun
{
};

// The feed is held from 0.5 s to 1.65 s of the run: with its 150 ms queued ahead, the client's
// queue is dry for about a second.
TEST_F(FeedBehind, TheClientPlaysWholeFramesOfSilenceCountsAnUnderrunAndThePlayFinishesTheSource)
{
    constexpr uint32_t kRate = 44100, kFrames = 3 * kRate;
    UseNumberedSource(kFrames, kRate);
    sim::audio::Pin *pin = nullptr;
    host::SetPinHook([&pin](sim::audio::Pin &opened) { pin = &opened; });
    host::SetFeedHook(
        [&pin](uint64_t ms)
        {
            // From here on the client finds the stream's position half a frame back, inside a frame, as
            // a real-time stream's positions, which move with the clock, fall.
            if (ms == 100)
                pin->ShiftPositionsBack(2, 1000000);
            return ms > 500 && ms <= 1650;
        });
    std::vector<uint8_t> bus;
    host::SetTapHook([&bus](const uint8_t *bytes, size_t size)
                     { bus.insert(bus.end(), bytes, bytes + size); });

    EXPECT_EQ(Play(), 1);
    const Carried carried = Carried::Of(bus);
    EXPECT_EQ(carried.foreign, 0u) << "frames shifted by part of one";
    EXPECT_EQ(carried.numbered, kFrames) << "every source frame, once";
    EXPECT_EQ(carried.inOrder, kFrames) << "in order";
    EXPECT_EQ(carried.last, int64_t(kFrames) - 1) << "to the source's end";
    // The silence the client played in the source's place, as one stretch.
    EXPECT_EQ(carried.longestGap, carried.silentIn);
    EXPECT_GT(carried.silentIn, kRate * 9 / 10);
    EXPECT_LT(carried.silentIn, kRate * 12 / 10);

    EXPECT_NE(m_Out.find(", errors 0, underruns 1, positions backwards 0\n"), std::string::npos) << m_Out;
    // The bus carries every source frame, so it lacks none of the source; the silence in its place is
    // what of the bus's sound is not the source's.
    const uint64_t silentMs = (carried.silentIn * 1000 + kRate / 2) / kRate;
    EXPECT_EQ(m_Err, "zelko-host: play --device uac1: 1 underrun (the client's feed ran dry), " +
                         std::to_string(silentMs) + " ms of the bus's sound is not the source's\n");
    EXPECT_FALSE(Written().empty()) << "a failed run writes what it had";
}

// A dry feed on a 1 kHz tone, whose frames of zeros (every 24 frames) are silence too: in some of
// these runs the client's silence stands beside one. Each says the dry feed and its silence alone,
// never that the tone played twice or lacks any of itself.
TEST_F(FeedBehind, ADryFeedOnAToneBesideItsFrameOfZerosRepeatsNothing)
{
    m_Options.tone = host::Tone{1000, 1, 48000, 2, 16};
    bool beside = false;
    for (uint64_t from = 300; from < 600; from += 10)
    {
        SCOPED_TRACE(from);
        host::SetFeedHook([from](uint64_t ms) { return ms > from && ms <= from + 200; });
        std::vector<int16_t> left; // the bus's left channel
        host::SetTapHook(
            [&left](const uint8_t *bytes, size_t size)
            {
                for (size_t at = 0; at + 4 <= size; at += 4)
                    left.push_back(int16_t(bytes[at] | bytes[at + 1] << 8));
            });
        EXPECT_EQ(Play(), 1);
        // The client's silence: the longest silent run the tone goes on after. A frame of zeros of the
        // tone beside it joins the run, its neighbours then the tone's +-2138 either side.
        const size_t first =
            size_t(std::find_if(left.begin(), left.end(), [](int16_t v) { return v; }) - left.begin());
        size_t run = 0, at = 0;
        for (size_t f = first, zeros = 0; f < left.size(); ++f)
        {
            if (left[f] == 0)
            {
                ++zeros;
                continue;
            }
            if (zeros > run)
                run = zeros, at = f - zeros;
            zeros = 0;
        }
        ASSERT_GT(run, 480u);
        const bool joined = std::abs(left[at - 1]) == 2138 && std::abs(left[at + run]) == 2138;
        beside = beside || joined;
        const uint64_t padMs = ((run - joined) * 1000 + 24000) / 48000;
        EXPECT_EQ(m_Err, "zelko-host: play --device uac1: 1 underrun (the client's feed ran dry), " +
                             std::to_string(padMs) + " ms of the bus's sound is not the source's\n");
    }
    EXPECT_TRUE(beside) << "no run stood beside a frame of zeros";
}

// The client is held up for 16 services (80 ms with its 50 ms buffer) just as the source falls silent
// at 1.0 s: the stream plays past what was written, again what the buffer held a lap before (the last
// of the sound and the first of the silence), and the client then writes on past the source frames the
// stream played over, which are silence. The bus plays the sound again and lacks none of the source;
// the line says that and nothing else, counted from the bus's own frames.
TEST_F(FeedBehind, AnUnderrunJustAfterTheSourceFallsSilentCountsOnlyWhatItPlayedAgain)
{
    constexpr uint32_t kRate = 48000, kFrames = 2 * kRate, kFrom = kRate, kTo = kRate * 16 / 10;
    for (const auto &[at, twiceMs] : {std::pair{1000u, 40u}, {1010u, 30u}, {1020u, 20u}})
    {
        SCOPED_TRACE(at);
        UseNumberedSource(kFrames, kRate, kFrom, kTo);
        sim::audio::Pin *pin = nullptr;
        host::SetPinHook([&pin](sim::audio::Pin &opened) { pin = &opened; });
        host::SetFeedHook(
            [&pin, at](uint64_t ms)
            {
                if (ms == at)
                    pin->SkipWrites(16);
                return false;
            });
        std::vector<uint8_t> bus;
        host::SetTapHook([&bus](const uint8_t *bytes, size_t size)
                         { bus.insert(bus.end(), bytes, bytes + size); });
        EXPECT_EQ(Play(), 1);
        // The source's numbers the bus carried again, and those of its sound it never carried.
        std::vector<bool> seen(kFrames);
        uint64_t again = 0, missing = 0;
        for (size_t b = 0; b + 4 <= bus.size(); b += 4)
        {
            const uint16_t left = uint16_t(bus[b] | bus[b + 1] << 8),
                           right = uint16_t(bus[b + 2] | bus[b + 3] << 8);
            if ((left & 0xC000) != 0x4000)
                continue;
            const uint32_t n = uint32_t(left & 0x3FFF) | uint32_t(right) << 14;
            again += seen[n];
            seen[n] = true;
        }
        for (uint32_t n = 0; n < kFrames; ++n)
            missing += !seen[n] && (n < kFrom || n >= kTo);
        EXPECT_EQ(missing, 0u);
        EXPECT_EQ(again, twiceMs * kRate / 1000);
        EXPECT_EQ(m_Err,
                  "zelko-host: play --device uac1: 1 underrun (the stream played past what was written), " +
                      std::to_string(twiceMs) + " ms of the source played twice or out of order\n");
    }
}

} // namespace
