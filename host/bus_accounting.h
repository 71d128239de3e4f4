// What crossed the bus, counted: the isochronous engine's log per endpoint, levels, what a run lost,
// and the lines that print each. Whether it carried the source is judged in stream_match.h.
#pragma once

#include "host/stream_match.h"
#include "host/stream_source.h"
#include "host/wav/wav_file.h"

#include <algorithm>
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

// What the isochronous engine logged for one endpoint: transfers completed, packets, bytes, failures.
struct BusCounts
{
    unsigned transfers = 0;
    uint64_t packets = 0;
    uint64_t bytes = 0;
    unsigned errors = 0;
    unsigned lateStarts = 0; // submissions refused as come after their start frame had passed
    std::map<unsigned, unsigned> transferBytes;
    unsigned long firstStart = 0, lastStart = 0;
    uint64_t lastBytes = 0;
    unsigned packetsPerFrame = 1; // of the endpoint's pipe, as the engine opened it
    uint64_t carriedPackets = 0;  // of the transfers that completed without an error
    uint64_t lastCarried = 0;     // of those, the last transfer's, where it is one of them

    // The bus's rate: the frames of every transfer but the last over the milliseconds from the first
    // start to the last.
    double Rate(unsigned blockAlign) const
    {
        const unsigned long ms = lastStart - firstStart;
        return ms ? double(bytes - lastBytes) / blockAlign * 1000.0 / double(ms) : 0;
    }
    // The frames the USB frames from the first start to the last should have carried at `rate`, less
    // those they did.
    uint64_t GapFrames(unsigned blockAlign, uint32_t rate) const
    {
        return MissingFrames(double(lastStart - firstStart) * rate / 1000.0,
                             transfers < 2 ? 0 : double(bytes - lastBytes) / blockAlign, rate);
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
    // Where the bus carried no packet for the last kStoppedMs or more before `endFrame` (the USB frame
    // the stream stopped at): the seconds from its first packet to its last; else negative.
    double StoppedAfter(unsigned long endFrame) const;

    // Longer than a recovery's pause, shorter than the play's wait for the source to play out.
    static constexpr unsigned kStoppedMs = 500;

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

private:
    std::mutex m_Lock;
    std::map<uint8_t, BusCounts> m_Counts;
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
    double stoppedAfter = -1; // play: the bus carried no packet after these seconds, where it stopped early
    std::string unfinished;   // play: why the source did not play out; capture: a recording shorter
                              // than asked; or ""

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
