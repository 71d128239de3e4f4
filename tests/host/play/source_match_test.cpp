// The play's verdict on its own: a bus given frame by frame against a source held in memory, read
// block by block as the play reads its own. What the bus lacks, plays again or carries that is not
// the source is counted from the bus's content, whatever order the faults come in.
#include <gtest/gtest.h>

#include "host/stream_match.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

constexpr uint32_t kFrames = 48000;

class MemorySource : public host::Source
{
public:
    explicit MemorySource(std::vector<int16_t> samples) : m_Samples(std::move(samples))
    {
        m_Format = {2, 48000, 16, 16, 0};
        m_Frames = m_Samples.size() / 2;
    }
    size_t Read(uint8_t *out, size_t frames, std::string *) override
    {
        const size_t take = std::min<size_t>(frames, m_Frames - m_At);
        std::memcpy(out, &m_Samples[m_At * 2], take * 4);
        m_At += take;
        return take;
    }

private:
    std::vector<int16_t> m_Samples;
    size_t m_At = 0;
};

// Frame n names itself, and no frame is silent.
std::vector<int16_t> Numbered()
{
    std::vector<int16_t> s;
    for (uint32_t n = 0; n < kFrames; ++n)
        s.insert(s.end(), {int16_t(0x4000 | (n & 0x3FFF)), int16_t(n >> 14)});
    return s;
}

// The numbered source with digital silence in [from, to).
std::vector<int16_t> NumberedWithSilence(uint64_t from, uint64_t to, uint32_t frames = kFrames)
{
    std::vector<int16_t> s;
    for (uint32_t n = 0; n < frames; ++n)
        if (n >= from && n < to)
            s.insert(s.end(), {0, 0});
        else
            s.insert(s.end(), {int16_t(0x4000 | (n & 0x3FFF)), int16_t(n >> 14)});
    return s;
}

// A 1 kHz tone at half scale, as --tone makes it: 48 frames a period, two of them zeros.
std::vector<int16_t> Tone()
{
    std::vector<int16_t> s;
    for (uint32_t n = 0; n < kFrames; ++n)
    {
        const auto v = int16_t(std::lround(0.5 * 32767 * std::sin(2 * M_PI * 1000.0 * n / 48000)));
        s.insert(s.end(), {v, v});
    }
    return s;
}

// The frames [from, to) of `source`, then those of the next stretches.
struct Bus
{
    explicit Bus(const std::vector<int16_t> &from) : source(from) {}
    const std::vector<int16_t> &source;
    std::vector<int16_t> samples;
    Bus &Take(uint64_t from, uint64_t to)
    {
        samples.insert(samples.end(), source.begin() + std::ptrdiff_t(2 * from),
                       source.begin() + std::ptrdiff_t(2 * to));
        return *this;
    }
    Bus &Silence(uint64_t frames)
    {
        samples.resize(samples.size() + 2 * frames);
        return *this;
    }
};

// Sound, not the source's: `frames` of a constant.
Bus &Foreign(Bus &bus, uint64_t frames)
{
    bus.samples.insert(bus.samples.end(), 2 * frames, int16_t(0x1234));
    return bus;
}

host::Verdict Judge(const std::vector<int16_t> &source, const Bus &bus)
{
    host::BitExactCheck check(std::make_unique<MemorySource>(source), {2, 48000, 16, 16, 0}, {0, 1}, {0, 1});
    for (size_t f = 0; f < bus.samples.size() / 2; ++f)
        check.Frame(reinterpret_cast<const uint8_t *>(&bus.samples[2 * f]));
    return check.Result();
}

// Not the source, by these figures.
void ExpectFigures(const host::Verdict &v, uint64_t lacking, uint64_t twice, uint64_t altered)
{
    EXPECT_EQ(v.found, host::Verdict::Found::NotExact);
    EXPECT_EQ(v.lacking, lacking);
    EXPECT_EQ(v.twice, twice);
    EXPECT_EQ(v.altered, altered);
}

TEST(SourceMatch, TwoStretchesSwappedLackNothingAndOneOfThemIsOutOfOrder)
{
    const auto source = Numbered();
    const host::Verdict v = Judge(
        source,
        Bus{source}.Silence(480).Take(0, 9600).Take(10080, 10560).Take(9600, 10080).Take(10560, kFrames));
    ExpectFigures(v, 0, 480, 0);
}

