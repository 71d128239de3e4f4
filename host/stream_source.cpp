// The sources play reads, the speakers of a channel mask and the data format a pin opens with.
#include "stream_source.h"

#include <ks_guids.h>
#include <pc_filter.h>
#include <pc_wave_format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace host
{

namespace
{

class FileSource : public Source
{
public:
    bool Open(const std::filesystem::path &path, std::string *error, std::string *warning)
    {
        if (!m_Reader.Open(path, error))
            return false;
        const wav::Layout &at = m_Reader.Where();
        m_Format = at.format;
        m_Frames = m_Reader.Frames();
        if (m_Frames == 0)
        {
            *error = path.string() + " holds no audio: its data chunk " +
                     (at.declaredBytes ? "says " + std::to_string(at.declaredBytes) +
                                             " bytes, the file holds " + std::to_string(at.dataBytes)
                                       : "is empty");
            return false;
        }
        if (m_Frames > uint64_t(kMaxSeconds) * m_Format.rate)
        {
            *error = path.string() + " lasts " + std::to_string(m_Frames / m_Format.rate) +
                     " s; play takes at most " + std::to_string(kMaxSeconds) + " s";
            return false;
        }
        if (at.declaredBytes > at.dataBytes + m_Format.BlockAlign() - 1)
            *warning = path.string() + " is cut short: its data chunk says " +
                       std::to_string(at.declaredBytes) + " bytes, the file holds " +
                       std::to_string(at.dataBytes) + "; playing those";
        else if (at.secondData)
            *warning = path.string() + " holds a second data chunk of " + std::to_string(at.secondDataBytes) +
                       " bytes after the first; playing the first only";
        return true;
    }
    size_t Read(uint8_t *out, size_t frames, std::string *error) override
    {
        return m_Reader.Read(out, frames, error);
    }

private:
    wav::Reader m_Reader;
};

// A sine at half scale in every channel, made as it is read.
class ToneSource : public Source
{
public:
    explicit ToneSource(const Tone &tone) : m_Tone(tone)
    {
        m_Format = {tone.channels, tone.rate, tone.bits, tone.bits, 0};
        m_Frames = uint64_t(std::floor(tone.seconds * tone.rate));
        m_Full = std::ldexp(1.0, int(tone.bits) - 1) - 1;
    }
    size_t Read(uint8_t *out, size_t frames, std::string *) override
    {
        const size_t take = size_t(std::min<uint64_t>(frames, m_Frames - m_At));
        const unsigned width = m_Tone.bits / 8;
        for (size_t f = 0; f < take; ++f, ++m_At)
        {
            const int64_t v =
                std::llround(0.5 * m_Full * std::sin(2 * M_PI * m_Tone.hz * double(m_At) / m_Tone.rate));
            for (unsigned c = 0; c < m_Tone.channels; ++c)
                for (unsigned b = 0; b < width; ++b)
                    *out++ = uint8_t(uint64_t(v) >> (8 * b));
        }
        return take;
    }

private:
    Tone m_Tone;
    double m_Full = 0;
    uint64_t m_At = 0;
};

// The speakers of a channel mask's bits, lowest first, as the WAVE format orders them.
constexpr const char *kSpeakers[] = {
    "front-left",      "front-right",      "front-centre",         "LFE",
    "back-left",       "back-right",       "front-left-of-centre", "front-right-of-centre",
    "back-centre",     "side-left",        "side-right",           "top-centre",
    "top-front-left",  "top-front-centre", "top-front-right",      "top-back-left",
    "top-back-centre", "top-back-right"};

} // namespace

std::filesystem::path InputPath(const Options &options)
{
    return options.input.empty() ? options.examples / "play-example.wav" : options.input;
}

// The source --tone or --input names (the example without either), checked whole before a byte plays.
std::unique_ptr<Source> OpenSource(const Options &options, std::string *error, std::string *warning)
{
    if (options.tone)
        return std::make_unique<ToneSource>(*options.tone);
    auto file = std::make_unique<FileSource>();
    if (!file->Open(InputPath(options), error, warning))
        return nullptr;
    return file;
}

std::vector<UCHAR> PinFormat(const wav::Format &f)
{
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = f.channels;
    wave.Format.nSamplesPerSec = f.rate;
    wave.Format.nBlockAlign = f.BlockAlign();
    wave.Format.nAvgBytesPerSec = f.rate * f.BlockAlign();
    wave.Format.wBitsPerSample = f.bits;
    wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave.Samples.wValidBitsPerSample = f.validBits;
    wave.dwChannelMask = f.channelMask ? f.channelMask : (1u << f.channels) - 1;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::vector<UCHAR> data(sizeof(KSDATAFORMAT) + sizeof(wave));
    const KSDATAFORMAT header{ULONG(data.size()),
                              0,
                              0,
                              0,
                              KSDATAFORMAT_TYPE_AUDIO,
                              KSDATAFORMAT_SUBTYPE_PCM,
                              KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    std::memcpy(data.data(), &header, sizeof(header));
    std::memcpy(data.data() + sizeof(header), &wave, sizeof(wave));
    return data;
}

std::string FormatText(const wav::Format &f)
{
    return std::to_string(f.rate) + " Hz, " + std::to_string(f.channels) + " ch, " + std::to_string(f.bits) +
           "-bit";
}

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", unsigned(value));
    return text;
}

std::string SpeakerName(unsigned bit)
{
    return bit < std::size(kSpeakers) ? kSpeakers[bit] : "speaker bit " + std::to_string(bit);
}

// The speaker bit of each channel of a mask: its set bits from the lowest, one per channel.
std::vector<unsigned> SpeakerBits(uint32_t mask)
{
    std::vector<unsigned> bits;
    for (unsigned bit = 0; bit < 32; ++bit)
        if (mask >> bit & 1)
            bits.push_back(bit);
    return bits;
}

// "front-left, front-right, ..." for a mask.
std::string SpeakerList(uint32_t mask)
{
    std::string out;
    for (unsigned bit : SpeakerBits(mask))
        out += (out.empty() ? "" : ", ") + SpeakerName(bit);
    return out;
}

// A pin format for messages: the format and its speakers.
std::string PinText(const wav::Format &f)
{
    return FormatText(f) + ", speakers " + Hex(f.channelMask);
}

// The speakers a source's channels stand for: an extensible file's mask, else the default layout of
// its channel count (quad, 5.1 and 7.1 as the WAVE format gives them; mono on the front-left speaker
// and the other counts on the first speakers of the standard order). Bits past the channels name no
// channel and are dropped. "" or why the mask cannot be played.
std::string SourceSpeakers(const wav::Format &f, uint32_t *mask)
{
    uint32_t m = f.channelMask;
    if (!m)
        m = f.channels == 4   ? 0x33
            : f.channels == 6 ? 0x3F
            : f.channels == 8 ? 0x63F
                              : (1u << f.channels) - 1;
    const std::vector<unsigned> bits = SpeakerBits(m);
    if (bits.size() < f.channels)
        return "its channel mask " + Hex(m) + " names " + std::to_string(bits.size()) + " speakers for its " +
               std::to_string(f.channels) + " channels";
    *mask = 0;
    for (unsigned c = 0; c < f.channels; ++c)
        *mask |= 1u << bits[c];
    return "";
}

// The channel of `wide` that carries each source channel: the one of its speaker. "" or the first
// source speaker `wide` has not got.
std::string PlaceBySpeaker(uint32_t source, uint32_t wide, std::vector<unsigned> *place)
{
    const std::vector<unsigned> have = SpeakerBits(wide);
    place->clear();
    for (unsigned bit : SpeakerBits(source))
    {
        const auto at = std::find(have.begin(), have.end(), bit);
        if (at == have.end())
            return SpeakerName(bit) + " speaker for the source's channel " + std::to_string(place->size());
        place->push_back(unsigned(at - have.begin()));
    }
    return "";
}

void PlaceFrame(const uint8_t *src, uint8_t *dst, const std::vector<unsigned> &place, unsigned width)
{
    for (unsigned c = 0; c < place.size(); ++c)
        std::memcpy(dst + place[c] * width, src + c * width, width);
}

} // namespace host
