// "play": the driver started on a virtual headset, one of its render endpoints' wave pins opened by
// the audio engine's client, the source played through it, and what reached the bus written out,
// measured and checked against the source.
#include "commands.h"
#include "host/bus_accounting.h"
#include "host/stream_match.h"
#include "host/bus_tap.h"
#include "host/stream_session.h"
#include "host/stream_source.h"

#include <sim/audio_client.h>

#include <cstdio>
#include <numeric>

namespace host
{

namespace
{

// How long past its length a play waits for the source to play out: far more than the pauses of
// the recoveries a run may go through.
constexpr unsigned kPlayOutMs = 5000;

// What plays: the source's frames, each channel on the pin's channel of its speaker (`place`), the
// others silent.
class Feed
{
public:
    Feed(Source &source, const wav::Format &played, std::vector<unsigned> place)
        : m_Source(source), m_Played(played), m_Place(std::move(place)), m_Levels(source.Format())
    {
        // Each channel on its own: the source's blocks play as read.
        m_Identity =
            m_Place.size() == m_Played.channels && m_Source.Format().BlockAlign() == m_Played.BlockAlign();
        for (unsigned c = 0; c < m_Place.size(); ++c)
            m_Identity = m_Identity && m_Place[c] == c;
    }

    // Queues source frames until the pin holds `ahead` bytes; false with `error` on a read error.
    bool TopUp(sim::audio::Pin &pin, size_t ahead, std::string *error)
    {
        const size_t in = m_Source.Format().BlockAlign(), out = m_Played.BlockAlign();
        const unsigned width = m_Played.bits / 8;
        while (!m_Done && pin.SourceQueued() < ahead)
        {
            const size_t frames = ReadBlock(error);
            if (frames == 0)
            {
                // Silence after the source's last frame is its end, not a feed that fell behind.
                if (error->empty())
                    pin.EndSource();
                return error->empty();
            }
            if (m_Identity)
            {
                pin.AppendSource(m_Block.data(), frames * in);
                continue;
            }
            m_Wide.assign(frames * out, 0);
            for (size_t f = 0; f < frames; ++f)
                PlaceFrame(&m_Block[f * in], &m_Wide[f * out], m_Place, width);
            pin.AppendSource(m_Wide.data(), m_Wide.size());
        }
        return true;
    }
    // Reads what the pin never took, for the source's levels only: a source that did not play out is
    // measured whole all the same. False with `error` on a read error.
    bool ReadRest(std::string *error)
    {
        while (!m_Done)
            ReadBlock(error);
        return error->empty();
    }
    const Levels &SourceLevels() const { return m_Levels; }

private:
    // The source's next block into m_Block, measured; 0 at its end or on a read error.
    size_t ReadBlock(std::string *error)
    {
        const size_t in = m_Source.Format().BlockAlign();
        m_Block.resize(kBlockFrames * in);
        const size_t frames = m_Source.Read(m_Block.data(), kBlockFrames, error);
        m_Done = frames == 0;
        for (size_t f = 0; f < frames; ++f)
            m_Levels.Frame(&m_Block[f * in]);
        return frames;
    }

    static constexpr size_t kBlockFrames = 1024;
    Source &m_Source;
    wav::Format m_Played;
    std::vector<unsigned> m_Place;
    Levels m_Levels;
    std::vector<uint8_t> m_Block, m_Wide;
    bool m_Identity = false;
    bool m_Done = false;
};

// One play, step by step, from the started session to the run's end.
class Play : PinRun
{
public:
    Play(const Options &options, std::unique_ptr<Source> source, uint32_t sourceMask)
        : PinRun(options, "play"), m_Input(InputPath(options)), m_Source(std::move(source)),
          m_SourceMask(sourceMask)
    {
    }