// Silence where the source has sound, the source going on after it where it stood, is not the
// source's; the lead before the stream and the silence after the source's end are nothing.
TEST(SourceMatch, APauseInTheSourceIsNotTheSourcesButTheLeadAndTheTailAreNothing)
{
    const auto source = Numbered();
    const host::Verdict whole = Judge(source, Bus{source}.Silence(480).Take(0, kFrames).Silence(4800));
    EXPECT_EQ(whole.found, host::Verdict::Found::Exact);
    EXPECT_EQ(whole.leadFrames, 480u);

    const host::Verdict paused =
        Judge(source, Bus{source}.Silence(480).Take(0, 9600).Silence(960).Take(9600, kFrames).Silence(4800));
    ExpectFigures(paused, 0, 0, 960);
}

// A tone cannot tell a skip from the shorter repeat the other way round its period: 30 frames of
// the 48-frame period skipped read as 18 played twice, and a whole period more lacking at the end.
// What the bus lacks less what it played twice is the 30 frames.
TEST(SourceMatch, ATonesSkipIsToldOnlyUpToItsPeriod)
{
    const auto source = Tone();
    const host::Verdict near = Judge(source, Bus{source}.Take(0, 9600).Take(9610, kFrames));
    ExpectFigures(near, 10, 0, 0);
    const host::Verdict far = Judge(source, Bus{source}.Take(0, 9600).Take(9630, kFrames));
    ExpectFigures(far, 48, 18, 0);
}

// Sound after the source's end is the bus's, not the stream's silence: played again or foreign.
TEST(SourceMatch, SoundAfterTheSourcesEndFails)
{
    const auto source = Numbered();
    ExpectFigures(Judge(source, Bus{source}.Take(0, kFrames).Take(kFrames - 480, kFrames)), 0, 480, 0);
    Bus foreign{source};
    const host::Verdict v = Judge(source, Foreign(foreign.Take(0, kFrames).Silence(48), 480));
    ExpectFigures(v, 0, 0, 480);
    EXPECT_EQ(v.Text(), "no (the bus carries sound after the source's end)");
}

// Fewer frames than a search takes, then silence, are found on their own, as the bus's last are.
TEST(SourceMatch, AShortRunBeforeSilenceIsFound)
{
    const auto source = Numbered();
    ExpectFigures(Judge(source, Bus{source}.Take(0, 9600).Take(9700, 9710).Silence(960).Take(9710, kFrames)),
                  100, 0, 960);
    ExpectFigures(Judge(source, Bus{source}.Take(0, kFrames).Take(kFrames - 10, kFrames).Silence(480)), 0, 10,
                  0);
}

// 5 ms lost across an edge of the source's own silence, or beside one past the window's reach, is all
// the bus lacks: its silence there is the source's (before, inside, after it: LostAudio's driven case).
TEST(SourceMatch, AStretchLostBesideSilenceInTheSourceIsAllTheBusLacks)
{
    constexpr uint64_t kFrom = 14400, kTo = 43200, kAll = 72000, kLost = 240;
    const auto source = NumberedWithSilence(kFrom, kTo, kAll);
    for (const uint64_t lost : {kFrom - 100, kTo - 100})
        ExpectFigures(Judge(source, Bus{source}.Silence(480).Take(0, lost).Take(lost + kLost, kAll)), kLost,
                      0, 0);
    const auto longer = NumberedWithSilence(kFrom, kFrom + 3 * 48000, kAll + 3 * 48000);
    ExpectFigures(Judge(longer, Bus{longer}.Take(0, kFrom - kLost).Take(kFrom, kAll + 3 * 48000)), kLost, 0,
                  0);
}

// On a tone each figure may be a period off, but lacking less twice is right on balance through
// skips, repeats and dry feeds, and the dry feeds' silence is all that is not the source's.
TEST(SourceMatch, OnAToneLackingLessTwiceIsRightThroughSeveralFaults)
{
    const auto source = Tone();
    const host::Verdict v = Judge(source, Bus{source}
                                              .Take(0, 4800)
                                              .Take(5040, 9600)
                                              .Silence(2400)
                                              .Take(9600, 14400)
                                              .Take(13830, 19200)
                                              .Take(19230, 24000)
                                              .Silence(960)
                                              .Take(24000, 30000)
                                              .Take(29500, 40000)
                                              .Take(39424, kFrames)
                                              .Silence(4800));
    EXPECT_EQ(v.found, host::Verdict::Found::NotExact);
    EXPECT_EQ(int64_t(v.lacking) - int64_t(v.twice), 240 - 570 + 30 - 500 - 576);
    EXPECT_EQ(v.altered, 2400u + 960u);
}

} // namespace
