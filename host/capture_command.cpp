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
                     std::string("IN source ") + (m_Ramp ? "ramp" : "sine 1000 Hz, half scale"));
        if (!failure.empty())
            return NotStarted(failure);
        m_In = IsoEndpoints(m_Session.Headset(), true, false);
        for (const Endpoint &e : m_In)
            m_Session.Iso().SetPattern(
                e.address, m_Ramp ? usbsim::IsoPattern::Ramp : usbsim::IsoPattern::Sine, 1000.0, 0.5);
        std::filesystem::path output;
        sim::audio::FilterRef ref;
        std::string mistake = OutputPath(m_Options, "capture", m_Endpoint, nullptr, &output);
        if (mistake.empty())
            mistake = CheckEndpoint(m_Session, m_Endpoint, true, &ref);
        if (!mistake.empty())
            return Finish("", mistake);

        failure = OpenPin(ref);
        std::string error;
        if (failure.empty() && !(m_Writer.Open(output, &error) && m_Writer.Begin(m_Format, &error)))
            mistake = error;
        if (failure.empty() && mistake.empty())
        {
            RunPinHook(*m_Pin);
            const NTSTATUS status = m_Pin->SetState(KSSTATE_RUN);
            if (!NT_SUCCESS(status))
                failure = PinDidNotRun(m_Session, *m_Pin, status);
        }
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
        while (m_Session.NowMs() - start < m_Options.seconds * 1000ull && failure.empty())
        {
            m_Session.Pass(10);
            take();
        }
        // Paused, the stream moves nothing more; its client's books last until the stop.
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
        Losses losses;
        losses.underruns = counters.Underruns;
        losses.backwards = counters.Backwards;
        const uint64_t frames = m_Taken / block;
        if (frames < uint64_t(m_Options.seconds) * m_Format.rate)
        {
            char text[96];
            std::snprintf(text, sizeof text, "the recording holds %.3f s where %u s were asked",
                          double(frames) / m_Format.rate, m_Options.seconds);
            losses.unfinished = text;
        }
        // What the bus did not bring of what the headset's clock ran past: no packet, a short or an
        // empty one; and what an overrun wrote over before the client read it.
        uint64_t busLacking = counters.Moved > m_Taken ? (counters.Moved - m_Taken) / block : 0;
        for (const Endpoint &e : m_In)
        {
            const BusCounts counts = m_Session.Counts(e.address);
            losses.failed += counts.errors;
            if (counts.transfers == 0)
                continue;
            losses.silentMs += counts.NoPacketMs();
            busLacking += counts.GapFrames(block, m_Format.rate);
            PrintTransfers(counts, e.address, counts.packets, counters.Underruns, counters.Backwards, true);
            PrintHistogram("transfer sizes", counts.transferBytes);
            PrintRate(counts.Rate(block), counts.lastStart - counts.firstStart, counts.NoPacketMs());
        }
        // The recording against the pattern, by content: the ramp counts its frames, so what the
        // recording lacks, holds twice or holds that is not the ramp's is counted exactly. The sine
        // repeats every period: only what is not a whole number of periods shows in it, so what it
        // lacks is also counted on the bus, the larger figure kept.
        const Verdict verdict = pattern.Result();
        PrintBitExact(std::string(verdict.found == Verdict::Found::Exact ? "yes" : "no") + " (against the " +
                      (m_Ramp ? "ramp" : "sine") + ")");
        const uint64_t lacking = pattern.Period() ? std::max(verdict.lacking, busLacking) : verdict.lacking;
        losses.lackingMs = FiguredMs(lacking, m_Format.rate);
        losses.twiceMs = FiguredMs(verdict.twice, m_Format.rate);
        losses.alteredMs = FiguredMs(verdict.altered, m_Format.rate);
        // A recording that lost audio, or is not what the headset sent, failed, as a play does; what
        // it recorded is written all the same, to be looked at.
        return Finish(losses.Any() ? losses.Line(true) : "", "", &m_Writer);
    }

    const bool m_Ramp;
    const std::string m_Endpoint;
    std::vector<Endpoint> m_In; // the headset's IN data endpoints
    wav::Format m_Format;       // the endpoint's own, the recording's
    uint64_t m_Taken = 0;       // bytes the client read
};

} // namespace

int RunCapture(const Options &options)
{
    return Capture(options).Run();
}

} // namespace host
