// Every path that writes a device control, at once, on the started headset of each family: each
// topology node's sets on a thread of their own through the topology filter, the status or
// switch-poll thread fed with status words and switch and jack changes, D3/D0 cycles, the low-latency
// interface opened, run and closed where the family serves it, and property reads of every node and
// jack description. Run under ThreadSanitizer it shows the values two of those paths write; at rest
// every control the simulated device holds must be where the last set left it: a lone set of another
// value and then of each node's last value, on the quiet device, changes nothing the device holds.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ks_guids.h>
#include <sim/audio_client.h>
#include <sim/files_sim.h>
#include <sim/portcls_sim.h>
#include <sim/user_sim.h>

#include "driver/base/usb_vendor_ids.h"
#include "driver/core/usb_audio_device.h"
#include "driver/filters/miniport_topology.h"
#include "support/asio_client.h"
#include "support/driver_machine.h"
#include "support/miniport_bench.h"

namespace
{

constexpr unsigned kPort = 1;
constexpr uint8_t kStatusEndpoint = 0x83;
// Rounds, not time: every thread's share is bounded, so a run is as long on a loaded machine as its
// work, and the sanitizers' stages only stretch it.
constexpr int kSetRounds = 64;
constexpr int kStatusRounds = 48;
constexpr int kPowerCycles = 12;
constexpr int kLowLatencyRounds = 4;
constexpr int kPlayRounds = 8;

// One family's headset, what its status source sends, and the settings it starts with.
struct Family
{
    const char *Name;
    std::function<std::shared_ptr<usbsim::VirtualDevice>()> Make;
    std::string IniRows; // the rows of its INI section (its hardware identifier's), or none
    // One round of hardware news: switch and jack changes and the status words that announce them.
    std::function<void(usbsim::Bus &bus, int round)> Status;
    bool LowLatency;
};

// What the device holds, by name: every control's current value, each terminal's output type, and the
// last value each chip register was written with.
using DeviceState = std::map<std::string, int64_t>;

std::string Describe(const DeviceState &state)
{
    std::string text;
    for (const auto &[name, value] : state)
        text += name + ": " + std::to_string(value) + "\n";
    return text;
}

// A node's sets through the topology filter: on each of its channels (the instance, when it takes one)
// value k of its values, taken round, so adjacent sets differ.
struct Setter
{
    std::string Name;
    ULONG Node, Id, Channels;
    bool Instance;
    std::vector<ULONG> Values;

    // Whether the node took the set on every channel.
    bool Set(sim::audio::Filter &filter, int k) const
    {
        bool taken = true;
        for (ULONG channel = 0; channel < Channels; ++channel)
        {
            ULONG value = Values[size_t(k) % Values.size()];
            taken = NT_SUCCESS(filter.Set(KSPROPSETID_Audio, Id, Node, Instance ? &channel : nullptr,
                                          Instance ? sizeof channel : 0, &value, sizeof value)) &&
                    taken;
        }
        return taken;
    }
};

// A set the device refused while it was powered down is sent again, as a client does with a failed
// request, a virtual millisecond later; whether it was taken in the end.
bool SetUntilTaken(const Setter &setter, sim::audio::Filter &filter, int k)
{
    for (int tries = 0; tries < 200; ++tries)
    {
        if (setter.Set(filter, k))
            return true;
        LARGE_INTEGER later;
        later.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &later);
    }
    return false;
}

