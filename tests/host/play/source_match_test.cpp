// The play's "bit-exact:" line on its own: a bus given frame by frame against a source held in memory.
// The verdict's figures against every shape of fault are the ground-truth test's (ground_truth_test.cpp).
#include <gtest/gtest.h>

#include "host/stream_match.h"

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

host::Verdict Judge(const std::vector<int16_t> &source, const std::vector<int16_t> &bus)
{
    host::BitExactCheck check(std::make_unique<MemorySource>(source), {2, 48000, 16, 16, 0}, {0, 1}, {0, 1});
    for (size_t f = 0; f < bus.size() / 2; ++f)
        check.Frame(reinterpret_cast<const uint8_t *>(&bus[2 * f]));
    return check.Result();
}

// A bus that carries the source whole says so with its lead of silence and where each channel went.
TEST(SourceMatch, AWholeBusSaysItsLeadAndItsChannels)
{
    std::vector<int16_t> bus(2 * 480);
    const auto source = Numbered();
    bus.insert(bus.end(), source.begin(), source.end());
    bus.resize(bus.size() + 2 * 4800);
    EXPECT_EQ(Judge(source, bus).Text(),
              "yes (after 480 frames of silence, 10.0 ms; front-left source 0 on bus 0, "
              "front-right source 1 on bus 1)");
}

// Sound after the source's end is the bus's, not the stream's silence, and the line says so.
TEST(SourceMatch, SoundAfterTheSourcesEndIsNamed)
{
    auto bus = Numbered();
    bus.resize(bus.size() + 2 * 48);
    bus.insert(bus.end(), 2 * 480, int16_t(0x1234));
    const host::Verdict v = Judge(Numbered(), bus);
    EXPECT_EQ(v.altered, 480u);
    EXPECT_EQ(v.Text(), "no (the bus carries sound after the source's end)");
}

} // namespace
