// A failed isochronous transfer on a class 1.0 headset: the stream recovers and goes on where it
// stood, so the bus carries the source in order, missing at most what the failed transfers held, its
// end included, and a recording carries the headset's ramp in order likewise, less what the headset
// sampled while the bus carried none of it (failed transfers, recovery pauses). The oracle of order is
// the audio itself: each source frame carries its own number, and the ramp the headset sends tells
// its frames (RampFrames). A failed run writes what the bus carried or the client recorded all the
// same. The failures are scripted into the bus's isochronous engine, at every phase of the
// stream's 50 ms cyclic buffer (ten 5 ms transfers) and more.
#include "host_run.h"

#include <sim/usb_iso_engine.h>

#include "host/wav/wav_file.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <tuple>
#include <vector>

namespace
{

using host_test::HostRun;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kSourceFrames = kRate; // one second
constexpr uint64_t kTransferFrames = 240; // a class 1.0 transfer holds 5 ms at 48 kHz
// The first failed transfer of a sweep: mid-stream, the lead of silence long played.
constexpr uint64_t kFirst = 50;
constexpr uint8_t kRenderData = 0x01, kCaptureData = 0x82;

// Frame n of the source: left the low 15 bits of n with bit 15 set, right the rest with bit 14 set, so
// that no frame is silent and each names its place.
std::vector<uint8_t> NumberedSource(uint32_t frames)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(frames) * 4);
    for (uint32_t n = 0; n < frames; ++n)
    {
        const uint16_t left = uint16_t(0x8000 | (n & 0x7FFF)), right = uint16_t(0x4000 | (n >> 15));
        for (const uint16_t v : {left, right})
        {
            bytes.push_back(uint8_t(v));
            bytes.push_back(uint8_t(v >> 8));
        }
    }
    return bytes;
}

// The number a 16-bit stereo frame of that source carries; -1 for silence, -2 for anything else.
int64_t SourceNumber(const uint8_t *frame)
{
    const uint16_t left = uint16_t(frame[0] | frame[1] << 8), right = uint16_t(frame[2] | frame[3] << 8);
    if (left == 0 && right == 0)
        return -1;
    if (!(left & 0x8000) || (right & 0xC000) != 0x4000)
        return -2;
    return int64_t(left & 0x7FFF) | int64_t(right & 0x3FFF) << 15;
}

// What a run of numbered frames says about order: after the silence before it, each number should
// be the one before plus one.
struct Order
{
    uint64_t frames = 0; // numbered frames
    int64_t first = -1, last = -1;
    uint64_t skipped = 0; // numbers passed over
    uint64_t back = 0;    // numbers not above the one before: audio played twice or out of order
    uint64_t strays = 0;  // silent or foreign frames between the first numbered frame and the last
    std::string where;    // the first step that is no step on by one, for messages

    static Order Of(const std::vector<uint8_t> &bytes, size_t block,
                    const std::function<int64_t(const uint8_t *)> &number)
    {
        std::vector<int64_t> numbers;
        for (size_t at = 0; at + block <= bytes.size(); at += block)
            numbers.push_back(number(&bytes[at]));
        return Of(numbers);
    }
    // Of the number of each frame, negative for one that carries none.
    static Order Of(const std::vector<int64_t> &numbers)
    {
        Order o;
        uint64_t strays = 0;
        for (const int64_t n : numbers)
        {
            if (n < 0)
            {
                strays += o.frames > 0; // counted once a numbered frame follows
                continue;
            }
            if (o.frames++ == 0)
                o.first = n;
            else
            {
                o.strays += strays;
                if (n != o.last + 1 && o.where.empty())
                    o.where = std::to_string(o.last) + " then " + std::to_string(n);
                if (n <= o.last)
                    ++o.back;
                else
                    o.skipped += uint64_t(n - o.last - 1);
            }
            strays = 0;
            o.last = n;
        }
        return o;
    }
};