class SoakTest : public DriverMachineTest
{
protected:
    void WriteIni(const usbsim::VirtualDevice &device, const std::string &rows)
    {
        char id[64];
        std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X&REV_%04X", device.VendorId(), device.ProductId(),
                      device.BcdDevice());
        std::ofstream(sim::files::SystemRoot() / "ZELKO610.INI", std::ios::binary | std::ios::trunc)
            << "[VERSION]\r\nVersion=1\r\n[SALVIN]\r\n"
            << id << "=SOAK\r\n[SOAK]\r\n"
            << rows;
    }

    DeviceState Snapshot()
    {
        DeviceState state;
        bus->WithDevice(
            kPort,
            [&](usbsim::VirtualDevice &device)
            {
                for (int entity = 1; entity < 256; ++entity)
                    for (int control = 0; control <= 16; ++control)
                        for (int channel = 0; channel <= 8; ++channel)
                            if (device.HasControl(uint8_t(entity), uint8_t(control), uint8_t(channel)))
                                state["entity " + std::to_string(entity) + " control " +
                                      std::to_string(control) + " channel " + std::to_string(channel)] =
                                    device.Control(uint8_t(entity), uint8_t(control), uint8_t(channel)).cur;
                for (const auto &[entity, type] : device.currentOutputType)
                    state["entity " + std::to_string(entity) + " output type"] = type;
            });
        for (const usbsim::Event &e : bus->Log(usbsim::EventKind::RegisterWrite))
            state["register " + std::to_string(e.reg)] = e.regValue;
        return state;
    }

    // The setters of every topology node whose set reaches the device.
    static std::vector<Setter> Setters(sim::audio::Filter &filter)
    {
        auto *topology = static_cast<CMiniportTopology *>(
            static_cast<IMiniportTopology *>(sim::portcls::HeldMiniport(filter.Port())));
        std::vector<Setter> setters;
        const std::vector<sim::audio::NodeInfo> nodes = filter.Nodes();
        for (ULONG n = 0; n < nodes.size(); ++n)
        {
            IAudioNode *unit = topology->UnitAt(n);
            if (!unit)
                continue;
            const std::string name = "node " + std::to_string(n) + " (kind " +
                                     std::to_string(unit->GetKind()) + ", id " +
                                     std::to_string(unit->GetId()) + ")";
            for (const sim::audio::PropertyInfo &p : nodes[n].Properties)
            {
                Setter setter{name, n, p.Id, 1, false, {}};
                // A node whose set the quiet device refuses has no value to end on.
                if ((p.Flags & PCPROPERTY_ITEM_FLAG_SET) && p.Set == KSPROPSETID_Audio &&
                    TakeValues(unit, &setter) && setter.Set(filter, 1) && setter.Set(filter, 0))
                {
                    setters.push_back(std::move(setter));
                    break;
                }
            }
        }
        return setters;
    }

    // The channels and values of a node's set by its property and kind: levels on the step grid from
    // the maximum, switches off and on, a selector's inputs, a state's values. FALSE when the set has
    // fewer than two values or reaches no control of the device.
    static bool TakeValues(IAudioNode *unit, Setter *s)
    {
        const ULONG kind = unit->GetKind(), id = s->Id;
        const bool devSpecific = id == KSPROPERTY_AUDIO_DEV_SPECIFIC;
        if (id == KSPROPERTY_AUDIO_VOLUMELEVEL || id == KSPROPERTY_AUDIO_BASS || id == KSPROPERTY_AUDIO_MID ||
            id == KSPROPERTY_AUDIO_TREBLE || (devSpecific && kind == NODE_KIND_LEVEL_8))
        {
            ILevelValue *level = QueryAs<ILevelValue>(unit, IID_ILevelValue);
            LONG maximum = 0, minimum = 0, step = 0;
            if (!level)
                return false;
            level->GetChannelCount(&s->Channels);
            level->GetRange(&maximum, &minimum, &step);
            level->Release();
            const LONG span = step > 0 ? (maximum - minimum) / step : 0;
            for (LONG i = 0; i < 6 && i <= span; ++i)
                s->Values.push_back(ULONG(maximum - i * (span < 5 ? 1 : span / 5) * step));
            s->Instance = true;
        }
        else if (id == KSPROPERTY_AUDIO_MUTE || id == KSPROPERTY_AUDIO_AGC || id == KSPROPERTY_AUDIO_LOUDNESS)
        {
            if (ISwitchValue *value = QueryAs<ISwitchValue>(unit, IID_ISwitchValue))
            {
                value->GetChannelCount(&s->Channels);
                value->Release();
            }
            s->Instance = true;
            s->Values = {0, 1};
        }
        else if (devSpecific &&
                 (kind == NODE_KIND_BYTE_18 || kind == NODE_KIND_BYTE_22 || kind == NODE_KIND_INFO))
            s->Values = {0, 1};
        else if (id == KSPROPERTY_AUDIO_MUX_SOURCE)
            for (ULONG input = 1; input <= unit->GetSourceCount(); ++input)
                s->Values.push_back(input);
        else if (devSpecific && kind == NODE_KIND_STATE)
            if (INodeState *state = QueryAs<INodeState>(unit, IID_INodeState))
            {
                ULONG count = 0;
                s->Values.resize(STATE_MAX_VALUES);
                state->GetValueCount(&count);
                state->GetValues(s->Values.data());
                state->Release();
                s->Values.resize(count < STATE_MAX_VALUES ? count : STATE_MAX_VALUES);
            }
        return s->Values.size() >= 2;
    }

    // Every node's value and every pin's jack description, read as the system's audio stack would.
    static void ReadAll(sim::audio::Filter &filter, size_t nodes, size_t pins)
    {
        for (ULONG n = 0; n < nodes; ++n)
            for (ULONG id : {KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_AUDIO_MUX_SOURCE,
                             KSPROPERTY_AUDIO_DEV_SPECIFIC})
            {
                ULONG channel = 0, value = 0, size = sizeof value;
                filter.Get(KSPROPSETID_Audio, id, n, &channel, sizeof channel, &value, &size);
            }
        for (ULONG pin = 0; pin < pins; ++pin)
        {
            UCHAR answer[512];
            ULONG size = sizeof answer;
            filter.Get(KSPROPSETID_Jack, 1, PCFILTER_NODE, &pin, sizeof pin, answer, &size);
        }
    }

    // One wave-cyclic client's whole life on the first render endpoint in its first format: open, a
    // short run, close.
    static void PlayRound(sim::audio::Filter &wave, const WAVEFORMATEXTENSIBLE &format)
    {
        const auto data = miniport_bench::DataFormat(format);
        std::unique_ptr<sim::audio::Pin> pin;
        EXPECT_EQ(sim::audio::OpenPin(wave, 0, data.data(), ULONG(data.size()), &pin), STATUS_SUCCESS);
        if (!pin)
            return;
        pin->SetSource(miniport_bench::NeverSilent(format.Format.nAvgBytesPerSec / 25, 7));
        if (NT_SUCCESS(pin->SetState(KSSTATE_RUN)))
        {

            LARGE_INTEGER played;
            played.QuadPart = -20 * 10000;
            KeDelayExecutionThread(KernelMode, FALSE, &played);
        }
    }

    // One low-latency client's whole life: open, buffers, a short run, stop, and close.
    void LowLatencyRound(sim::user::Process &process)
    {
        using namespace asio_client;
        PFILE_OBJECT file = nullptr;
        if (!NT_SUCCESS(Open(process, pdo, &file)))
            return;
        const uint32_t run = process.CreateEvent();
        Call(process, file, kSetSampleType, WordBytes({16}), 0);
        if (NT_SUCCESS(Call(process, file, kCreateBuffers, CreateRequest(960), 8).Status))
        {
            if (NT_SUCCESS(Call(process, file, kStart, WordBytes({run}), 0).Status))
            {
                process.WaitEvent(run, 40);
                Call(process, file, kStop, {}, 0);
            }
            Call(process, file, kDisposeBuffers, {}, 0);
        }
        process.CloseFile(file);
        process.CloseHandle(run);
    }

    void Soak(const Family &family)
    {
        std::shared_ptr<usbsim::VirtualDevice> headset = family.Make();
        if (!family.IniRows.empty())
            WriteIni(*headset, family.IniRows);
        pdo = bus->Plug(kPort, headset);
        sim::RunUntilIdle();
        ASSERT_TRUE(sim::pnp::Started(pdo));
        const sim::audio::FilterRef ref = sim::audio::FindFilter("GlobalTopo");
        ASSERT_NE(ref.Port, nullptr);
        sim::audio::Filter filter(ref.Port);
        const std::vector<Setter> setters = Setters(filter);
        ASSERT_FALSE(setters.empty());
        const size_t nodes = filter.Nodes().size(), pins = filter.Pins().size();
        std::unique_ptr<sim::audio::Filter> wave;
        for (const sim::portcls::SubdeviceRecord &r : sim::portcls::Subdevices())
            if (!wave && r.Name.find("Out") != std::string::npos)
                wave = std::make_unique<sim::audio::Filter>(r.Port);
        ASSERT_NE(wave, nullptr) << "a render endpoint";
        const std::vector<WAVEFORMATEXTENSIBLE> formats = RenderFormats(pdo);
        ASSERT_FALSE(formats.empty());

        {
            // The other paths go on while any node is still being set, so the last sets meet them too;
            // each has a bound of its own.
            std::atomic<size_t> setting{setters.size()};
            const auto busy = [&](int round, int least)
            { return round < least || (setting > 0 && round < 8 * least); };
            std::vector<std::unique_ptr<sim::HostThread>> threads;
            for (const Setter &setter : setters)
                threads.push_back(std::make_unique<sim::HostThread>(
                    [&]
                    {
                        for (int k = 0; k < kSetRounds; ++k)
                            EXPECT_TRUE(SetUntilTaken(setter, filter, k)) << setter.Name << " set " << k;
                        --setting;
                    }));
            threads.push_back(std::make_unique<sim::HostThread>(
                [&]
                {
                    for (int round = 0; busy(round, kStatusRounds); ++round)
                    {
                        family.Status(*bus, round);
                        ReadAll(filter, nodes, pins);
                    }
                }));
            threads.push_back(std::make_unique<sim::HostThread>(
                [&]
                {
                    for (int cycle = 0; busy(cycle, kPowerCycles); ++cycle)
                    {
                        sim::pnp::SetDevicePower(pdo, PowerDeviceD3);
                        sim::pnp::SetDevicePower(pdo, PowerDeviceD0);
                    }
                }));
            threads.push_back(std::make_unique<sim::HostThread>(
                [&]
                {
                    for (int round = 0; busy(round, kPlayRounds); ++round)
                        PlayRound(*wave, formats.front());
                }));
            if (family.LowLatency)
                threads.push_back(std::make_unique<sim::HostThread>(
                    [&]
                    {
                        sim::user::Process process;
                        for (int round = 0; busy(round, kLowLatencyRounds); ++round)
                            LowLatencyRound(process);
                    }));
            for (auto &thread : threads)
                thread->Join();
        }
        sim::RunUntilIdle();

        const DeviceState atRest = Snapshot();
        for (const Setter &setter : setters)
        {
            EXPECT_TRUE(setter.Set(filter, kSetRounds - 2) && setter.Set(filter, kSetRounds - 1))
                << setter.Name;
        }
        sim::RunUntilIdle();
        const DeviceState replayed = Snapshot();
        EXPECT_TRUE(atRest == replayed) << "at rest:\n"
                                        << Describe(atRest) << "after a lone set of each node's last value:\n"
                                        << Describe(replayed);
        bus->Unplug(kPort);
        EXPECT_EQ(sim::pnp::Devices(), 0u);
        pdo = nullptr;
    }

    PDEVICE_OBJECT pdo = nullptr;
};

