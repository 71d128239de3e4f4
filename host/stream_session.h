// The run play and capture share: the machine with the driver loaded and the headset started, its
// endpoints found and opened, the output file's path, and the run's end.
#pragma once

#include "commands.h"
#include "machine.h"
#include "host/bus_accounting.h"
#include "host/cli/options.h"
#include "host/wav/wav_file.h"

#include <sim/audio_client.h>
#include <sim/usb_bus.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host
{

// The machine with the driver loaded and the headset plugged and started, on virtual time unless
// --realtime.
class Session
{
public:
    explicit Session(const Options &options);
    ~Session() { End(); }

    // "" or why the driver did not load or the headset did not start. Runs the run hook.
    std::string Start();
    // What a clean start of the headset builds (nothing before Start has found the headset).
    const CleanStart &Clean() const { return m_Clean ? *m_Clean : kNoCleanStart; }
    BusCounts Counts(uint8_t endpoint) { return m_Counts.Of(endpoint); }
    // From now on, the transfers that start before USB frame `frame` are also counted apart.
    void CountBefore(unsigned long frame) { m_Counts.CountBefore(frame); }
    BusCounts CountsBefore(uint8_t endpoint) { return m_Counts.Before(endpoint); }
    usbsim::VirtualDevice &Headset() { return *m_Headset; }
    usbsim::IsoEngine &Iso();

    // Moves time on by `ms`: the virtual clock, or the wall clock with --realtime.
    void Pass(unsigned ms);
    // The machine's clock in ms since boot: virtual, or the wall clock with --realtime.
    uint64_t NowMs() const;

    // Unplugs, unloads and checks the pool: "" when nothing was left behind.
    std::string End();

private:
    static inline const CleanStart kNoCleanStart{};
    const Options &m_Options;
    const CleanStart *m_Clean = nullptr;
    SimulatedMachine m_Machine;
    std::shared_ptr<usbsim::VirtualDevice> m_Headset;
    std::unique_ptr<usbsim::Bus> m_Bus;
    TransferLog m_Counts;
    bool m_Ended = false;
};

// How a run ended: the exit code, with one line on stderr for anything but success. A mistake (2)
// is the user's to mend; a failure (1) is the run's. `output`, where given, is committed after the
// kernel state's check, a failed run's too, so that what went wrong can be looked at; a mistake
// commits nothing.
int End(Session &session, const char *command, const Options &options, std::string failure,
        const std::string &mistake = "", wav::Writer *output = nullptr);

// What a play or a capture holds through its run: the session, the endpoint's filter and pin, and
// the file it writes. Closed in reverse: the file, the pin, the filter, then the session.
class PinRun
{
protected:
    PinRun(const Options &options, const char *command)
        : m_Options(options), m_Command(command), m_Session(options)
    {
    }
    void ClosePin()
    {
        m_Pin.reset();
        m_Filter.reset();
    }
    // A run whose session did not start, or started without its endpoint: the driver's log, which
    // tells why, then the run's end.
    int NotStarted(const std::string &failure)
    {
        m_DriverFailed = true;
        return Finish(failure);
    }
    // Runs the pin (after the pin hook): "" or why it did not run, as PinDidNotRun says it; the
    // driver's log, which tells why, then comes with the run's end.
    std::string RunPin();
    // The run's end as End says, for this command, after the driver's log where the driver failed it.
    int Finish(const std::string &failure, const std::string &mistake = "", wav::Writer *output = nullptr)
    {
        if (m_DriverFailed)
            PrintDriverLog();
        return End(m_Session, m_Command, m_Options, failure, mistake, output);
    }

    const Options &m_Options;
    const char *m_Command;
    Session m_Session;
    std::unique_ptr<sim::audio::Filter> m_Filter;
    std::unique_ptr<sim::audio::Pin> m_Pin;
    wav::Writer m_Writer;
    bool m_DriverFailed = false; // the driver's log tells why the run failed
};

// Why `pin` did not run, `status` being what its failed step answered: that step with the control
// request that failed under it, as a failed start names them (the driver's log from line `logFrom`
// on, the step's own), and what the bus made of the stream's first transfers, so a start that failed
// on a late machine says so.
std::string PinDidNotRun(Session &session, const sim::audio::Pin &pin, NTSTATUS status, size_t logFrom);

// The hooks tests set (see commands.h), run where the commands reach them.
void RunPlugHook(usbsim::Bus &bus, unsigned port);
void RunPinHook(sim::audio::Pin &pin);
void RunTapHook(const uint8_t *bytes, size_t size);
bool FeedHeld(uint64_t ms); // false without a hook

// The "Headset" line: the device, the endpoint, the clock, and `more` after a comma unless "".
void PrintHeadset(const Options &options, const std::string &endpoint, const std::string &more);

// ---- The headset's endpoints

struct Endpoint
{
    uint8_t address;
    uint16_t maxPacket;
};

// Isochronous endpoints of the headset's configuration. Feedback packets are three or four bytes.
std::vector<Endpoint> IsoEndpoints(usbsim::VirtualDevice &device, bool in, bool feedback);

// The endpoints the headset registered that play (capture false) or record, by name.
std::vector<std::string> EndpointsOf(bool capture);

// "" when `endpoint` names a wave filter that goes the way the command does, else why not: with
// *fault set, StartedWithout's line for it, else the user's mistake.
std::string CheckEndpoint(Session &session, const std::string &endpoint, bool capture,
                          sim::audio::FilterRef *ref, bool *fault);

// A start that went on without an endpoint a clean start of the headset registers (of those, only
// `endpoint` unless ""): the headset's fault, "the headset started without endpoint HPOut00 (its
// render endpoints: none)" and the requests that failed as AfterFailedRequests says them; "" when
// every such endpoint is there.
std::string StartedWithout(const CleanStart &clean, const std::string &endpoint = "");

// Passes time by `pass` (in ms) until every endpoint a clean start of the headset registers is there,
// for at most as long as a play or capture waits for its endpoint: a start is judged by what it built
// once its status thread, which an answer may keep waiting, has registered the endpoints.
void WaitForCleanEndpoints(const CleanStart &clean, const std::function<void(unsigned)> &pass);

// Without --endpoint: the headphones where a clean start of the headset registers them, or else the
// first render endpoint it registers.
std::string DefaultRenderEndpoint(Session &session);

// The endpoint's own format: the pin's answer to a client that takes anything.
bool EndpointFormat(sim::audio::Filter &filter, wav::Format *format, std::vector<UCHAR> *data);

// The streaming pin of the wave filter opened in `format`; "" or why not, with what the pin takes.
std::string OpenEndpoint(const sim::audio::FilterRef &ref, const std::string &endpoint,
                         const std::vector<UCHAR> &format, const std::string &what,
                         std::unique_ptr<sim::audio::Filter> *filter, std::unique_ptr<sim::audio::Pin> *pin);

// Switches the headset's surround node as a client does: the topology filter's node named by the
// surround type, through its device-specific property. "" or why it could not.
std::string SetSurround(bool on);

// Where the output goes: --output, else out/<prefix>-<endpoint>.wav. "" or the mistake.
std::string OutputPath(const Options &options, const char *prefix, const std::string &endpoint,
                       const std::filesystem::path *input, std::filesystem::path *output);

} // namespace host