std::string Describe(const Order &o)
{
    return "frames " + std::to_string(o.frames) + ", numbers " + std::to_string(o.first) + " to " +
           std::to_string(o.last) + ", skipped " + std::to_string(o.skipped) + ", back " +
           std::to_string(o.back) + ", strays " + std::to_string(o.strays) +
           (o.where.empty() ? "" : ", first break at " + o.where);
}

class RecoveryOrder : public HostRun
{
protected:
    // Plays the numbered source with the render transfers of these sequence numbers (from the
    // stream's first) failing; what the bus carried, in order.
    Order PlayFailing(const std::vector<uint64_t> &failing)
    {
        wav::Audio audio;
        audio.format = {2, kRate, 16, 16, 0};
        audio.data = NumberedSource(kSourceFrames);
        std::string error;
        EXPECT_TRUE(wav::Write(m_Folder / "numbers.wav", audio, &error)) << error;
        m_Options.input = m_Folder / "numbers.wav";
        Script(kRenderData, failing);
        Tap();
        m_Code = Play();
        return Order::Of(m_Tapped, 4, SourceNumber);
    }
    // Records `seconds` of the headset's ramp with the capture transfers of these sequence numbers
    // failing; what the recording holds, in order. The class 1.0 headsets record 16-bit samples.
    // `refused`: the bus refuses them at their submission instead.
    Order CaptureFailing(const std::vector<uint64_t> &failing, unsigned seconds = 1, bool refused = false)
    {
        m_Options.pattern = "ramp";
        m_Options.seconds = seconds;
        if (!failing.empty())
            Script(kCaptureData, failing, refused);
        Tap();
        m_Code = Capture();
        unsigned channels = 0;
        EXPECT_EQ(std::sscanf(OutLine("Recorded").c_str(), "Recorded 48000 Hz, %u ch, 16-bit", &channels), 1)
            << m_Out;
        m_Block = std::max(channels, 1u) * 2;
        return Order::Of(host_test::RampFrames(m_Tapped, std::max(channels, 1u)));
    }
    // What the play's tap or the capture's client takes, into m_Tapped.
    void Tap()
    {
        m_Tapped.clear();
        host::SetTapHook([this](const uint8_t *bytes, size_t size)
                         { m_Tapped.insert(m_Tapped.end(), bytes, bytes + size); });
    }
    // The one line a run that lost a transfer ends with, its figures read: the ms of audio it lacks and
    // the ms the bus carried no packet.
    void ExpectLine(const char *command, unsigned transfers, unsigned *lackingMs, unsigned *silentMs)
    {
        const std::string head = std::string("zelko-host: ") + command + " --device " + m_Options.device +
                                 ": audio lost: " + std::to_string(transfers) + " transfer" +
                                 (transfers == 1 ? "" : "s") + " failed or came late, ";
        ASSERT_EQ(m_Err.compare(0, head.size(), head), 0) << m_Err;
        size_t at = head.size();
        if (std::string(command) == "capture")
        {
            // The recovery's pause leaves the recording shorter than asked: its line gives its length,
            // as the "Recorded" line does.
            int from = 0, to = 0, used = 0;
            unsigned asked = 0;
            ASSERT_EQ(std::sscanf(m_Err.c_str() + at,
                                  "the recording holds %n%*f%n s where %u s were asked, %n", &from, &to,
                                  &asked, &used),
                      1)
                << m_Err;
            EXPECT_EQ(asked, m_Options.seconds);
            const std::string recorded = OutLine("Recorded");
            const std::string seconds = ", " + m_Err.substr(at + size_t(from), size_t(to - from)) + " s";
            EXPECT_EQ(recorded.substr(recorded.size() - std::min(recorded.size(), seconds.size())), seconds)
                << recorded;
            at += size_t(used);
        }
        int end = 0;
        const char *format = std::string(command) == "play"
                                 ? "the bus lacks %u ms of the source, the recoveries put %u ms of silence "
                                   "on the bus\n%n"
                                 : "the recording lacks %u ms of what the headset sent, the bus carried no "
                                   "packet for %u ms while the stream recovered\n%n";
        ASSERT_EQ(std::sscanf(m_Err.c_str() + at, format, lackingMs, silentMs, &end), 2) << m_Err;
        EXPECT_EQ(at + size_t(end), m_Err.size()) << "one line: " << m_Err;
        // The rate line says the same of the bus's silence.
        EXPECT_NE(m_Out.find(" " + std::to_string(*silentMs) +
                             " ms of them carrying no packet: not the device's rate)"),
                  std::string::npos)
            << m_Out;
        EXPECT_TRUE(Written() == m_Tapped) << "the failed run wrote what it had";
    }

