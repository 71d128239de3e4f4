// How play, capture and start meet the headset's start: what the host knows of each headset's clean
// start, the endpoint a play takes without --endpoint, and the one line of a start that failed or
// went on without an endpoint, or of a pin that did not run, naming the step and the control requests
// that failed under it and what the bus made of the stream's first transfers. On the virtual clock.
#include "host_run.h"

#include "host/cli/options.h"

#include <sim/audio_client.h>
#include <sim/kernel_sim.h>
#include <sim/usb_bus.h>
#include <sim/usb_iso_engine.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace
{

class PlayStart : public host_test::HostRun
{
protected:
    // Plays a short tone on `device`; the virtual time at which the pin was about to run.
    LONGLONG PinTime(const std::string &device, const std::string &endpoint)
    {
        m_Options.device = device;
        m_Options.endpoint = endpoint;
        m_Options.tone = host::Tone{1000, 0.1, 48000, 2, 16};
        LONGLONG at = -1;
        host::SetPinHook([&at](sim::audio::Pin &) { at = sim::Now(); });
        EXPECT_EQ(Play(), 0) << m_Err;
        return at;
    }

    ULONG m_Origin = 0; // the bus's frame origin the submit hook moved on to
};

// Mirk registers a speaker and no headphones: the play takes the speaker the moment it is there, as
// early as a play that names it, not after waiting for headphones that never come.
TEST_F(PlayStart, AHeadsetWithoutHeadphonesPlaysToItsSpeakerWithoutAWait)
{
    const LONGLONG named = PinTime("mirk", "SPKOut00");
    ASSERT_GE(named, 0);
    const LONGLONG chosen = PinTime("mirk", "");
    EXPECT_EQ(chosen, named);
    EXPECT_NE(m_Out.find("Headset    --device mirk, endpoint SPKOut00, virtual time"), std::string::npos)
        << m_Out;
    // A headset with headphones still plays to them.
    PinTime("uac1", "");
    EXPECT_NE(m_Out.find("Headset    --device uac1, endpoint HPOut00, virtual time"), std::string::npos)
        << m_Out;
}

// What the host knows of each headset's clean start is what a clean start builds: its endpoints, and
// the requests the headset refuses by design, as the driver's log shows them.
TEST_F(PlayStart, EachHeadsetStartsCleanAsTheHostKnowsIt)
{
    for (const std::string &device : host::DeviceNames())
    {
        SCOPED_TRACE(device);
        const host::CleanStart *clean = host::CleanStartOf(device);
        ASSERT_NE(clean, nullptr);
        m_Options.device = device;
        EXPECT_EQ(Run(host::RunStart), 0) << m_Err;
        host::CleanStart started;
        std::istringstream out(m_Out);
        std::string section;
        for (std::string line; std::getline(out, line);)
        {
            if (line.empty() || line[0] != ' ')
                section = line.substr(0, line.find(' '));
            else if (section == "Endpoints")
            {
                std::istringstream fields(line);
                std::string name, way;
                fields >> name >> way;
                (way == "capture" ? started.capture : started.render).push_back(name);
            }
            else if (section == "Driver" && line.rfind("  SubmitUrb request ", 0) == 0)
                started.refused.push_back(line.substr(20));
        }
        EXPECT_EQ(started.render, clean->render);
        EXPECT_EQ(started.capture, clean->capture);
        EXPECT_EQ(started.refused, clean->refused);
    }
}

// A pin whose step to KSSTATE_RUN fails: one line with that step and its status, the control
// request that failed under it as a failed start names it, and what the bus made of the first
// transfers, after the driver's log. Every transfer of the start reaching the bus a frame after its
// start frame (a machine too loaded to keep the lead): the driver sends the first one again three
// times, then gives the start up. Every control request failing once the headset has started: the
// stream's rate is not set.
TEST_F(PlayStart, APinThatDoesNotRunSaysWhichStepAndRequestFailed)
{
    usbsim::Bus *bus = nullptr;
    const std::function<void(usbsim::IsoEngine &)> late = [this](usbsim::IsoEngine &iso)
    {
        iso.SetSubmitHook(
            [this, &iso](usbsim::IsoPipeId, PURB urb)
            {
                const ULONG start = urb->UrbIsochronousTransfer.StartFrame;
                m_Origin += start - iso.CurrentFrame() + 1;
                iso.SetFrameOrigin(m_Origin);
            });
    };
    const std::function<void(usbsim::IsoEngine &)> refused = [&bus](usbsim::IsoEngine &)
    { bus->InjectFault(1, {}, {usbsim::FaultKind::Stall}); };
    const std::string step = "the pin did not run: its step from KSSTATE_PAUSE to KSSTATE_RUN failed with "
                             "STATUS_UNSUCCESSFUL (0xC0000001)";
    const struct
    {
        const char *device;
        bool capture;
        const std::function<void(usbsim::IsoEngine &)> *hook;
        std::string line;   // after "zelko-host: <command> --device <device>: "
        const char *logged; // the request's line in the driver's log
    } rows[] = {
        {"uac1", false, &late,
         step + "; its first transfers missed their USB frames 4 times (each reached the bus after its start "
                "frame had passed)",
         nullptr},
        {"uac2", false, &refused,
         step + " after request SET_CUR wValue 0x0100 wIndex 0x0A00 failed with STATUS_UNSUCCESSFUL "
                "(0xC0000001); none of its transfers failed on the bus",
         "SET_CUR wValue 0x0100 wIndex 0x0A00 failed 0xC0000001"},
        {"uac1", true, &refused,
         step + " after request SET_CUR wValue 0x0100 wIndex 0x0082 failed with STATUS_UNSUCCESSFUL "
                "(0xC0000001); none of its transfers failed on the bus",
         "SET_CUR wValue 0x0100 wIndex 0x0082 failed 0xC0000001"},
    };
    m_Options.tone = host::Tone{1000, 0.1, 48000, 2, 16};
    host::SetPlugHook([&bus](usbsim::Bus &b, unsigned) { bus = &b; });
    for (const auto &row : rows)
    {
        m_Options.device = row.device;
        host::SetRunHook(*row.hook);
        EXPECT_EQ(row.capture ? Capture() : Play(), 1);
        EXPECT_EQ(m_Err, std::string("zelko-host: ") + (row.capture ? "capture" : "play") + " --device " +
                             row.device + ": " + row.line + "\n");
        EXPECT_NE(m_Out.find(row.logged ? "\n  SubmitUrb request " + std::string(row.logged) + "\n"
                                        : std::string("\nDriver log\n")),
                  std::string::npos)
            << m_Out;
        EXPECT_EQ(m_Out.find("wrote"), std::string::npos) << m_Out;
        EXPECT_FALSE(std::filesystem::exists(m_Options.output));
    }
}

// A headset whose start fails at one control request: play, capture and start each print the
// driver's log, then one line with the step that failed and the request under it with its status,
// both as the driver logged them; not the requests the headset refuses by design, which its log
// shows too. One row per kind of step: a descriptor read, a class GET of a unit that goes unanswered,
// a class SET restoring a unit's value, and the chip's register write; a device descriptor cut short
// and an answer longer than asked; an identification string that fails, after which the class it
// leaves fails on requests of its own: the first and the last are named; and answers taken as far as
// they came whose start then fails, each named as cut short.
TEST_F(PlayStart, AHeadsetThatDoesNotStartNamesTheStepAndTheRequestThatFailed)
{
    using usbsim::FaultKind;
    using usbsim::RequestType;
    const struct
    {
        const char *device;
        usbsim::RequestMatch match;
        usbsim::ControlFault fault;
        const char *line; // after "the headset did not start "
    } rows[] = {
        {"uac1",
         {true, RequestType::Standard, {}, 6, 0x0200, 0x0000},
         {FaultKind::Stall},
         "(START_DEVICE -> 0xC0000001): StartHardware step ReadConfigurationDescriptor failed with "
         "STATUS_UNSUCCESSFUL (0xC0000001) after request GET_DESCRIPTOR wValue 0x0200 wIndex 0x0000 failed "
         "with STATUS_UNSUCCESSFUL (0xC0000001)"},
        {"uac2",
         {true, RequestType::Class, {}, 0x02, 0x0201, 0x0200},
         {FaultKind::NoAnswer},
         "(START_DEVICE -> 0xC0000120): StartHardware step ParseControlFromConfig failed with "
         "STATUS_CANCELLED (0xC0000120) after request GET_RANGE wValue 0x0201 wIndex 0x0200 failed with "
         "STATUS_CANCELLED (0xC0000120): no answer within 500 ms, cancelled"},
        {"uac1",
         {false, RequestType::Class, {}, 0x01, 0x0201, 0x0200},
         {FaultKind::Fail, 0, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_INVALID_DEVICE_STATE},
         "(START_DEVICE -> 0xC0000184): Init step ConnectAll failed with 0xC0000184 after request SET_CUR "
         "wValue 0x0201 wIndex 0x0200 failed with 0xC0000184"},
        {"mirk",
         {false, RequestType::Class, {}, 0x09, 0x0200, 0x0003},
         {FaultKind::Stall},
         "(START_DEVICE -> 0xC0000001): StartHardware step ParseControlFromConfig failed with "
         "STATUS_UNSUCCESSFUL (0xC0000001) after request class 0x09 wValue 0x0200 wIndex 0x0003 failed with "
         "STATUS_UNSUCCESSFUL (0xC0000001)"},
        {"uac1",
         {true, RequestType::Standard, {}, 6, 0x0100, 0x0000},
         {FaultKind::Short, 17},
         "(START_DEVICE -> 0xC0000001): StartHardware step ReadDeviceDescriptor failed with "
         "STATUS_UNSUCCESSFUL (0xC0000001) after request GET_DESCRIPTOR wValue 0x0100 wIndex 0x0000 cut "
         "short: 17 of its 18 bytes came"},
        // Answers taken as far as they came, whose start then fails: a configuration without its
        // interfaces, a jack table without its jack, an identification string that names no chip.
        {"uac1",
         {true, RequestType::Standard, {}, 6, 0x0200, 0x0000},
         {FaultKind::Short, 104, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, -1, 1},
         "(START_DEVICE -> 0xC000000D): StartHardware step SelectConfiguration failed with "
         "STATUS_INVALID_PARAMETER (0xC000000D) after request GET_DESCRIPTOR wValue 0x0200 wIndex 0x0000 cut "
         "short: 104 of its 208 bytes came"},
        {"dova",
         {true, RequestType::Vendor, {}, 0x81, 0x02FF, 0x0300},
         {FaultKind::Short, 1, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, -1, 1},
         "(START_DEVICE -> 0xC000000D): StartHardware step ParseStreamingFromConfig failed with "
         "STATUS_INVALID_PARAMETER (0xC000000D) after request vendor GET_CUR wValue 0x02FF wIndex 0x0300 cut "
         "short: 1 of its 9 bytes came"},
        {"uac2",
         {true, RequestType::Standard, {}, 6, 0x0332, 0x0409},
         {FaultKind::Short, 5},
         "(START_DEVICE -> 0xC0000001): StartHardware step DetectCapabilities failed with "
         "STATUS_UNSUCCESSFUL (0xC0000001) after request GET_DESCRIPTOR wValue 0x0332 wIndex 0x0409 cut "
         "short: 5 of its 10 bytes came"},
        {"uac2",
         {true, RequestType::Class, {}, 0x02, 0x0100, 0x0A00},
         {FaultKind::WrongLength, 0x1000},
         "(START_DEVICE -> 0xC0000001): StartHardware step ParseControlFromConfig failed with "
         "STATUS_UNSUCCESSFUL (0xC0000001) after request GET_RANGE wValue 0x0100 wIndex 0x0A00 failed with "
         "STATUS_UNSUCCESSFUL (0xC0000001): moved 4096 of 14 bytes"},
        {"plon",
         {true, RequestType::Standard, {}, 6, 0x0350, 0x0409},
         {FaultKind::Fail, 0, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_INVALID_DEVICE_STATE, 1},
         "(START_DEVICE -> 0xC0000001): StartHardware step DetectCapabilities failed with "
         "STATUS_UNSUCCESSFUL (0xC0000001) after 4 failed requests, the first GET_DESCRIPTOR wValue 0x0350 "
         "wIndex 0x0409 failed with 0xC0000184, the last vendor 0x00 wValue 0x0020 wIndex 0x0000 failed with "
         "STATUS_UNSUCCESSFUL (0xC0000001)"},
    };
    m_Options.tone = host::Tone{1000, 0.1, 48000, 2, 16};
    const std::pair<const char *, int (*)(const host::Options &)> commands[] = {
        {"play", host::RunPlay}, {"capture", host::RunCapture}, {"start", host::RunStart}};
    for (const auto &row : rows)
        for (const auto &[name, command] : commands)
        {
            host::SetPlugHook([&row](usbsim::Bus &bus, unsigned port)
                              { bus.InjectFault(port, row.match, row.fault); });
            m_Options.device = row.device;
            EXPECT_EQ(Run(command), 1);
            EXPECT_EQ(m_Err, std::string("zelko-host: ") + name + " --device " + row.device +
                                 ": the headset did not start " + row.line + "\n");
            // The driver's own line for the (first) request, its status as a code.
            const std::string line = row.line;
            const size_t one = line.find(" after request "), first = line.find(", the first ");
            const std::string request = line.substr(one != std::string::npos ? one + 15 : first + 12);
            EXPECT_NE(m_Out.find("\nDriver log\n"), std::string::npos) << m_Out;
            const bool cut = request.find(" cut short: ") != std::string::npos;
            EXPECT_NE(m_Out.find("\n  SubmitUrb request " +
                                 (cut ? request + "\n"
                                      : request.substr(0, request.find(" failed with ")) + " failed 0x")),
                      std::string::npos)
                << m_Out;
            EXPECT_FALSE(std::filesystem::exists(m_Options.output));
        }
}

// A start that goes on without an endpoint a clean start of the headset registers is the headset's
// fault, not the user's: capture and play end with exit code 1 after the driver's log, the line
// naming the requests that failed but not those the headset refuses by design, for the endpoint the
// user named and for the command's default; start says the same of every endpoint it lacks, with
// exit code 1. Mirk's plain class, taken when its identification string does not come, names its
// speaker and microphone otherwise. A name no clean start has stays a mistake. start judges the
// endpoints once they had the time a play gives its own: a status thread held by a slow answer still
// registers them. A play whose endpoint refuses the source after a start whose answers failed or came
// cut short (a clock's rates cut to the first) is the headset's fault; a clean headset's refusal stays
// the user's mistake.
TEST_F(PlayStart, AHeadsetThatStartedWithoutItsEndpointSaysWhyAndIsNoMistake)
{
    using usbsim::RequestType;
    const usbsim::RequestMatch presence{true, RequestType::Vendor, {}, 0x81, 0x0200, 0x0400},
        string{true, RequestType::Standard, {}, 6, 0x0350, 0x0409};
    const std::string uac1 =
        "the headset started without endpoint MicIn00 (its capture endpoints: none) after "
        "request vendor GET_CUR wValue 0x0200 wIndex 0x0400 failed with STATUS_UNSUCCESSFUL "
        "(0xC0000001)";
    const std::string mirk =
        " after 6 failed requests, the first GET_DESCRIPTOR wValue 0x0350 wIndex 0x0409 failed "
        "with STATUS_UNSUCCESSFUL (0xC0000001), the last vendor GET_CUR wValue 0x02FF wIndex "
        "0x0E00 failed with STATUS_UNSUCCESSFUL (0xC0000001)";
    const std::string mirkMic =
        "the headset started without endpoint MicIn00 (its capture endpoints: RecIn00)" + mirk;
    const usbsim::RequestMatch mute{true, RequestType::Class, {}, 0x81, 0x0100, 0x0500},
        rates{true, RequestType::Class, {}, 0x02, 0x0100, 0x0A00};
    const usbsim::ControlFault stall{usbsim::FaultKind::Stall, 0, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL,
                                     1};
    const std::string refused = "HPOut00 does not take 48000 Hz, 2 ch, 16-bit, speakers 0x3: STATUS_NO_MATCH "
                                "(0xC0000272) (it takes up to 2 ch, 16-24 bits, 44100-44100 Hz)";
    const struct
    {
        const char *command;
        const char *device;
        const usbsim::RequestMatch *match; // with `fault`, a stall of the first by default
        const char *endpoint;
        int code;
        std::string line;
        usbsim::ControlFault fault = {usbsim::FaultKind::Stall, 0, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL,
                                      1};
        uint32_t rate = 48000; // the tone's
    } rows[] = {
        {"capture", "uac1", &presence, "", 1, uac1},
        {"capture", "uac1", &presence, "MicIn00", 1, uac1},
        {"start", "uac1", &presence, "", 1, uac1},
        {"capture", "mirk", &string, "", 1, mirkMic},
        {"capture", "mirk", &string, "MicIn00", 1, mirkMic},
        {"play", "mirk", &string, "", 1,
         "the headset started without endpoint SPKOut00 (its render endpoints: HPOut00)" + mirk},
        {"start", "mirk", &string, "", 1,
         "the headset started without endpoint SPKOut00 (its render endpoints: HPOut00) and MicIn00 (its "
         "capture endpoints: RecIn00)" +
             mirk},
        {"capture", "uac1", nullptr, "MicIn01", 2,
         "the headset has no endpoint MicIn01 (its capture endpoints: MicIn00)"},
        {"start", "uac1", &mute, "", 0, "", {usbsim::FaultKind::Delay, 600, USBD_STATUS_STALL_PID, 0, 1, 1}},
        {"play",
         "uac2",
         &rates,
         "",
         1,
         refused + " after request GET_RANGE wValue 0x0100 wIndex 0x0A00 cut short: 19 of its 38 bytes came",
         {usbsim::FaultKind::Short, 19, USBD_STATUS_STALL_PID, 0, 1, 1}},
        {"play", "uac2", nullptr, "", 2,
         "HPOut00 does not take 22050 Hz, 2 ch, 16-bit, speakers 0x3: STATUS_NO_MATCH (0xC0000272) (it takes "
         "up "
         "to 2 ch, 16-24 bits, 44100-96000 Hz)",
         stall, 22050},
    };
    const std::map<std::string, int (*)(const host::Options &)> commands = {
        {"play", host::RunPlay}, {"capture", host::RunCapture}, {"start", host::RunStart}};
    m_Options.tone = host::Tone{1000, 0.1, 48000, 2, 16};
    for (const auto &row : rows)
    {
        SCOPED_TRACE(std::string(row.command) + " " + row.device + " " + row.endpoint);
        host::SetPlugHook(
            [&row](usbsim::Bus &bus, unsigned port)
            {
                if (row.match)
                    bus.InjectFault(port, *row.match, row.fault);
            });
        m_Options.device = row.device;
        m_Options.endpoint = row.endpoint;
        m_Options.tone->rate = row.rate;
        EXPECT_EQ(Run(commands.at(row.command)), row.code);
        EXPECT_EQ(m_Err, row.line.empty() ? std::string()
                                          : std::string("zelko-host: ") + row.command + " --device " +
                                                row.device + ": " + row.line + "\n");
        // start prints the driver's log in any case.
        EXPECT_EQ(m_Out.find("\nDriver log\n") != std::string::npos,
                  row.code == 1 || std::string(row.command) == "start")
            << m_Out;
    }
}

} // namespace
