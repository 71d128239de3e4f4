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
#include <tuple>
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

// What the device holds: every control's current value, the output types, and the last value each
// chip register was written with.
struct DeviceState
{
    std::map<std::tuple<int, int, int>, int64_t> Controls;
    std::map<uint8_t, uint16_t> OutputTypes;
    std::map<uint8_t, uint16_t> Registers;
    bool operator==(const DeviceState &) const = default;
};

std::string Describe(const DeviceState &s)
{
    std::string text;
    for (const auto &[key, cur] : s.Controls)
        text += "entity " + std::to_string(std::get<0>(key)) + " control " +
                std::to_string(std::get<1>(key)) + " channel " + std::to_string(std::get<2>(key)) + ": " +
                std::to_string(cur) + "\n";
    for (const auto &[entity, type] : s.OutputTypes)
        text += "entity " + std::to_string(entity) + " output type " + std::to_string(type) + "\n";
    for (const auto &[reg, value] : s.Registers)
        text += "register " + std::to_string(reg) + ": " + std::to_string(value) + "\n";
    return text;
}

// A node's sets through the topology filter: value k of its sequence on every channel (adjacent values
// differ); whether the node took every one.
struct Setter
{
    std::string Name;
    std::function<bool(sim::audio::Filter &filter, int k)> Set;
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
                    for (int selector = 0; selector <= 16; ++selector)
                        for (int channel = 0; channel <= 8; ++channel)
                            if (device.HasControl(uint8_t(entity), uint8_t(selector), uint8_t(channel)))
                                state.Controls[{entity, selector, channel}] =
                                    device.Control(uint8_t(entity), uint8_t(selector), uint8_t(channel)).cur;
                state.OutputTypes = device.currentOutputType;
            });
        for (const usbsim::Event &e : bus->Log(usbsim::EventKind::RegisterWrite))
            state.Registers[e.reg] = e.regValue;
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
                if (!(p.Flags & PCPROPERTY_ITEM_FLAG_SET) || p.Set != KSPROPSETID_Audio)
                    continue;
                // A node whose set the quiet device refuses has no value to end on.
                if (Setter s; MakeSetter(unit, n, p.Id, &s) && s.Set(filter, 1) && s.Set(filter, 0))
                {
                    s.Name = name;
                    setters.push_back(std::move(s));
                    break;
                }
            }
        }
        return setters;
    }

    // A set of one 32-bit value, with the channel as the instance when there is one.
    static bool SetWord(sim::audio::Filter &filter, ULONG id, ULONG node, const ULONG *channel, ULONG value)
    {
        return NT_SUCCESS(
            filter.Set(KSPROPSETID_Audio, id, node, channel, channel ? 4 : 0, &value, sizeof value));
    }

    static bool MakeSetter(IAudioNode *unit, ULONG node, ULONG id, Setter *s)
    {
        const ULONG kind = unit->GetKind();
        const bool level = id == KSPROPERTY_AUDIO_VOLUMELEVEL || id == KSPROPERTY_AUDIO_BASS ||
                           id == KSPROPERTY_AUDIO_MID || id == KSPROPERTY_AUDIO_TREBLE ||
                           (id == KSPROPERTY_AUDIO_DEV_SPECIFIC && kind == NODE_KIND_LEVEL_8);
        const bool byteSwitch =
            id == KSPROPERTY_AUDIO_MUTE || id == KSPROPERTY_AUDIO_AGC || id == KSPROPERTY_AUDIO_LOUDNESS;
        if (level)
        {
            ILevelValue *value = QueryAs<ILevelValue>(unit, IID_ILevelValue);
            ULONG channels = 0;
            LONG maximum = 0, minimum = 0, step = 0;
            if (!value)
                return false;
            value->GetChannelCount(&channels);
            value->GetRange(&maximum, &minimum, &step);
            value->Release();
            const LONG span = step > 0 ? (maximum - minimum) / step : 0;
            const LONG count = span < 1 ? 1 : span < 5 ? span + 1 : 6;
            if (count < 2)
                return false;
            s->Set = [=](sim::audio::Filter &filter, int k)
            {
                const LONG level = maximum - LONG(k % count) * (span / (count - 1)) * step;
                bool taken = true;
                for (ULONG c = 0; c < channels; ++c)
                    taken = SetWord(filter, id, node, &c, ULONG(level)) && taken;
                return taken;
            };
            return true;
        }
        if (byteSwitch ||
            (id == KSPROPERTY_AUDIO_DEV_SPECIFIC &&
             (kind == NODE_KIND_BYTE_18 || kind == NODE_KIND_BYTE_22 || kind == NODE_KIND_INFO)))
        {
            ULONG channels = 1;
            if (byteSwitch)
                if (ISwitchValue *value = QueryAs<ISwitchValue>(unit, IID_ISwitchValue))
                {
                    value->GetChannelCount(&channels);
                    value->Release();
                }
            s->Set = [=](sim::audio::Filter &filter, int k)
            {
                bool taken = true;
                for (ULONG c = 0; c < channels; ++c)
                    taken = SetWord(filter, id, node, byteSwitch ? &c : nullptr, ULONG(k % 2)) && taken;
                return taken;
            };
            return true;
        }
        if (id == KSPROPERTY_AUDIO_MUX_SOURCE && unit->GetSourceCount() >= 2)
        {
            const ULONG count = unit->GetSourceCount();
            s->Set = [=](sim::audio::Filter &filter, int k)
            { return SetWord(filter, id, node, nullptr, 1 + k % count); };
            return true;
        }
        if (id == KSPROPERTY_AUDIO_DEV_SPECIFIC && kind == NODE_KIND_STATE)
        {
            INodeState *state = QueryAs<INodeState>(unit, IID_INodeState);
            ULONG count = 0;
            std::vector<ULONG> values(STATE_MAX_VALUES);
            if (state)
            {
                state->GetValueCount(&count);
                state->GetValues(values.data());
                state->Release();
            }
            if (count < 2)
                return false;
            values.resize(count);
            s->Set = [=](sim::audio::Filter &filter, int k)
            { return SetWord(filter, id, node, nullptr, values[k % values.size()]); };
            return true;
        }
        return false;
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
