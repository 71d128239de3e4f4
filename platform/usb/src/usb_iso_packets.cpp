// What one isochronous packet carries: the IN sources (audio patterns sized by the stream rate,
// explicit feedback), the OUT sink, and the scripted zero-length, short and error packets.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "usb_iso_internal.h"

namespace usbsim
{

namespace
{

// A channel of the pattern in a sample of `bits` bits: its samples, worked out the same way one at a
// time and by the run.
class ChannelPattern
{
public:
    ChannelPattern(IsoPattern pattern, double frequencyHz, double amplitude, uint32_t rate, unsigned channel,
                   unsigned bits)
        : m_Pattern(pattern), m_Channel(channel), m_Bits(bits), m_Mask((uint64_t(1) << bits) - 1),
          m_Scale(amplitude * double((uint64_t(1) << (bits - 1)) - 1)),
          m_Omega(2.0 * M_PI * (frequencyHz * (8 + channel) / 8) / (rate ? rate : 48000.0))
    {
    }
    uint32_t operator()(uint64_t n) const
    {
        switch (m_Pattern)
        {
        case IsoPattern::Silence:
            break;
        case IsoPattern::Ramp:
            return uint32_t(((2 * (n >> m_Bits) + 1) * (n & m_Mask) + m_Channel) & m_Mask);
        case IsoPattern::Sine:
            return uint32_t(
                uint64_t(std::llround(m_Scale * std::sin(m_Omega * double(n))) + (m_Bits == 8 ? 0x80 : 0)) &
                m_Mask);
        }
        return m_Bits == 8 ? 0x80 : 0; // 8-bit PCM is unsigned
    }

private:
    IsoPattern m_Pattern;
    unsigned m_Channel, m_Bits;
    uint64_t m_Mask;
    double m_Scale, m_Omega;
};

} // namespace

uint32_t IsoPatternSample(IsoPattern pattern, double frequencyHz, double amplitude, uint32_t rate, uint64_t n,
                          unsigned channel, unsigned bytes)
{
    return ChannelPattern(pattern, frequencyHz, amplitude, rate, channel, 8 * std::clamp(bytes, 1u, 4u))(n);
}

void IsoPatternFrames(IsoPattern pattern, double frequencyHz, double amplitude, uint32_t rate, uint64_t first,
                      size_t frames, unsigned channels, unsigned bytes, uint8_t *out)
{
    bytes = std::clamp(bytes, 1u, 4u);
    for (unsigned c = 0; c < channels; ++c)
    {
        const ChannelPattern sample(pattern, frequencyHz, amplitude, rate, c, 8 * bytes);
        uint8_t *at = out + c * bytes;
        for (size_t f = 0; f < frames; ++f, at += channels * bytes)
        {
            const uint32_t v = sample(first + f);
            for (unsigned b = 0; b < bytes; ++b)
                at[b] = uint8_t(v >> (8 * b));
        }
    }
}

} // namespace usbsim

