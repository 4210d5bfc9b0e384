// UI frames the station sends by itself: beacons, node identification, FBB requests, and the
// timers that send them.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "ax25/link.h"
#include "runtime/log.h"
#include "temp_dir.h"
#include "test_calls.h"

namespace korvax::ax25 {
namespace {

using testing::call;

// One minute is 1080 ticks, so run() moves the clock a sixtieth of that, 18 ticks, per simulated
// second.
constexpr std::uint64_t kMinuteMs = 1080 * platform::kTickMs;

// The fixture has one port and a link layer whose transmit hook parses every outgoing raw frame
// into sent, so tests inspect headers and data rather than bytes.
class PortTimersTest : public ::testing::Test {
  protected:
    // Starts just before the tick counter wraps, so every timer here crosses the wrap.
    platform::ManualClock clock{(0x100000000ull - 3000) * platform::kTickMs};
    std::vector<Port> ports = std::vector<Port>(1);
    // As the tests check, the first call is the source of beacons and FBB requests, the fifth is
    // the source of identifications, and the sixth is named in the identification text.
    LinkLayer link{
        clock, ports,
        StationCalls{call("G4AAA"), call("HOME"), {}, {}, call("G4AAA-7"), call("NODE")}};
    std::vector<FrameRecord> sent;

    void SetUp() override {
        ports[0].btext = "Station G4AAA";
        ports[0].unproto_path = "MAIL v RELAY";
        // Identification starts off, so only the tests that turn it on see ID frames.
        ports[0].node_id_on = false;
        link.create_channels(0, 1, 256, "hello");
        // A frame that fails to parse fails the test and is left out of sent.
        link.hooks().transmit = [this](const RawFrame& frame) {
            std::optional<FrameRecord> record = parse_raw_frame(frame.bytes);
            ASSERT_TRUE(record);
            sent.push_back(*record);
        };
    }

    // Runs the poll pass's timers and the engine once a second for `minutes`; with
    // `heard_every` minutes, a frame from another station arrives that often.
    void run(int minutes, int heard_every = 0) {
        // The engine pass runs after the port timers, so a frame a timer queues can be transmitted
        // within the same simulated second.
        for (int second = 1; second <= minutes * 60; ++second) {
            clock.advance_by(kMinuteMs / 60);
            // With heard_every 9, the frame arrives at seconds 540, 1080 and so on, while 0 means
            // nothing is ever heard.
            if (heard_every != 0 && second % (heard_every * 60) == 0) hear_a_station();
            link.run_port_timers(0);
            link.engine_pass();
        }
    }

    // Queues a UI frame from G4BBB to CQ on port 0's received list, as if it had been heard on the
    // air.
    void hear_a_station() {
        FrameHeader header;
        ASSERT_EQ(parse_path("CQ", header), 0);
        header.source = call("G4BBB");
        header.control = kUI;
        header.pid = kPidNoLayer3;
        header.command_response = kCommand;
        link.received_list().add(0, build_raw_frame(header, {}, 0).bytes);
    }

