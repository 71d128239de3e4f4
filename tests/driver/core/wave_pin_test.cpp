// Pins of the endpoint's wave filter over the class 1.0 streams and the simulated bus, with the
// audio engine's client feeding or draining the cyclic buffer: what reaches the bus is the lead's
// silence and then the client's bytes, and the device's ramp reaches a capture client in order, also
// across the recovery from a failed transfer.
#include <algorithm>
#include <cstdio>
#include <string>

#include "driver/filters/wave_cyclic_stream.h"

#include <sim/portcls_sim.h>

#include "usb_stream_fixture.h"

namespace
{
using namespace stream_test;

class WavePinTest : public WaveStreamTest
{
protected:
    // A render pin of the class 1.0 headset open at 48 kHz, 16-bit stereo, with a second of never
    // silent source queued: that source.
    std::vector<UCHAR> OpenRenderPin(unsigned seed)
    {
        Bring(usbsim::VirtualDevice::Uac1(), FALSE, 1);
        const auto format = Pcm(48000, 2, 16);
        OpenMiniport(format);
        EXPECT_EQ(OpenClientPin(format), STATUS_SUCCESS);
        std::vector<UCHAR> source = miniport_bench::NeverSilent(48000 * 4, seed);
        if (pin)
            pin->SetSource(source);
        return source;
    }
};

class WavePinRenderTest : public WavePinTest, public ::testing::WithParamInterface<ULONG>
{
};

TEST_P(WavePinRenderTest, TheBusGetsTheLeadOfSilenceThenTheSourceBitExactAcrossWraps)
{
    Bring(usbsim::VirtualDevice::Uac1(), FALSE, 1);
    const auto format = Pcm(48000, 2, 16);
    OpenMiniport(format);
    const ULONG size = 9600 * GetParam() / 10 / 4 * 4;
    ASSERT_EQ(OpenClientPin(format, GetParam() == 10 ? 0 : size), STATUS_SUCCESS);
    ASSERT_EQ(pin->BufferSize(), size);
    const std::vector<UCHAR> source = miniport_bench::NeverSilent(48000 * 4 / 2, 7);
    pin->SetSource(source);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 60; ++i)
    {
        sim::AdvanceMs(5);
        // The client's view of the position keeps within one transfer (5 ms) of what the bus took.
        const ULONGLONG bus = OutBytes(0x01).size();
        const ULONGLONG position = pin->Counters().Position;
        ASSERT_LE(position, bus + 960) << "at " << i * 5 << " ms";
        ASSERT_LE(bus, position + 960 * 4) << "at " << i * 5 << " ms";
    }
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    const auto counters = pin->Counters();
    EXPECT_EQ(counters.Underruns, 0u);
    EXPECT_EQ(counters.Backwards, 0u);
    EXPECT_EQ(counters.Misplaced, 0u);

    // Five frames a transfer, three in flight: 15 ms of the buffer's untouched end go first.
    const auto bytes = OutBytes(0x01);
    ASSERT_GE(bytes.size(), 48u * 4 * 250);
    for (size_t k = 0; k < bytes.size(); ++k)
        ASSERT_EQ(bytes[k], k < 2880 ? 0 : source[k - 2880]) << "byte " << k;
}

INSTANTIATE_TEST_SUITE_P(WholeAndShortenedBuffer, WavePinRenderTest, ::testing::Values(10u, 7u));

