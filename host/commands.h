// The host program's commands. Each runs on a freshly booted simulated machine.
#pragma once

#include "host/cli/options.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usbsim
{
class VirtualDevice;
class IsoEngine;
class Bus;
} // namespace usbsim
namespace sim::audio
{
class Pin;
} // namespace sim::audio

namespace host
{

// The virtual headset `name` stands for (one of DeviceNames()), or null.
std::shared_ptr<usbsim::VirtualDevice> BuildHeadset(const std::string &name);
// What a clean start of a virtual headset builds, on the examples' settings: the endpoints it
// registers each way, and the control requests the headset refuses by design, which the start goes
// on without, as the driver logs them after "SubmitUrb request " ("vendor GET_CUR wValue 0x0800
// wIndex 0x0300 failed 0xC0000001").
struct CleanStart
{
    std::vector<std::string> render, capture;
    std::vector<std::string> refused;
};
// The clean start of the headset `name` (one of DeviceNames()), or null.
const CleanStart *CleanStartOf(const std::string &name);
// Whether the render stream of the headset `name` passes an effect that alters it even with every
// switch off, so that what reaches the bus is processed, not the source.
bool RenderPathProcessed(const std::string &name);
// Whether the headset `name`'s surround switch reaches a node the driver runs on the render stream;
// otherwise the switch goes to the headset, which would process the sound after the bus.
bool SurroundRunsInTheDriver(const std::string &name);

// What the INI file in `folder` gives the headset of `hardwareId` as the driver reads it: `line` says
// why nothing, or less than the file holds, is imported ("" when all of it is); `mistake` for a file
// the driver cannot take at all (missing, a folder, not ANSI text, no [VERSION] section or version);
// `nothingForHeadset` when the file maps no section to the headset.
struct IniCheck
{
    std::string line;
    bool mistake = false;
    bool nothingForHeadset = false;
};
IniCheck CheckIniFile(const std::filesystem::path &folder, const std::string &hardwareId);

// Imports the INI file of `examples` into the settings of the headset `options.device` names, as the
// driver does at device start, and prints the resulting "Settings" values with the INI check's line.
// Exit code 0; 1 for an import that failed; 2, with one line, for a file the check calls a mistake.
int RunSettings(const Options &options);

// Loads the driver on the simulated machine, plugs the headset `options.device` names and prints what
// the start built (PnP steps, device class and capabilities, settings, sub-devices, connections,
// endpoints, topology, interfaces), then removes it and checks the pool. Exit code 0 for a clean start
// and a removal that left nothing behind, else 1 with a one-line reason.
int RunStart(const Options &options);

// Starts the driver on the headset, opens the streaming pin of "<endpoint>Wave" in the source's format
// and plays the source (a WAV file, the example or a tone) through it; writes what reached the bus
// to a WAV file and prints levels, transfer and packet counts, the packet sizes, feedback, the bus's
// rate, errors, underruns and whether the bus carried the source bit-exact after the first silence.
// With `surround` set, the headset's surround node is switched through the topology filter before
// the pin runs. Exit code 0, 1 with a one-line reason (start, pin, leak), 2 for a source that cannot
// be played, an endpoint that is not there or plays the other way, a format the endpoint does not
// take or a surround setting the headset has no node for. A run whose stream ran writes what reached
// the bus once its checks are made, a failed one's too; a run that failed before its stream ran, a
// mistake or a signal writes no file and leaves no folder it made for one.
int RunPlay(const Options &options);

// Starts the driver on the headset, feeds its IN endpoints with the pattern, records `seconds` from
// the pin of "<endpoint>Wave" in the endpoint's format into a WAV file, prints levels, transfer
// counts, the bus's rate, overruns and whether the recording is the pattern bit-exact. Exit codes as
// for play.
int RunCapture(const Options &options);

// For tests: runs before a play, capture or start plugs the headset, with the bus and the headset's
// port, where a test injects a fault that keeps the headset from starting. Null: none.
using PlugHook = std::function<void(usbsim::Bus &bus, unsigned port)>;
void SetPlugHook(PlugHook hook);
// For tests: runs once a play or capture has started the headset, before a pin opens, with the bus's
// isochronous engine, where a test injects late or failed transfers. Null: none.
using RunHook = std::function<void(usbsim::IsoEngine &iso)>;
void SetRunHook(RunHook hook);
// For tests: runs once a play's or capture's pin is open (a play's filled), before it runs, where a
// test holds up the pin's services. Null: none.
using PinHook = std::function<void(sim::audio::Pin &pin)>;
void SetPinHook(PinHook hook);
// For tests: asked before each top-up of a play's feed, every 10 ms of the run, with the ms since
// the pin ran: true holds the feed back, as a feeding thread held off the CPU. Null: never held.
using FeedHook = std::function<bool(uint64_t ms)>;
void SetFeedHook(FeedHook hook);
// For tests: sees, in order, the bytes a play's tap takes from the bus (whole packets, in the bus's
// format) or a capture's client reads from its pin, failed runs included. Null: none.
using TapHook = std::function<void(const uint8_t *bytes, size_t size)>;
void SetTapHook(TapHook hook);

} // namespace host
