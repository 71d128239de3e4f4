// The bus's accounting: the engine's log counted, levels, the bit-exact checks, a run's losses.
#include "bus_accounting.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace host
{

namespace
{

std::string Db(double ratio)
{
    if (ratio <= 0)
        return "  -inf";
    char text[16];
    std::snprintf(text, sizeof text, "%6.1f", 20 * std::log10(ratio));
    return text;
}

} // namespace

uint64_t MissingFrames(double expected, double carried, uint32_t rate)
{
    return expected - carried >= rate / 1000.0 ? uint64_t(std::llround(expected - carried)) : 0;
}

// Frames as whole milliseconds at `rate`, rounded.
uint64_t FramesToMs(uint64_t frames, uint32_t rate)
{
    return (frames * 1000 + rate / 2) / rate;
}

void TransferLog::Add(const std::string &line)
{
    unsigned pipe = 0, packets = 0, status = 0, urb = 0, ep = 0;
    unsigned long start = 0;
    uint64_t bytes = 0;
    std::lock_guard<std::mutex> hold(m_Lock);
    if (std::sscanf(line.c_str(),
                    "iso complete pipe %u ep 0x%X start %lu packets %u status 0x%X urb 0x%X bytes %" SCNu64,
                    &pipe, &ep, &start, &packets, &status, &urb, &bytes) == 7)
    {
        BusCounts &counts = m_Counts[uint8_t(ep)];
        if (counts.transfers++ == 0)
            counts.firstStart = start;
        counts.lastStart = start;
        counts.lastBytes = bytes;
        counts.packets += packets;
        counts.bytes += bytes;
        ++counts.transferBytes[unsigned(bytes)];
        if (status != 0)
        {
            ++counts.errors;
            counts.failedPackets += packets;
        }
    }
    else if (unsigned perFrame = 0;
             std::sscanf(line.c_str(), "iso open pipe %u ep 0x%X max %*u interval %*u packets/frame %u",
                         &pipe, &ep, &perFrame) == 3)
        m_Counts[uint8_t(ep)].packetsPerFrame = perFrame;
    else if (line.rfind("iso reject", 0) == 0 || line.rfind("iso fail", 0) == 0 ||
             line.rfind("iso refused", 0) == 0)
    {
        const size_t at = line.find(" ep 0x");
        if (at != std::string::npos && std::sscanf(line.c_str() + at, " ep 0x%X", &ep) == 1)
        {
            BusCounts &counts = m_Counts[uint8_t(ep)];
            ++counts.errors;
            // A transfer refused or failed at its submission carried nothing of its packets either.
            const size_t held = line.rfind(" packets ");
            if (line.rfind("iso reject", 0) != 0 && held != std::string::npos &&
                std::sscanf(line.c_str() + held, " packets %u", &packets) == 1)
                counts.failedPackets += packets;
        }
    }
}

BusCounts TransferLog::Of(uint8_t endpoint)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Counts[endpoint];
}

Levels::Levels(const wav::Format &format)
    : m_Format(format), m_Peak(format.channels), m_Sum(format.channels),
      m_Full(std::ldexp(1.0, format.bits - 1))
{
}

void Levels::Frame(const uint8_t *frame)
{
    const unsigned width = m_Format.bits / 8;
    bool sound = false;
    for (unsigned c = 0; c < m_Format.channels; ++c)
    {
        const double v = wav::SampleAt(frame + c * width, width) / m_Full;
        m_Peak[c] = std::max(m_Peak[c], std::fabs(v));
        m_Sum[c] += v * v;
        sound = sound || v != 0;
    }
    if (sound)
    {
        if (!m_Heard)
            m_FirstSound = m_Frames;
        m_Heard = true;
        m_LastSound = m_Frames;
    }
    ++m_Frames;
}

void Levels::Print(const char *what) const
{
    std::printf("%-8s %s, %.3f s\n", what, FormatText(m_Format).c_str(), double(m_Frames) / m_Format.rate);
    for (unsigned c = 0; c < m_Format.channels; ++c)
        std::printf("  channel %u  peak %s dBFS  RMS %s dBFS\n", c, Db(m_Peak[c]).c_str(),
                    Db(m_Frames ? std::sqrt(m_Sum[c] / double(m_Frames)) : 0).c_str());
}

BitExactCheck::BitExactCheck(std::unique_ptr<Source> expected, const wav::Format &bus,
                             std::vector<unsigned> place, std::vector<unsigned> speakers)
    : m_Expected(std::move(expected)), m_Bus(bus), m_Want(m_Expected->Format().BlockAlign()),
      m_Place(std::move(place)), m_Speakers(std::move(speakers)), m_Placed(bus.BlockAlign(), 0)
{
    if (bus.bits != m_Expected->Format().bits)
        Fail("the bus carries " + std::to_string(bus.bits) + "-bit samples, the source " +
             std::to_string(m_Expected->Format().bits) + "-bit");
    else if (m_Place.size() != m_Expected->Format().channels ||
             std::any_of(m_Place.begin(), m_Place.end(), [&](unsigned b) { return b >= bus.channels; }))
        Fail("the bus carries " + std::to_string(bus.channels) + " channels, not every one of the source's " +
             std::to_string(m_Expected->Format().channels));
}