// Status words of a class 1.0 headset: each feature unit's and the selector's, and the microphone's
// jack pulled and plugged back in turn with its terminal's word.
void Uac1Status(usbsim::Bus &bus, int round)
{
    bus.WithDevice(kPort, [&](usbsim::VirtualDevice &device)
                   { device.presenceMask[usbsim::kUac1MicIt] = round % 2 ? 0 : 3; });
    for (uint8_t id :
         {usbsim::kUac1PlaybackFu, usbsim::kUac1MicFu, usbsim::kUac1Selector, usbsim::kUac1MicIt})
        bus.PostInData(kPort, kStatusEndpoint, {0x00, id});
}

// Status messages of a class 2.0 headset: each feature unit's mute and volume, and the microphone's
// connector.
void Uac2Status(usbsim::Bus &bus, int round)
{
    bus.WithDevice(kPort, [&](usbsim::VirtualDevice &device)
                   { device.presenceMask[usbsim::kUac2MicIt] = round % 2 ? 0 : 1; });
    for (uint8_t id : {usbsim::kUac2PlaybackFu, usbsim::kUac2MicFu})
        for (uint8_t control : {0x01, 0x02})
            bus.PostInData(kPort, kStatusEndpoint, {0x00, 0x01, 0x00, control, 0x00, id});
    bus.PostInData(kPort, kStatusEndpoint, {0x00, 0x01, 0x00, 0x02, 0x00, usbsim::kUac2MicIt});
}

