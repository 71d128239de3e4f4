// The bus's accounting: the engine's log counted, levels, a run's losses.
#include "bus_accounting.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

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
    // A fractional packet pattern leaves less than a frame either way; a millisecond's worth less that
    // is a millisecond missing.
    return expected - carried > rate / 1000.0 - 1 ? uint64_t(std::llround(expected - carried)) : 0;
}

// Frames as whole milliseconds at `rate`, rounded.
uint64_t FramesToMs(uint64_t frames, uint32_t rate)
{
    return (frames * 1000 + rate / 2) / rate;
}

uint64_t FiguredMs(uint64_t frames, uint32_t rate)
{
    return frames ? std::max<uint64_t>(FramesToMs(frames, rate), 1) : 0;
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
        counts.Complete(start, packets, status == 0, bytes);
        ++counts.transferBytes[unsigned(bytes)];
        if (start < m_Cut)
            m_Before[uint8_t(ep)].Complete(start, packets, status == 0, bytes);
    }
    else if (unsigned perFrame = 0;
             std::sscanf(line.c_str(), "iso open pipe %u ep 0x%X max %*u interval %*u packets/frame %u",
                         &pipe, &ep, &perFrame) == 3)
        m_Counts[uint8_t(ep)].packetsPerFrame = m_Before[uint8_t(ep)].packetsPerFrame = perFrame;
    else if (line.rfind("iso reject", 0) == 0 || line.rfind("iso fail", 0) == 0 ||
             line.rfind("iso refused", 0) == 0)
    {
        const size_t at = line.find(" ep 0x");
        if (at != std::string::npos && std::sscanf(line.c_str() + at, " ep 0x%X", &ep) == 1)
        {
            BusCounts &counts = m_Counts[uint8_t(ep)];
            ++counts.errors;
            if (line.find(": start frame ") != std::string::npos &&
                line.find(" is in the past") != std::string::npos)
                ++counts.lateStarts;
        }
    }
}

void PacketSpan::Add(unsigned long frame, unsigned microframe, size_t bytes)
{
    if (m_Packets++ == 0)
    {
        m_FirstFrame = frame;
        m_FirstMicro = microframe;
    }
    m_LastFrame = frame;
    m_LastMicro = microframe;
    m_Bytes += bytes;
    m_LastBytes = bytes;
}

double PacketSpan::SpanMs() const
{
    if (m_Packets < 2)
        return 0;
    return double(m_LastFrame - m_FirstFrame) + (double(m_LastMicro) - double(m_FirstMicro)) / 8.0;
}

double PacketSpan::Rate(unsigned block) const
{
    const double ms = SpanMs();
    return ms > 0 ? double(m_Bytes - m_LastBytes) / block * 1000.0 / ms : 0;
}

uint64_t PacketSpan::GapFrames(uint32_t rate, unsigned block) const
{
    return MissingFrames(SpanMs() * rate / 1000.0, m_Packets < 2 ? 0 : double(m_Bytes - m_LastBytes) / block,
                         rate);
}

double PacketSpan::StoppedAfter(unsigned long endFrame) const
{
    if (m_Packets == 0 || endFrame < m_LastFrame || endFrame - m_LastFrame < kBusStoppedMs)
        return -1;
    return (double(m_LastFrame - m_FirstFrame) + (double(m_LastMicro) - double(m_FirstMicro)) / 8.0) / 1000.0;
}

BusCounts TransferLog::Of(uint8_t endpoint)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Counts[endpoint];
}

void TransferLog::CountBefore(unsigned long frame)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Cut = frame;
}

BusCounts TransferLog::Before(uint8_t endpoint)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Before[endpoint];
}

