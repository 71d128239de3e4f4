// "capture": the driver started on a virtual headset whose IN endpoints send a pattern, one of its
// capture endpoints' wave pins read by the audio engine's client into a WAV file, and the recording
// measured and checked against the pattern.
#include "commands.h"
#include "host/bus_accounting.h"
#include "host/stream_match.h"
#include "host/stream_session.h"
#include "host/stream_source.h"

#include <sim/audio_client.h>
#include <sim/usb_iso_engine.h>

#include <algorithm>
#include <cstdio>

namespace host
{

namespace
{

// One capture, step by step, from the started session to the run's end.
class Capture : PinRun
{
public:
    explicit Capture(const Options &options)
        : PinRun(options, "capture"), m_Ramp(options.pattern == "ramp"),
          m_Endpoint(options.endpoint.empty() ? "MicIn00" : options.endpoint)
    {
    }

    int Run()
    {
        std::string failure = m_Session.Start();
        PrintHeadset(m_Options, m_Endpoint,
                     m_Ramp ? "IN source ramp"
                            : "IN source sine 1000 Hz, half scale, each further channel 125 Hz higher");
        if (!failure.empty())
            return NotStarted(failure);
        m_In = IsoEndpoints(m_Session.Headset(), true, false);
        for (const Endpoint &e : m_In)
            m_Session.Iso().SetPattern(e.address,
                                       m_Ramp ? usbsim::IsoPattern::Ramp : usbsim::IsoPattern::Sine,
                                       PatternCheck::kSineHz, PatternCheck::kSineScale);
        std::filesystem::path output;
        sim::audio::FilterRef ref;
        std::string mistake = OutputPath(m_Options, "capture", m_Endpoint, nullptr, &output);
        bool fault = false;
        if (mistake.empty())
            mistake = CheckEndpoint(m_Session, m_Endpoint, true, &ref, &fault);
        if (fault)
            return NotStarted(mistake);
        if (!mistake.empty())
            return Finish("", mistake);

        failure = OpenPin(ref);
        std::string error;
        if (failure.empty() && !(m_Writer.Open(output, &error) && m_Writer.Begin(m_Format, &error)))
            mistake = error;
        if (failure.empty() && mistake.empty())
            failure = RunPin();
        if (!failure.empty() || !mistake.empty())
        {
            ClosePin();
            return Finish(failure, mistake);
        }

        Levels levels(m_Format);
        PatternCheck pattern(m_Format, m_Ramp);
        failure = Record(levels, pattern);
        const sim::audio::PinCounters counters = m_Pin->Counters();
        m_Pin->SetState(KSSTATE_STOP);
        ClosePin();
        if (!failure.empty())
            return Finish(failure);
        return Report(levels, pattern, counters);
    }

private:
    // Opens the pin in the endpoint's own format; "" or the failure.
    std::string OpenPin(const sim::audio::FilterRef &ref)
    {
        std::vector<UCHAR> data;
        {
            sim::audio::Filter probe(ref.Port);
            if (!EndpointFormat(probe, &m_Format, &data))
                return "the pin of " + m_Endpoint + "Wave offers no PCM format";
        }
        return OpenEndpoint(ref, m_Endpoint, data, "its own format " + FormatText(m_Format), &m_Filter,
                            &m_Pin);
    }

    // Records --seconds of what the pin's client reads, taken as it comes, then pauses the pin; "" or
    // the failure.
    std::string Record(Levels &levels, PatternCheck &pattern)
    {
        FrameCutter cutter(m_Format.BlockAlign());
        std::string failure, error;
        const auto take = [&]
        {
            const std::vector<UCHAR> moved = m_Pin->TakeMoved();
            m_Taken += moved.size();
            if (!moved.empty())
                RunTapHook(moved.data(), moved.size());
            bool written = true;
            cutter.Feed(moved.data(), moved.size(),
                        [&](const uint8_t *frame)
                        {
                            levels.Frame(frame);
                            pattern.Frame(frame);
                            written = written && m_Writer.Append(frame, m_Format.BlockAlign(), &error);
                        });
            if (!written)
                failure = error;
        };
        // --seconds on the session's clock: the wall clock in real time, where a pass may take longer
        // than asked.
        const uint64_t start = m_Session.NowMs();
        m_AskedEnd = m_Session.Iso().CurrentFrame() + m_Options.seconds * 1000ul;
        m_Session.CountBefore(m_AskedEnd);
        while (m_Session.NowMs() - start < m_Options.seconds * 1000ull && failure.empty())
        {
            m_Session.Pass(10);
            take();
        }
        // Paused, the stream moves nothing more; its client's books last until the stop.
        m_StopFrame = m_Session.Iso().CurrentFrame();
        m_Pin->SetState(KSSTATE_PAUSE);
        if (failure.empty())
            take();
        return failure;
    }

    // Prints what was recorded and what crossed the bus, and ends the run on what it lost.
    int Report(const Levels &levels, PatternCheck &pattern, const sim::audio::PinCounters &counters)
    {
        levels.Print("Recorded");
        const unsigned block = m_Format.BlockAlign();
        std::vector<CaptureBus> bus;
        uint64_t asked = 0; // the frames the headset sampled in the asked length
        for (const Endpoint &e : m_In)
        {
            bus.push_back({m_Session.Counts(e.address), m_Session.CountsBefore(e.address)});
            const BusCounts &counts = bus.back().whole;
            if (counts.transfers == 0)
                continue;
            asked = std::max(asked, counts.FramesUntil(m_AskedEnd, m_Format.rate));
            PrintTransfers(counts, e.address, counts.packets, counters.Underruns, counters.Backwards, true);
            PrintHistogram("transfer sizes", counts.transferBytes);
            PrintRate(counts.Rate(block), counts.lastStart - counts.firstStart, counts.NoPacketMs());
        }
        CaptureRun run;
        run.format = m_Format;
        run.periodic = pattern.Period() != 0;
        run.askedSeconds = m_Options.seconds;
        run.recordedFrames = m_Taken / block;
        // What an overrun wrote over before the client read it.
        run.overwritten = counters.Moved > m_Taken ? (counters.Moved - m_Taken) / block : 0;
        run.overruns = counters.Underruns;
        run.backwards = counters.Backwards;
        run.askedEnd = m_AskedEnd;
        run.stopFrame = m_StopFrame;
        const Losses losses = CaptureLosses(pattern.Result(asked), bus, run);
        PrintBitExact(std::string(losses.Exact() ? "yes" : "no") + " (against the " +
                      (m_Ramp ? "ramp" : "sine") + ")");
        // A recording that lost audio, or is not what the headset sent, failed, as a play does; what
        // it recorded is written all the same, to be looked at.
        return Finish(losses.Any() ? losses.Line(true) : "", "", &m_Writer);
    }

    const bool m_Ramp;
    const std::string m_Endpoint;
    std::vector<Endpoint> m_In; // the headset's IN data endpoints
    wav::Format m_Format;       // the endpoint's own, the recording's
    uint64_t m_Taken = 0;       // bytes the client read
    // The USB frames the asked length ends at and the stream stopped at.
    unsigned long m_AskedEnd = 0, m_StopFrame = 0;
};

} // namespace

int RunCapture(const Options &options)
{
    return Capture(options).Run();
}

} // namespace host