    int Run()
    {
        std::string failure = m_Session.Start();
        m_Endpoint = !m_Options.endpoint.empty() ? m_Options.endpoint
                     : failure.empty()           ? DefaultRenderEndpoint(m_Session)
                                                 : "HPOut00";
        PrintHeader();
        if (!failure.empty())
            return NotStarted(failure);
        std::filesystem::path output;
        sim::audio::FilterRef ref;
        std::string mistake =
            OutputPath(m_Options, "bus", m_Endpoint, m_Options.tone ? nullptr : &m_Input, &output);
        bool fault = false;
        if (mistake.empty())
            mistake = CheckEndpoint(m_Session, m_Endpoint, false, &ref, &fault);
        if (fault)
            return NotStarted(mistake);
        if (!mistake.empty())
            return Finish("", mistake);

        mistake = OpenPin(ref);
        // What an endpoint takes comes from the headset's answers: after a start where one failed or
        // came cut short, a refusal of the source is the headset's fault, not the user's.
        const std::string after =
            mistake.empty() ? "" : AfterFailedRequests(0, SIZE_MAX, m_Session.Clean().refused);
        if (!after.empty())
        {
            ClosePin();
            return NotStarted(mistake + after);
        }
        if (mistake.empty() && !m_Options.surround.empty())
            mistake = SwitchSurround();
        std::string error, warning;
        if (mistake.empty() && !m_Writer.Open(output, &error))
            mistake = error;
        std::unique_ptr<Source> expected =
            mistake.empty() ? OpenSource(m_Options, &error, &warning) : nullptr;
        if (mistake.empty() && !expected)
            failure = "the source cannot be read again: " + error;
        if (!mistake.empty() || !failure.empty())
        {
            ClosePin();
            return Finish(failure, mistake);
        }

        Feed feed(*m_Source, m_Played, m_Place);
        BusTap tap(m_Session, m_Played, m_Place, SpeakerBits(m_SourceMask), std::move(expected), m_Writer);
        failure = Stream(feed, tap);
        const sim::audio::PinCounters counters = m_Pin->Counters();
        m_StopFrame = m_Session.Iso().CurrentFrame();
        m_Pin->SetState(KSSTATE_STOP);
        ClosePin();
        if (failure.empty() && !tap.Drain(&error))
            failure = error;
        if (!failure.empty())
            return Finish(failure);
        return Report(feed, tap, counters);
    }

private:
    void PrintHeader() const
    {
        PrintHeadset(m_Options, m_Endpoint, "");
        std::printf("Source     %s, %.3f s, %s\n", FormatText(m_Source->Format()).c_str(),
                    double(m_Source->Frames()) / m_Source->Format().rate,
                    m_Options.tone ? "a tone made as it plays" : m_Input.string().c_str());
    }

    // Opens the pin in the format it is offered: the source's own speakers first. An endpoint that
    // takes only a wider layout (the 7.1 effect headsets) gets each source channel on the channel of
    // its speaker and silence on the others, as the system's mixer would; a speaker it has not got is
    // refused by name, also where the endpoint has as many channels on other speakers. "" or the
    // mistake.
    std::string OpenPin(const sim::audio::FilterRef &ref)
    {
        m_Played = m_Source->Format();
        m_Played.channelMask = m_SourceMask;
        m_Place.resize(m_Played.channels);
        std::iota(m_Place.begin(), m_Place.end(), 0u);
        std::string mistake =
            OpenEndpoint(ref, m_Endpoint, PinFormat(m_Played), PinText(m_Played), &m_Filter, &m_Pin);
        wav::Format own;
        std::vector<UCHAR> ownData;
        if (mistake.empty() ||
            !EndpointFormat(*std::make_unique<sim::audio::Filter>(ref.Port), &own, &ownData) ||
            !own.channelMask || own.channels < m_Played.channels || own.channelMask == m_SourceMask)
            return mistake;
        const std::string missing = PlaceBySpeaker(m_SourceMask, own.channelMask, &m_Place);
        if (!missing.empty())
            return m_Endpoint + " has no " + missing + ": its channels are " + Hex(own.channelMask) + " (" +
                   SpeakerList(own.channelMask) + ")";
        // Refused wide too, the source's own format is the one the message names.
        wav::Format wide = m_Played;
        wide.channels = own.channels;
        wide.channelMask = own.channelMask;
        if (!OpenEndpoint(ref, m_Endpoint, PinFormat(wide), PinText(wide), &m_Filter, &m_Pin).empty())
            return mistake;
        m_Played = wide;
        std::printf("Source     placed on the endpoint's %u channels (mask %s) by speaker, the others "
                    "silent\n",
                    own.channels, Hex(own.channelMask).c_str());
        return "";
    }

    // Switches the surround node as --surround asks; "" or the mistake.
    std::string SwitchSurround() const
    {
        const std::string mistake = SetSurround(m_Options.surround == "on");
        if (!mistake.empty())
            return "--surround " + m_Options.surround + ": " + mistake;
        std::printf("Surround   %s%s\n", m_Options.surround.c_str(),
                    SurroundRunsInTheDriver(m_Options.device)
                        ? ""
                        : " (switched in the headset itself: the bus carries the stream as sent)");
        return "";
    }