void BitExactCheck::Frame(const uint8_t *frame)
{
    const size_t block = m_Bus.BlockAlign();
    if (m_State == State::Leading)
    {
        if (std::all_of(frame, frame + block, [](uint8_t b) { return b == 0; }))
        {
            ++m_BusSilence;
            return;
        }
        // The first sound on the bus: the source's first sound must be as far into the source as
        // the bus's is past its lead.
        const uint64_t sourceSilence = SkipSilence();
        if (m_SourceDone || sourceSilence > m_BusSilence)
            return Fail("");
        m_Lead = m_BusSilence - sourceSilence;
        m_Matched = sourceSilence;
        m_State = State::Matching;
    }
    if (m_State != State::Matching)
        return;
    const uint8_t *want = Next();
    if (!want)
        return;
    // The channels no source channel is placed on stay zero in m_Placed, so one comparison checks
    // the frame whole; each bus channel carries at most one source channel.
    const unsigned width = m_Bus.bits / 8;
    PlaceFrame(want, m_Placed.data(), m_Place, width);
    if (std::memcmp(frame, m_Placed.data(), m_Placed.size()) != 0)
        return Fail(Mismatch(frame, want, width));
    if (++m_Matched == m_Expected->Frames())
        m_State = State::Matched;
}

Verdict BitExactCheck::Result()
{
    if (m_State == State::Leading)
    {
        // A silent source matches a bus that was silent at least as long.
        const uint64_t sourceSilence = SkipSilence();
        if (m_SourceDone && sourceSilence <= m_BusSilence && m_Error.empty())
        {
            m_State = State::Matched;
            m_Lead = 0;
        }
    }
    if (m_State != State::Matched)
        return Verdict::NotExact(m_Why);
    return {Verdict::Found::Exact, m_Lead, m_Bus.rate, Placement(), ""};
}

std::string Verdict::Text() const
{
    if (found == Found::NotApplicable)
        return "not applicable (" + why + ")";
    if (found == Found::NotExact)
        return "no" + (why.empty() ? "" : " (" + why + ")");
    char text[96];
    std::snprintf(text, sizeof text, "yes (after %" PRIu64 " frames of silence, %.1f ms; ", leadFrames,
                  double(leadFrames) * 1000.0 / rate);
    return text + placement + ")";
}

std::string BitExactCheck::Placement() const
{
    std::string out;
    for (unsigned c = 0; c < m_Place.size(); ++c)
        out += (c ? ", " : "") + SpeakerName(m_Speakers[c]) + " source " + std::to_string(c) + " on bus " +
               std::to_string(m_Place[c]);
    return out;
}

void BitExactCheck::Fail(const std::string &why)
{
    m_State = State::Failed;
    m_Why = why;
}

std::string BitExactCheck::Mismatch(const uint8_t *frame, const uint8_t *want, unsigned width) const
{
    for (unsigned c = 0; c < m_Place.size(); ++c)
        if (std::memcmp(frame + m_Place[c] * width, want + c * width, width) != 0)
            return SpeakerName(m_Speakers[c]) + ": bus channel " + std::to_string(m_Place[c]) +
                   " is not source channel " + std::to_string(c) + " from source frame " +
                   std::to_string(m_Matched);
    for (unsigned b = 0; b < m_Bus.channels; ++b)
        if (std::find(m_Place.begin(), m_Place.end(), b) == m_Place.end() &&
            !std::all_of(frame + b * width, frame + (b + 1) * width, [](uint8_t byte) { return byte == 0; }))
            return "bus channel " + std::to_string(b) + " carries no source channel and is not silent";
    return "";
}

const uint8_t *BitExactCheck::Next()
{
    if (m_At == m_Have)
    {
        m_Block.resize(kBlockFrames * m_Want);
        m_Have = m_Expected->Read(m_Block.data(), kBlockFrames, &m_Error);
        m_At = 0;
        if (m_Have == 0)
        {
            m_SourceDone = true;
            return nullptr;
        }
    }
    return &m_Block[m_At++ * m_Want];
}

uint64_t BitExactCheck::SkipSilence()
{
    uint64_t silent = 0;
    for (const uint8_t *f; (f = Next()) != nullptr; ++silent)
        if (!std::all_of(f, f + m_Want, [](uint8_t b) { return b == 0; }))
        {
            --m_At;
            break;
        }
    return silent;
}

PatternCheck::PatternCheck(const wav::Format &format, bool ramp)
    : m_Format(format), m_Ramp(ramp),
      m_Mask(format.bits == 32 ? 0xFFFFFFFFu : (uint64_t(1) << format.bits) - 1),
      m_Full(std::ldexp(1.0, int(format.bits) - 1) - 1)
{
}

