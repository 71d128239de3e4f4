// The matcher of a stream against its source, and the headset's pattern a recording is matched against.
#include "stream_match.h"

#include <sim/usb_iso_engine.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace host
{

namespace
{

// A run's hash from its frames' hashes: a polynomial, so it rolls on a frame at a time.
constexpr uint64_t kHashBase = 0x100000001B3ull;

uint64_t NextPowerOfTwo(uint64_t n)
{
    uint64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

} // namespace

BitExactCheck::BitExactCheck(std::unique_ptr<Source> expected, const wav::Format &bus,
                             std::vector<unsigned> place, std::vector<unsigned> speakers)
    : m_Expected(std::move(expected)), m_Bus(bus), m_Want(m_Expected->Format().BlockAlign()),
      m_Size(bus.BlockAlign()), m_Place(std::move(place)), m_Speakers(std::move(speakers))
{
    // Each channel on its own: the source's frames are the bus's as read.
    m_Identity = m_Want == m_Size && m_Place.size() == bus.channels;
    for (unsigned c = 0; c < m_Place.size(); ++c)
        m_Identity = m_Identity && m_Place[c] == c;
    if (bus.bits != m_Expected->Format().bits)
    {
        m_State = State::Unfit;
        m_Why = "the bus carries " + std::to_string(bus.bits) + "-bit samples, the source " +
                std::to_string(m_Expected->Format().bits) + "-bit";
    }
    else if (m_Place.size() != m_Expected->Format().channels ||
             std::any_of(m_Place.begin(), m_Place.end(), [&](unsigned b) { return b >= bus.channels; }))
    {
        m_State = State::Unfit;
        m_Why = "the bus carries " + std::to_string(bus.channels) +
                " channels, not every one of the source's " + std::to_string(m_Expected->Format().channels);
    }
    if (m_State == State::Unfit)
        return;
    // Half a second either way: far more than a buffer's worth of audio played again, or a
    // failed transfer's or an underrun's skipped. And a second more ahead, for a bus that fell
    // silent where the source does: it is looked for as far on as the source's silence goes.
    m_Ahead = m_Behind = std::max<uint64_t>(bus.rate / 2, kRun);
    const uint64_t window = m_Ahead + m_Behind + kReadFrames + 2 * kRun;
    const uint64_t slots = NextPowerOfTwo(window + bus.rate);
    m_Room = slots - window;
    m_Mask = slots - 1;
    m_Ring.assign(slots * m_Size, 0);
    for (size_t i = 1; i < kRun; ++i)
        m_Power *= kHashBase;
}

void BitExactCheck::Recording(bool forward)
{
    m_Recording = true;
    m_Forward = forward;
    if (m_State == State::Leading)
        m_State = State::Matching;
}

bool BitExactCheck::Silent(const uint8_t *frame) const
{
    return std::all_of(frame, frame + m_Size, [](uint8_t b) { return b == 0; });
}

uint64_t BitExactCheck::FrameHash(const uint8_t *frame) const
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < m_Size; i += 8)
    {
        uint64_t word = 0;
        std::memcpy(&word, frame + i, std::min<size_t>(8, m_Size - i));
        h = (h ^ word) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    return h;
}

void BitExactCheck::Read(uint64_t upTo)
{
    const unsigned width = m_Bus.bits / 8;
    while (m_Hi < upTo && !m_SourceDone)
    {
        m_Raw.resize(kReadFrames * m_Want);
        const size_t frames = m_Expected->Read(m_Raw.data(), kReadFrames, &m_Error);
        m_SourceDone = frames == 0;
        const uint64_t first = m_Hi;
        if (m_Identity)
            for (size_t f = 0; f < frames;)
            {
                // Up to the ring's end at a time.
                const size_t n = std::min<size_t>(frames - f, m_Mask + 1 - (m_Hi & m_Mask));
                std::memcpy(&m_Ring[(m_Hi & m_Mask) * m_Size], &m_Raw[f * m_Want], n * m_Size);
                f += n;
                m_Hi += n;
            }
        else
            for (size_t f = 0; f < frames; ++f, ++m_Hi)
            {
                uint8_t *slot = &m_Ring[(m_Hi & m_Mask) * m_Size];
                std::memset(slot, 0, m_Size);
                PlaceFrame(&m_Raw[f * m_Want], slot, m_Place, width);
            }
        for (uint64_t n = first; m_SoundEnd == 0 && n < m_Hi; ++n)
            if (!Silent(At(n)))
            {
                m_FirstSound = n;
                break;
            }
        for (uint64_t n = m_Hi; n > first; --n)
            if (!Silent(At(n - 1)))
            {
                m_SoundEnd = n;
                break;
            }
        m_Lo = m_Hi > m_Mask + 1 ? m_Hi - (m_Mask + 1) : 0;
        // Frames passed over that left the window can no longer arrive: they are lacking.
        while (!m_Skipped.empty() && m_Skipped.front().first < m_Lo)
        {
            auto &[from, to] = m_Skipped.front();
            const uint64_t gone = std::min(to, m_Lo) - from;
            m_Lacking += gone;
            from += gone;
            if (from == to)
                m_Skipped.erase(m_Skipped.begin());
        }
    }
}

void BitExactCheck::Index()
{
    // Only a search needs the chains: a bus that matches throughout never hashes a frame.
    if (m_Heads.empty())
    {
        m_Hashes.assign(m_Mask + 1, 0);
        m_Prev.assign(m_Mask + 1, 0);
        m_Heads.assign(kHeads, 0);
        m_FramePrev.assign(m_Mask + 1, 0);
        m_FrameHeads.assign(kHeads, 0);
    }
    if (m_Indexed < m_Lo)
    {
        m_Indexed = m_Lo;
        m_Rolled = 0;
        m_Rolling = 0;
    }
    for (; m_Indexed < m_Hi; ++m_Indexed)
    {
        const uint64_t hash = FrameHash(At(m_Indexed));
        const uint64_t out = m_Rolled >= kRun ? m_Hashes[(m_Indexed - kRun) & m_Mask] : 0;
        m_Rolling = (m_Rolling - out * m_Power) * kHashBase + hash;
        m_Hashes[m_Indexed & m_Mask] = hash;
        uint64_t &frameHead = m_FrameHeads[hash & (kHeads - 1)];
        m_FramePrev[m_Indexed & m_Mask] = frameHead;
        frameHead = m_Indexed + 1;
        if (++m_Rolled >= kRun)
        {
            // The run of kRun frames ending here, chained to the last one of its hash.
            const uint64_t start = m_Indexed + 1 - kRun;
            uint64_t &head = m_Heads[m_Rolling & (kHeads - 1)];
            m_Prev[start & m_Mask] = head;
            head = start + 1;
        }
    }
}

void BitExactCheck::Carry(uint64_t n)
{
    if (n >= m_High)
    {
        if (n > m_High)
            m_Skipped.emplace_back(m_High, n);
        m_High = n + 1;
        // Sound carried where the bus stood: it is back on its way through the source.
        if (!Silent(At(n)))
        {
            m_Spent = 0;
            m_Opening = false;
            m_Altered += m_Held;
            m_Held = 0;
        }
        return;
    }
    // Behind what the bus carried: the bus spends its time away from where it stood. A frame it
    // passed over comes late, any other comes again; but silence does not tell where it came from:
    // the source's played again counts nowhere.
    ++m_Spent;
    if (!InSilence(n))
        ++m_Twice;
    auto it = std::upper_bound(m_Skipped.begin(), m_Skipped.end(), std::pair{n, UINT64_MAX});
    if (it == m_Skipped.begin() || (--it)->second <= n)
        return;
    auto &[from, to] = *it;
    if (n == from)
        ++from;
    else if (n + 1 == to)
        --to;
    else
    {
        const uint64_t end = to;
        to = n;
        m_Skipped.insert(it + 1, {n + 1, end});
        return;
    }
    if (from == to)
        m_Skipped.erase(it);
}

void BitExactCheck::Frame(const uint8_t *frame)
{
    if (m_State == State::Unfit)
        return;
    if (m_State == State::Leading)
    {
        if (Silent(frame))
        {
            ++m_BusSilence;
            return;
        }
        // The first sound on the bus: the source's first sound should be as far into the source as
        // the bus's is past its lead. Source silence the bus's lead cannot hold was not carried.
        while (m_SoundEnd == 0 && !m_SourceDone)
            Read(m_Hi + 1);
        const uint64_t first = m_SoundEnd ? m_FirstSound : m_Hi;
        m_State = State::Matching;
        m_Opening = true;
        if (first >= m_Hi || std::memcmp(frame, At(first), m_Size) != 0)
        {
            // It is not the source's first sound: the bus's lead stands for as much of the source's
            // as it goes, and for the source's silence after that the bus goes on past; silence before
            // the source's first sound is its lead's.
            m_Expect = m_High = std::min(m_BusSilence, first);
            m_Lead = m_Spent = m_BusSilence - m_Expect;
        }
        else
        {
            if (first > m_BusSilence)
            {
                m_Lacking += first - m_BusSilence;
                m_Why = "the bus's lead of silence is shorter than the source's";
            }
            m_Lead = first > m_BusSilence ? 0 : m_BusSilence - first;
            m_Expect = m_High = first;
        }
    }
    if (m_Waiting.empty())
    {
        if (m_Expect >= m_Hi)
            Read(m_Expect + kReadFrames);
        if (m_Expect < m_Hi && std::memcmp(frame, At(m_Expect), m_Size) == 0)
        {
            Carry(m_Expect++);
            return;
        }
        if (m_Why.empty() && m_Expect < m_Hi)
            m_Why = Mismatch(frame, At(m_Expect));
    }
    // Past the source's end the stream plays silence; a frame of zeros followed by sound, as a
    // tone's, is sound played again.
    if (m_Why.empty() && m_Expect >= m_Hi && !Silent(frame))
    {
        Read(m_Expect + 1);
        if (m_Expect >= m_Hi)
            m_Why = "the bus carries sound after the source's end";
    }
    m_Waiting.insert(m_Waiting.end(), frame, frame + m_Size);
    Settle(false);
}

void BitExactCheck::Settle(bool end)
{
    // The silence the bus ends with is the stream's after the source, whatever came before it; a
    // recording's stands where the pattern went on.
    while (end && !m_Recording && !m_Waiting.empty() && Silent(&m_Waiting[m_Waiting.size() - m_Size]))
        m_Waiting.resize(m_Waiting.size() - m_Size);
    while (!m_Waiting.empty() && (end || m_Waiting.size() >= kRun * m_Size))
    {
        Read(Reach() + kRun);
        // Silence alone is found in too many places to say where the bus is; sound the bus fell
        // silent after is looked for on its own, as the bus's last frames are.
        size_t count = m_Waiting.size() / m_Size, sound = count;
        while (sound && Silent(&m_Waiting[(sound - 1) * m_Size]))
            --sound;
        uint64_t at = 0;
        if (sound && (Locate(count, &at) || (sound < count && Locate(count = sound, &at))))
        {
            Place(at, count);
            continue;
        }
        // Not the source's. Sound stands in the place of a source frame, but in a play's source's
        // silence it is put in: the silence's time goes on beside it, and what of the silence the bus
        // does not go on to carry was spent on it. Silence is a pause the source goes on after where
        // it stood, or the source's own silence, told once sound follows: the silence after the
        // stream is no more the bus's sound than its lead. In a recording both stand in the pattern's
        // place, and a frame that is the very one there, or silence where the pattern is silent, is
        // the pattern's.
        if (!Silent(m_Waiting.data()))
        {
            if (m_Recording)
            {
                Read(m_Expect + m_Pause + 1);
                uint64_t own = CarryInPlace(m_Expect, m_Pause);
                m_Expect += m_Pause;
                if (m_Expect < m_Hi && std::memcmp(m_Waiting.data(), At(m_Expect), m_Size) == 0)
                {
                    Carry(m_Expect);
                    ++own;
                }
                m_Altered += m_Pause + 1 - own;
                ++m_Expect;
            }
            else
            {
                // The silence before it is placed with the bus's next sound of the source.
                m_Held += m_Pause;
                ++m_Altered;
                if (m_Expect < m_Hi && InSilence(m_Expect))
                    ++m_Spent;
                else
                    ++m_Expect;
            }
            EndPause();
        }
        else if (m_Pause == 0 && m_Expect == m_High && m_Expect < m_Hi && Silent(At(m_Expect)))
            Carry(m_Expect++); // the source's silence where the bus stands
        else if (m_Pause == 0 && m_Expect < m_High && InSilence(m_High))
        {
            // After sound played again, silence goes on with the source's where the bus stood.
            m_Expect = m_High;
            Carry(m_Expect++);
        }
        else if (m_Expect < m_Hi)
            Pause();
        m_Waiting.erase(m_Waiting.begin(), m_Waiting.begin() + std::ptrdiff_t(m_Size));
    }
}

void BitExactCheck::Place(uint64_t at, size_t count)
{
    // The source's silence the bus passed over to get here it carried in its silence, and in the time
    // it spent away from where it stood (sound played again, sound put in); the rest of its silence is
    // not the source's. In a recording, silence in the pattern's place is the pattern's where it is
    // silent there.
    uint64_t pause = m_Pause + m_Held;
    m_Held = 0;
    if (m_Recording)
    {
        if (pause && at > m_Expect)
            pause -=
                at - m_Expect == pause ? CarryInPlace(m_Expect, pause) : CarrySilence(m_Expect, at, pause);
    }
    else if (const uint64_t from = std::max(m_Expect, m_High); at > from && (pause || m_Spent))
    {
        const uint64_t carried = CarrySilence(from, at, pause + m_Spent), ofPause = std::min(pause, carried);
        pause -= ofPause;
        m_Spent -= carried - ofPause;
    }
    // Silence on a frame the bus carried already, before sound where the bus stood, is the pause going
    // on, not the source again: silence does not tell where it came from (a tone's frame of zeros at a
    // dry feed's edge; a lone frame of zeros between sound is the sound's). Before sound played again,
    // the source's silence is played again with it.
    size_t leading = 0;
    while (leading < count && Silent(&m_Waiting[leading * m_Size]))
        ++leading;
    const bool onward = at + leading >= m_Expect;
    size_t paused = 0;
    while (paused < leading && Carried(at + paused) &&
           (onward || (!InSilence(at + paused) && m_Pause + leading >= kRun)))
        ++paused;
    // Silence before the bus first carries the source's sound is its lead, whatever sound not the
    // source's came before it.
    const uint64_t lead = m_Opening ? pause + paused : 0;
    m_Lead += lead;
    m_Altered += pause + paused - lead;
    for (size_t i = paused; i < count; ++i)
        Carry(at + i);
    m_Expect = at + count;
    m_Waiting.erase(m_Waiting.begin(), m_Waiting.begin() + std::ptrdiff_t(count * m_Size));
    EndPause();
}

uint64_t BitExactCheck::CarryInPlace(uint64_t from, uint64_t count)
{
    uint64_t carried = 0;
    for (uint64_t n = std::max(from, m_Lo); n < std::min(from + count, m_Hi); ++n)
        if (Silent(At(n)))
        {
            Carry(n);
            ++carried;
        }
    return carried;
}

uint64_t BitExactCheck::CarrySilence(uint64_t from, uint64_t to, uint64_t most)
{
    // Silence is a run of kRun silent frames or more, counted beyond [from, to) too: a lone frame
    // of zeros, as a tone's zero crossing, is part of its sound.
    const uint64_t lo = std::max(from > kRun ? from - kRun : 0, m_Lo), hi = std::min(to + kRun, m_Hi);
    uint64_t carried = 0, run = lo;
    for (uint64_t n = lo; n <= hi && carried < most; ++n)
    {
        if (n < hi && Silent(At(n)))
            continue;
        const uint64_t a = std::max(run, from), b = std::min(n, to);
        for (uint64_t c = a; n - run >= kRun && c < b && carried < most; ++c, ++carried)
            Carry(c);
        run = n + 1;
    }
    return carried;
}

void BitExactCheck::Pause()
{
    if (m_Pause++ == 0)
        m_Walk = m_Expect;
    Read(m_Walk + 1);
    if (m_Walk >= m_Hi)
        return;
    if (Silent(At(m_Walk)))
    {
        ++m_Walk;
        ++m_Walked;
    }
    else if (m_Walked == 0 && m_Walk < m_Expect + m_Ahead)
        ++m_Walk;
    if (m_Walked < kRun || m_Walk - m_Expect < m_Room)
        return;
    // Silent longer than the window holds both places: the bus's silence is the source's.
    const uint64_t from = std::max(m_Expect, m_Walk - m_Walked);
    for (uint64_t n = from; n < m_Walk; ++n)
        Carry(n);
    m_Pause -= m_Walk - from;
    m_Expect = m_Walk;
}

void BitExactCheck::EndPause()
{
    m_Pause = 0;
    m_Walked = 0;
}

bool BitExactCheck::InSilence(uint64_t n)
{
    Read(n + kRun);
    if (n < m_Lo || n >= m_Hi || !Silent(At(n)))
        return false;
    uint64_t lo = n, hi = n + 1;
    while (lo > m_Lo && hi - lo < kRun && Silent(At(lo - 1)))
        --lo;
    while (hi < m_Hi && hi - lo < kRun && Silent(At(hi)))
        ++hi;
    return hi - lo >= kRun;
}

bool BitExactCheck::Carried(uint64_t n) const
{
    if (n >= m_High)
        return false;
    auto it = std::upper_bound(m_Skipped.begin(), m_Skipped.end(), std::pair{n, UINT64_MAX});
    return it == m_Skipped.begin() || (--it)->second <= n;
}

uint64_t BitExactCheck::Reach() const
{
    // Standing in the source's silence after time spent away, the bus may go on that much further
    // into it, as far as the window's room.
    const bool quiet = m_Spent && m_Expect >= m_Lo && m_Expect < m_Hi && Silent(At(m_Expect));
    return (m_Walked >= kRun ? m_Walk : m_Expect) + m_Ahead + (quiet ? std::min(m_Spent, m_Room) : 0);
}

bool BitExactCheck::Holds(uint64_t at, size_t count) const
{
    if (at < m_Lo || at + count > m_Hi)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (std::memcmp(&m_Waiting[i * m_Size], At(at + i), m_Size) != 0)
            return false;
    return true;
}

bool BitExactCheck::Locate(size_t count, uint64_t *at)
{
    // A recording's silence stands in the pattern's place: where what follows it fits there, it is
    // there (the sine fits a period on as well). Fewer frames than a run, which a pattern holds in
    // many places (a mono ramp's value once in each block of it), are its only there.
    if (m_Recording && (m_Pause || count < kRun))
    {
        Read(m_Expect + m_Pause + count);
        if (Holds(m_Expect + m_Pause, count))
        {
            *at = m_Expect + m_Pause;
            return true;
        }
        if (count < kRun)
            return false;
    }
    Index();
    const uint64_t from = m_Expect > m_Behind ? m_Expect - m_Behind : 0, to = Reach();
    // The places a run of kRun frames starts with its hash; fewer frames (the bus's last, or sound
    // it fell silent after), the places of their first sound, which silence would find everywhere.
    const bool run = count >= kRun;
    size_t key = 0;
    while (!run && key + 1 < count && Silent(&m_Waiting[key * m_Size]))
        ++key;
    uint64_t hash = 0;
    for (size_t i = key; i < (run ? count : key + 1); ++i)
        hash = hash * kHashBase + FrameHash(&m_Waiting[i * m_Size]);
    const std::vector<uint64_t> &heads = run ? m_Heads : m_FrameHeads, &prev = run ? m_Prev : m_FramePrev;
    // The chain runs from the latest start back; ahead wins a tie.
    bool found = false;
    uint64_t best = 0;
    for (uint64_t next = heads[hash & (kHeads - 1)]; next; next = prev[(next - 1) & m_Mask])
    {
        if (next - 1 < key)
            break;
        const uint64_t start = next - 1 - key;
        if (start < m_Lo || start < from)
            break;
        const uint64_t distance = start > m_Expect ? start - m_Expect : m_Expect - start;
        if ((m_Forward && start < m_Expect) ||
            (found && start < m_Expect && distance >= (best > m_Expect ? best - m_Expect : m_Expect - best)))
            break;
        if (start > to || !Holds(start, count))
            continue;
        if (!found || distance < (best > m_Expect ? best - m_Expect : m_Expect - best))
            best = start;
        found = true;
    }
    // Beyond the window, where a source that tells its place holds a whole run (fewer frames could
    // stand anywhere): read on to there, what the bus passed over leaving the window lacking.
    if (!found && m_Recording && m_Identity && count >= kRun &&
        m_Expected->Find(m_Waiting.data(), count, m_Expect, &best) && best >= m_Lo &&
        !(m_Forward && best < m_Expect))
    {
        Read(best + count);
        found = Holds(best, count);
    }
    *at = best;
    return found;
}

Verdict BitExactCheck::Result(uint64_t until)
{
    if (m_State == State::Unfit)
        return Verdict::NotApplicable(m_Why);
    Settle(true);
    // The source's end, for the sound the bus never reached: where it ends, or where a recording's
    // last frame stands in the pattern (its silence at the end in the place of what the pattern had)
    // or should have.
    const uint64_t last = m_Expect + m_Pause, end = m_Recording ? std::max(last, until) : UINT64_MAX;
    if (m_Recording && m_Pause)
    {
        Read(last);
        m_Altered += m_Pause - CarryInPlace(m_Expect, m_Pause);
    }
    Read(end);
    // A pattern's frames of zeros are its sound: a recording lacks them as any other.
    const uint64_t soundEnd = m_Recording ? std::min(end, m_Hi) : m_SoundEnd;
    Verdict v;
    v.rate = m_Bus.rate;
    if (m_State == State::Leading)
    {
        // No sound arrived: a silent source matches a bus that was silent at least as long.
        const uint64_t total = m_Hi;
        if (m_SoundEnd)
            m_Lacking = (soundEnd > m_FirstSound ? soundEnd - m_FirstSound : 0) +
                        (!m_Recording && m_FirstSound > m_BusSilence ? m_FirstSound - m_BusSilence : 0);
        else if (total > m_BusSilence)
            m_Lacking = total - m_BusSilence;
        if (m_Lacking && m_Why.empty())
            m_Why = m_BusSilence ? "only silence arrived" : "nothing arrived";
    }
    else
    {
        // The source's silence the bus never went on to it spent its time on elsewhere; silence held
        // for placing that carried none of it is not the source's.
        const uint64_t carried =
            soundEnd > m_High && (m_Spent || m_Held) ? CarrySilence(m_High, soundEnd, m_Held + m_Spent) : 0;
        // Where the bus stands past the source's sound, it is the stream's silence after it.
        m_Altered += std::max(m_Expect, m_High) < soundEnd ? m_Held - std::min(m_Held, carried) : 0;
        m_Held = 0;
        for (const auto &[from, to] : m_Skipped)
            m_Lacking += to - from;
        if (soundEnd > m_High)
            m_Lacking += soundEnd - m_High;
    }
    if (!m_Error.empty() || m_Lacking || m_Twice || m_Altered)
    {
        v.why = m_Why;
        v.lacking = m_Lacking;
        v.twice = m_Twice;
        v.altered = m_Altered;
        return v;
    }
    v.found = Verdict::Found::Exact;
    v.leadFrames = m_Lead;
    v.placement = Placement();
    return v;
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

std::string BitExactCheck::Mismatch(const uint8_t *frame, const uint8_t *placed) const
{
    const unsigned width = m_Bus.bits / 8;
    for (unsigned c = 0; c < m_Place.size(); ++c)
        if (std::memcmp(frame + m_Place[c] * width, placed + m_Place[c] * width, width) != 0)
            return SpeakerName(m_Speakers[c]) + ": bus channel " + std::to_string(m_Place[c]) +
                   " is not source channel " + std::to_string(c) + " from source frame " +
                   std::to_string(m_Expect);
    for (unsigned b = 0; b < m_Bus.channels; ++b)
        if (std::find(m_Place.begin(), m_Place.end(), b) == m_Place.end() &&
            !std::all_of(frame + b * width, frame + (b + 1) * width, [](uint8_t byte) { return byte == 0; }))
            return "bus channel " + std::to_string(b) + " carries no source channel and is not silent";
    return "";
}

namespace
{

// The headset's IN pattern in a recording's format, made by the simulated headset's own function,
// from the stream's first frame on, without an end.
class PatternSource : public Source
{
public:
    PatternSource(const wav::Format &format, bool ramp)
        : m_Kind(ramp ? usbsim::IsoPattern::Ramp : usbsim::IsoPattern::Sine), m_Width(format.bits / 8)
    {
        m_Format = format;
    }
    size_t Read(uint8_t *out, size_t frames, std::string *) override
    {
        Make(m_Next, frames, out);
        m_Next += frames;
        return frames;
    }
    // The ramp's frames tell their place: two in a row give the step of their block of 2^W frames
    // (W the sample's bits) and so the count, from channel 0. The sine's repeat.
    bool Find(const uint8_t *frames, size_t count, uint64_t near, uint64_t *at) const override
    {
        if (m_Kind != usbsim::IsoPattern::Ramp || count < 2)
            return false;
        const unsigned bits = 8 * m_Width;
        const uint64_t mask = (uint64_t(1) << bits) - 1, block = m_Format.BlockAlign();
        const uint64_t first = Sample(frames), step = (Sample(frames + block) - first) & mask;
        if (step % 2 == 0)
            return false;
        // The step's inverse modulo 2^W (Newton's iteration doubles the bits it is right to).
        uint64_t inverse = step;
        for (int i = 0; i < 5; ++i)
            inverse *= 2 - step * inverse;
        uint64_t n = (step >> 1) << bits | ((first * inverse) & mask);
        // The pattern repeats every 2^(2W - 1) frames: the place nearest `near`.
        const uint64_t period = uint64_t(1) << (2 * bits - 1);
        if (bits < 32 && near > n)
            n += (near - n + period / 2) / period * period;
        std::vector<uint8_t> made(count * block);
        Make(n, count, made.data());
        if (std::memcmp(made.data(), frames, made.size()) != 0)
            return false;
        *at = n;
        return true;
    }

private:
    // Frames [n, n + frames) into `out`.
    void Make(uint64_t n, size_t frames, uint8_t *out) const
    {
        usbsim::IsoPatternFrames(m_Kind, PatternCheck::kSineHz, PatternCheck::kSineScale, m_Format.rate, n,
                                 frames, m_Format.channels, m_Width, out);
    }
    uint64_t Sample(const uint8_t *frame) const
    {
        uint64_t v = 0;
        for (unsigned b = 0; b < m_Width; ++b)
            v |= uint64_t(frame[b]) << (8 * b);
        return v;
    }

    usbsim::IsoPattern m_Kind;
    unsigned m_Width;
    uint64_t m_Next = 0;
};

// A microphone's stream names no speakers: its channels in the standard order, for messages.
std::vector<unsigned> MicrophoneSpeakers(const wav::Format &format)
{
    std::vector<unsigned> speakers = SpeakerBits(format.channelMask);
    if (speakers.size() != format.channels)
    {
        speakers.clear();
        for (unsigned c = 0; c < format.channels; ++c)
            speakers.push_back(1u << c);
    }
    return speakers;
}

std::vector<unsigned> Identity(unsigned channels)
{
    std::vector<unsigned> place(channels);
    std::iota(place.begin(), place.end(), 0u);
    return place;
}

} // namespace

PatternCheck::PatternCheck(const wav::Format &format, bool ramp)
    : m_Format(format), m_Ramp(ramp), m_Check(std::make_unique<PatternSource>(format, ramp), format,
                                              Identity(format.channels), MicrophoneSpeakers(format))
{
    m_Check.Recording(!ramp);
}

uint64_t PatternCheck::Period() const
{
    if (m_Ramp)
        return 0;
    // Channel c's sine at kSineHz (8 + c) / 8, a whole number of hertz.
    uint64_t period = 1;
    for (unsigned c = 0; c < std::max(m_Format.channels, uint16_t(1)); ++c)
    {
        const auto hz = uint32_t(kSineHz * (8 + c) / 8);
        period = std::lcm(period, uint64_t(m_Format.rate / std::gcd(m_Format.rate, hz)));
    }
    return period;
}

Verdict PatternCheck::Result(uint64_t asked)
{
    if (m_Frames == 0)
    {
        Verdict nothing;
        nothing.rate = m_Format.rate;
        nothing.why = "nothing was recorded";
        nothing.lacking = asked;
        return nothing;
    }
    return m_Check.Result(asked);
}

} // namespace host
