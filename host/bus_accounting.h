// What crossed the bus, counted: the isochronous engine's log per endpoint, levels, what a run lost,
// and the lines that print each. Whether it carried the source is judged in stream_match.h.
#pragma once

#include "host/stream_match.h"
#include "host/stream_source.h"
#include "host/wav/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace host
{

// The frames a stretch of the bus should have carried less those it did: the time it carried no
// packet. None below a millisecond's worth (less the frame a fractional packet pattern may leave).
uint64_t MissingFrames(double expected, double carried, uint32_t rate);

// Frames as whole milliseconds at `rate`, rounded.
uint64_t FramesToMs(uint64_t frames, uint32_t rate);
// The same, but never 0 for frames that are not none: a figure that fails a run shows.
uint64_t FiguredMs(uint64_t frames, uint32_t rate);

// A stream whose bus carried no packet for this long before it stopped had stopped on the bus: longer
// than a recovery's pause, shorter than a play's wait for its source to play out.
constexpr unsigned kBusStoppedMs = 500;

// What the isochronous engine logged for one endpoint: transfers completed, packets, bytes, failures.
// Only a transfer that completed without an error brings its frames (a failed one's good packets are
// dropped with it): the carried counts.
struct BusCounts
{
    unsigned transfers = 0;
    uint64_t packets = 0;
    unsigned errors = 0;
    unsigned lateStarts = 0; // submissions refused as come after their start frame had passed
    std::map<unsigned, unsigned> transferBytes;
    unsigned long firstStart = 0, lastStart = 0;
    unsigned packetsPerFrame = 1; // of the endpoint's pipe, as the engine opened it
    uint64_t carriedPackets = 0, carriedBytes = 0;
    uint64_t lastCarried = 0, lastCarriedBytes = 0; // the last transfer's, where it carried
    double lastPacketMs = -1; // the USB frame of the last packet carried, with its microframe's fraction

    // A transfer completed at USB frame `start` with `packets`; `carried`: without an error.
    void Complete(unsigned long start, unsigned packets, bool carried, uint64_t bytes);

    // The bus's rate: the frames carried by every transfer but the last over the milliseconds from
    // the first start to the last.
    double Rate(unsigned blockAlign) const
    {
        const unsigned long ms = lastStart - firstStart;
        return ms ? double(carriedBytes - lastCarriedBytes) / blockAlign * 1000.0 / double(ms) : 0;
    }
    // The frames the USB frames from the first start to the last should have carried at `rate`, less
    // those they did.
    uint64_t GapFrames(unsigned blockAlign, uint32_t rate) const
    {
        return MissingFrames(double(lastStart - firstStart) * rate / 1000.0,
                             transfers < 2 ? 0 : double(carriedBytes - lastCarriedBytes) / blockAlign, rate);
    }
    // Where the bus carried no packet for the last kBusStoppedMs or more before USB frame `stop`,
    // where the stream stopped: the seconds from the first start to its last packet; else negative.
    double StoppedAfter(unsigned long stop) const
    {
        if (lastPacketMs < 0 || double(stop) - lastPacketMs < kBusStoppedMs)
            return -1;
        return (lastPacketMs - double(firstStart)) / 1000.0;
    }
    // The frames an IN source sampled from the end of the last packet carried to USB frame `frame`,
    // at `rate`; none before it.
    uint64_t FramesAfterLastPacket(unsigned long frame, uint32_t rate) const
    {
        const double end = lastPacketMs + 1.0 / std::max(packetsPerFrame, 1u);
        return lastPacketMs >= 0 && double(frame) > end ? uint64_t(std::llround((frame - end) * rate / 1000))
                                                        : 0;
    }
    // The frames an IN source sampled from the first start to USB frame `frame`, at `rate`: from its
    // first packet on, it samples with the bus's frames.
    uint64_t FramesUntil(unsigned long frame, uint32_t rate) const
    {
        return transfers && frame > firstStart ? uint64_t(frame - firstStart) * rate / 1000 : 0;
    }
    // The USB frames from the first start to the last in which no packet came: no transfer was
    // queued, or it failed. A short or empty packet is a packet.
    uint64_t NoPacketMs() const
    {
        const uint64_t carried = (carriedPackets - lastCarried) / std::max(packetsPerFrame, 1u);
        return lastStart - firstStart > carried ? lastStart - firstStart - carried : 0;
    }
};

// The packets a play's bus carried, as they came, in USB frames and microframes: the span from the first
// to the last, the time of it that carried none, and whether the bus stopped before the stream did.
class PacketSpan
{
public:
    void Add(unsigned long frame, unsigned microframe, size_t bytes);
    uint64_t Packets() const { return m_Packets; }
    // From the first packet to the last; 0 for fewer than two.
    double SpanMs() const;
    // The frames of `block` bytes the bus carried over its span at the rate it averaged: every packet's but
    // the last's, over the span.
    double Rate(unsigned block) const;
    // The frames the span's USB frames should have carried at `rate`, less those they did (the last
    // packet's aside): the time a failed or late transfer and a recovery's pause left without a
    // packet, which a listener hears as silence. None below a millisecond's worth.
    uint64_t GapFrames(uint32_t rate, unsigned block) const;
    // Where the bus carried no packet for the last kBusStoppedMs or more before `endFrame` (the USB
    // frame the stream stopped at): the seconds from its first packet to its last; else negative.
    double StoppedAfter(unsigned long endFrame) const;

private:
    uint64_t m_Packets = 0, m_Bytes = 0, m_LastBytes = 0;
    unsigned long m_FirstFrame = 0, m_LastFrame = 0;
    unsigned m_FirstMicro = 0, m_LastMicro = 0;
};

// The engine's log lines, counted per endpoint as they arrive (from any thread).
class TransferLog
{
public:
    void Add(const std::string &line);
    BusCounts Of(uint8_t endpoint);
    // From now on, the transfers that start before USB frame `frame` are also counted apart: Before.
    void CountBefore(unsigned long frame);
    BusCounts Before(uint8_t endpoint); // no transfer sizes

private:
    std::mutex m_Lock;
    std::map<uint8_t, BusCounts> m_Counts, m_Before;
    unsigned long m_Cut = ~0ul;
};

// Cuts a byte stream into whole frames, whatever pieces it arrives in.
class FrameCutter
{
public:
    explicit FrameCutter(size_t block = 1) : m_Block(block) {}
    template <typename PerFrame> void Feed(const uint8_t *bytes, size_t size, PerFrame &&perFrame)
    {
        while (size)
        {
            if (m_Carry.empty() && size >= m_Block)
            {
                perFrame(bytes);
                bytes += m_Block;
                size -= m_Block;
                continue;
            }
            const size_t take = std::min(size, m_Block - m_Carry.size());
            m_Carry.insert(m_Carry.end(), bytes, bytes + take);
            bytes += take;
            size -= take;
            if (m_Carry.size() == m_Block)
            {
                perFrame(m_Carry.data());
                m_Carry.clear();
            }
        }
    }

private:
    size_t m_Block;
    std::vector<uint8_t> m_Carry;
};

// Peak and RMS per channel of a stream of frames.
class Levels
{
public:
    explicit Levels(const wav::Format &format);
    void Frame(const uint8_t *frame);
    // The frames from the first that is not silence to the last, the silence between included.
    uint64_t SoundFrames() const { return m_Heard ? m_LastSound - m_FirstSound + 1 : 0; }
    // "<what> <format>, <seconds> s", then each channel's peak and RMS.
    void Print(const char *what) const;

private:
    wav::Format m_Format;
    std::vector<double> m_Peak, m_Sum;
    double m_Full;
    uint64_t m_Frames = 0, m_FirstSound = 0, m_LastSound = 0;
    bool m_Heard = false;
};

// What a run lost, said in its last line. A run that lost nothing has none.
struct Losses
{
    uint64_t failed = 0;      // transfers that failed or came late
    uint64_t underruns = 0;   // render: played past what was written; capture: wrote over what was unread
    uint64_t dryFeeds = 0;    // play: of the underruns, those where the client's feed ran dry
    uint64_t backwards = 0;   // positions the audio engine saw move back
    uint64_t lackingMs = 0;   // of the source (play) or of what the headset sent (capture), missing
    uint64_t twiceMs = 0;     // of the source (the headset's pattern), carried again or out of order
    uint64_t alteredMs = 0;   // of the bus's sound (the recording), not the source's (the pattern's)
    uint64_t shorterMs = 0;   // play, where its content cannot be checked: by how much the bus's sound
                              // falls short of the source's
    bool checked = true;      // play: the bus's content was checked against the source
    uint64_t silentMs = 0;    // of the bus's span that carried no packet
    double stoppedAfter = -1; // the bus carried no packet after these seconds, where it stopped early
    std::string unfinished;   // play: why the source did not play out; capture: a recording shorter
                              // than asked; or ""

    // Nothing of the audio lacking, repeated or altered.
    bool Exact() const { return !lackingMs && !twiceMs && !alteredMs; }
    bool Any() const
    {
        return failed || underruns || backwards || lackingMs || twiceMs || alteredMs || shorterMs ||
               silentMs || stoppedAfter >= 0 || !unfinished.empty();
    }
    // One line: what went wrong, counted; then what of the audio is missing, repeated or not the
    // source's, or that none is; then the time the bus carried no packet.
    std::string Line(bool capture) const;
    // The content's figures from the verdict, in milliseconds at its rate: what the bus lacks (at least
    // `lackingAtLeast` frames, where the bus's own count tells more than its content can), what it
    // carried twice or out of order, and what it carried that is not the source's.
    void Count(const Verdict &verdict, uint64_t lackingAtLeast = 0);
};

// The figures of a play's line that its bus gives: the verdict's (Losses::Count), the time the bus's
// span carried no packet, and when it stopped carrying any before the stream stopped at USB frame
// `stopFrame`. The counts of failures, underruns and positions are the caller's.
Losses PlayFigures(const Verdict &verdict, const PacketSpan &packets, const wav::Format &bus,
                   unsigned long stopFrame);

// What a capture ran as, for the figures of its line.
struct CaptureRun
{
    wav::Format format;          // the recording's
    bool periodic = false;       // the pattern repeats within the matcher's reach (the sine)
    unsigned askedSeconds = 0;   // --seconds
    uint64_t recordedFrames = 0; // the recording's
    uint64_t overwritten = 0;    // frames an overrun wrote over before the client read them
    uint64_t overruns = 0, backwards = 0;
    unsigned long askedEnd = 0;  // the USB frame the asked length ended at
    unsigned long stopFrame = 0; // the USB frame the stream stopped at
};

// What the bus carried on one IN endpoint of a capture: in the whole stream, and in the transfers that
// started before the asked length ended.
struct CaptureBus
{
    BusCounts whole, asked;
};

// A capture's figures, from its recording against the pattern up to the asked length (`verdict`, see
// PatternCheck::Result) and what the bus carried on each IN endpoint (`bus`): what the recording
// lacks is what the headset sampled up to the asked length that it does not hold. The ramp's frames
// tell it exactly; the sine's only what is not a whole number of its periods, so its figure is also
// counted on the bus, the larger kept: the frames the bus's span up to the asked length should have
// carried that no carried packet brought, what an overrun wrote over and, where the bus stopped, what
// the headset sampled after its last packet up to the asked length. A stopped bus is said with the
// seconds it carried packets for. The run failed where Any() holds; the recording is bit-exact where
// Exact() does.
Losses CaptureLosses(const Verdict &verdict, const std::vector<CaptureBus> &bus, const CaptureRun &run);

// The lines a play and a capture print alike.
// "transfers ...": an endpoint's transfers and packets with the pin's underruns (a capture's
// overruns) and backward positions.
void PrintTransfers(const BusCounts &counts, uint8_t endpoint, uint64_t packets, unsigned underruns,
                    unsigned backwards, bool capture);
// "<what>  <size> B x<count> ...".
void PrintHistogram(const char *what, const std::map<unsigned, unsigned> &histogram);
// "measured rate ...": the bus's average rate over `usbFrames`, `gapMs` of which carried no packet.
void PrintRate(double hz, unsigned long usbFrames, uint64_t gapMs);
// "bit-exact: <text>".
void PrintBitExact(const std::string &text);

} // namespace host
