// What crossed the bus, counted and judged: the isochronous engine's log per endpoint, levels, the
// check that the bus carried the source (play) or the headset's pattern (capture) bit-exact, what a
// run lost, and the lines that print each.
#pragma once

#include "host/stream_source.h"
#include "host/wav/wav_file.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace host
{

// The frames a stretch of the bus should have carried less those it did: the time it carried no
// packet. None below a millisecond's worth, which a fractional packet pattern may leave.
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

// What the bit-exact check found of a play's bus, or of a capture's recording.
struct Verdict
{
    enum class Found
    {
        Exact,
        NotExact,
        NotApplicable, // the bus cannot carry the source as it is: the check would only ever say no
    };
    Found found = Found::NotExact;
    uint64_t leadFrames = 0; // Exact: the bus's silence before the source's first frame
    uint32_t rate = 0;       // the bus's, for the figures in milliseconds
    std::string placement;   // Exact: which bus channel carried which source channel
    std::string why; // NotExact: the first difference, or ""; NotApplicable: why the check cannot tell
    // NotExact, in frames: the source the bus never carried, what it carried again or out of order,
    // and what it carried that is not the source.
    uint64_t lacking = 0, twice = 0, altered = 0;

    static Verdict NotApplicable(std::string why) { return {Found::NotApplicable, 0, 0, "", std::move(why)}; }
    // The bus carried the source bit-exact, or that cannot be told.
    bool Passes() const { return found != Found::NotExact; }
    // What the "bit-exact:" line says.
    std::string Text() const;
};

// Whether the bus carried what should arrive and, where not, how it differs. The bus should carry,
// after a lead of silence, each source channel on the bus channel of its speaker, frame for frame,
// and the bus channels that carry none silent. Each bus frame is matched against the source frame
// expected next; after a mismatch the bus's next run of frames is looked for in a window of the
// source around the expected place, the nearest first: found ahead, the source between was skipped;
// found behind, it is carried again; found nowhere, the bus's first frame is not the source's. Only
// the window is held: the source is read a second time as the bus's frames come.
class BitExactCheck
{
public:
    // `place`: the bus channel of each source channel; `speakers`: the speaker bit of each.
    BitExactCheck(std::unique_ptr<Source> expected, const wav::Format &bus, std::vector<unsigned> place,
                  std::vector<unsigned> speakers);

    void Frame(const uint8_t *frame);
    // What the bus's frames show against the whole source, which it reads to its end. Once, after
    // the bus's last frame.
    Verdict Result();
    // The source runs on past the bus, as a headset's IN pattern does: it ends where the bus's last
    // frame stands in it, and nothing after that is lacking.
    void EndWithBus() { m_EndWithBus = true; }
    const std::string &Error() const { return m_Error; } // a source that could not be read again

private:
    enum class State
    {
        Leading,
        Matching,
        Unfit, // the bus's format cannot carry the source
    };

    // Which bus channel carried which source channel, speaker by speaker.
    std::string Placement() const;
    // What differs between the bus frame and the placed source frame it should be.
    std::string Mismatch(const uint8_t *frame, const uint8_t *placed) const;
    bool Silent(const uint8_t *frame) const;
    uint64_t FrameHash(const uint8_t *frame) const;
    // The placed source frame `n`, held in the window.
    const uint8_t *At(uint64_t n) const { return &m_Ring[(n & m_Mask) * m_Size]; }
    // Reads the source into the window until it holds frame `upTo - 1` or the source ends.
    void Read(uint64_t upTo);
    // The bus carried source frame `n`.
    void Carry(uint64_t n);
    // Places the waiting bus frames: all of them at the bus's end, else while a run is waiting.
    void Settle(bool end);
    // The source frame nearest the expected one from which the source holds the first `count`
    // waiting frames; false where the window holds them nowhere.
    bool Locate(size_t count, uint64_t *at);
    // The first `count` waiting frames are the source's from `at`: the silence the bus played before
    // them carries the source's silence it passed over.
    void Place(uint64_t at, size_t count);
    // Of the `most` silent bus frames before source frame `to`, those the source's silence in
    // [from, to) accounts for, carried; how many.
    uint64_t CarrySilence(uint64_t from, uint64_t to, uint64_t most);
    // One more silent bus frame not yet placed: the walk goes on through the source's silence.
    void Pause();
    // Sound followed the silent bus frames: a new pause starts from the expected frame.
    void EndPause();
    // Whether the bus carried source frame `n`.
    bool Carried(uint64_t n) const;
    // The furthest source frame a search may find the waiting frames at.
    uint64_t Reach() const;
    // Chains the runs of the frames read since the last search.
    void Index();
    bool Holds(uint64_t at, size_t count) const;

    // The run of bus frames looked for after a mismatch: long enough that music or a numbered
    // source is found in one place only.
    static constexpr size_t kRun = 16;
    static constexpr size_t kReadFrames = 4096;
    static constexpr size_t kHeads = size_t(1) << 16;
    std::unique_ptr<Source> m_Expected;
    wav::Format m_Bus;
    size_t m_Want, m_Size; // bytes of a source frame, of a bus frame
    std::vector<unsigned> m_Place, m_Speakers;
    State m_State = State::Leading;

    // The window: source frames [m_Lo, m_Hi) placed as bus frames, with each run of kRun frames
    // chained by its hash to the one before with the same hash, and so each frame.
    uint64_t m_Ahead, m_Behind, m_Mask;
    std::vector<uint8_t> m_Ring, m_Raw;
    std::vector<uint64_t> m_Hashes, m_Prev, m_Heads; // positions + 1, 0: none
    std::vector<uint64_t> m_FramePrev, m_FrameHeads; // the same for single frames
    uint64_t m_Lo = 0, m_Hi = 0, m_Power = 1;
    uint64_t m_Indexed = 0, m_Rolled = 0, m_Rolling = 0; // chained up to; frames in the rolling hash
    bool m_Identity = false;
    uint64_t m_FirstSound = 0, m_SoundEnd = 0; // of the source read so far; m_SoundEnd 0: no sound
    bool m_SourceDone = false;
    bool m_EndWithBus = false;

    uint64_t m_Expect = 0; // the source frame the bus should carry next
    uint64_t m_High = 0;   // past the furthest source frame the bus carried
    uint64_t m_BusSilence = 0, m_Lead = 0;
    std::vector<std::pair<uint64_t, uint64_t>> m_Skipped; // passed over, in the window: [from, to)
    uint64_t m_Lacking = 0, m_Twice = 0, m_Altered = 0;
    uint64_t m_Pause = 0; // silent bus frames not yet placed, not yet followed by sound
    // Where the bus would stand had its silence carried the source's: from the expected frame over
    // sound up to half a second, then through silence (m_Walked frames of it). A bus that fell silent
    // where the source does is looked for that far on; one silent longer than m_Room took it.
    uint64_t m_Walk = 0, m_Walked = 0, m_Room = 0;
    std::vector<uint8_t> m_Waiting; // bus frames not yet placed
    std::string m_Why, m_Error;
};

// Whether a recording is the headset's IN pattern and, where not, how it differs, judged as a play's
// bus is against its source: the pattern from where the recording should start (the ramp from its
// first frame, which the stream's first packet carries; the sine where its first two frames fit its
// phase) matched frame by frame with the play's matcher. The headset samples on after the
// recording's last frame: nothing after it is lacking. Fed frame by frame.
class PatternCheck
{
public:
    PatternCheck(const wav::Format &format, bool ramp);
    void Frame(const uint8_t *frame);
    // What the recording shows against the pattern; once, after its last frame.
    Verdict Result();
    // The frames after which the pattern repeats itself within the matcher's reach (the sine's
    // rate / gcd(rate, 1000)), so that a whole number of them skipped or recorded again shows
    // nowhere; 0 for the ramp, whose samples count its frames.
    uint64_t Period() const;

private:
    void Begin();

    wav::Format m_Format;
    bool m_Ramp;
    std::vector<uint8_t> m_Head; // the first two frames, which place the pattern
    std::unique_ptr<BitExactCheck> m_Check;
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
};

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
