// The session play and capture run in, and the headset's endpoints as their pins meet them.
#include "stream_session.h"

#include <ks_guids.h>
#include <sim/kernel_sim.h>
#include <sim/pnp_sim.h>
#include <sim/portcls_sim.h>
#include <sim/usb_iso_engine.h>
#include <sim/usb_pnp.h>

#include "driver/core/driver_entry.h"
#include "driver/filters/node_controls.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace host
{

namespace
{

constexpr unsigned kPort = 1;
constexpr unsigned kFilterWaitMs = 2000;

RunHook g_RunHook;
PlugHook g_PlugHook;
PinHook g_PinHook;
TapHook g_TapHook;
FeedHook g_FeedHook;

// Passes time by `pass` in steps of 10 ms until `registered()` holds, for at most kFilterWaitMs. The
// driver registers the wave filters once its status thread has read the jacks, so they may take a
// moment after the start, longer where an answer keeps the thread waiting.
template <typename Pass, typename Registered> void PassUntil(Pass pass, Registered registered)
{
    for (unsigned waited = 0; !registered() && waited < kFilterWaitMs; waited += 10)
        pass(10);
}

// The wave filter of `endpoint`, once registered.
sim::audio::FilterRef WaitForFilter(Session &session, const std::string &endpoint)
{
    sim::audio::FilterRef ref;
    PassUntil([&session](unsigned ms) { session.Pass(ms); },
              [&]
              {
                  ref = sim::audio::FindFilter(endpoint + "Wave");
                  return ref.Port != nullptr;
              });
    return ref;
}

const char *StateName(KSSTATE state)
{
    switch (state)
    {
    case KSSTATE_STOP:
        return "KSSTATE_STOP";
    case KSSTATE_ACQUIRE:
        return "KSSTATE_ACQUIRE";
    case KSSTATE_PAUSE:
        return "KSSTATE_PAUSE";
    case KSSTATE_RUN:
        return "KSSTATE_RUN";
    }
    return "an unknown state";
}

// Whether the wave filter records: its streaming pin hands data out of the filter.
bool Captures(PPORT port)
{
    sim::audio::Filter filter(port);
    const std::vector<sim::audio::PinInfo> pins = filter.Pins();
    return !pins.empty() && pins[0].Flow == KSPIN_DATAFLOW_OUT;
}

std::string Names(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "none" : out;
}

} // namespace

std::vector<std::string> EndpointsOf(bool capture)
{
    std::vector<std::string> names;
    for (const auto &r : sim::portcls::Subdevices())
        if (r.Name.size() > 4 && r.Name.compare(r.Name.size() - 4, 4, "Wave") == 0)
        {
            const sim::audio::FilterRef ref = sim::audio::FindFilter(r.Name);
            if (ref.Port && Captures(ref.Port) == capture)
                names.push_back(r.Name.substr(0, r.Name.size() - 4));
        }
    return names;
}

std::string PinRun::RunPin()
{
    RunPinHook(*m_Pin);
    const size_t logFrom = sim::DebugLog().size();
    const NTSTATUS status = m_Pin->SetState(KSSTATE_RUN);
    if (NT_SUCCESS(status))
        return "";
    m_DriverFailed = true;
    return PinDidNotRun(m_Session, *m_Pin, status, logFrom);
}

Session::Session(const Options &options)
    : m_Options(options),
      m_Machine(options.examples, options.realtime ? sim::ClockMode::Real : sim::ClockMode::Virtual)
{
}

std::string Session::Start()
{
    m_Headset = BuildHeadset(m_Options.device);
    m_Clean = CleanStartOf(m_Options.device);
    if (!m_Headset || !m_Clean)
        return "unknown device '" + m_Options.device + "'";
    m_Bus = std::make_unique<usbsim::Bus>();
    usbsim::AttachPnpManager(*m_Bus);
    const NTSTATUS loaded = sim::pnp::LoadDriver(&DriverEntry);
    if (!NT_SUCCESS(loaded))
        return "the driver did not load: " + StatusText(loaded);
    RunPlugHook(*m_Bus, kPort);
    const PDEVICE_OBJECT pdo = m_Bus->Plug(kPort, m_Headset);
    // The status thread reads the jacks once it runs and the wave filters follow: an endpoint is
    // looked up, and the others listed, only once each of them has registered.
    sim::RunUntilIdle();
    // The engine's log is counted as it comes: a long run would otherwise hold every line.
    for (const std::string &line : Iso().Log())
        m_Counts.Add(line);
    Iso().ClearLog();
    Iso().SetLogSink([this](const std::string &line) { m_Counts.Add(line); });
    if (!pdo || !sim::pnp::Started(pdo))
        return NotStartedLine(Clean().refused);
    if (g_RunHook)
        g_RunHook(Iso());
    return "";
}

usbsim::IsoEngine &Session::Iso()
{
    return m_Bus->Iso(kPort);
}

void Session::Pass(unsigned ms)
{
    if (m_Options.realtime)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    else
        sim::AdvanceMs(ms);
}

uint64_t Session::NowMs() const
{
    return uint64_t(sim::Now()) / 10000;
}

std::string Session::End()
{
    if (m_Ended)
        return "";
    m_Ended = true;
    if (m_Bus)
    {
        m_Bus->Unplug(kPort);
        Iso().SetLogSink(nullptr);
    }
    if (sim::pnp::Driver())
        sim::pnp::UnloadDriver();
    m_Bus.reset();
    return m_Machine.Finish();
}

void PrintHeadset(const Options &options, const std::string &endpoint, const std::string &more)
{
    std::printf("Headset    --device %s, endpoint %s, %s time%s\n", options.device.c_str(), endpoint.c_str(),
                options.realtime ? "real" : "virtual", more.empty() ? "" : (", " + more).c_str());
}

void RunPlugHook(usbsim::Bus &bus, unsigned port)
{
    if (g_PlugHook)
        g_PlugHook(bus, port);
}

void RunPinHook(sim::audio::Pin &pin)
{
    if (g_PinHook)
        g_PinHook(pin);
}

void RunTapHook(const uint8_t *bytes, size_t size)
{
    if (g_TapHook)
        g_TapHook(bytes, size);
}

bool FeedHeld(uint64_t ms)
{
    return g_FeedHook && g_FeedHook(ms);
}

void SetFeedHook(FeedHook hook)
{
    g_FeedHook = std::move(hook);
}

void SetPlugHook(PlugHook hook)
{
    g_PlugHook = std::move(hook);
}

void SetRunHook(RunHook hook)
{
    g_RunHook = std::move(hook);
}

void SetPinHook(PinHook hook)
{
    g_PinHook = std::move(hook);
}

void SetTapHook(TapHook hook)
{
    g_TapHook = std::move(hook);
}

std::vector<Endpoint> IsoEndpoints(usbsim::VirtualDevice &device, bool in, bool feedback)
{
    std::vector<Endpoint> out;
    const auto &cfg = device.Descriptors().configuration;
    for (size_t at = 0; at + 2 <= cfg.size() && cfg[at] >= 2;)
    {
        const size_t length = cfg[at];
        if (cfg[at + 1] == 5 && length >= 7 && at + length <= cfg.size() && (cfg[at + 3] & 3) == 1)
        {
            const Endpoint e{cfg[at + 2], uint16_t((cfg[at + 4] | cfg[at + 5] << 8) & 0x7FF)};
            const bool listed = std::any_of(out.begin(), out.end(),
                                            [&](const Endpoint &o) { return o.address == e.address; });
            if (bool(e.address & 0x80) == in && (e.maxPacket <= 4) == feedback && !listed)
                out.push_back(e);
        }
        at += length;
    }

    return out;
}

std::string CheckEndpoint(Session &session, const std::string &endpoint, bool capture,
                          sim::audio::FilterRef *ref, bool *fault)
{
    *ref = WaitForFilter(session, endpoint);
    const char *way = capture ? "capture" : "render";
    if (!ref->Port)
    {
        const std::string without = StartedWithout(session.Clean(), endpoint);
        *fault = !without.empty();
        return *fault ? without
                      : "the headset has no endpoint " + endpoint + " (its " + way +
                            " endpoints: " + Names(EndpointsOf(capture)) + ")";
    }
    *fault = false;
    if (Captures(ref->Port) != capture)
        return endpoint + " is a " + (capture ? "render" : "capture") + " endpoint; " +
               (capture ? "capture from" : "play to") + " a " + way +
               " endpoint: " + Names(EndpointsOf(capture));
    return "";
}

namespace
{

// The endpoints going the way `capture` says that a clean start of the headset registers (of those,
// only `endpoint` unless "") and `registered` lacks.
std::vector<std::string> Missing(const CleanStart &clean, bool capture, const std::string &endpoint,
                                 const std::vector<std::string> &registered)
{
    std::vector<std::string> missing;
    for (const std::string &name : capture ? clean.capture : clean.render)
        if ((endpoint.empty() || name == endpoint) &&
            std::find(registered.begin(), registered.end(), name) == registered.end())
            missing.push_back(name);
    return missing;
}

} // namespace

void WaitForCleanEndpoints(const CleanStart &clean, const std::function<void(unsigned)> &pass)
{
    PassUntil(pass,
              [&clean]
              {
                  return Missing(clean, false, "", EndpointsOf(false)).empty() &&
                         Missing(clean, true, "", EndpointsOf(true)).empty();
              });
}

std::string StartedWithout(const CleanStart &clean, const std::string &endpoint)
{
    std::string lacking;
    for (const bool capture : {false, true})
    {
        const std::vector<std::string> registered = EndpointsOf(capture);
        const std::vector<std::string> missing = Missing(clean, capture, endpoint, registered);
        if (!missing.empty())
            lacking += (lacking.empty() ? "" : " and ") + Names(missing) + " (its " +
                       (capture ? "capture" : "render") + " endpoints: " + Names(registered) + ")";
    }
    return lacking.empty() ? ""
                           : "the headset started without endpoint " + lacking +
                                 AfterFailedRequests(0, SIZE_MAX, clean.refused);
}

std::string DefaultRenderEndpoint(Session &session)
{
    const std::vector<std::string> &render = session.Clean().render;
    if (render.empty() || std::find(render.begin(), render.end(), "HPOut00") != render.end())
        return "HPOut00";
    return render[0];
}

std::string PinDidNotRun(Session &session, const sim::audio::Pin &pin, NTSTATUS status, size_t logFrom)
{
    unsigned late = 0, failed = 0;
    for (bool in : {false, true})
        for (bool feedback : {false, true})
            for (const Endpoint &e : IsoEndpoints(session.Headset(), in, feedback))
            {
                const BusCounts counts = session.Counts(e.address);
                late += counts.lateStarts;
                failed += counts.errors - counts.lateStarts;
            }
    const KSSTATE from = pin.State();
    std::string line = "the pin did not run: its step from " + std::string(StateName(from)) + " to " +
                       StateName(KSSTATE(from + 1)) + " failed with " + StatusText(status) +
                       AfterFailedRequests(logFrom, SIZE_MAX, session.Clean().refused) + "; ";
    if (late)
        line += "its first transfers missed their USB frames " + std::to_string(late) +
                (late == 1 ? " time" : " times") + " (each reached the bus after its start frame had passed)";
    else if (failed)
        line += "the bus failed or refused " + std::to_string(failed) + " of its transfers";
    else
        line += "none of its transfers failed on the bus";
    return line;
}

// The endpoint's own format: the pin's answer to a client that takes anything.
bool EndpointFormat(sim::audio::Filter &filter, wav::Format *format, std::vector<UCHAR> *data)
{
    KSDATARANGE_AUDIO any{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                           KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WILDCARD},
                          8,
                          8,
                          32,
                          1000,
                          768000,
                          0};
    data->assign(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE), 0);
    ULONG length = 0;
    if (!NT_SUCCESS(filter.Intersect(0, &any, sizeof(any), ULONG(data->size()), data->data(), &length)) ||
        length < data->size())
        return false;
    WAVEFORMATEXTENSIBLE wave;
    std::memcpy(&wave, data->data() + sizeof(KSDATAFORMAT), sizeof(wave));
    *format = {wave.Format.nChannels, wave.Format.nSamplesPerSec, wave.Format.wBitsPerSample,
               wave.Samples.wValidBitsPerSample, wave.dwChannelMask};
    return true;
}

