// The verdict against the truth: fault scripts drawn from seeds (tests/support/stream_faults.h) make a
// bus from a source, and every figure of the line (what the bus lacks, played twice or out of order,
// carried that is not the source's, the time it carried no packet, when it stopped) must be what the
// script did, or within the README's bound for a shape that cannot be told exactly. A failure prints
// the seed and the script; ZELKO_GROUND_TRUTH_SEED=<seed> runs that one alone, and
// ZELKO_GROUND_TRUTH_CASES=<n> runs n of each kind.
#include <gtest/gtest.h>

#include "support/stream_faults.h"

#include <cstdlib>
#include <set>

namespace
{

using namespace stream_faults;

// Fewer where the suite runs many times slower: under the sanitizers, and as a 32-bit program (which
// may be emulated).
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kShare = 6;
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kShare = 3;
#elif defined(__i386__)
constexpr uint64_t kShare = 8;
#else
constexpr uint64_t kShare = 1;
#endif

// Runs `cases` scripts of `kind`, seeds (kind << 32) + 0, 1, ...; or the one seed the environment names.
void RunKind(Kind kind, uint64_t cases)
{
    cases /= kShare;
    if (const char *more = std::getenv("ZELKO_GROUND_TRUTH_CASES"))
        cases = std::strtoull(more, nullptr, 0);
    const char *one = std::getenv("ZELKO_GROUND_TRUTH_SEED");
    uint64_t first = uint64_t(kind) << 32, last = first + cases;
    if (one)
    {
        first = std::strtoull(one, nullptr, 0);
        if (first >> 32 != uint64_t(kind))
            GTEST_SKIP() << "the seed is another kind's";
        last = first + 1;
    }
    std::set<std::string> shapes;
    unsigned failures = 0;
    for (uint64_t seed = first; seed < last; ++seed)
    {
        Draw draw(seed);
        std::string shape;
        const std::string wrong = RunOne(kind, draw, seed, &shape);
        shapes.insert(shape);
        if (!wrong.empty() && ++failures <= 10)
            ADD_FAILURE() << wrong << "\n  rerun: ZELKO_GROUND_TRUTH_SEED=" << seed;
    }
    EXPECT_EQ(failures, 0u) << "of " << (last - first) << " cases";
    std::printf("%s: %" PRIu64 " cases, %zu shapes\n", KindName(kind), last - first, shapes.size());
}

TEST(GroundTruth, NumberedSources)
{
    RunKind(Kind::Numbered, 600);
}
TEST(GroundTruth, NumberedSourcesWithPauses)
{
    RunKind(Kind::Paused, 800);
}
TEST(GroundTruth, Tones)
{
    RunKind(Kind::Tone, 600);
}
// Scripts a wider sweep (ZELKO_GROUND_TRUTH_CASES=20000) found wrong before the matcher was mended,
// each a shape the suite's own seeds reach too seldom: sound played again then silence going on with
// the source's where the bus stood; sound put in just before the source's silence, then silence;
// silence held before sound not the source's where the bus already stood past the source's sound;
// silence after sound played again placed with the source's silence the bus had carried already; a sine
// recording whose bus stopped just after one of its zeros.
TEST(GroundTruth, ScriptsASweepFoundWrong)
{
    for (const uint64_t seed : {4294969698ull, 4294968509ull, 4294968755ull, 4294971273ull, 4294971441ull,
                                4294985645ull, 17179872660ull, 17179873276ull})
    {
        Draw draw(seed);
        EXPECT_EQ(RunOne(Kind(seed >> 32), draw, seed), "");
    }
}

TEST(GroundTruth, CaptureRamps)
{
    RunKind(Kind::Ramp, 400);
}
TEST(GroundTruth, CaptureSines)
{
    RunKind(Kind::Sine, 400);
}

} // namespace