namespace usbsim::iso
{

namespace
{

// Takes the script for this packet, if any.
bool TakeScript(Endpoint &ep, uint64_t sequence, PacketScriptEntry &out)
{
    auto it = ep.packetScripts.find(sequence);
    if (it == ep.packetScripts.end())
        return false;
    out = it->second;
    ep.packetScripts.erase(it);
    return true;
}

// Frames the stream produces in the next packet interval: rate / packets per second, with the
// remainder carried so that the long-run average is exact.
uint64_t NextFrames(Endpoint &ep, uint32_t perFrame, uint64_t intervals = 1)
{
    const uint64_t packetsPerSecond = uint64_t(perFrame) * 1000;
    ep.accumulator += ep.format.sampleRate * intervals;
    const uint64_t frames = ep.accumulator / packetsPerSecond;
    ep.accumulator %= packetsPerSecond;
    return frames;
}

// Runs the source's clock up to the packet at microframe `at`: the intervals between its last packet
// and this one carried nothing of what it sampled.
void RunClock(Endpoint &ep, uint64_t at, uint32_t perFrame)
{
    const uint64_t step = 8 / std::clamp<uint32_t>(perFrame, 1, 8);
    if (ep.clocked && at > ep.clockAt)
        ep.sampleIndex += NextFrames(ep, perFrame, (at - ep.clockAt) / step);
    if (!ep.clocked || at >= ep.clockAt)
        ep.clockAt = at + step;
    ep.clocked = true;
}

// Writes `frames` frames of the pattern from sample frame `first`, at most `limit` bytes.
void WriteFrames(const Endpoint &ep, uint8_t *dst, uint64_t first, uint32_t frames, ULONG limit)
{
    const unsigned bps = std::clamp<unsigned>(ep.format.bytesPerSample, 1, 4);
    const unsigned channels = std::max<unsigned>(ep.format.channels, 1), block = bps * channels;
    const uint32_t whole = std::min<uint32_t>(frames, limit / block);
    IsoPatternFrames(ep.pattern, ep.frequency, ep.amplitude, ep.format.sampleRate, first, whole, channels,
                     bps, dst);
    if (whole < frames && limit % block)
    {
        // A packet cut short within a frame carries that frame's first bytes.
        std::vector<uint8_t> last(block);
        IsoPatternFrames(ep.pattern, ep.frequency, ep.amplitude, ep.format.sampleRate, first + whole, 1,
                         channels, bps, last.data());
        std::memcpy(dst + whole * block, last.data(), limit % block);
    }
}

} // namespace

uint32_t DefaultFeedback(uint32_t sampleRate, bool highSpeed)
{
    return highSpeed ? uint32_t(uint64_t(sampleRate) * 65536 / 8000)
                     : uint32_t(uint64_t(sampleRate) * 16384 / 1000);
}

PacketResult ServeIn(Endpoint &ep, const PacketContext &ctx)
{
    PacketScriptEntry script{};
    const bool scripted = TakeScript(ep, ctx.sequence, script);
    const ULONG cap = std::min<ULONG>(ctx.slot, ctx.maxBytes);
    const bool feedback = ctx.feedbackPipe || ep.feedbackSet;
    const unsigned block = std::max<unsigned>(1, unsigned(std::max<unsigned>(ep.format.channels, 1)) *
                                                     std::clamp<unsigned>(ep.format.bytesPerSample, 1, 4));
    // The device's clock runs whatever the bus does with the packet: a lost packet loses its frames.
    uint32_t nominal = 0;
    if (!feedback && ep.format.sampleRate)
        RunClock(ep, ctx.at, ctx.perFrame);
    if (!feedback)
        nominal = ep.format.sampleRate ? uint32_t(NextFrames(ep, ctx.perFrame)) : uint32_t(cap / block);
    const uint64_t first = ep.sampleIndex;
    ep.sampleIndex += nominal;
    if (ctx.failed)
        return {0, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW};
    if (scripted && script.kind == IsoPacketScript::Error)
        return {0, script.status};
    if (scripted && script.kind == IsoPacketScript::ZeroLength)
        return {0, USBD_STATUS_SUCCESS};
    ULONG length;
    if (feedback)
    {
        const uint32_t value =
            ep.feedbackSet ? ep.feedback : DefaultFeedback(ep.format.sampleRate, ctx.highSpeed);
        length = std::min<ULONG>(ctx.highSpeed ? 4 : 3, cap);
        if (scripted && script.kind == IsoPacketScript::Short)
            length = std::min<ULONG>(length, script.bytes);
        for (ULONG b = 0; b < length; ++b)
            ctx.buffer[b] = uint8_t(value >> (8 * b));
        return {length, USBD_STATUS_SUCCESS};
    }
    const uint32_t frames = std::min<uint32_t>(nominal, uint32_t(cap / block));
    length = frames * block;
    if (scripted && script.kind == IsoPacketScript::Short)
        length = std::min<ULONG>(length, script.bytes);
    WriteFrames(ep, ctx.buffer, first, frames, length);
    return {length, USBD_STATUS_SUCCESS};
}

PacketResult ServeOut(Endpoint &ep, const PacketContext &ctx, ULONG length)
{
    PacketScriptEntry script{};
    const bool scripted = TakeScript(ep, ctx.sequence, script);
    if (ctx.failed)
        return {0, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW};
    if (scripted && script.kind == IsoPacketScript::Error)
        return {0, script.status};
    ep.outBytes += length;
    ++ep.outPackets;
    if (ctx.keepOut)
        ep.out.push_back(
            IsoOutPacket{ctx.frame, ctx.microframe, std::vector<uint8_t>(ctx.buffer, ctx.buffer + length)});
    return {length, USBD_STATUS_SUCCESS};
}

} // namespace usbsim::iso