// The streaming pin of the wave filter opened in `format`; "" or why not, with what the pin takes.
std::string OpenEndpoint(const sim::audio::FilterRef &ref, const std::string &endpoint,
                         const std::vector<UCHAR> &format, const std::string &what,
                         std::unique_ptr<sim::audio::Filter> *filter, std::unique_ptr<sim::audio::Pin> *pin)
{
    *filter = std::make_unique<sim::audio::Filter>(ref.Port);
    const NTSTATUS status = sim::audio::OpenPin(**filter, 0, format.data(), ULONG(format.size()), pin);
    if (NT_SUCCESS(status))
        return "";
    std::string takes;
    for (const auto &pinInfo : (*filter)->Pins())
        for (const auto &range : pinInfo.Ranges)
            if (range.size() >= sizeof(KSDATARANGE_AUDIO))
            {
                KSDATARANGE_AUDIO audio;
                std::memcpy(&audio, range.data(), sizeof(audio));
                takes += std::string(takes.empty() ? "" : "; ") + "up to " +
                         std::to_string(audio.MaximumChannels) + " ch, " +
                         std::to_string(audio.MinimumBitsPerSample) + "-" +
                         std::to_string(audio.MaximumBitsPerSample) + " bits, " +
                         std::to_string(audio.MinimumSampleFrequency) + "-" +
                         std::to_string(audio.MaximumSampleFrequency) + " Hz";
            }
    return endpoint + " does not take " + what + ": " + StatusText(status) +
           (takes.empty() ? "" : " (it takes " + takes + ")");
}

