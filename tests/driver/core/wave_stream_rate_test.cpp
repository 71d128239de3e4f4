// The wave stream's rate conversion on the simulated bus: a capture client beside a running client of
// another rate records the device's tone through the sample-rate chain.
#include "driver/effects/dsp_interleave_src.h"
#include "support/sine_fit.h"
#include "usb_stream_fixture.h"

namespace
{
using namespace stream_test;

// The creator the driver registers at entry, for one test.
struct WithRateChains
{
    WithRateChains() { SetRateChainCreator(&CreateSampleRateChain); }
    ~WithRateChains() { SetRateChainCreator(nullptr); }
};

// A 96 kHz capture pin shares the endpoint with a 48 kHz client that runs the device: the device's
// 997 Hz tone reaches the cyclic buffer at its frequency and level, two stream frames for every
// device frame, from the buffer's start.
TEST_F(WaveStreamTest, ACaptureClientAtTwiceTheDevicesRateRecordsTheDevicesTone)
{
    WithRateChains chains;
    Bring(usbsim::VirtualDevice::Chip(), TRUE, 2);
    Iso().SetPattern(0x82, usbsim::IsoPattern::Sine, 997.0, 0.5);
    const auto device = Pcm(48000, 2, 16), own = Pcm(96000, 2, 16);
    OpenMiniport(own);
    Client running;
    Start(running, device, 1, 10, 3, 5); // the low-latency kind holds the device at 48 kHz
    ASSERT_EQ(OpenPin(DataFormat(own), TRUE), STATUS_SUCCESS);
    const ULONG size = dma->BufferSize();
    ASSERT_EQ(size, 19200u) << "50 ms";
    ASSERT_EQ(wave->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(wave->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(wave->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    {
        std::lock_guard<std::mutex> g(running.guard);
        running.captured.clear(); // what came before the pin ran
    }
    sim::AdvanceMs(45);
    EXPECT_EQ(wave->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    size_t deviceFrames = 0;
    {
        std::lock_guard<std::mutex> g(running.guard);
        deviceFrames = running.captured.size() / 4;
    }
    Stop(running);
    ASSERT_GE(deviceFrames, 48u * 30);
    ASSERT_LE(2 * deviceFrames, size / 4) << "the buffer has not wrapped";

    // Left channel, past the filters' start.
    const auto *samples = static_cast<const int16_t *>(dma->SystemAddress());
    std::vector<float> left;
    for (size_t n = 480; n < 2 * deviceFrames; ++n)
        left.push_back(float(samples[2 * n]) / 32768.0f);
    const sine_fit::SineFit fit = sine_fit::FitSine(left.data(), left.size(), 96000.0, 997.0);
    EXPECT_NEAR(fit.frequency, 997.0, 0.001);
    EXPECT_NEAR(fit.LevelDb(), 20 * std::log10(0.5), 0.05);
    EXPECT_LT(fit.ThdnDb(), -80.0);
    // Nothing past what the chain made: the rest of the buffer is as allocated.
    for (size_t n = 2 * deviceFrames; n < size / 4; ++n)
        ASSERT_EQ(samples[2 * n], 0) << "frame " << n;
}

// At 16 and 32 kHz, rates the chain does not take, a pin whose format is the device's copies its bytes
// through and sets no conversion up, so nothing is refused or logged; a pin that would need the
// chain at such a rate is refused with the chain's own line.
TEST_F(WaveStreamTest, APinAtTheDevicesRateSetsNoChainUpAndARefusedConversionStillSaysWhy)
{
    WithRateChains chains;
    for (const ULONG rate : {16000u, 32000u})
    {
        SCOPED_TRACE(rate);
        usbsim::Uac1Options options;
        options.rates = {16000, 32000, 48000};
        Bring(usbsim::VirtualDevice::Uac1(options), TRUE, 2);
        Iso().SetPattern(0x82, usbsim::IsoPattern::Ramp);
        sim::ClearDebugLog();
        const auto format = Pcm(rate, 1, 16);
        OpenMiniport(format);
        ASSERT_EQ(OpenClientPin(format), STATUS_SUCCESS);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        sim::AdvanceMs(60);
        ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(sim::DebugLogCount("CDspInterleaveSrc::SetFormat"), 0u);
        const auto moved = pin->Moved();
        ASSERT_GE(moved.size(), 2u * rate / 1000 * 40);
        const auto *samples = reinterpret_cast<const int16_t *>(moved.data());
        for (size_t n = 0; n < moved.size() / 2; ++n)
            ASSERT_EQ(samples[n], int16_t(n)) << "frame " << n << ": the bytes copy through";
        NextPinRound();
    }

    // The device held at 16 kHz by the low-latency client, a 48 kHz pin beside it: the chain is asked
    // and refuses the device's rate.
    Bring(usbsim::VirtualDevice::Chip(), TRUE, 2);
    sim::ClearDebugLog();
    const auto own = Pcm(48000, 2, 16);
    OpenMiniport(own);
    ASSERT_EQ(stream->AddStreamFormat(Pcm(16000, 2, 16), 1), STATUS_SUCCESS);
    Client running;
    Start(running, Pcm(16000, 2, 16), 1, 10, 3, 5);
    ASSERT_EQ(OpenPin(DataFormat(own), TRUE), STATUS_SUCCESS);
    ASSERT_EQ(wave->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(wave->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(wave->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    sim::AdvanceMs(20);
    EXPECT_EQ(wave->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    Stop(running);
    EXPECT_GE(sim::DebugLogCount("CDspInterleaveSrc::SetFormat InFormat.Format.nSamplesPerSec not in List"),
              1u);
}

} // namespace