    // The headset sampled on through the recoveries' `silentMs`: the recording lacks exactly those.
    void ExpectRecoveryLacking(const Order &recording, unsigned lackingMs, unsigned silentMs)
    {
        EXPECT_EQ(lackingMs, silentMs) << "what the headset sampled while the bus carried no packet";
        EXPECT_EQ(recording.skipped, uint64_t(silentMs) * kRate / 1000) << "the ramp shows the gap";
    }

    // The frames of `block` bytes the capture's transfers brought, as its "transfer sizes" line counts
    // them.
    uint64_t CarriedFrames(unsigned block) const
    {
        const std::string line = OutLine("transfer sizes");
        EXPECT_FALSE(line.empty()) << m_Out;
        uint64_t bytes = 0;
        unsigned size = 0, count = 0;
        int used = 0;
        for (const char *at = line.c_str() + 14; std::sscanf(at, " %u B x%u%n", &size, &count, &used) == 2;
             at += used)
            bytes += uint64_t(size) * count;
        return bytes / block;
    }

    int m_Code = -1;
    unsigned m_Block = 2; // bytes of a recorded frame
    std::vector<uint8_t> m_Tapped;

private:
    void Script(uint8_t endpoint, std::vector<uint64_t> failing, bool refused = false)
    {
        host::SetRunHook(
            [endpoint, failing, refused](usbsim::IsoEngine &iso)
            {
                const uint64_t next = iso.NextTransferSequence(endpoint);
                for (const uint64_t n : failing)
                    iso.ScriptTransferFailure(endpoint, next + n, refused);
            });
    }
};

// ---- One failed transfer at each phase of the ring -------------------------------------------------

class OneFailedTransfer : public RecoveryOrder,
                          public ::testing::WithParamInterface<std::tuple<const char *, unsigned>>
{
protected:
    void SetUp() override
    {
        RecoveryOrder::SetUp();
        m_Options.device = std::get<0>(GetParam());
    }
    uint64_t Failing() const { return kFirst + std::get<1>(GetParam()); }
};

TEST_P(OneFailedTransfer, TheBusCarriesTheSourceInOrderToItsEndLessThatTransfer)
{
    const Order bus = PlayFailing({Failing()});
    EXPECT_EQ(m_Code, 1) << m_Err;
    SCOPED_TRACE(Describe(bus));
    EXPECT_EQ(bus.back, 0u) << "audio played twice or out of order";
    EXPECT_EQ(bus.strays, 0u);
    EXPECT_LE(bus.skipped, kTransferFrames);
    EXPECT_EQ(bus.first, 0);
    EXPECT_EQ(bus.last, int64_t(kSourceFrames) - 1) << "the source's end is on the bus";
    EXPECT_EQ(bus.frames + bus.skipped, kSourceFrames);
    unsigned lacking = 0, silent = 0;
    ExpectLine("play", 1, &lacking, &silent);
    EXPECT_EQ(lacking * kRate / 1000, bus.skipped) << "the line counts what the bus lacks";
    // The silence is the failed transfer's 5 ms and the recovery's pause of 100 ms, give or take the
    // frames of the restart: not audio the source lacks.
    EXPECT_GE(silent, 100u);
    EXPECT_LT(silent, 130u);
}

