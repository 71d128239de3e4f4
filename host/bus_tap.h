// What a play's stream puts on the bus, taken as it arrives: written to the output file, measured and
// checked against the source.
#pragma once

#include "host/bus_accounting.h"
#include "host/stream_match.h"
#include "host/stream_session.h"
#include "host/stream_source.h"
#include "host/wav/wav_file.h"

#include <sim/usb_iso_engine.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace host
{

// What reached the OUT data endpoint, taken from the bus as it arrives: written out, measured and
// compared with the source.
class BusTap
{
public:
    // `place`: the pin's channel of each source channel; `speakers`: the speaker bit of each.
    BusTap(Session &session, const wav::Format &played, std::vector<unsigned> place,
           std::vector<unsigned> speakers, std::unique_ptr<Source> expected, wav::Writer &writer);

    // Takes what every OUT data endpoint received; the first to receive anything carries the stream.
    bool Drain(std::string *error);
    // The stream's format as the bus carries it (the source's, before anything arrived).
    const wav::Format &Format() const { return m_Format; }
    uint8_t DataEndpoint() const { return m_Data; }

    // The bus's levels, or that nothing arrived.
    void Print();
    void PrintPackets() const { PrintHistogram("packet sizes", m_Sizes); }
    // The bus's rate: the frames it carried (but the last packet's) over the USB frames they took,
    // gaps included, so a gap says it is an average and not the device's rate.
    void PrintRate() const;

    // Where the bus's content cannot be checked: the frames by which its sound falls short of the
    // source's. Sound is measured from the first frame that is not silence to the last, so neither
    // the lead of silence before the stream, nor the silence after it, nor the time the bus carried
    // no packet while a recovery paused the stream makes up for a frame of the source that is missing
    // or counts as one. None below a millisecond's worth.
    uint64_t ShorterFrames(uint64_t sourceSoundFrames) const { return Beyond(sourceSoundFrames, BusSound()); }
    // The packets as they came, in the bus's format (Format()).
    const PacketSpan &Packets() const { return m_Span; }
    // Frames as whole milliseconds at the bus's rate, rounded.
    uint64_t MsOf(uint64_t frames) const { return FramesToMs(frames, m_Played.rate); }

    // Whether the bus carried the source bit-exact and, where not, how it differs; after the bus's
    // last frame, once.
    Verdict Found();
    // A source that could not be read again for the check, or "".
    std::string VerdictError() const { return m_Check ? m_Check->Error() : ""; }
    // Before anything arrived, the file is still in the source's format.
    bool Finish(std::string *error) { return (m_Writer.Begun() || m_Writer.Begin(m_Played, error)); }

private:
    uint64_t BusSound() const { return m_Levels ? m_Levels->SoundFrames() : 0; }
    // How many frames `more` has over `less`; none below a millisecond's worth.
    uint64_t Beyond(uint64_t more, uint64_t less) const;

    bool Begin(uint8_t endpoint, std::string *error);
    bool Packet(const usbsim::IsoOutPacket &p, std::string *error);

    Session &m_Session;
    wav::Format m_Played, m_Format;
    std::vector<unsigned> m_Place, m_Speakers;
    std::string m_Fold; // the headset's fold of the stream, when the bus carries that
    std::unique_ptr<Source> m_Expected;
    wav::Writer &m_Writer;
    uint8_t m_Data = 0;
    FrameCutter m_Cutter;
    std::unique_ptr<Levels> m_Levels;
    std::unique_ptr<BitExactCheck> m_Check;
    std::map<unsigned, unsigned> m_Sizes;
    PacketSpan m_Span;
};

} // namespace host
