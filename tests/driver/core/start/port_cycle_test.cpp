// A class 1.0 headset whose stream cannot restart after a failed transfer: the driver cycles its
// port, and the headset goes and comes back through PnP while the audio engine still holds its pin on
// the old filter. The old device goes at once, its removal request waiting for that pin as for any
// handle on its stack; the new one starts, and a pin on its filter plays the source to the bus again.
#include <gtest/gtest.h>

#include <sim/audio_client.h>
#include <sim/usb_iso_engine.h>

#include "support/driver_machine.h"
#include "support/engine_doubles.h"
#include "support/miniport_bench.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace
{

constexpr unsigned kPort = 1;
constexpr uint8_t kOut = 0x01;
constexpr size_t kFrameBytes = 4; // 48 kHz, 16-bit stereo

class PortCycleTest : public DriverMachineTest
{
protected:
    // The headphone wave filter of the started headset on the port, once it is registered.
    static sim::audio::FilterRef Headphones(PDEVICE_OBJECT pdo)
    {
        for (int waited = 0; waited < 2000; waited += 10)
        {
            for (const sim::audio::FilterRef &ref : sim::audio::FiltersOf(KSCATEGORY_AUDIO))
                if (ref.Name == "HPOut00Wave" && Bottom(ref.Device) == pdo)
                    return ref;
            sim::AdvanceMs(10);
        }
        return {};
    }
    static PDEVICE_OBJECT Bottom(PDEVICE_OBJECT device)
    {
        while (device && device->AttachedTo)
            device = device->AttachedTo;
        return device;
    }
    // Opens the filter's streaming pin for 48 kHz 16-bit stereo with `source` queued.
    static std::unique_ptr<sim::audio::Pin> Open(sim::audio::Filter &filter, std::vector<UCHAR> source)
    {
        const auto format =
            miniport_bench::DataFormat(engine_test::MakeFormat(WAVE_FORMAT_PCM, 2, 48000, 16));
        std::unique_ptr<sim::audio::Pin> pin;
        EXPECT_EQ(sim::audio::OpenPin(filter, 0, format.data(), ULONG(format.size()), &pin), STATUS_SUCCESS);
        if (pin)
            pin->SetSource(std::move(source));
        return pin;
    }
};

TEST_F(PortCycleTest, AFailingRestartCyclesThePortAndTheHeadsetPlaysAgainOnceItIsBack)
{
    const PDEVICE_OBJECT first = bus->Plug(kPort, HuldHeadset());
    ASSERT_TRUE(sim::pnp::Started(first));
    const sim::audio::FilterRef before = Headphones(first);
    ASSERT_NE(before.Port, nullptr);
    auto filter = std::make_unique<sim::audio::Filter>(before.Port);
    std::unique_ptr<sim::audio::Pin> pin =
        Open(*filter, miniport_bench::NeverSilent(48 * kFrameBytes * 2000, 3));
    ASSERT_NE(pin, nullptr);
    // The bus refuses the twentieth transfer from here, and the first one the recovery's restart
    // sends: the restart fails and the driver cycles the port.
    usbsim::IsoEngine &iso = bus->Iso(kPort);
    const uint64_t next = iso.NextTransferSequence(kOut);
    iso.ScriptTransferFailure(kOut, next + 20, true);
    iso.ScriptTransferFailure(kOut, next + 21, true);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    sim::AdvanceMs(500);

    EXPECT_EQ(bus->CycleCount(kPort), 1u);
    const PDEVICE_OBJECT second = bus->Pdo(kPort);
    ASSERT_NE(second, nullptr) << "the headset came back";
    EXPECT_NE(second, first);
    EXPECT_TRUE(sim::pnp::Started(second));
    // The old device is surprise-removed, its removal request held for the pin still open on it.
    EXPECT_EQ(sim::pnp::Devices(), 2u);
    const ULONGLONG stood = pin->Counters().Position;
    sim::AdvanceMs(100);
    EXPECT_EQ(pin->Counters().Position, stood) << "the old stream does not move";
    // The engine, told the device went, closes the pin: the old device's removal goes through.
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    pin.reset();
    filter.reset();
    EXPECT_EQ(sim::pnp::Devices(), 1u);

    // The headset that came back plays: after the lead of silence, the source byte for byte.
    const sim::audio::FilterRef after = Headphones(second);
    ASSERT_NE(after.Port, nullptr);
    filter = std::make_unique<sim::audio::Filter>(after.Port);
    const std::vector<UCHAR> source = miniport_bench::NeverSilent(48 * kFrameBytes * 400, 5);
    pin = Open(*filter, source);
    ASSERT_NE(pin, nullptr);
    iso.ClearOutPackets(kOut);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    sim::AdvanceMs(300);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin->Counters().Backwards, 0u);
    EXPECT_EQ(pin->Counters().Underruns, 0u);
    pin.reset();
    filter.reset();
    std::vector<uint8_t> played;
    for (const usbsim::IsoOutPacket &p : iso.OutPackets(kOut))
        played.insert(played.end(), p.bytes.begin(), p.bytes.end());
    const auto start = std::find_if(played.begin(), played.end(), [](uint8_t b) { return b != 0; });
    const size_t sent = size_t(played.end() - start);
    ASSERT_GE(sent, 48u * kFrameBytes * 250) << "the bus carries the new stream";
    for (size_t k = 0; k < sent; ++k)
        ASSERT_EQ(start[long(k)], source[k]) << "byte " << k;
    bus->Unplug(kPort);
    EXPECT_EQ(sim::pnp::Devices(), 0u);
}

} // namespace