void PatternCheck::Frame(const uint8_t *frame)
{
    if (m_Frames < 2)
        m_Head.insert(m_Head.end(), frame, frame + m_Format.BlockAlign());
    if (++m_Frames == 2)
        Candidates();
    else if (m_Frames > 2)
        Keep(frame, m_Frames - 1);
}

bool PatternCheck::Matches()
{
    if (m_Frames == 1)
        Candidates();
    return m_Frames > 0 && !m_Starts.empty();
}

uint64_t PatternCheck::Expected(uint64_t n, unsigned c) const
{
    if (m_Ramp)
        return (n + c) & m_Mask;
    return uint64_t(std::llround(0.5 * m_Full * std::sin(2 * M_PI * 1000.0 * double(n) / m_Format.rate))) &
           m_Mask;
}

uint64_t PatternCheck::Actual(const uint8_t *frame, unsigned c) const
{
    const unsigned width = m_Format.bits / 8;
    return uint64_t(uint32_t(wav::SampleAt(frame + c * width, width))) & m_Mask;
}

bool PatternCheck::Fits(uint64_t start, const uint8_t *frame, uint64_t n) const
{
    for (unsigned c = 0; c < m_Format.channels; ++c)
        if (Actual(frame, c) != Expected(start + n, c))
            return false;
    return true;
}

void PatternCheck::Candidates()
{
    const uint8_t *first = m_Head.data();
    const uint8_t *second = m_Frames > 1 ? first + m_Format.BlockAlign() : nullptr;
    std::vector<uint64_t> starts;
    if (m_Ramp)
        starts.push_back(Actual(first, 0));
    else
        for (uint64_t n = 0, period = m_Format.rate / std::gcd(m_Format.rate, 1000u); n < period; ++n)
            if (Expected(n, 0) == Actual(first, 0) && (!second || Expected(n + 1, 0) == Actual(second, 0)))
                starts.push_back(n);
    for (uint64_t n0 : starts)
        if (Fits(n0, first, 0) && (!second || Fits(n0, second, 1)))
            m_Starts.push_back(n0);
}

void PatternCheck::Keep(const uint8_t *frame, uint64_t n)
{
    std::erase_if(m_Starts, [&](uint64_t n0) { return !Fits(n0, frame, n); });
}

std::string Losses::Line(bool capture) const
{
    std::string line;
    const auto add = [&line](const std::string &item) { line += (line.empty() ? "" : ", ") + item; };
    const auto count = [&add](uint64_t n, const std::string &one, const std::string &text)
    {
        if (n)
            add(std::to_string(n) + " " + one + (n == 1 ? "" : "s") + text);
    };
    count(failed, "transfer", " failed or came late");
    count(underruns, capture ? "overrun" : "underrun",
          capture ? " (the stream wrote over what was not yet read)"
                  : " (the stream played past what was written)");
    count(backwards, "position", " went backwards");
    if (!unfinished.empty())
        add(unfinished);
    if (lackingMs)
        add(capture ? "the recording lacks " + std::to_string(lackingMs) + " ms of what the headset sent"
                    : "the bus lacks " + std::to_string(lackingMs) + " ms of the source");
    else if (capture)
        add("the recording lacks nothing the headset sent");
    else if (exact)
        add("the source arrived whole");
    else
        add(longerMs ? "the bus's sound is " + std::to_string(longerMs) + " ms longer than the source's"
                     : "the bus's sound is as long as the source's but is not the source bit-exact");
    if (silentMs)
        add(!failed   ? "the bus carried no packet for " + std::to_string(silentMs) + " ms"
            : capture ? "the bus carried no packet for " + std::to_string(silentMs) +
                            " ms while the stream recovered"
                      : "the recoveries put " + std::to_string(silentMs) + " ms of silence on the bus");
    return (lackingMs ? "audio lost: " : "") + line;
}

void PrintHistogram(const char *what, const std::map<unsigned, unsigned> &histogram)
{
    std::printf("%s", what);
    for (const auto &[size, count] : histogram)
        std::printf("  %u B x%u", size, count);
    std::printf("\n");
}

void PrintTransfers(const BusCounts &counts, uint8_t endpoint, uint64_t packets, unsigned underruns,
                    unsigned backwards, bool capture)
{
    std::printf("transfers %u on endpoint 0x%02X, packets %" PRIu64
                ", errors %u, %s %u, positions backwards %u\n",
                counts.transfers, endpoint, packets, counts.errors, capture ? "overruns" : "underruns",
                underruns, backwards);
}

void PrintRate(double hz, unsigned long usbFrames, uint64_t gapMs)
{
    std::printf(
        "measured rate %.1f Hz (bus, averaged over %lu USB frames, %s)\n", hz, usbFrames,
        gapMs ? (std::to_string(gapMs) + " ms of them carrying no packet: not the device's rate").c_str()
              : "every one carrying a packet");
}

void PrintBitExact(const std::string &text)
{
    std::printf("bit-exact: %s\n", text.c_str());
}

} // namespace host