void BusCounts::Complete(unsigned long start, unsigned transferPackets, bool carried, uint64_t bytes)
{
    if (transfers++ == 0)
        firstStart = start;
    lastStart = start;
    packets += transferPackets;
    lastCarried = carried ? transferPackets : 0;
    lastCarriedBytes = carried ? bytes : 0;
    if (!carried)
        ++errors;
    else if (transferPackets)
    {
        carriedPackets += transferPackets;
        carriedBytes += bytes;
        lastPacketMs = double(start) + double(transferPackets - 1) / std::max(packetsPerFrame, 1u);
    }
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

Losses CaptureLosses(const Verdict &verdict, const std::vector<CaptureBus> &bus, const CaptureRun &run)
{
    const uint32_t rate = run.format.rate;
    Losses losses;
    losses.underruns = run.overruns;
    losses.backwards = run.backwards;
    if (run.recordedFrames < uint64_t(run.askedSeconds) * rate)
    {
        char text[96];
        std::snprintf(text, sizeof text, "the recording holds %.3f s where %u s were asked",
                      double(run.recordedFrames) / rate, run.askedSeconds);
        losses.unfinished = text;
    }
    uint64_t busLacking = run.overwritten;
    for (const auto &[whole, asked] : bus)
    {
        losses.failed += whole.errors;
        if (whole.transfers == 0)
            continue;
        losses.silentMs += whole.NoPacketMs();
        busLacking += asked.GapFrames(run.format.BlockAlign(), rate);
        if (const double after = whole.StoppedAfter(run.stopFrame); after >= 0)
        {
            losses.stoppedAfter = after;
            busLacking += asked.FramesAfterLastPacket(run.askedEnd, rate);
        }
    }
    losses.Count(verdict, run.periodic ? busLacking : 0);
    return losses;
}

void Losses::Count(const Verdict &verdict, uint64_t lackingAtLeast)
{
    checked = verdict.found != Verdict::Found::NotApplicable;
    lackingMs = FiguredMs(std::max(verdict.lacking, lackingAtLeast), verdict.rate);
    twiceMs = FiguredMs(verdict.twice, verdict.rate);
    alteredMs = FiguredMs(verdict.altered, verdict.rate);
}

namespace
{

// Why a play's underruns came: the client's feed ran dry before the source's end, or the stream
// played past what the client had written.
std::string UnderrunCause(uint64_t underruns, uint64_t dry)
{
    const char *dryText = "the client's feed ran dry", *pastText = "the stream played past what was written";
    if (dry >= underruns)
        return std::string(" (") + dryText + ")";
    if (dry == 0)
        return std::string(" (") + pastText + ")";
    return " (" + std::to_string(dry) + " where " + dryText + ", " + std::to_string(underruns - dry) +
           " where " + pastText + ")";
}

} // namespace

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
          capture ? " (the stream wrote over what was not yet read)" : UnderrunCause(underruns, dryFeeds));
    count(backwards, "position", " went backwards");
    if (!unfinished.empty())
        add(unfinished);
    if (stoppedAfter >= 0)
    {
        char text[64];
        std::snprintf(text, sizeof text, "the bus carried no packet after %.3f s", stoppedAfter);
        add(text);
    }
    const auto ms = [](uint64_t n) { return std::to_string(n) + " ms"; };
    if (capture || checked)
    {
        // What the bus (the recording) holds against the source (the headset's pattern).
        if (lackingMs)
            add(capture ? "the recording lacks " + ms(lackingMs) + " of what the headset sent"
                        : "the bus lacks " + ms(lackingMs) + " of the source");
        if (twiceMs)
            add(ms(twiceMs) + (capture ? " of what the headset sent recorded twice or out of order"
                                       : " of the source played twice or out of order"));
        if (alteredMs)
            add(ms(alteredMs) + (capture ? " of the recording is not the headset's"
                                         : " of the bus's sound is not the source's"));
        if (!lackingMs && !twiceMs && !alteredMs)
            add(capture ? "the recording lacks nothing the headset sent" : "the source arrived whole");
    }
    else if (shorterMs)
        add("the bus's sound is " + ms(shorterMs) + " shorter than the source's");
    if (silentMs)
        add(!failed   ? "the bus carried no packet for " + std::to_string(silentMs) + " ms"
            : capture ? "the bus carried no packet for " + std::to_string(silentMs) +
                            " ms while the stream recovered"
                      : "the recoveries put " + std::to_string(silentMs) + " ms of silence on the bus");
    return (lackingMs || shorterMs ? "audio lost: " : "") + line;
}

Losses PlayFigures(const Verdict &verdict, const PacketSpan &packets, const wav::Format &bus,
                   unsigned long stopFrame)
{
    Losses losses;
    losses.Count(verdict);
    losses.silentMs = FramesToMs(packets.GapFrames(bus.rate, bus.BlockAlign()), bus.rate);
    losses.stoppedAfter = packets.StoppedAfter(stopFrame);
    return losses;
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