// Paused and run again, twice, at two phases of the buffer: the pin goes on where it stood. Its
// client never sees the position go back, and the bus carries the lead of silence and then the source
// in order, with nothing played twice or skipped across the pauses.
TEST_F(WavePinTest, APausedRenderPinRunsOnWhereItStood)
{
    const std::vector<UCHAR> source = OpenRenderPin(11);
    ASSERT_NE(pin, nullptr);
    const auto position = [&]
    {
        ULONG at = 0;
        EXPECT_EQ(pin->Stream()->GetPosition(&at), STATUS_SUCCESS);
        return at;
    };
    for (const LONGLONG runMs : {120, 85, 200})
    {
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        sim::AdvanceMs(runMs);
        sim::Advance(2 * 10000 + 3000); // into a transfer
        const ULONG running = position();
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        EXPECT_EQ(pin->Counters().Position % 960, 0u) << "the pause ends on a whole transfer";
        const ULONG paused = position();
        EXPECT_LE((paused + 9600 - running) % 9600, 2880u) << "the pause takes it on, not back";
        sim::AdvanceMs(30);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        EXPECT_EQ(position(), paused) << "right after RUN";
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    }
    const auto counters = pin->Counters();
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(counters.Backwards, 0u);
    EXPECT_EQ(counters.Underruns, 0u);
    const auto bytes = OutBytes(0x01);
    ASSERT_GE(bytes.size(), 48u * 4 * 380);
    EXPECT_EQ(bytes.size(), counters.Position) << "the bus took what the position says played";
    for (size_t k = 0; k < bytes.size(); ++k)
        ASSERT_EQ(bytes[k], k < 2880 ? 0 : source[k - 2880]) << "byte " << k;
}

// Paused, given another format and run again: the pin starts afresh in that format, as a first run
// does. Its position counts from 0 in the new frames and the bus carries the lead of silence and then
// the new source, so the device reads no further ahead of the position it reports than at a first
// start; going on as from a pause would have it read the lead's 15 ms further, where the audio engine
// has not written yet.
TEST_F(WavePinTest, APausedPinGivenAnotherFormatStartsAfreshInIt)
{
    Bring(usbsim::VirtualDevice::Uac1(), FALSE, 1);
    const auto first = Pcm(48000, 2, 16), second = Pcm(44100, 2, 16);
    ASSERT_EQ(stream->AddStreamFormat(second, 1), STATUS_SUCCESS);
    OpenMiniport(first);
    ASSERT_EQ(OpenClientPin(first), STATUS_SUCCESS);
    pin->SetSource(miniport_bench::NeverSilent(48000 * 4, 3));
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    sim::AdvanceMs(125);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    sim::AdvanceMs(30);

    const auto data = DataFormat(second);
    ASSERT_EQ(pin->SetFormat(data.data(), ULONG(data.size())), STATUS_SUCCESS);
    ULONG position = 1;
    ASSERT_EQ(pin->Stream()->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 0u);
    const std::vector<UCHAR> source = miniport_bench::NeverSilent(44100 * 4, 9);
    pin->SetSource(source);
    Iso().ClearOutPackets(0x01);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    sim::AdvanceMs(200);
    const auto counters = pin->Counters();
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(device->EndpointRate(0x01), 44100u);
    EXPECT_EQ(counters.Backwards, 0u);
    EXPECT_EQ(counters.Underruns, 0u);
    const auto bytes = OutBytes(0x01);
    ASSERT_GE(bytes.size(), 44u * 4 * 180);
    const auto start = std::search(bytes.begin(), bytes.end(), source.begin(), source.begin() + 64);
    ASSERT_NE(start, bytes.end()) << "the new source reaches the bus";
    const size_t lead = size_t(start - bytes.begin());
    // Three transfers of 5 ms, in the whole frames a millisecond of the new rate holds.
    EXPECT_EQ(lead, 44u * 4 * 15) << "the lead of silence goes first";
    for (size_t k = 0; k < bytes.size(); ++k)
        ASSERT_EQ(bytes[k], k < lead ? 0 : source[k - lead]) << "byte " << k;
    // The three transfers in flight at the stop (their 15 packets) hold the lead and the frames that
    // 44.1 kHz packets carry beyond 44 a millisecond: that much of the source the device read ahead
    // of the position, as at a first start.
    const auto sizes = OutSizes(0x01);
    ASSERT_GE(sizes.size(), 15u);
    size_t beyond = 0;
    for (auto it = sizes.end() - 15; it != sizes.end(); ++it)
        beyond += *it - 44 * 4;
    EXPECT_LE(beyond, 2u * 4);
    EXPECT_EQ(bytes.size(), counters.Position + lead + beyond)
        << "the bus took what the position says played, and the lead";
}

