// Fault scripts for a stream, and the truth of what they did to it: the ground truth a play's verdict
// (and a capture's) is checked against. A script is drawn from a seed or a fuzzer's bytes: a source, the
// bus's lead and tail of silence, and faults a bus or a client can bring, at places chosen to be hard
// (the edges of the source's silences, a tone's frames of zeros, its start and its end) as well as
// anywhere. The script makes the bus frame by frame, each frame labelled with what it is; the truth is
// counted from the labels, never by matching content, and where a shape cannot be told from the frames
// alone it comes with the bound the README gives for that shape.
#pragma once

#include "host/bus_accounting.h"
#include "host/cli/options.h"
#include "host/stream_match.h"
#include "host/stream_source.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

namespace stream_faults
{

// The matcher's run, as the README states it.
constexpr uint64_t kRun = 16;

// Where the draws come from: a seed, or a fuzzer's bytes (zeros once they run out).
class Draw
{
public:
    explicit Draw(uint64_t seed) : m_State(seed) {}
    Draw(const uint8_t *data, size_t size) : m_Data(data), m_Size(size) {}
    uint64_t Next()
    {
        if (m_Data)
        {
            uint64_t v = 0;
            for (int i = 0; i < 4; ++i, ++m_At)
                v = v << 8 | (m_At < m_Size ? m_Data[m_At] : 0);
            return v;
        }
        uint64_t z = (m_State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t Below(uint64_t n) { return n ? Next() % n : 0; }
    // From lo to hi, both included.
    uint64_t Between(uint64_t lo, uint64_t hi) { return hi > lo ? lo + Below(hi - lo + 1) : lo; }
    // Spread evenly over the orders of magnitude from lo to hi (lo at least 1).
    uint64_t Scaled(uint64_t lo, uint64_t hi)
    {
        const double a = std::log(double(lo)), b = std::log(double(hi));
        const double at = a + (b - a) * double(Below(1u << 20)) / double(1u << 20);
        return std::clamp<uint64_t>(uint64_t(std::llround(std::exp(at))), lo, hi);
    }
    bool OneIn(uint64_t n) { return Below(n) == 0; }

private:
    uint64_t m_State = 0;
    const uint8_t *m_Data = nullptr;
    size_t m_Size = 0, m_At = 0;
};

enum class Kind
{
    Numbered, // frames that count themselves: none is silent, none repeats
    Paused,   // the same with stretches of digital silence
    Tone,     // a sine as --tone makes it: it repeats every period, with frames of zeros
    Ramp,     // the headset's capture patterns, judged as a capture is
    Sine,
};
constexpr Kind kKinds[] = {Kind::Numbered, Kind::Paused, Kind::Tone, Kind::Ramp, Kind::Sine};
inline const char *KindName(Kind k)
{
    constexpr const char *names[] = {"numbered", "paused", "tone", "ramp", "sine"};
    return names[int(k)];
}

// A source held whole, with what the truth needs to know of it.
struct Clip
{
    Kind kind = Kind::Numbered;
    wav::Format format;
    std::vector<uint8_t> bytes;
    uint64_t frames = 0;
    uint64_t period = 0; // frames after which it repeats itself; 0: never within reach
    std::vector<std::pair<uint64_t, uint64_t>> silence; // its stretches of kRun silent frames or more
    bool capture = false;

    size_t Block() const { return format.BlockAlign(); }
    const uint8_t *Frame(uint64_t n) const { return &bytes[n * Block()]; }
    bool Silent(uint64_t n) const
    {
        return std::all_of(Frame(n), Frame(n) + Block(), [](uint8_t b) { return b == 0; });
    }
    // Whether n stands in a stretch of silence.
    bool Quiet(uint64_t n) const
    {
        return std::any_of(silence.begin(), silence.end(),
                           [n](const auto &s) { return n >= s.first && n < s.second; });
    }
    // The stretch of silence n stands in or borders, or none.
    const std::pair<uint64_t, uint64_t> *SilenceAt(uint64_t n) const
    {
        for (const auto &s : silence)
            if (n >= s.first && n <= s.second)
                return &s;
        return nullptr;
    }
};

inline void FindSilence(Clip *clip)
{
    for (uint64_t n = 0, run = 0; n <= clip->frames; ++n)
    {
        if (n < clip->frames && clip->Silent(n))
            continue;
        if (n - run >= kRun)
            clip->silence.emplace_back(run, n);
        run = n + 1;
    }
}

inline void ReadAll(host::Source &source, uint64_t frames, Clip *clip)
{
    clip->format = source.Format();
    clip->bytes.resize(frames * clip->Block());
    std::string error;
    uint64_t got = 0;
    while (got < frames)
    {
        const size_t n = source.Read(&clip->bytes[got * clip->Block()], size_t(frames - got), &error);
        if (n == 0)
            break;
        got += n;
    }
    clip->frames = got;
    clip->bytes.resize(got * clip->Block());
    FindSilence(clip);
}

// Frame n of a numbered source names itself: left 0x4000 | (n & 0x1FFF) << 1 | the parity of n, right
// n >> 13, so that no sample a bit off is another frame of it; a pause is digital silence.
inline Clip MakeNumbered(Draw &draw, bool paused)
{
    Clip clip;
    clip.kind = paused ? Kind::Paused : Kind::Numbered;
    const uint32_t rate = draw.OneIn(4) ? 44100 : 48000;
    clip.format = {2, rate, 16, 16, 0};
    // Now and then a pause longer than the matcher's window (1.6 s at 48 kHz).
    const bool longPause = paused && draw.OneIn(10);
    clip.frames = draw.Between(rate / 4, rate) + (longPause ? rate * 2 : 0);
    std::vector<std::pair<uint64_t, uint64_t>> pauses;
    if (paused)
        for (uint64_t i = 0, count = draw.Between(1, 3); i < count; ++i)
        {
            const uint64_t length =
                longPause && i == 0 ? draw.Between(rate * 17 / 10, rate * 2) : draw.Scaled(kRun, rate / 2);
            const uint64_t from = draw.OneIn(8) ? 0 : draw.Below(clip.frames);
            pauses.emplace_back(from, std::min(from + length, clip.frames));
        }
    clip.bytes.reserve(clip.frames * 4);
    for (uint64_t n = 0; n < clip.frames; ++n)
    {
        const bool silent = std::any_of(pauses.begin(), pauses.end(),
                                        [n](const auto &p) { return n >= p.first && n < p.second; });
        const uint16_t left = uint16_t(0x4000 | (n & 0x1FFF) << 1 | (std::popcount(n) & 1));
        for (const uint16_t v : {uint16_t(silent ? 0 : left), uint16_t(silent ? 0 : n >> 13)})
            clip.bytes.insert(clip.bytes.end(), {uint8_t(v), uint8_t(v >> 8)});
    }
    FindSilence(&clip);
    return clip;
}

// A tone as --tone makes it: 1 kHz at 48 kHz (48 frames a period, two of them zeros), or 440 Hz at
// 44.1 kHz (a period of 100 ms); mono or stereo.
inline Clip MakeTone(Draw &draw)
{
    Clip clip;
    clip.kind = Kind::Tone;
    const bool low = draw.OneIn(3);
    host::Options options;
    options.tone =
        host::Tone{low ? 440.0 : 1000.0, 1.0, low ? 44100u : 48000u, uint16_t(draw.Between(1, 2)), 16};
    std::string error, warning;
    const std::unique_ptr<host::Source> tone = host::OpenSource(options, &error, &warning);
    ReadAll(*tone, draw.Between(options.tone->rate / 4, options.tone->rate), &clip);
    clip.kind = Kind::Tone;
    clip.period = options.tone->rate / std::gcd(options.tone->rate, low ? 440u : 1000u);
    return clip;
}

// The headset's pattern as a capture records it, made as the README defines it (not by the function
// the check uses): 48 or 96 kHz, mono or stereo, 16 or 24 bits. The ramp's frame n = b * 2^W + m
// carries (s * m + c) mod 2^W on channel c, s = 2b + 1; the sine is half scale, 1000 Hz on channel 0
// and each further channel an eighth higher.
inline Clip MakePattern(Draw &draw, bool ramp)
{
    Clip clip;
    const uint32_t rate = draw.OneIn(2) ? 96000 : 48000;
    const uint16_t channels = uint16_t(draw.Between(1, 2)), bits = draw.OneIn(3) ? 24 : 16;
    clip.format = {channels, rate, bits, bits, 0};
    clip.frames = draw.Between(rate / 4, rate);
    const uint64_t mask = (uint64_t(1) << bits) - 1;
    const double scale = 0.5 * double((uint64_t(1) << (bits - 1)) - 1);
    clip.bytes.reserve(clip.frames * clip.Block());
    for (uint64_t n = 0; n < clip.frames; ++n)
        for (unsigned c = 0; c < channels; ++c)
        {
            const double omega = 2.0 * M_PI * (1000.0 * (8 + c) / 8) / rate;
            const uint64_t v = ramp ? ((2 * (n >> bits) + 1) * (n & mask) + c) & mask
                                    : uint64_t(std::llround(scale * std::sin(omega * double(n)))) & mask;
            for (unsigned b = 0; b < bits / 8u; ++b)
                clip.bytes.push_back(uint8_t(v >> (8 * b)));
        }
    clip.kind = ramp ? Kind::Ramp : Kind::Sine;
    clip.capture = true;
    // The ramp tells its place across any reach; the sine's channels repeat together every so often.
    clip.period = 0;
    for (unsigned c = 0; c < channels && !ramp; ++c)
    {
        const uint64_t own = rate / std::gcd(uint64_t(rate), uint64_t(1000 * (8 + c) / 8));
        clip.period = clip.period ? std::lcm(clip.period, own) : own;
    }
    return clip;
}

enum class Op
{
    Skip,            // the source passed over
    Repeat,          // what just played, again
    Replay,          // older audio again, the source going on where it stood
    ReplayInPlace,   // older audio in the place of the source's (a stream played past what was written)
    DrySilence,      // a dry feed's silence, the source going on where it stood
    ForeignInserted, // sound that is no frame of the source
    ForeignInPlace,
    SilenceInPlace,
    Swap, // the first two channels swapped, in place
    Lsb,  // the first sample of each frame 1 LSB off, in place
    Hold, // the bus carries no packet for a while (a recovery); a play loses nothing meanwhile, a capture
          // what the headset sampled
    Stop, // the bus carries nothing more
};
constexpr int kOps = int(Op::Stop) + 1;
inline const char *OpName(Op op)
{
    constexpr const char *names[] = {"skip",
                                     "repeat",
                                     "replay",
                                     "replay in place",
                                     "dry feed",
                                     "foreign inserted",
                                     "foreign in place",
                                     "silence in place",
                                     "channel swap",
                                     "1-LSB change",
                                     "hold",
                                     "stop"};
    return names[int(op)];
}

enum class Where
{
    Anywhere,
    SilenceStart, // around the first frame of a stretch of the source's silence
    SilenceEnd,   // around the frame after its last
    ZeroFrame,    // at a tone's frame of zeros
    Start,        // the source's first frame, or its first sound
    End,          // its last sound, or its end
};
constexpr int kWheres = int(Where::End) + 1;
inline const char *WhereName(Where w)
{
    constexpr const char *names[] = {"anywhere",   "silence's start", "silence's end",
                                     "zero frame", "start",           "end"};
    return names[int(w)];
}

struct Fault
{
    Op op = Op::Skip;
    Where where = Where::Anywhere;
    uint64_t at = 0;   // the source frame it comes before
    uint64_t n = 0;    // frames (a hold: milliseconds)
    uint64_t back = 0; // a replay: how far behind `at` what it plays again starts
};

struct Script
{
    Clip clip;
    uint64_t lead = 0, tail = 0; // the bus's silence before the stream and after it
    std::vector<Fault> faults;
    uint64_t seed = 0;
};

// What a bus frame is.
struct Label
{
    int64_t copy = -1;   // the source frame it carries, or -1
    int64_t stands = -1; // the source frame it stands in the place of (in-place faults), or -1
    uint64_t at = 0;     // where the script stood in the source as the bus carried it
};

struct Bus
{
    std::vector<uint8_t> bytes;
    std::vector<Label> labels;
    std::vector<uint8_t> silent; // per frame
    struct Hold
    {
        uint64_t before = 0, ms = 0; // bus frames before it; how long
        bool failed = false;         // a capture's: it starts with a transfer that failed, its bytes counted
    };
    std::vector<Hold> holds;
    uint64_t asked = 0; // a capture's: the frames the headset sampled in the asked length
    bool stopped = false;
    bool far = false;       // a fault reached further than the matcher's half a second
    uint64_t end = 0;       // where the source stood after the bus's last frame
    uint64_t unbrought = 0; // a capture: what the bus's own count says it did not bring, drops included
    uint64_t dropped = 0;   // of those, what the client dropped
    uint64_t Frames() const { return labels.size(); }
};

// The figures the line should give, in frames, with how far each may be off where the shape cannot
// be told exactly.
struct Truth
{
    uint64_t lacking = 0, twice = 0, altered = 0;
    uint64_t lackingDown = 0, lackingUp = 0, twiceDown = 0, twiceUp = 0, alteredDown = 0, alteredUp = 0;
    // A periodic source: what the bus lacks less what it played twice, to within this.
    uint64_t balance = 0;
    bool periodic = false;
    uint64_t silentMs = 0;
    double stoppedAfter = -1;
    std::vector<std::string> bounds; // the README's shapes that widened a figure, for messages
};

// ---- Drawing a script --------------------------------------------------------------------------

inline Clip MakeClip(Kind kind, Draw &draw)
{
    switch (kind)
    {
    case Kind::Numbered:
    case Kind::Paused:
        return MakeNumbered(draw, kind == Kind::Paused);
    case Kind::Tone:
        return MakeTone(draw);
    case Kind::Ramp:
    case Kind::Sine:
        break;
    }
    return MakePattern(draw, kind == Kind::Ramp);
}

// A place of the kind `where`, near the source's features; Anywhere where it has none.
inline uint64_t Place(const Clip &clip, Where where, Draw &draw)
{
    // On the feature, a frame or two off, or within a buffer's worth (50 ms) of it.
    const int64_t reach = draw.OneIn(2) ? 2 : int64_t(clip.format.rate / 20);
    const int64_t jitter = draw.OneIn(3) ? 0 : int64_t(draw.Between(0, uint64_t(2 * reach))) - reach;
    const auto near = [&](uint64_t n)
    { return uint64_t(std::clamp<int64_t>(int64_t(n) + jitter, 0, int64_t(clip.frames))); };
    switch (where)
    {
    case Where::SilenceStart:
    case Where::SilenceEnd:
        if (!clip.silence.empty())
        {
            const auto &s = clip.silence[draw.Below(clip.silence.size())];
            return near(where == Where::SilenceStart ? s.first : s.second);
        }
        break;
    case Where::ZeroFrame:
        for (uint64_t tries = 0; tries < 8 && clip.period; ++tries)
        {
            const uint64_t n = draw.Below(clip.frames);
            for (uint64_t m = n; m < std::min(clip.frames, n + clip.period); ++m)
                if (clip.Silent(m))
                    return near(m + draw.Below(2));
        }
        break;
    case Where::Start:
    {
        uint64_t first = 0;
        while (first < clip.frames && clip.Silent(first))
            ++first;
        return near(draw.OneIn(2) ? 0 : first);
    }
    case Where::End:
    {
        uint64_t last = clip.frames;
        while (last > 0 && clip.Silent(last - 1))
            --last;
        return near(draw.OneIn(2) ? clip.frames : last);
    }
    case Where::Anywhere:
        break;
    }
    return draw.Below(clip.frames + 1);
}

// Frames a fault of `op` takes: mostly within the matcher's reach of half a second, now and then fewer
// than its run or beyond its reach.
inline uint64_t Length(Op op, uint32_t rate, Draw &draw)
{
    if (op == Op::Hold)
        return draw.Scaled(1, 3000);
    if (draw.OneIn(12))
        return draw.Between(1, kRun - 1);
    if (draw.OneIn(20) && op != Op::Swap && op != Op::Lsb)
        return draw.Between(rate / 2, rate);
    return draw.Scaled(1, rate * 2 / 5);
}

inline Script DrawScript(Kind kind, Draw &draw)
{
    Script s;
    s.clip = MakeClip(kind, draw);
    const uint32_t rate = s.clip.format.rate;
    // A play's bus starts with the driver's lead of silence and ends with the stream's silence after
    // the source; a capture's recording has neither.
    if (!s.clip.capture)
    {
        s.lead = draw.OneIn(8) ? 0 : draw.Between(1, rate / 20);
        s.tail = draw.OneIn(8) ? 0 : draw.Between(1, rate / 10);
    }
    const uint64_t count = draw.OneIn(10) ? 0 : draw.Between(1, draw.OneIn(3) ? 4 : 1);
    for (uint64_t i = 0; i < count; ++i)
    {
        Fault f;
        f.op = Op(draw.Below(kOps));
        // In a recording everything stands in the headset's place, whose clock runs on: what is put in
        // takes the place of what it sampled, and a client that falls behind drops what it missed.
        if (s.clip.capture)
        {
            constexpr Op inPlace[kOps] = {Op::Skip,           Op::ReplayInPlace,
                                          Op::ReplayInPlace,  Op::ReplayInPlace,
                                          Op::SilenceInPlace, Op::ForeignInPlace,
                                          Op::ForeignInPlace, Op::SilenceInPlace,
                                          Op::Swap,           Op::Lsb,
                                          Op::Hold,           Op::Stop};
            f.op = inPlace[int(f.op)];
        }
        // Swapped channels need two.
        if (f.op == Op::Swap && s.clip.format.channels < 2)
            f.op = Op::Lsb;
        f.where = Where(draw.Below(kWheres));
        f.at = Place(s.clip, f.where, draw);
        f.n = Length(f.op, rate, draw);
        // A capture's hold may start with a transfer that failed on the bus.
        f.back = s.clip.capture && f.op == Op::Hold && draw.OneIn(2);
        // A replay in place plays the stream's buffer of what it played before, lap after lap.
        if (f.op == Op::Replay)
            f.back =
                (draw.OneIn(4) ? 1 : f.n) + (draw.OneIn(3) ? draw.Below(kRun) : draw.Scaled(1, rate / 2));
        else if (f.op == Op::ReplayInPlace)
            f.back = std::max<uint64_t>(rate / 100,
                                        draw.OneIn(2) ? f.n + draw.Below(kRun) : draw.Scaled(kRun, rate / 2));
        s.faults.push_back(f);
    }
    std::stable_sort(s.faults.begin(), s.faults.end(),
                     [](const Fault &a, const Fault &b) { return a.at < b.at; });
    // One stop, the last fault.
    const auto stop =
        std::find_if(s.faults.begin(), s.faults.end(), [](const Fault &f) { return f.op == Op::Stop; });
    if (stop != s.faults.end())
        s.faults.erase(stop + 1, s.faults.end());
    return s;
}

// ---- Making the bus ----------------------------------------------------------------------------

inline std::string Describe(const Script &s)
{
    const Clip &c = s.clip;
    char text[256];
    std::snprintf(text, sizeof text, "seed %" PRIu64 ": %s, %u Hz, %u ch, %u-bit, %" PRIu64 " frames", s.seed,
                  KindName(c.kind), c.format.rate, c.format.channels, c.format.bits, c.frames);
    std::string out = text;
    for (const auto &[from, to] : c.silence)
        out += ", silent [" + std::to_string(from) + ", " + std::to_string(to) + ")";
    out += "; lead " + std::to_string(s.lead) + ", tail " + std::to_string(s.tail);
    for (const Fault &f : s.faults)
    {
        out += std::string("; ") + OpName(f.op) + " " + std::to_string(f.n) +
               (f.op == Op::Hold ? " ms" : "") + " at " + std::to_string(f.at) + " (" + WhereName(f.where) +
               ")";
        if (f.back && f.op == Op::Hold)
            out += ", its first transfer failed";
        else if (f.back)
            out += " from " + std::to_string(f.back) + " back";
    }
    return out;
}

// A frame that is no frame of the source: stereo with unequal channels and no numbered frame's mark;
// mono a level the pattern never takes in a run.
inline void ForeignFrame(const Clip &clip, uint64_t i, uint8_t *out)
{
    const unsigned width = clip.format.bits / 8;
    for (unsigned c = 0; c < clip.format.channels; ++c)
    {
        const uint64_t v = c == 0 ? 0x1234 + (clip.kind == Kind::Ramp ? 0 : (i & 1)) * 0x100 : 0x0321;
        for (unsigned b = 0; b < width; ++b)
            out[c * width + b] = uint8_t(v >> (8 * b));
    }
}

inline Bus MakeBus(const Script &s)
{
    const Clip &c = s.clip;
    const size_t block = c.Block();
    const unsigned width = c.format.bits / 8;
    Bus bus;
    uint64_t p = 0;
    bus.bytes.reserve((c.frames + s.lead + s.tail) * block * 2);
    bus.labels.reserve(c.frames + s.lead + s.tail);
    const auto emit = [&](const uint8_t *frame, Label label)
    {
        bus.bytes.insert(bus.bytes.end(), frame, frame + block);
        label.at = p;
        bus.labels.push_back(label);
        bus.silent.push_back(std::all_of(frame, frame + block, [](uint8_t b) { return b == 0; }));
    };
    const std::vector<uint8_t> zeros(block, 0);
    std::vector<uint8_t> edited(block);
    for (uint64_t i = 0; i < s.lead; ++i)
        emit(zeros.data(), {});
    const auto copyTo = [&](uint64_t to)
    {
        for (; p < std::min(to, c.frames); ++p)
            emit(c.Frame(p), {int64_t(p), -1});
    };
    // A ramp tells its place however far: nothing is beyond its reach.
    const uint64_t reach = c.kind == Kind::Ramp ? UINT64_MAX : c.format.rate / 2 - kRun;
    // (held, frames, bus frames before it) a capture's bus never brought
    std::vector<std::tuple<bool, uint64_t, uint64_t>> skips;
    for (const Fault &f : s.faults)
    {
        copyTo(f.at);
        const uint64_t n = f.n;
        const uint64_t skipped = f.op == Op::Skip ? std::min(n, c.frames - p)
                                 : f.op == Op::Hold && c.capture
                                     ? std::min(n * c.format.rate / 1000, c.frames - p)
                                     : 0;
        // A replay that runs past where the stream stood comes back that far when it ends.
        const uint64_t from = p - std::min(p, f.back),
                       overtake = std::min(from + n, c.frames) > p ? std::min(from + n, c.frames) - p : 0;
        bus.far =
            bus.far || skipped >= reach || (f.op == Op::Repeat && std::min(n, p) >= reach) ||
            (f.op == Op::ForeignInserted && n >= reach) || (f.op == Op::SilenceInPlace && n >= reach) ||
            ((f.op == Op::Replay || f.op == Op::ReplayInPlace) && (p - from >= reach || overtake >= reach)) ||
            (f.op == Op::ReplayInPlace && n >= reach);
        switch (f.op)
        {
        case Op::Skip:
            skips.emplace_back(false, std::min(n, c.frames - p), bus.Frames());
            p = std::min(c.frames, p + n);
            break;
        case Op::Repeat:
            for (uint64_t k = p - std::min(p, n); k < p; ++k)
                emit(c.Frame(k), {int64_t(k), -1});
            break;
        case Op::Replay:
        case Op::ReplayInPlace:
        {
            // In place, the stream plays its buffer of the last `back` frames over and over.
            const uint64_t from = p - std::min(p, f.back), lap = p - from;
            const bool inPlace = f.op == Op::ReplayInPlace;
            // Near the source's start the buffer holds less than a lap: it plays that once.
            const uint64_t count = inPlace && lap < f.back ? std::min(n, lap) : n;
            for (uint64_t i = 0; i < count && (inPlace ? lap > 0 && p < c.frames : from + i < c.frames); ++i)
            {
                const uint64_t k = inPlace ? from + i % lap : from + i;
                emit(c.Frame(k), {int64_t(k), inPlace ? int64_t(p) : -1});
                p += inPlace;
            }
            break;
        }
        case Op::DrySilence:
            for (uint64_t i = 0; i < n; ++i)
                emit(zeros.data(), {});
            break;
        case Op::ForeignInserted:
            for (uint64_t i = 0; i < n; ++i)
            {
                ForeignFrame(c, i, edited.data());
                emit(edited.data(), {});
            }
            break;
        case Op::ForeignInPlace:
        case Op::SilenceInPlace:
        case Op::Swap:
        case Op::Lsb:
            for (uint64_t i = 0; i < n && p < c.frames; ++i, ++p)
            {
                std::memcpy(edited.data(), c.Frame(p), block);
                if (f.op == Op::ForeignInPlace)
                    ForeignFrame(c, i, edited.data());
                else if (f.op == Op::SilenceInPlace)
                    std::fill(edited.begin(), edited.end(), 0);
                else if (f.op == Op::Swap)
                    std::swap_ranges(edited.begin(), edited.begin() + width, edited.begin() + width);
                else
                    edited[0] ^= 1;
                // An edit that leaves the frame as it was (a channel swap of equal channels, silence
                // on silence) carries it; a tone's lone frame of zeros in a silence put in its place is
                // lost with its sound, but a recording's silence where the pattern is silent is the
                // pattern's.
                const bool same = std::memcmp(edited.data(), c.Frame(p), block) == 0 &&
                                  (f.op != Op::SilenceInPlace || c.Quiet(p) || c.capture);
                emit(edited.data(), {same ? int64_t(p) : -1, same ? -1 : int64_t(p)});
            }
            break;
        case Op::Hold:
            bus.holds.push_back({bus.Frames(), n, f.back != 0});
            // The headset sampled on meanwhile: a capture lacks what it sampled.
            if (c.capture)
            {
                skips.emplace_back(true, std::min(n * c.format.rate / 1000, c.frames - p), bus.Frames());
                p = std::min(c.frames, p + n * c.format.rate / 1000);
            }
            break;
        case Op::Stop:
            bus.stopped = true;
            break;
        }
        if (bus.stopped)
            break;
    }
    if (!bus.stopped)
    {
        copyTo(c.frames);
        for (uint64_t i = 0; i < s.tail; ++i)
            emit(zeros.data(), {});
    }
    // Where the bus's last frame stands in the source: a capture's headset sampled on after it.
    if (!bus.labels.empty())
    {
        const Label &l = bus.labels.back();
        bus.end = l.stands >= 0 ? uint64_t(l.stands) + 1
                  : l.copy >= 0 ? std::max(uint64_t(l.copy) + 1, l.at)
                                : l.at;
    }
    // The frames the bus never brought while it was held, and those the client dropped: a capture's
    // bus count.
    bus.asked = bus.stopped ? c.frames : bus.end;
    // Nothing after the recording's last frame counts.
    for (const auto &[held, n, before] : skips)
        if (before < bus.Frames())
            (held ? bus.unbrought : bus.dropped) += n;
    bus.unbrought += bus.dropped;
    return bus;
}

// The bus as runs of what its frames are, for messages.
inline std::string DescribeBus(const Bus &bus, const Clip &c)
{
    std::string out;
    const size_t block = c.Block();
    const auto kind = [&](uint64_t i) -> std::pair<int, int64_t>
    {
        const Label &l = bus.labels[i];
        const bool silent =
            std::all_of(&bus.bytes[i * block], &bus.bytes[(i + 1) * block], [](uint8_t b) { return b == 0; });
        if (l.copy >= 0)
            return {l.stands >= 0 ? 1 : 0, l.copy};
        return {silent ? 2 : 3, l.stands};
    };
    for (uint64_t i = 0; i < bus.Frames();)
    {
        const auto [k, v] = kind(i);
        uint64_t j = i + 1;
        while (j < bus.Frames() && kind(j).first == k &&
               (k == 2 || k == 3 || kind(j).second == v + int64_t(j - i)))
            ++j;
        constexpr const char *names[] = {"source", "in place: source", "silence", "not the source's"};
        out += std::string(out.empty() ? "" : ", ") + names[k] + " " +
               (k < 2 ? "[" + std::to_string(v) + ", " + std::to_string(v + int64_t(j - i)) + ")"
                      : std::to_string(j - i));
        i = j;
    }
    return out;
}

// ---- The truth ---------------------------------------------------------------------------------

// The bus frame each packet starts with: a millisecond's worth each at `rate`.
inline std::vector<uint64_t> PacketStarts(const Bus &bus, uint32_t rate)
{
    std::vector<uint64_t> starts;
    for (uint64_t at = 0, acc = 0; at < bus.Frames();)
    {
        starts.push_back(at);
        acc += rate;
        at += acc / 1000;
        acc %= 1000;
    }
    return starts;
}

inline Truth Count(const Script &s, const Bus &bus)
{
    const Clip &c = s.clip;
    const uint32_t rate = c.format.rate;
    Truth t;
    t.periodic = c.period != 0 && c.period <= rate;
    const auto silentBus = [&](uint64_t i) { return bus.silent[i] != 0; };
    // The bus's sound: a play's silence before and after it counts nowhere; a capture has none.
    uint64_t busFirst = 0, busEnd = bus.Frames();
    if (!c.capture)
    {
        while (busFirst < busEnd && silentBus(busFirst))
            ++busFirst;
        while (busEnd > busFirst && silentBus(busEnd - 1))
            --busEnd;
    }
    uint64_t first = 0, last = c.frames; // the source's sound
    while (first < c.frames && c.Silent(first))
        ++first;
    while (last > first && c.Silent(last - 1))
        --last;
    // A play's silence before the bus first carries the source's sound is its lead, whatever sound not
    // the source's came before it (what of the source's sound it stood for is lacking all the same).
    uint64_t leadEnd = busFirst;
    while (!c.capture && leadEnd < busEnd && !(bus.labels[leadEnd].copy >= 0 && !silentBus(leadEnd)))
        ++leadEnd;

    // Silence is a stretch of kRun silent frames or more: a tone's lone frames of zeros are its sound.
    std::vector<uint8_t> quiet(c.frames);
    for (const auto &[from, to] : c.silence)
        std::fill(quiet.begin() + std::ptrdiff_t(from), quiet.begin() + std::ptrdiff_t(to), 1);
    std::vector<uint8_t> carried(c.frames), timed(c.frames), behind(bus.Frames()), lateFirst(c.frames),
        stoodSilent(c.frames);
    std::vector<uint64_t> highAt(bus.Frames() + 1);
    uint64_t high = 0, replayedSilence = 0, late = 0;
    for (uint64_t i = 0; i < bus.Frames(); ++i)
    {
        highAt[i] = high;
        const Label &l = bus.labels[i];
        // The source's silence the bus spent its time on, whatever it played meanwhile, is not lacking.
        if (l.stands >= 0 && quiet[size_t(l.stands)])
            timed[size_t(l.stands)] = 1;
        if (l.stands >= 0 && silentBus(i))
            stoodSilent[size_t(l.stands)] = 1;
        if (l.copy >= 0)
        {
            const uint64_t k = uint64_t(l.copy);
            behind[i] = k < high;
            lateFirst[k] = lateFirst[k] || (k < high && !carried[k]);
            // Late, where silence stood in its place: the bus's silence reads as lead or pause and the
            // frame as carried in order.
            if (k < high && !carried[k] && stoodSilent[k] && !quiet[k])
                ++t.twiceDown, ++t.lackingUp;
            if (k >= high)
                high = k + 1;
            else if (!quiet[k])
            {
                ++t.twice;
                late += !carried[k];
            }
            else if (i >= busFirst && i < busEnd)
                ++replayedSilence;
            carried[k] = 1;
            continue;
        }
        if (i >= (silentBus(i) ? leadEnd : busFirst) && i < busEnd)
            ++t.altered;
    }
    highAt[bus.Frames()] = high;
    // A capture's headset sampled on after the recording's last frame: nothing after it is lacking.
    const uint64_t end = c.capture ? bus.asked : last;
    for (uint64_t k = c.capture ? 0 : first; k < end; ++k)
        t.lacking += !carried[k] && !timed[k];
    // The source's lead the bus passed over, where the bus's own lead is shorter.
    uint64_t leadSkipped = 0;
    for (uint64_t k = 0; k < first && !c.capture; ++k)
        leadSkipped += !carried[k] && !timed[k];
    t.lacking += leadSkipped;

    // Silence beside silence: where the bus added frames in a stretch of the source's silence and
    // passed over some of it, only the difference shows.
    {
        // Per stretch: silent frames passed over, frames added, silent frames added.
        struct Stretch
        {
            uint64_t removed = 0, timed = 0, added = 0, addedSilence = 0;
        };
        // The source's lead is one, however short: the bus's own lead stands beside it.
        std::vector<std::pair<uint64_t, uint64_t>> silence = c.silence;
        if (first > 0 && !c.capture && (silence.empty() || silence[0].first != 0))
            silence.insert(silence.begin(), {0, first});
        std::vector<Stretch> stretches(silence.size());
        [[maybe_unused]] const auto stretchOf = [&](uint64_t n) -> Stretch *
        {
            for (size_t i = 0; i < silence.size(); ++i)
                if (n >= silence[i].first && n <= silence[i].second)
                    return &stretches[i];
            return nullptr;
        };
        for (uint64_t k = 0; k < std::max(end, first); ++k)
            if ((quiet[k] || k < first) && (!carried[k] || lateFirst[k]))
                if (Stretch *st = stretchOf(k))
                    ++(timed[k] ? st->timed : st->removed);
        // Frames the bus added: inserted, played again, or sound not the source's in place, where the
        // script stood or, after a skip, where the bus last carried the source; a run short of kRun
        // beside them aside.
        // Where the bus next carries the source's sound: its silence before may stand for any of the
        // source's up to there.
        std::vector<uint64_t> resumes(bus.Frames() + 1, c.frames);
        for (uint64_t i = bus.Frames(); i-- > 0;)
            resumes[i] =
                bus.labels[i].copy >= 0 && !silentBus(i) ? uint64_t(bus.labels[i].copy) : resumes[i + 1];
        for (uint64_t i = 0; i < bus.Frames(); ++i)
        {
            const Label &l = bus.labels[i];
            if (l.copy >= 0 && !behind[i] && l.stands < 0)
                continue;
            const uint64_t lo = std::min(l.at, highAt[i]),
                           hi = std::max(std::min(l.at, c.frames) + kRun, resumes[i]);
            for (size_t k = 0; k < silence.size(); ++k)
                if (silence[k].second + kRun >= lo && silence[k].first <= hi)
                {
                    ++stretches[k].added;
                    stretches[k].addedSilence += silentBus(i);
                }
        }
        uint64_t down = 0, downSilence = 0, timedUp = 0;
        // Either way: which of the bus's frames stood for the source's silence cannot be told.
        for (const Stretch &st : stretches)
        {
            down += std::min(st.removed, st.added);
            downSilence += std::min(st.removed + st.timed, st.addedSilence);
            // The source's silence the bus spent its time elsewhere on may count as passed over.
            timedUp += std::min(st.timed, st.added);
        }
        if (down || downSilence || timedUp)
        {
            t.lackingDown += down;
            t.lackingUp += down + timedUp;
            t.alteredDown += downSilence;
            t.alteredUp += downSilence;
            t.bounds.push_back("silence beside silence");
        }
    }
    // Silence put in after which the bus carries none of the source's sound may read as the stream's
    // silence after the source.
    if (!c.capture)
    {
        bool soundAfter = false;
        uint64_t trailing = 0;
        for (uint64_t i = bus.Frames(); i-- > busFirst;)
        {
            soundAfter = soundAfter || (bus.labels[i].copy >= 0 && !silentBus(i));
            trailing += !soundAfter && i < busEnd && silentBus(i) && bus.labels[i].copy < 0;
        }
        if (trailing)
        {
            t.alteredDown += trailing;
            t.bounds.push_back("silence after the source's end");
        }
    }
    // A recording's silence stands for the pattern's own frame of zeros (one in each block of a mono
    // ramp, a sine's zero) wherever it may have stood there.
    if (c.capture)
    {
        uint64_t zeros = 0, silence = 0;
        for (uint64_t k = 0; k < end; ++k)
            zeros += c.Silent(k) && !carried[k];
        for (uint64_t i = 0; i < bus.Frames(); ++i)
            silence += silentBus(i) && bus.labels[i].copy < 0;
        if (zeros && silence)
        {
            t.lackingDown += std::min(zeros, silence);
            t.alteredDown += std::min(zeros, silence);
            t.bounds.push_back("silence where the pattern is silent");
        }
        // Its frame of zeros recorded again beside silence is that silence's.
        uint64_t again = 0;
        for (uint64_t i = 0; i < bus.Frames(); ++i)
            again += silentBus(i) && bus.labels[i].copy >= 0 && behind[i];
        if (again)
        {
            t.twiceDown += again;
            t.alteredUp += again;
            t.bounds.push_back("silence where the pattern is silent");
        }
    }
    // Silence played again counts nowhere; in one stretch of the bus's silence with silence put in,
    // where the one ends and the other starts cannot be told.
    for (uint64_t i = busFirst; i < busEnd;)
    {
        if (!silentBus(i))
        {
            ++i;
            continue;
        }
        uint64_t again = 0, put = 0, j = i;
        for (; j < busEnd && silentBus(j); ++j)
            if (bus.labels[j].copy >= 0)
                again += behind[j] && quiet[size_t(bus.labels[j].copy)];
            else
                ++put;
        // Right after sound played again, its silence may go on.
        const bool after = i > 0 && bus.labels[i - 1].copy >= 0 && behind[i - 1];
        if (again)
        {
            t.alteredUp += again;
            t.bounds.push_back("silence played again");
        }
        if ((again || after) && put)
        {
            t.alteredDown += put;
            t.bounds.push_back("silence played again");
        }
        i = j;
    }
    (void)replayedSilence;
    // Silence put in the source's place hides the source's own silence it stands beside or holds, and
    // a tone's frames of zeros at its edges: those may count as lacking, or those frames of zeros as
    // carried.
    for (uint64_t i = 0; i < bus.Frames();)
    {
        if (!silentBus(i))
        {
            ++i;
            continue;
        }
        uint64_t put = 0, carriedSilence = 0, lone = 0, pastEnd = 0, j = i;
        for (; j < bus.Frames() && silentBus(j); ++j)
        {
            const Label &l = bus.labels[j];
            if (l.copy >= 0)
                carriedSilence += !behind[j] && uint64_t(l.copy) < last;
            else
            {
                ++put;
                pastEnd += l.at >= last && j >= busFirst && j < busEnd;
            }
            lone += l.stands >= 0 && !quiet[size_t(l.stands)] && c.Silent(uint64_t(l.stands));
        }
        // Silence after the source's sound is the stream's, whatever sound comes after it.
        if (pastEnd)
        {
            t.alteredDown += pastEnd;
            t.bounds.push_back("silence after the source's end");
        }
        // The silence the bus ends with is the stream's: the source's it held may count as lacking.
        if (j == bus.Frames() && carriedSilence && !c.capture)
        {
            t.lackingUp += carriedSilence;
            t.bounds.push_back("the source's silence the bus ends with");
        }
        else if (put && carriedSilence)
        {
            t.lackingUp += carriedSilence;
            t.bounds.push_back("silence beside silence put in");
        }
        if (lone)
        {
            t.lackingDown += lone;
            t.alteredDown += lone;
            t.balance += lone;
            t.bounds.push_back("a tone's frame of zeros beside silence put in");
        }
        i = j;
    }
    // A run of fewer than kRun frames of the source between two faults is not found: it counts as not
    // the source's, and the source it carried as lacking (or, carried again, not as played twice).
    {
        uint64_t runStart = 0;
        const auto inOrder = [&](uint64_t i)
        {
            return i > 0 && bus.labels[i].copy >= 0 && bus.labels[i - 1].copy >= 0 &&
                   bus.labels[i].copy == bus.labels[i - 1].copy + 1;
        };
        for (uint64_t i = 1; i <= bus.Frames(); ++i)
        {
            if (i < bus.Frames() && inOrder(i))
                continue;
            // [runStart, i) is one piece; pieces of the source short of a run, with a fault on each side.
            const uint64_t r = i - runStart;
            const bool source = bus.labels[runStart].copy >= 0;
            // Between two faults, or the bus's last sound after one, which is looked for on its own.
            const bool between = runStart >= busFirst && i <= busEnd && (runStart > busFirst || i < busEnd);
            if (source && between && r < kRun)
            {
                t.alteredUp += r;
                t.lackingUp += r;
                t.lackingDown += i == busEnd ? r : 0;
                t.twiceDown += r;
                t.twiceUp += i == busEnd ? r : 0;
                t.balance += 2 * r;
                // Not found, it moves where the bus stands no further on: what follows behind it
                // may count as carried in order.
                const uint64_t h0 = highAt[runStart], h1 = highAt[i];
                for (uint64_t j = i; j < bus.Frames() && h1 > h0; ++j)
                    if (const int64_t k = bus.labels[j].copy; k >= 0 && uint64_t(k) >= h0 && uint64_t(k) < h1)
                    {
                        ++t.twiceDown;
                        ++t.balance;
                    }
                t.bounds.push_back("a run shorter than 16 frames");
            }
            // Fewer than kRun frames of sound before silence or the bus's end are looked for on their
            // own: where they are frames of the source elsewhere, they count as carried there.
            if (!source && r < kRun && i <= busEnd && runStart >= busFirst && (i == busEnd || silentBus(i)) &&
                !silentBus(runStart))
            {
                t.alteredDown += r;
                t.lackingDown += r;
                t.twiceUp += r;
                t.bounds.push_back("fewer than 16 frames before silence");
            }
            // Sound after the source's silence in one piece, short of kRun before a fault: looked for
            // with the silence before it, which is found anywhere.
            if (source && i < busEnd && r >= kRun)
            {
                uint64_t tail = 0;
                while (tail < r && !silentBus(i - 1 - tail))
                    ++tail;
                if (tail < kRun && tail < r)
                {
                    t.alteredUp += tail;
                    t.lackingUp += tail;
                    t.bounds.push_back("a run shorter than 16 frames");
                }
            }
            runStart = i;
        }
    }
    // Beyond the matcher's reach of half a second: what follows may count as not the source's, and the
    // source the bus never reached as lacking.
    if (bus.far)
    {
        t.alteredUp += bus.Frames();
        t.alteredDown += t.altered;
        t.lackingUp += c.frames;
        t.lackingDown += t.lacking;
        t.twiceUp += bus.Frames();
        t.twiceDown += t.twice;
        t.bounds.push_back("beyond the reach of half a second");
    }
    // A source that repeats itself tells a stretch skipped, played again or put in only up to its period:
    // what the bus lacks and what it played twice may each be off by as much as the fault moved it,
    // but what it lacks less what it played twice is right.
    if (t.periodic)
    {
        uint64_t shifts = 0, moved = 0;
        for (const Fault &f : s.faults)
        {
            // A recording's holds and drops are on the bus's count, exact.
            const bool shift = (f.op == Op::Skip && !c.capture) || f.op == Op::Repeat || f.op == Op::Replay ||
                               f.op == Op::ReplayInPlace || f.op == Op::ForeignInserted ||
                               f.op == Op::ForeignInPlace || f.op == Op::SilenceInPlace;
            shifts += shift;
            if (shift)
                moved += std::max(f.n, f.back) + c.period;
        }
        // A recording's pattern has no end for a shift to show at: what it recorded twice reads as
        // skipped, and only the bus's count tells what it lacks beyond a period.
        if (c.capture)
        {
            t.lackingUp += t.twice + moved;
            t.lackingDown += moved;
            t.twiceDown += t.twice;
            t.twiceUp += moved;
            t.alteredUp += s.faults.size() * c.period;
            t.alteredDown += s.faults.size() * c.period;
            t.bounds.push_back("a pattern that repeats itself");
        }
        else if (shifts)
        {
            t.lackingUp += moved;
            t.lackingDown += moved;
            t.twiceUp += moved;
            t.twiceDown += moved;
            t.alteredUp += s.faults.size() * c.period;
            t.alteredDown += s.faults.size() * c.period;
            // Frames the bus passed over and carried late read as played again.
            t.balance += shifts * c.period + 2 * late;
            t.lackingDown += late;
            // Where the bus stands is known only up to what the faults moved: silence put in before it
            // first carries the source, or that near the source's end, may read as its lead or as the
            // stream's silence after the source.
            for (uint64_t i = 0; i < bus.Frames(); ++i)
                if (silentBus(i) && bus.labels[i].copy < 0 &&
                    (i < leadEnd || bus.labels[i].at + moved >= last))
                    ++t.alteredDown;
            t.bounds.push_back("a source that repeats itself");
        }
    }

    // The bus's packets: a millisecond's worth each, none while held; the bus's time without a packet
    // is the holds that stand between two of them.
    const std::vector<uint64_t> starts = PacketStarts(bus, rate);
    uint64_t heldMs = 0;
    for (const Bus::Hold &h : bus.holds)
        if (!starts.empty() && h.before > starts.front() && h.before <= starts.back())
            heldMs += h.ms;
    t.silentMs = heldMs;
    // A capture's stream runs on to its asked length: its bus stopped only where that was far enough on.
    const uint64_t after = c.capture ? (bus.asked - std::min(bus.asked, bus.end)) * 1000 / rate : 1000;
    if (bus.stopped && !starts.empty() && after >= host::kBusStoppedMs)
        t.stoppedAfter = double(starts.size() - 1 + heldMs) / 1000.0;
    return t;
}

// ---- Judging -----------------------------------------------------------------------------------

// The bus's frames through the matcher: a play's BitExactCheck against the source, a capture's
// PatternCheck.
class MemorySource : public host::Source
{
public:
    explicit MemorySource(const Clip &clip) : m_Clip(clip)
    {
        m_Format = clip.format;
        m_Frames = clip.frames;
    }
    size_t Read(uint8_t *out, size_t frames, std::string *) override
    {
        const size_t take = size_t(std::min<uint64_t>(frames, m_Clip.frames - m_At));
        std::memcpy(out, m_Clip.Frame(m_At), take * m_Clip.Block());
        m_At += take;
        return take;
    }

private:
    const Clip &m_Clip;
    uint64_t m_At = 0;
};

// Gives `packet` each packet's USB frame, frames, packets and whether it carried them: a millisecond's
// worth each from USB frame 1000, none while the bus is held but a capture's failed transfer that starts
// a hold. The USB frame after the last.
template <typename Packet> unsigned long Packets(const Bus &bus, uint32_t rate, Packet &&packet)
{
    unsigned long frame = 1000;
    size_t hold = 0;
    const std::vector<uint64_t> starts = PacketStarts(bus, rate);
    for (size_t i = 0; i < starts.size(); ++i)
    {
        for (; hold < bus.holds.size() && bus.holds[hold].before <= starts[i]; ++hold)
            if (i > 0)
            {
                const Bus::Hold &h = bus.holds[hold];
                const uint64_t failed = std::min<uint64_t>(h.ms, 5);
                if (h.failed)
                    packet(frame, failed * rate / 1000, unsigned(failed), false);
                frame += (unsigned long)h.ms;
            }
        packet(frame++, (i + 1 < starts.size() ? starts[i + 1] : bus.Frames()) - starts[i], 1u, true);
    }
    return frame;
}

struct Judged
{
    host::Verdict verdict;
    host::Losses losses;
    uint64_t lacking = 0; // the frames the line's "lacks" counts
    uint64_t frames = 0;  // the bus's
};

inline Judged Judge(const Script &s, const Bus &bus)
{
    const Clip &c = s.clip;
    const size_t block = c.Block();
    Judged j;
    j.frames = bus.Frames();
    if (c.capture)
    {
        // The recording against the pattern up to where the headset stood at its end; the bus's
        // transfers a packet each.
        host::PatternCheck check(c.format, c.kind == Kind::Ramp);
        for (uint64_t i = 0; i < bus.Frames(); ++i)
            check.Frame(&bus.bytes[i * block]);
        j.verdict = check.Result(bus.asked);
        host::BusCounts counts;
        const unsigned long frame =
            Packets(bus, c.format.rate,
                    [&](unsigned long at, uint64_t frames, unsigned packets, bool carried)
                    { counts.Complete(at, packets, carried, frames * block); });
        host::CaptureRun run;
        run.format = c.format;
        run.periodic = check.Period() != 0;
        run.recordedFrames = bus.Frames();
        run.overwritten = bus.dropped;
        // The stream stopped at the asked length's end, past a bus that stopped before it.
        const uint64_t after = bus.asked - std::min(bus.asked, bus.end);
        run.askedEnd = run.stopFrame = frame + (unsigned long)(after * 1000 / c.format.rate);
        j.losses = host::CaptureLosses(j.verdict, {{counts, counts}}, run);
        j.lacking = std::max(j.verdict.lacking,
                             run.periodic ? bus.unbrought + (j.losses.stoppedAfter >= 0 ? after : 0) : 0);
        return j;
    }
    std::vector<unsigned> place(c.format.channels);
    std::iota(place.begin(), place.end(), 0u);
    host::BitExactCheck check(std::make_unique<MemorySource>(c), c.format, place, place);
    for (uint64_t i = 0; i < bus.Frames(); ++i)
        check.Frame(&bus.bytes[i * block]);
    j.verdict = check.Result();
    // The stream stops just after the last packet, or, where the bus stopped, later by more than its
    // bound.
    host::PacketSpan span;
    const unsigned long frame = Packets(bus, c.format.rate,
                                        [&](unsigned long at, uint64_t frames, unsigned, bool carried)
                                        {
                                            if (carried)
                                                span.Add(at, 0, frames * block);
                                        });
    const unsigned long stopFrame = frame + (bus.stopped ? host::kBusStoppedMs + 100 : 0);
    j.losses = host::PlayFigures(j.verdict, span, c.format, stopFrame);
    j.lacking = j.verdict.lacking;
    return j;
}

// Every figure of the line against the truth; "" where each is the truth or within its bound, else
// what differs. `content` false: only what holds of any script (the line is the verdict's, the time
// without a packet and the stop are exact), not the content's figures.
inline std::string Check(const Script &s, const Truth &t, const Judged &j, bool content = true)
{
    const uint32_t rate = s.clip.format.rate;
    const host::Verdict &v = j.verdict;
    std::string out;
    const auto within = [&](const char *what, uint64_t got, uint64_t truth, uint64_t down, uint64_t up)
    {
        const uint64_t lo = truth - std::min(truth, down), hi = truth + up;
        if (got >= lo && got <= hi)
            return;
        char text[160];
        std::snprintf(text, sizeof text,
                      "%s %" PRIu64 " frames where the truth is %" PRIu64 " (%" PRIu64 " to %" PRIu64 "); ",
                      what, got, truth, lo, hi);
        out += text;
    };
    if (content)
        within("lacking", j.lacking, t.lacking, t.lackingDown, t.lackingUp);
    if (content)
        within("twice", v.twice, t.twice, t.twiceDown, t.twiceUp);
    if (content)
        within("altered", v.altered, t.altered, t.alteredDown, t.alteredUp);
    if (content && t.periodic && !s.clip.capture &&
        std::find(t.bounds.begin(), t.bounds.end(), "a source that repeats itself") != t.bounds.end())
    {
        const int64_t got = int64_t(v.lacking) - int64_t(v.twice),
                      truth = int64_t(t.lacking) - int64_t(t.twice);
        if (std::llabs(got - truth) > int64_t(t.balance) &&
            std::find(t.bounds.begin(), t.bounds.end(), "beyond the reach of half a second") ==
                t.bounds.end())
            out += "lacking less twice " + std::to_string(got) + " where the truth is " +
                   std::to_string(truth) + "; ";
    }
    // An empty recording says no without a figure.
    const bool exact = v.found == host::Verdict::Found::Exact, empty = s.clip.capture && j.frames == 0;
    if (exact != (v.lacking + v.twice + v.altered == 0) && !(empty && !exact))
        out += "bit-exact says " + std::string(exact ? "yes" : "no") + " beside its figures; ";
    // The line's figures are the verdict's in milliseconds, never 0 for a frame.
    const host::Losses &l = j.losses;
    if (l.lackingMs != host::FiguredMs(j.lacking, rate) || l.twiceMs != host::FiguredMs(v.twice, rate) ||
        l.alteredMs != host::FiguredMs(v.altered, rate))
        out += "the line's milliseconds are not the verdict's; ";
    {
        if (l.silentMs != t.silentMs)
            out += "the recoveries' silence " + std::to_string(l.silentMs) + " ms where the bus was held " +
                   std::to_string(t.silentMs) + " ms; ";
        if (std::fabs(l.stoppedAfter - t.stoppedAfter) > 1e-9)
            out += "stopped after " + std::to_string(l.stoppedAfter) + " s where the truth is " +
                   std::to_string(t.stoppedAfter) + " s; ";
    }
    return out;
}

// Draws one script from `draw`, makes its bus and judges it; "" or what is wrong, with the script.
// `content`: the content's figures are checked for scripts of more faults than this.
inline std::string RunOne(Kind kind, Draw &draw, uint64_t seed, std::string *shape = nullptr,
                          size_t content = SIZE_MAX)
{
    Script s = DrawScript(kind, draw);
    s.seed = seed;
    if (shape)
    {
        *shape = KindName(kind);
        for (const Fault &f : s.faults)
            *shape += std::string("/") + OpName(f.op) + "@" + WhereName(f.where);
    }
    const Bus bus = MakeBus(s);
    const Truth t = Count(s, bus);
    const Judged j = Judge(s, bus);
    const std::string wrong = Check(s, t, j, s.faults.size() <= content);
    if (wrong.empty())
        return "";
    std::string bounds;
    for (const std::string &b : t.bounds)
        bounds += (bounds.empty() ? "" : ", ") + b;
    return Describe(s) + "\n  " + wrong + "\n  bus: " + DescribeBus(bus, s.clip).substr(0, 1500) +
           "\n  line: " + j.losses.Line(s.clip.capture) + "\n  bit-exact: " + j.verdict.Text() +
           (bounds.empty() ? "" : "\n  bounds: " + bounds);
}

} // namespace stream_faults