// The chip's mute switch: open for a while, closed for a while, with a mixed stretch between, so the
// polling thread passes through its three modes.
void ChipSwitch(usbsim::Bus &bus, int round)
{
    bus.WithDevice(kPort,
                   [&](usbsim::VirtualDevice &device) {
                       device.reportDefault = {uint8_t(round / 8 % 2 ? 0x00 : 0x10), 0x00, 0x00};
                   });
    LARGE_INTEGER poll;
    poll.QuadPart = -LONGLONG(MIRK_POLL_MS) * 4 * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &poll);
}

// A class 1.0 headset that names its chip family in its identification string; the effect headsets'
// playback feature unit announces the room effect and the headphone surround in its memory block.
std::shared_ptr<usbsim::VirtualDevice> NamedHeadset(uint16_t productId, const std::u16string &text,
                                                    bool effects = false)
{
    usbsim::Uac1Options options;
    options.vendorId = SalvineVendorId;
    options.productId = productId;
    options.speaker = effects;
    auto device = usbsim::VirtualDevice::Uac1(options);
    if (!text.empty())
        device->SetString(0x50, text);
    if (effects)
        device->Entity(usbsim::kUac1PlaybackFu).memory = {0x02, 0x00, 0x00, 0x0C};
    return device;
}

// The chip at a pair no quirk row names: its curve unit (with the mute LED) and its output types
// (whose routing goes to the registers) are on.
std::shared_ptr<usbsim::VirtualDevice> ChipHeadset(uint16_t vendorId, uint16_t productId)
{
    usbsim::ChipOptions options;
    options.vendorId = vendorId;
    options.productId = productId;
    auto device = usbsim::VirtualDevice::Chip(options);
    device->Registers()[8] = 0x00; // not the revision the quirk rows name
    return device;
}

