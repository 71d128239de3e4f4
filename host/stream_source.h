// What play plays and how its channels meet a pin's: the source (a WAV file or a tone, read block by
// block), the speakers of a channel mask, and the data format a pin opens with.
#pragma once

#include <ntkernel.h>

#include "host/cli/options.h"
#include "host/wav/wav_file.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace host
{

// What play plays, read block by block as the pin takes it, so nothing holds the whole of it.
class Source
{
public:
    virtual ~Source() = default;
    const wav::Format &Format() const { return m_Format; }
    uint64_t Frames() const { return m_Frames; }
    // Up to `frames` whole frames; 0 at the end or on an error (then `error` says which).
    virtual size_t Read(uint8_t *out, size_t frames, std::string *error) = 0;
    // Where a source whose frames tell their place holds the `count` frames at `frames` (in its own
    // format): the place nearest `near`. False where it holds them nowhere or cannot tell, as a file
    // or a tone cannot, which a matcher looks for in what it read.
    virtual bool Find(const uint8_t * /*frames*/, size_t /*count*/, uint64_t /*near*/,
                      uint64_t * /*at*/) const
    {
        return false;
    }

protected:
    wav::Format m_Format;
    uint64_t m_Frames = 0;
};

// The file --input names, the example without it.
std::filesystem::path InputPath(const Options &options);

// The source --tone or --input names (the example without either), checked whole before a byte
// plays; null with `error`. `warning`: what of the file is not played, or "".
std::unique_ptr<Source> OpenSource(const Options &options, std::string *error, std::string *warning);

// "48000 Hz, 2 ch, 16-bit".
std::string FormatText(const wav::Format &f);
// "0x3F".
std::string Hex(uint32_t value);
// A pin format for messages: the format and its speakers.
std::string PinText(const wav::Format &f);
// The KSDATAFORMAT and WAVEFORMATEXTENSIBLE a pin opens with in `f`.
std::vector<UCHAR> PinFormat(const wav::Format &f);

// The speaker bit of each channel of a mask: its set bits from the lowest, one per channel.
std::vector<unsigned> SpeakerBits(uint32_t mask);
// "front-left", ... for a speaker bit.
std::string SpeakerName(unsigned bit);
// "front-left, front-right, ..." for a mask.
std::string SpeakerList(uint32_t mask);
// The speakers a source's channels stand for: an extensible file's mask, else the default layout of
// its channel count (quad, 5.1 and 7.1 as the WAVE format gives them; mono on the front-left speaker
// and the other counts on the first speakers of the standard order). Bits past the channels name no
// channel and are dropped. "" or why the mask cannot be played.
std::string SourceSpeakers(const wav::Format &f, uint32_t *mask);
// The channel of `wide` that carries each source channel: the one of its speaker. "" or the first
// source speaker `wide` has not got.
std::string PlaceBySpeaker(uint32_t source, uint32_t wide, std::vector<unsigned> *place);
// Puts each channel of the frame `src` on the channel `place[c]` of the frame `dst`, samples of
// `width` bytes; `dst`'s other channels are left as they are.
void PlaceFrame(const uint8_t *src, uint8_t *dst, const std::vector<unsigned> &place, unsigned width);

} // namespace host