    static std::string data_of(const FrameRecord& frame) {
        return {frame.data.begin(), frame.data.end()};
    }
};

TEST_F(PortTimersTest, EveryModeBeaconsOncePerInterval) {
    ports[0].beacon_interval = 2;
    link.start_port_timers();
    run(1, 0);
    EXPECT_TRUE(sent.empty());  // a due tick past the wrap is not yet reached
    run(6 - 1);
    // Six minutes in all at a two-minute interval give three beacons.
    ASSERT_EQ(sent.size(), 3u);
    for (const FrameRecord& beacon : sent) {
        // The lowercase v in the configured path comes back as VIA.
        EXPECT_EQ(path_text(beacon.header), "MAIL VIA RELAY");
        EXPECT_EQ(field_to_text(beacon.header.source), "G4AAA");
        EXPECT_EQ(beacon.header.control, kUI);
        EXPECT_EQ(beacon.header.pid, kPidNoLayer3);
        EXPECT_EQ(beacon.header.command_response, kCommand);
        EXPECT_EQ(data_of(beacon), "Station G4AAA");
    }
    EXPECT_EQ(ports[0].counters.sentuifr, 3u);
}

TEST_F(PortTimersTest, AfterModeBeaconsOnlyOnceThePortHasBeenQuietForTheInterval) {
    ports[0].beacon_interval = 10;
    ports[0].beacon_mode = BeaconMode::kAfter;
    link.start_port_timers();
    // A station is heard every nine minutes for an hour, so the ten quiet minutes the after mode
    // needs never pass.
    run(60, 9);
    EXPECT_TRUE(sent.empty());
    // Ten minutes with nothing heard complete one quiet span, which gives exactly one beacon.
    run(10);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(PortTimersTest, NoBeaconWithoutTextOrInterval) {
    ports[0].beacon_interval = 1;
    ports[0].btext.clear();
    link.start_port_timers();
    run(3);
    EXPECT_TRUE(sent.empty());
    EXPECT_NE(ports[0].beacon_due, 0u);  // still restarted each time
    ports[0].btext = "back";
    ports[0].beacon_interval = 0;
    link.start_port_timers();
    // An interval of 0 stops the timer, which shows as a due tick of 0.
    EXPECT_EQ(ports[0].beacon_due, 0u);
    run(3);
    EXPECT_TRUE(sent.empty());
}

TEST_F(PortTimersTest, TheIdentificationTimerRestartsWhetherHidIsOnOrNot) {
    link.start_port_timers();  // 10 minutes, HID off
    run(10);
    EXPECT_TRUE(sent.empty());
    // The timer restarted at minute 10 even with HID off, so its next due time is minute 20, five
    // minutes after this point.
    run(5);
    ports[0].node_id_on = true;
    // Had the timer stopped while HID was off, the identification would go out now.
    link.run_port_timers(0);
    link.engine_pass();
    EXPECT_TRUE(sent.empty());
    run(5);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(path_text(sent[0].header), "ID");
    EXPECT_EQ(field_to_text(sent[0].header.source), "G4AAA-7");
    EXPECT_EQ(data_of(sent[0]), "Network node (NODE)\r");
    EXPECT_EQ(ports[0].counters.sentuifr, 1u);
}

TEST_F(PortTimersTest, NoIdentificationWithoutANodeCall) {
    ports[0].node_id_on = true;
    link.station_calls().my_node = {};
    // With an empty node call no identification goes out, even though identification is on.
    EXPECT_FALSE(link.send_node_id(0));
    link.station_calls().my_node = call("G4AAA-7");
    EXPECT_TRUE(link.send_node_id(0));
}

TEST_F(PortTimersTest, LongIntervalsNeitherOverflowNorFireEarly) {
    const std::uint32_t now = link.now_tick();
    // 3976712 minutes are 4294848960 ticks: just short of the counter's range.
    for (int minutes : {3976712, INT_MAX}) {
        ports[0].beacon_interval = minutes;
        restart_beacon_timer(ports[0], now);
        EXPECT_FALSE(timer_due(ports[0].beacon_due, now)) << minutes;
        EXPECT_FALSE(timer_due(ports[0].beacon_due, now + 1080u * 60 * 24 * 365)) << minutes;
    }
    // A negative interval stops the timer, just as 0 does.
    ports[0].beacon_interval = -5;
    restart_beacon_timer(ports[0], now);
    EXPECT_EQ(ports[0].beacon_due, 0u);
}

TEST_F(PortTimersTest, AnFbbRequestGoesToTheHomeMailbox) {
    // The request is queued on port 0 with the first station call as its source, and the following
    // engine pass transmits it.
    EXPECT_TRUE(link.send_fbb_request(0, "F6FBB v RELAY", "request"));
    link.engine_pass();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(path_text(sent[0].header), "F6FBB VIA RELAY");
    EXPECT_EQ(field_to_text(sent[0].header.source), "G4AAA");
    EXPECT_EQ(data_of(sent[0]), "request");
    EXPECT_EQ(ports[0].counters.sentuifr, 1u);
    EXPECT_FALSE(link.send_fbb_request(5, "F6FBB", "request"));  // no such port
}

TEST_F(PortTimersTest, AFrameWithABadPathIsNotSentAndTheSysopIsToldOnce) {
    test_support::TempDir dir;
    configure_log({dir.home(), true, 0, &clock});
    // An x between calls is not taken as a path separator, so every beacon attempt on this port
    // fails.
    ports[0].unproto_path = "MAIL x RELAY";
    ports[0].beacon_interval = 1;
    link.start_port_timers();
    // Three minutes at a one-minute interval try the beacon repeatedly, yet the log must name the
    // bad path only once.
    run(3);
    EXPECT_FALSE(link.send_fbb_request(0, "F6FBB x RELAY", "request"));
    EXPECT_FALSE(link.send_fbb_request(0, "F6FBB x RELAY", "request"));
    // Default settings end logging to the temporary directory before its log file is read.
    configure_log(LogSettings{});
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(ports[0].counters.sentuifr, 0u);
    const std::string log = dir.read("tnc.log");
    auto count = [&log](const std::string& text) {
        std::size_t n = 0;
        // Restarting the search one past each match counts overlapping occurrences too.
        for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count("\"MAIL x RELAY\""), 1u) << log;
    EXPECT_EQ(count("\"F6FBB x RELAY\""), 1u) << log;
}

}  // namespace
}  // namespace korvax::ax25