const Family kFamilies[] = {
    {"uac1", [] { return HuldHeadset(); }, "", Uac1Status, false},
    {"uac2", [] { return usbsim::VirtualDevice::Uac2(); }, "", Uac2Status, true},
    // A pair no quirk row names, with its curve unit and mute LED on and its output types routed
    // through the chip's registers.
    {"mirk", [] { return ChipHeadset(SalvineVendorId, 0x0630); },
     "NeedMuteLED=0x01\r\nDisableStereoMixRecUnit=0\r\n", ChipSwitch, false},
    // The pair whose quirk row polls the switch into the hardware mute of unit 11.
    {"mirk hardware mute", [] { return usbsim::VirtualDevice::Chip(); }, "", ChipSwitch, false},
    // The pair with the LED switch on its feature units.
    {"mirk LED", [] { return ChipHeadset(0x28DA, 0x268E); }, "", ChipSwitch, false},
    {"dova", [] { return NamedHeadset(0x0640, u"Dova"); }, "", Uac1Status, false},
    {"tesh", [] { return NamedHeadset(0x0650, u"Tesh"); }, "", Uac1Status, false},
    {"plon", [] { return NamedHeadset(0x0660, u"SVQ4RTB", true); }, "", Uac1Status, false},
    {"grue", [] { return NamedHeadset(0x0161, u"", true); }, "", Uac1Status, false},
};

void PrintTo(const Family &family, std::ostream *out)
{
    *out << family.Name;
}

class FamilySoak : public SoakTest, public ::testing::WithParamInterface<Family>
{
};

TEST_P(FamilySoak, EveryPathAtOnceLeavesEveryControlOnTheLastValueSet)
{
    Soak(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Families, FamilySoak, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family> &info)
                         {
                             std::string name;
                             for (const char *c = info.param.Name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

} // namespace