    // Runs the pin until the source has played out, the bus taken as it goes; "" or the failure.
    std::string Stream(Feed &feed, BusTap &tap)
    {
        // The pin's client keeps a buffer's worth and 100 ms queued ahead of what it writes.
        m_Pin->KeepMoved(FALSE);
        const size_t ahead = m_Pin->BufferSize() + m_Played.rate / 10 * m_Played.BlockAlign();
        std::string readError, error;
        if (!feed.TopUp(*m_Pin, ahead, &readError))
            return "the source could not be read: " + readError;
        if (std::string notRun = RunPin(); !notRun.empty())
            return notRun;
        // The source until it has played out: read to its end and the stream's position past its
        // last byte, which a recovery's pause and silence the client played for a feed that fell
        // behind hold back. Then the transfers still in flight and a little silence.
        const uint64_t ms = m_Source->Frames() * 1000 / m_Played.rate;
        std::string failure;
        uint64_t ran = 0;
        const auto pass = [&]
        {
            m_Session.Pass(10);
            ran += 10;
            if (!FeedHeld(ran) && !feed.TopUp(*m_Pin, ahead, &readError))
                failure = "the source could not be read: " + readError;
            else if (!tap.Drain(&error))
                failure = error;
        };
        for (uint64_t t = 0; failure.empty() && !m_Pin->SourcePlayed() && t < ms + kPlayOutMs; t += 10)
            pass();
        const uint64_t position = m_Pin->Counters().Position;
        if (failure.empty() && !m_Pin->SourcePlayed())
        {
            char text[160];
            std::snprintf(text, sizeof text,
                          "the source had not played out %.1f s after its length (the stream's position "
                          "stood at %.3f s of %.3f s)",
                          kPlayOutMs / 1000.0, double(position) / m_Played.BlockAlign() / m_Played.rate,
                          double(m_Source->Frames()) / m_Played.rate);
            m_Unfinished = text;
            if (!feed.ReadRest(&readError))
                failure = "the source could not be read: " + readError;
        }
        for (uint64_t tail = 0; failure.empty() && tail < 100; tail += 10)
            pass();
        return failure;
    }

    // Prints what the source and the bus were and ends the run on what it lost.
    int Report(const Feed &feed, BusTap &tap, const sim::audio::PinCounters &counters)
    {
        feed.SourceLevels().Print("Source");
        tap.Print();
        const uint8_t data = tap.DataEndpoint();
        const BusCounts counts = m_Session.Counts(data);
        PrintTransfers(counts, data, tap.Packets().Packets(), counters.Underruns, counters.Backwards, false);
        tap.PrintPackets();
        const auto feedback = IsoEndpoints(m_Session.Headset(), true, true);
        if (feedback.empty())
            std::printf("feedback   none (the endpoint adapts)\n");
        for (const Endpoint &e : feedback)
            std::printf("feedback   %u transfers on endpoint 0x%02X\n", m_Session.Counts(e.address).transfers,
                        e.address);
        tap.PrintRate();
        // A bus the headset's effects processed cannot carry the source bit for bit: the check would
        // only ever say no.
        const Verdict verdict =
            RenderPathProcessed(m_Options.device)
                ? Verdict::NotApplicable("the headset's room effect processes its render stream")
                : tap.Found();
        PrintBitExact(verdict.Text());
        // What reached the bus is written, a failed run's too, to be looked at.
        std::string error;
        if (!tap.Finish(&error))
            return Finish(error);
        if (!tap.VerdictError().empty())
            return Finish("the source could not be read again: " + tap.VerdictError(), "", &m_Writer);
        // A run that lost audio failed, however loaded the machine that ran it, and so did one whose
        // transfers failed though the source arrived whole: the bus went silent meanwhile. So did one
        // whose bus is not the source: played twice, out of order or altered. Where the content
        // cannot be checked, only a sound shorter than the source's tells of audio lost.
        Losses losses = PlayFigures(verdict, tap.Packets(), tap.Format(), m_StopFrame);
        losses.failed = counts.errors;
        losses.underruns = counters.Underruns;
        losses.dryFeeds = counters.DryFeeds;
        losses.backwards = counters.Backwards;
        if (!losses.checked)
            losses.shorterMs = tap.MsOf(tap.ShorterFrames(feed.SourceLevels().SoundFrames()));
        losses.unfinished = m_Unfinished;
        return Finish(losses.Any() ? losses.Line(false) : "", "", &m_Writer);
    }

    const std::filesystem::path m_Input;
    std::unique_ptr<Source> m_Source;
    const uint32_t m_SourceMask;
    std::string m_Endpoint;
    std::string m_Unfinished;      // why the source did not play out
    unsigned long m_StopFrame = 0; // the USB frame the stream stopped at
    wav::Format m_Played;          // the pin's format
    std::vector<unsigned> m_Place; // the pin's channel of each source channel
};

} // namespace

int RunPlay(const Options &options)
{
    std::string error, warning;
    std::unique_ptr<Source> source = OpenSource(options, &error, &warning);
    if (!source)
    {
        std::fprintf(stderr, "zelko-host: play: %s\n", OneLine(error).c_str());
        return 2;
    }
    uint32_t sourceMask = 0;
    error = SourceSpeakers(source->Format(), &sourceMask);
    if (!error.empty())
    {
        std::fprintf(stderr, "zelko-host: play: %s: %s\n", OneLine(InputPath(options).string()).c_str(),
                     OneLine(error).c_str());
        return 2;
    }
    if (!warning.empty())
        std::fprintf(stderr, "zelko-host: play: warning: %s\n", OneLine(warning).c_str());
    return Play(options, std::move(source), sourceMask).Run();
}

} // namespace host
