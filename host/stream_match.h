// The bus's frames matched against what it should carry, as they come: a play's source, or a
// capture's headset pattern. What the bus lacks, carries again or carries that is not the source is
// counted from its frames alone, holding only a window of the source, which is read again as the bus
// goes.
#pragma once

#include "host/stream_source.h"
#include "host/wav/wav_file.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace host
{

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
    // the bus's last frame. A recording's pattern ends where its last frame stands, or at `until`
    // where that is further: what it holds nowhere before there is lacking.
    Verdict Result(uint64_t until = 0);
    // The source is a headset's IN pattern, which a recording carries from its first frame on and
    // which runs on past its last: there is no lead of silence, and silence, at the end as anywhere,
    // stands in the pattern's place (where the pattern is silent too, it is the pattern's). A run of
    // frames found nowhere in the window is looked for where the source says it is (a pattern that
    // counts its frames, across a hold of any length). `forward`: the pattern repeats itself within
    // the window and the headset only runs on, so a run is looked for ahead only: a stretch recorded
    // again reads as a skip to the next place it fits. Before the first frame.
    void Recording(bool forward);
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
    // A recording's silent frames standing in the place of source frames [from, from + count): those
    // where the source is silent too are its own, carried; how many.
    uint64_t CarryInPlace(uint64_t from, uint64_t count);
    // One more silent bus frame not yet placed: the walk goes on through the source's silence.
    void Pause();
    // Sound followed the silent bus frames: a new pause starts from the expected frame.
    void EndPause();
    // Whether source frame `n` stands in the source's silence: a run of kRun silent frames or more.
    bool InSilence(uint64_t n);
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
    bool m_Recording = false, m_Forward = false;

    uint64_t m_Expect = 0; // the source frame the bus should carry next
    uint64_t m_High = 0;   // past the furthest source frame the bus carried
    uint64_t m_BusSilence = 0, m_Lead = 0;
    std::vector<std::pair<uint64_t, uint64_t>> m_Skipped; // passed over, in the window: [from, to)
    uint64_t m_Lacking = 0, m_Twice = 0, m_Altered = 0;
    uint64_t m_Pause = 0; // silent bus frames not yet placed, not yet followed by sound
    // Bus frames since the bus last carried sound where it stood that did not carry the source on
    // from there (played again, put in the source's silence): time that carries the source's silence
    // the bus goes on past.
    uint64_t m_Spent = 0;
    // Silent bus frames before sound not the source's: they carry the source's silence the bus goes on
    // past when it is next placed, and are not the source's where they do not.
    uint64_t m_Held = 0;
    // The bus has yet to carry the source's sound: silence until it does is the lead's, whatever sound
    // not the source's came before.
    bool m_Opening = false;
    // Where the bus would stand had its silence carried the source's: from the expected frame over
    // sound up to half a second, then through silence (m_Walked frames of it). A bus that fell silent
    // where the source does is looked for that far on; one silent longer than m_Room took it.
    uint64_t m_Walk = 0, m_Walked = 0, m_Room = 0;
    std::vector<uint8_t> m_Waiting; // bus frames not yet placed
    std::string m_Why, m_Error;
};

// Whether a recording is the headset's IN pattern (the simulated headset's ramp or sine, made by the
// same function) and, where not, how it differs: the pattern from its first frame, which the stream's
// first packet carries, matched frame by frame with the play's matcher as a recording (see
// BitExactCheck::Recording). Fed frame by frame.
class PatternCheck
{
public:
    // The sine a capture sets: on channel 0; each further channel an eighth of it higher.
    static constexpr double kSineHz = 1000.0, kSineScale = 0.5;

    PatternCheck(const wav::Format &format, bool ramp);
    void Frame(const uint8_t *frame)
    {
        m_Check.Frame(frame);
        ++m_Frames;
    }
    // What the recording shows against the pattern from its first frame to `asked` (the frames the
    // headset sampled in the asked length) or to its last frame, where that is further; once, after
    // its last frame.
    Verdict Result(uint64_t asked);
    // The frames after which the pattern repeats itself within the matcher's reach (the sine's
    // channels' periods' least common multiple), so that a whole number of them skipped or recorded
    // again shows nowhere; 0 for the ramp, whose frames tell their place.
    uint64_t Period() const;

private:
    wav::Format m_Format;
    bool m_Ramp;
    BitExactCheck m_Check;
    uint64_t m_Frames = 0;
};

} // namespace host