// A kind-5 client at 44.1 kHz takes the endpoint from a running pin: the pin's books follow the other
// client's transfers in its own frames, and once that client goes its source plays again.
TEST_F(WavePinTest, APreemptedPinKeepsItsPositionMovingAndPlaysAgainWhenTheOtherCloses)
{
    const std::vector<UCHAR> source = OpenRenderPin(5);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    sim::AdvanceMs(20);
    const auto *wave = static_cast<CMiniportWaveCyclicStream *>(pin->Stream());

    Client lowLatency;
    Start(lowLatency, Pcm(44100, 2, 16), 1, 10, 3, 5);
    ASSERT_EQ(stream->RunningClient(), lowLatency.record);
    sim::AdvanceMs(50);
    {
        std::lock_guard<std::mutex> g(lowLatency.guard);
        const uint64_t deviceFrames = lowLatency.positionBytes / 4;
        EXPECT_GE(deviceFrames, 441u * 4);
        EXPECT_EQ(wave->TotalBytes(), deviceFrames * 48000 / 44100 * 4);
    }
    // What the audio engine reads: that position, at most one converted 10 ms transfer on.
    ULONG position = 0;
    ASSERT_EQ(pin->Stream()->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_LE((position + 9600 - wave->TotalBytes() % 9600) % 9600, 1920u);

    Stop(lowLatency);
    EXPECT_EQ(device->EndpointRate(0x01), 48000u);
    Iso().ClearOutPackets(0x01);
    sim::AdvanceMs(100);
    for (uint32_t size : OutSizes(0x01))
        ASSERT_EQ(size, 192u);
    const auto bytes = OutBytes(0x01);
    ASSERT_GE(bytes.size(), 192u * 90);
    const auto tail = bytes.end() - 192 * 50;
    EXPECT_NE(std::search(source.begin(), source.end(), tail, bytes.end()), source.end())
        << "the last 50 ms are the source's bytes in order";
}

// The port passes protected content to an open pin's stream: a render pin of the class 1.0 headset
// forwards the id and its rights below, once, with its data pipe; a capture pin's device stream has no
// content forwarding and the query's refusal comes back.
TEST_F(WavePinTest, ContentIdAndRightsOfARenderPinReachTheDeviceBelowOnce)
{
    Bring(usbsim::VirtualDevice::Uac1(), FALSE, 1);
    const auto format = Pcm(48000, 2, 16);
    OpenMiniport(format);
    ASSERT_EQ(OpenClientPin(format), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    sim::portcls::ClearForwardedContents();
    const DRMRIGHTS rights = {0, 0, 1};
    ASSERT_EQ(pin->SetContentId(0x2A, rights), STATUS_SUCCESS);
    ExpectOneForward(0x2A, rights);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(WavePinTest, ContentIdOnACapturePinGetsTheRefusalOfTheDeviceStream)
{
    Bring(usbsim::VirtualDevice::Chip(), TRUE, 2);
    const auto format = Pcm(48000, 2, 16);
    OpenMiniport(format);
    ASSERT_EQ(OpenClientPin(format), STATUS_SUCCESS);
    sim::portcls::ClearForwardedContents();
    EXPECT_EQ(pin->SetContentId(7, DRMRIGHTS{1, 0, 0}), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(sim::portcls::ForwardedContents().empty());
}

// Also when the pin's first transfer reaches the bus after its start frame has passed (a thread held
// up on a loaded machine): the bus refuses it once and the pin runs all the same.
TEST_F(WavePinTest, TheDevicesRampReachesACaptureClientInOrder)
{
    for (const bool heldUpStart : {false, true})
    {
        SCOPED_TRACE(heldUpStart ? "start held up" : "start on time");
        Bring(usbsim::VirtualDevice::Chip(), TRUE, 2);
        Iso().SetPattern(0x82, usbsim::IsoPattern::Ramp);
        const auto format = Pcm(48000, 2, 16);
        OpenMiniport(format);
        ASSERT_EQ(OpenClientPin(format), STATUS_SUCCESS);
        ASSERT_TRUE(pin->Capture());
        if (heldUpStart)
            HoldUpTransfers(0x82, 10, 1);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        sim::AdvanceMs(200);
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        EXPECT_EQ(IsoLines("iso reject", 0x82).size(), heldUpStart ? 1u : 0u);
        const auto counters = pin->Counters();
        EXPECT_EQ(counters.Underruns, 0u);
        EXPECT_EQ(counters.Backwards, 0u);
        EXPECT_EQ(counters.Misplaced, 0u);
        const auto moved = pin->Moved();
        ASSERT_GE(moved.size(), 4u * 48 * 150) << "a buffer's worth several times over";
        const auto *samples = reinterpret_cast<const int16_t *>(moved.data());
        for (size_t n = 0; n < moved.size() / 4; ++n)
            for (size_t c = 0; c < 2; ++c)
                ASSERT_EQ(samples[2 * n + c], int16_t(n + c)) << "frame " << n;
        NextPinRound();
    }
}

// Paused at each millisecond of a 5 ms transfer and run again: the capture pin's position, read right
// after RUN and every millisecond, never goes behind one it reported before (a client takes a step
// back for a wrap and reads most of a buffer of old audio), and the recording is the ramp in order.
TEST_F(WavePinTest, APausedCapturePinRunsOnWithoutItsPositionGoingBack)
{
    Bring(usbsim::VirtualDevice::Chip(), TRUE, 2);
    Iso().SetPattern(0x82, usbsim::IsoPattern::Ramp);
    const auto format = Pcm(48000, 2, 16);
    OpenMiniport(format);
    ASSERT_EQ(OpenClientPin(format), STATUS_SUCCESS);
    const ULONG size = pin->BufferSize();
    ULONG last = 0;
    // The step from the last position read to this one must be forward: a service reads many times a
    // buffer, so a step of more than half of it is one back.
    const auto readOn = [&](const char *when)
    {
        ULONG position = 0;
        ASSERT_EQ(pin->Stream()->GetPosition(&position), STATUS_SUCCESS);
        ASSERT_LE((position + size - last) % size, size / 2) << when << ": " << last << " -> " << position;
        last = position;
    };
    for (const LONGLONG runMs : {100, 101, 102, 103, 104, 105, 106})
    {
        SCOPED_TRACE("run of " + std::to_string(runMs) + " ms");
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ULONG resumed = 0;
        ASSERT_EQ(pin->Stream()->GetPosition(&resumed), STATUS_SUCCESS);
        EXPECT_EQ(resumed, last) << "right after RUN: where the pause left it";
        for (LONGLONG ms = 0; ms < runMs; ++ms)
        {
            sim::AdvanceMs(1);
            ASSERT_NO_FATAL_FAILURE(readOn("running"));
        }
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(readOn("paused"));
        sim::AdvanceMs(30);
    }
    const auto counters = pin->Counters();
    EXPECT_EQ(counters.Backwards, 0u);
    EXPECT_EQ(counters.Underruns, 0u);
    const auto moved = pin->Moved();
    ASSERT_GE(moved.size(), 4u * 48 * 600);
    const auto *samples = reinterpret_cast<const int16_t *>(moved.data());
    for (size_t n = 1; n < moved.size() / 4; ++n)
    {
        ASSERT_GE(uint16_t(samples[2 * n] - samples[2 * n - 2]), 1u)
            << "frame " << n << " repeats or goes back";
        ASSERT_EQ(int16_t(samples[2 * n + 1] - samples[2 * n]), 1) << "frame " << n;
    }
}

TEST_F(WavePinTest, ARenderPinWhoseFirstTransferMissesItsFrameStillPlaysTheSourceBitExact)
{
    Bring(usbsim::VirtualDevice::Uac1(), FALSE, 1);
    const auto format = Pcm(48000, 2, 16);
    OpenMiniport(format);
    ASSERT_EQ(OpenClientPin(format), STATUS_SUCCESS);
    const std::vector<UCHAR> source = miniport_bench::NeverSilent(48000 * 4 / 4, 11);
    pin->SetSource(source);
    HoldUpTransfers(0x01, 10, 1);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    sim::AdvanceMs(100);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(heldUp, 1u);
    EXPECT_EQ(IsoLines("iso reject", 0x01).size(), 1u);
    EXPECT_EQ(pin->Counters().Underruns, 0u);
    // The same 15 ms of the buffer's untouched end as on time, then the source.
    const auto bytes = OutBytes(0x01);
    ASSERT_GE(bytes.size(), 48u * 4 * 80);
    for (size_t k = 0; k < bytes.size(); ++k)
        ASSERT_EQ(bytes[k], k < 2880 ? 0 : source[k - 2880]) << "byte " << k;
}

// A failed transfer mid-stream: the stream recovers where it stood. The bus carries the lead, then
// the source in order less only the bytes the failed transfer held, and the client's position never
// goes back, at each phase of the 50 ms buffer (ten transfers of 5 ms).
TEST_F(WavePinTest, AFailedRenderTransferCostsTheBusOnlyItsOwnBytes)
{
    for (uint64_t failed = 20; failed < 30; ++failed)
    {
        SCOPED_TRACE("transfer " + std::to_string(failed) + " fails");
        Bring(usbsim::VirtualDevice::Uac1(), FALSE, 1);
        const auto format = Pcm(48000, 2, 16);
        OpenMiniport(format);
        ASSERT_EQ(OpenClientPin(format), STATUS_SUCCESS);
        const std::vector<UCHAR> source = miniport_bench::NeverSilent(48000 * 4 / 2, unsigned(failed));
        pin->SetSource(source);
        Iso().ScriptTransferFailure(0x01, Iso().NextTransferSequence(0x01) + failed);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        sim::AdvanceMs(400);
        ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(pin->Counters().Backwards, 0u);
        EXPECT_EQ(pin->Counters().Underruns, 0u);
        // Transfer n holds the bytes from (n - 3) x 960 of the source on: the first three the lead.
        const size_t lost = (failed - 3) * 960, lead = 2880;
        std::vector<UCHAR> expected(lead, 0);
        expected.insert(expected.end(), source.begin(), source.begin() + std::ptrdiff_t(lost));
        expected.insert(expected.end(), source.begin() + std::ptrdiff_t(lost + 960), source.end());
        const auto bytes = OutBytes(0x01);
        ASSERT_GE(bytes.size(), size_t(48 * 4 * 250));
        for (size_t k = 0; k < bytes.size() && k < expected.size(); ++k)
            ASSERT_EQ(bytes[k], expected[k]) << "byte " << k;
        NextPinRound();
    }
}

TEST_F(WavePinTest, AFailedCaptureTransferCostsTheRecordingTheFramesTheBusCarriedNothing)
{
    for (uint64_t failed = 20; failed < 30; ++failed)
    {
        SCOPED_TRACE("transfer " + std::to_string(failed) + " fails");
        Bring(usbsim::VirtualDevice::Chip(), TRUE, 2);
        Iso().SetPattern(0x82, usbsim::IsoPattern::Ramp);
        const auto format = Pcm(48000, 2, 16);
        OpenMiniport(format);
        ASSERT_EQ(OpenClientPin(format), STATUS_SUCCESS);
        Iso().ScriptTransferFailure(0x82, Iso().NextTransferSequence(0x82) + failed);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        sim::AdvanceMs(400);
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        EXPECT_EQ(pin->Counters().Backwards, 0u);
        EXPECT_EQ(pin->Counters().Underruns, 0u);
        // The ramp runs on with the bus's frames: the recording misses those no completed transfer carried.
        uint64_t silentFrames = 0;
        long carriedTo = -1;
        for (const std::string &line : Iso().Log())
        {
            unsigned long start = 0;
            unsigned packets = 0, status = 0;
            if (std::sscanf(line.c_str(), "iso complete pipe %*u ep 0x82 start %lu packets %u status 0x%X",
                            &start, &packets, &status) == 3 &&
                status == 0)
            {
                silentFrames += carriedTo < 0 ? 0 : uint64_t(long(start) - carriedTo);
                carriedTo = long(start + packets);
            }
        }
        EXPECT_GE(silentFrames, 5u) << "the failed transfer's frames at least";
        const auto moved = pin->Moved();
        ASSERT_GE(moved.size(), 4u * 48 * 250);
        const auto *samples = reinterpret_cast<const int16_t *>(moved.data());
        const size_t frames = moved.size() / 4;
        size_t skipped = 0;
        for (size_t n = 1; n < frames; ++n)
        {
            const uint16_t step = uint16_t(samples[2 * n] - samples[2 * n - 2]);
            ASSERT_GE(step, 1u) << "frame " << n << " repeats";
            skipped += step - 1;
            ASSERT_EQ(int16_t(samples[2 * n + 1] - samples[2 * n]), 1) << "frame " << n;
        }
        EXPECT_EQ(samples[0], 0);
        EXPECT_EQ(skipped, 48 * silentFrames);
        NextPinRound();
    }
}

} // namespace

// A class 1.0 microphone whose device stalls the rate request: when its endpoint's EP_GENERAL does
// not declare the sampling-frequency control, the stall is logged once and the pin records the
// device's ramp bit-exact, again after a stop; when it declares the control, the stall fails the RUN.
TEST_F(WavePinTest, AStalledRateRequestFailsTheCaptureOnlyWhereTheEndpointDeclaresTheControl)
{
    for (const bool declared : {false, true})
    {
        SCOPED_TRACE(declared ? "control declared" : "control not declared");
        usbsim::Uac1Options options;
        options.captureRateControl = declared;
        auto headset = usbsim::VirtualDevice::Uac1(options);
        headset->stallUndeclaredControls = true;
        Bring(headset, TRUE, 2);
        ASSERT_EQ(device->DeclaresRateControl(0x82), declared);
        usbsim::RequestMatch rate;
        rate.type = usbsim::RequestType::Class;
        rate.recipient = usbsim::Recipient::Endpoint;
        rate.in = false;
        if (declared)
            bus->InjectFault(kPort, rate, usbsim::ControlFault{});
        Iso().SetPattern(0x82, usbsim::IsoPattern::Ramp);
        sim::ClearDebugLog();
        const auto format = Pcm(48000, 1, 16);
        OpenMiniport(format);
        ASSERT_EQ(OpenClientPin(format), STATUS_SUCCESS);
        if (declared)
        {
            EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL);
            EXPECT_FALSE(stream->HoldsBandwidth()) << "the failed RUN gives the bus back";
        }
        else
        {
            for (int run = 0; run < 2; ++run)
            {
                ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
                sim::AdvanceMs(100);
                ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
            }
            EXPECT_EQ(sim::DebugLogCount("sampling frequency control not declared; rate request failed"), 1u);
            const auto moved = pin->Moved();
            ASSERT_GE(moved.size(), 2u * 48 * 150);
            const auto *samples = reinterpret_cast<const int16_t *>(moved.data());
            for (size_t n = 0; n < 48 * 90; ++n)
                ASSERT_EQ(samples[n], int16_t(n)) << "frame " << n;
        }
        NextPinRound();
    }
}
