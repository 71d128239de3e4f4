// The play's tap on the bus: the OUT data endpoint's packets cut into frames, written, measured and
// checked.
#include "bus_tap.h"

#include <algorithm>
#include <cstdio>

namespace host
{

namespace
{

// The fold a headset makes of the pin's `in` channels to the bus's `out`, as its plain mix-down rows
// give it.
std::string FoldText(unsigned in, unsigned out)
{
    std::string text =
        "the headset folds the " + std::to_string(in) + " channels to " + std::to_string(out) + " on the bus";
    if (in == 8 && out == 2)
        text += ": L = FL + 0.707 FC + LFE + BL + SL, R = FR + 0.707 FC + LFE + BR + SR";
    else if (in == 6 && out == 2)
        text += ": L = FL + 0.707 FC + LFE + BL, R = FR + 0.707 FC + LFE + BR";
    return text;
}

} // namespace

BusTap::BusTap(Session &session, const wav::Format &played, std::vector<unsigned> place,
               std::vector<unsigned> speakers, std::unique_ptr<Source> expected, wav::Writer &writer)
    : m_Session(session), m_Played(played), m_Format(played), m_Place(std::move(place)),
      m_Speakers(std::move(speakers)), m_Expected(std::move(expected)), m_Writer(writer)
{
}

bool BusTap::Drain(std::string *error)
{
    for (const Endpoint &e : IsoEndpoints(m_Session.Headset(), false, false))
    {
        std::vector<usbsim::IsoOutPacket> packets = m_Session.Iso().TakeOutPackets(e.address);
        if (packets.empty() || (m_Data && e.address != m_Data))
            continue;
        if (!m_Data && !Begin(e.address, error))
            return false;
        for (const usbsim::IsoOutPacket &p : packets)
            if (!Packet(p, error))
                return false;
    }
    return true;
}

void BusTap::Print()
{
    if (m_Levels)
        m_Levels->Print("Bus");
    else
        std::printf("Bus      nothing arrived\n");
}

void BusTap::PrintRate() const
{
    const double ms = m_Span.SpanMs();
    if (ms <= 0)
        return;
    host::PrintRate(m_Span.Rate(m_Format.BlockAlign()), unsigned(ms),
                    MsOf(m_Span.GapFrames(m_Played.rate, m_Format.BlockAlign())));
}

Verdict BusTap::Found()
{
    if (!m_Fold.empty())
        return Verdict::NotApplicable(m_Fold);
    // Nothing arrived: the bus lacks the whole of the source.
    if (!m_Check)
        m_Check = std::make_unique<BitExactCheck>(std::move(m_Expected), m_Played, m_Place, m_Speakers);
    return m_Check->Result();
}

uint64_t BusTap::Beyond(uint64_t more, uint64_t less) const
{
    const uint64_t excess = more > less ? more - less : 0;
    return excess >= m_Played.rate / 1000 ? excess : 0;
}

bool BusTap::Begin(uint8_t endpoint, std::string *error)
{
    m_Data = endpoint;
    // The device stream may carry fewer channels than the pin's format (a mix-down) or another
    // sample width: the streaming interface's alternate setting tells.
    m_Format = m_Played;
    const usbsim::IsoStreamFormat bus = m_Session.Iso().StreamFormat(endpoint);
    if (bus.channels && bus.bytesPerSample >= 2 && bus.bytesPerSample <= 4)
    {
        if (bus.channels != m_Format.channels)
            m_Format.channelMask = 0;
        m_Format.channels = bus.channels;
        m_Format.bits = uint16_t(bus.bytesPerSample * 8);
        m_Format.validBits = std::min(m_Format.validBits, m_Format.bits);
    }
    m_Cutter = FrameCutter(m_Format.BlockAlign());
    m_Levels = std::make_unique<Levels>(m_Format);
    std::vector<unsigned> place = m_Place;
    if (m_Format.channels < m_Played.channels)
    {
        // The headset folds the stream to fewer channels: the front pair alone passes the fold
        // as sent; any other speaker is mixed into it.
        if (m_Format.channels < 2 ||
            std::any_of(m_Speakers.begin(), m_Speakers.end(), [](unsigned bit) { return bit > 1; }))
            m_Fold = FoldText(m_Played.channels, m_Format.channels);
        place = m_Speakers;
    }
    if (m_Fold.empty())
        m_Check = std::make_unique<BitExactCheck>(std::move(m_Expected), m_Format, place, m_Speakers);
    return m_Writer.Begin(m_Format, error);
}

bool BusTap::Packet(const usbsim::IsoOutPacket &p, std::string *error)
{
    m_Span.Add(p.frame, p.microframe, p.bytes.size());
    ++m_Sizes[unsigned(p.bytes.size())];
    RunTapHook(p.bytes.data(), p.bytes.size());
    bool written = true;
    m_Cutter.Feed(p.bytes.data(), p.bytes.size(),
                  [&](const uint8_t *frame)
                  {
                      m_Levels->Frame(frame);
                      if (m_Check)
                          m_Check->Frame(frame);
                      written = written && m_Writer.Append(frame, m_Format.BlockAlign(), error);
                  });
    return written;
}

} // namespace host