// Switches the headset's surround node as a client does: the topology filter's node named by the
// surround type, through its device-specific property. "" or why it could not.
std::string SetSurround(bool on)
{
    for (const auto &ref : sim::audio::FiltersOf(KSCATEGORY_TOPOLOGY))
    {
        sim::audio::Filter topology(ref.Port);
        const auto nodes = topology.Nodes();
        for (ULONG n = 0; n < nodes.size(); ++n)
            if (nodes[n].Name && *nodes[n].Name == EFFECT_NODE_140_TYPE)
            {
                ULONG value = on ? 1 : 0;
                const NTSTATUS status = topology.Set(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, n,
                                                     nullptr, 0, &value, sizeof value);
                return NT_SUCCESS(status) ? ""
                                          : "the surround node refused the switch: " + StatusText(status);
            }
    }

    return "the headset has no surround node";
}

// Where the output goes: --output, else out/<prefix>-<endpoint>.wav. "" or the mistake.
std::string OutputPath(const Options &options, const char *prefix, const std::string &endpoint,
                       const std::filesystem::path *input, std::filesystem::path *output)
{
    *output = options.output.empty()
                  ? std::filesystem::path("out") / (std::string(prefix) + "-" + endpoint + ".wav")
                  : options.output;
    std::error_code ec;
    if (std::filesystem::is_directory(*output, ec))
        return "the output " + output->string() + " is a folder";
    if (input && SameFile(*input, *output))
        return "the output " + output->string() + " is the input file: give another --output";
    return "";
}

// How a run ended: the exit code, with one line on stderr for anything but success. A mistake (2)
// is the user's to mend; a failure (1) is the run's. The output is committed once the kernel state's
// check is made, a failed run's too, so that what went wrong can be looked at.
int End(Session &session, const char *command, const Options &options, std::string failure,
        const std::string &mistake, wav::Writer *output)
{
    const std::string leftOver = session.End();
    std::printf("Pool       %s\n", leftOver.empty() ? "every block freed, nothing left behind" : "");
    std::fputs(leftOver.c_str(), stdout);
    if (failure.empty() && mistake.empty() && !leftOver.empty())
        failure = "the run left kernel state behind";
    if (mistake.empty() && output)
    {
        std::string error;
        if (output->Commit(&error))
            std::printf("wrote      %s\n", output->Path().string().c_str());
        else
            failure += (failure.empty() ? "" : "; and ") + error;
    }

    if (failure.empty() && mistake.empty())
        return 0;
    std::fprintf(stderr, "zelko-host: %s --device %s: %s\n", command, options.device.c_str(),
                 OneLine(mistake.empty() ? failure : mistake).c_str());
    return mistake.empty() ? 1 : 2;
}

} // namespace host