TEST_P(OneFailedTransfer, TheRecordingCarriesTheRampInOrderLessThatTransfer)
{
    const Order recording = CaptureFailing({Failing()});
    EXPECT_EQ(m_Code, 1) << m_Err;
    SCOPED_TRACE(Describe(recording));
    EXPECT_EQ(recording.back, 0u) << "audio recorded twice or out of order";
    EXPECT_EQ(recording.first, 0);
    // Every frame the bus brought, up to the transfers still in flight when the recording stopped.
    const uint64_t carried = CarriedFrames(m_Block);
    EXPECT_LE(recording.frames, carried);
    EXPECT_GE(recording.frames + 2 * kTransferFrames, carried);
    unsigned lacking = 0, silent = 0;
    ExpectLine("capture", 1, &lacking, &silent);
    ExpectRecoveryLacking(recording, lacking, silent);
    EXPECT_GE(silent, 100u);
    EXPECT_LT(silent, 130u);
}

// Twelve consecutive transfers: every phase of the ten-transfer buffer, two of them twice.
INSTANTIATE_TEST_SUITE_P(EveryPhase, OneFailedTransfer,
                         ::testing::Combine(::testing::Values("uac1", "mirk"), ::testing::Range(0u, 12u)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// ---- Three failed transfers in one run -------------------------------------------------------------

class ThreeFailedTransfers : public RecoveryOrder, public ::testing::WithParamInterface<const char *>
{
protected:
    void SetUp() override
    {
        RecoveryOrder::SetUp();
        m_Options.device = GetParam();
    }
    // At three phases of the buffer, the last near the source's end.
    const std::vector<uint64_t> m_Failing = {kFirst, kFirst + 37, kFirst + 144};
};

TEST_P(ThreeFailedTransfers, TheBusLacksOnlyTheirFifteenMilliseconds)
{
    const Order bus = PlayFailing(m_Failing);
    EXPECT_EQ(m_Code, 1) << m_Err;
    SCOPED_TRACE(Describe(bus));
    EXPECT_EQ(bus.back, 0u);
    EXPECT_EQ(bus.strays, 0u);
    EXPECT_LE(bus.skipped, 3 * kTransferFrames);
    EXPECT_EQ(bus.first, 0);
    EXPECT_EQ(bus.last, int64_t(kSourceFrames) - 1);
    unsigned lacking = 0, silent = 0;
    ExpectLine("play", 3, &lacking, &silent);
    EXPECT_EQ(lacking * kRate / 1000, bus.skipped);
    EXPECT_GE(silent, 300u) << "three recoveries' pauses";
}

TEST_P(ThreeFailedTransfers, TheRecordingLacksTheirRecoveries)
{
    const Order recording = CaptureFailing(m_Failing, 2); // a second's recovery pauses included
    EXPECT_EQ(m_Code, 1) << m_Err;
    SCOPED_TRACE(Describe(recording));
    EXPECT_EQ(recording.back, 0u);
    const uint64_t carried = CarriedFrames(m_Block);
    EXPECT_LE(recording.frames, carried);
    EXPECT_GE(recording.frames + 2 * kTransferFrames, carried);
    unsigned lacking = 0, silent = 0;
    ExpectLine("capture", 3, &lacking, &silent);
    ExpectRecoveryLacking(recording, lacking, silent);
    EXPECT_GE(silent, 300u);
}

INSTANTIATE_TEST_SUITE_P(ClassOneFamilies, ThreeFailedTransfers,
                         ::testing::Values("uac1", "mirk", "dova", "tesh"),
                         [](const auto &info) { return std::string(info.param); });

// ---- Transfers the bus refuses ----------------------------------------------------------------------

// The bus refuses capture transfers at their submission, scripted or while it refuses everything
// (a port gone to low power for a moment). The headset's clock runs on through them and the
// recovery's pause as through a failed transfer: the recording's ramp steps over exactly those
// frames, and the line counts them as what the recording lacks.
TEST_F(RecoveryOrder, ARecordingLacksTheFramesOfTheTransfersTheBusRefused)
{
    for (const bool whileRefusing : {false, true})
    {
        SCOPED_TRACE(whileRefusing ? "while the bus refuses" : "scripted at submission");
        unsigned submits = 0;
        if (whileRefusing)
            host::SetRunHook(
                [&submits](usbsim::IsoEngine &iso)
                {
                    iso.SetSubmitHook(
                        [&submits, &iso](usbsim::IsoPipeId, PURB)
                        {
                            if (++submits == kFirst)
                                iso.Refuse(STATUS_POWER_STATE_INVALID, USBD_STATUS_NOT_SUPPORTED);
                            else if (submits == kFirst + 1)
                                iso.StopRefusing();
                        });
                });
        const std::vector<uint64_t> refused = {kFirst, kFirst + 37};
        const Order recording = CaptureFailing(whileRefusing ? std::vector<uint64_t>{} : refused, 2, true);
        const unsigned count = whileRefusing ? 1 : 2;
        EXPECT_EQ(m_Code, 1) << m_Err;
        SCOPED_TRACE(Describe(recording));
        EXPECT_EQ(recording.back, 0u);
        EXPECT_EQ(recording.first, 0);
        unsigned lacking = 0, silent = 0;
        ExpectLine("capture", count, &lacking, &silent);
        ExpectRecoveryLacking(recording, lacking, silent);
        EXPECT_GE(silent, 100u * count);
    }
}

// A capture transfer that reaches the bus after its first frame, as a thread held off the CPU in real
// time sends it: the headset's clock ran on through its frames and the recovery's pause, so the ramp
// steps over them and the line counts them as what the recording lacks.
TEST_F(RecoveryOrder, ARecordingLacksTheFramesOfATransferThatCameLate)
{
    unsigned submits = 0;
    host::SetRunHook(
        [&submits](usbsim::IsoEngine &iso)
        {
            iso.SetSubmitHook(
                [&submits, &iso](usbsim::IsoPipeId, PURB urb)
                {
                    if (++submits != kFirst)
                        return;
                    URB_ISOCH_TRANSFER &u = urb->UrbIsochronousTransfer;
                    u.TransferFlags &= ~ULONG(USBD_START_ISO_TRANSFER_ASAP);
                    u.StartFrame = iso.CurrentFrame() - 3;
                });
        });
    const Order recording = CaptureFailing({}, 2);
    EXPECT_EQ(m_Code, 1) << m_Err;
    SCOPED_TRACE(Describe(recording));
    EXPECT_EQ(recording.back, 0u);
    EXPECT_EQ(recording.first, 0);
    unsigned lacking = 0, silent = 0;
    ExpectLine("capture", 1, &lacking, &silent);
    ExpectRecoveryLacking(recording, lacking, silent);
    EXPECT_GE(silent, 100u);
}

// ---- A failure the source does not feel ------------------------------------------------------------

// The second transfer of the stream carries the lead of silence only: the bus carries the whole
// source bit-exact, and the run says so while it fails for the failed transfer and the silence of
// its recovery.
TEST_F(RecoveryOrder, AFailedTransferOfTheLeadLeavesTheSourceWholeAndSaysSo)
{
    const Order bus = PlayFailing({1});
    EXPECT_EQ(m_Code, 1);
    SCOPED_TRACE(Describe(bus));
    EXPECT_EQ(bus.back + bus.strays + bus.skipped, 0u);
    EXPECT_EQ(bus.first, 0);
    EXPECT_EQ(bus.last, int64_t(kSourceFrames) - 1);
    EXPECT_NE(m_Out.find("\nbit-exact: yes (after "), std::string::npos) << m_Out;
    unsigned silent = 0;
    int end = 0;
    ASSERT_EQ(
        std::sscanf(m_Err.c_str(),
                    "zelko-host: play --device uac1: 1 transfer failed or came late, the source arrived "
                    "whole, the recoveries put %u ms of silence on the bus\n%n",
                    &silent, &end),
        1)
        << m_Err;
    EXPECT_EQ(size_t(end), m_Err.size()) << m_Err;
    EXPECT_EQ(m_Err.find("audio lost"), std::string::npos);
    EXPECT_GE(silent, 100u);
    EXPECT_TRUE(Written() == m_Tapped);
}

} // namespace
