/*
 * Exercises the TNC command layer on top of the link layer: command lookup and line splitting, the
 * answers and side effects of each command, the line reader and its escape characters, packet
 * cutting in converse and transparent mode, and how service channels bypass all of this. The
 * TncTest fixture builds one station from a two-port recording KISS device, a LinkLayer and a Tnc
 * that share one clock and port list. It captures every transmitted frame through the link's
 * transmit hook, and its helpers type bytes, run engine passes and read back the receive ring or
 * the frames sent. Derived fixtures remove every port, or add cooperative tasks run by a Scheduler
 * to check blocking flushes and that an engine pass never waits on a slow reader.
 */
#include "tnc/tnc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <ctime>
#include <string>
#include <vector>

#include "platform/runtime.h"
#include "runtime/scheduler.h"
#include "test_calls.h"
#include "tnc/command_lookup.h"

namespace korvax::ax25 {
namespace {

using testing::call;

// A KISS TNC that keeps the parameter frames it was asked to send.
class ParameterRecordingDevice : public Device {
  public:
    // Device id 0 of KISS type on COM1; the port display later shows COM1 and KISS for both ports
    // of this one device.
    ParameterRecordingDevice() : Device(0, DeviceType::kKiss, "COM1") {}
    // open reports success and poll and transmit do nothing, so the device only records parameter
    // frames; transmitted frames are captured through the link hook instead.
    int open() override { return 0; }
    void poll(std::vector<Port>&) override {}
    void transmit(Port&, std::span<const std::uint8_t>) override {}
    // Records the port's KISS port number, not its index in the port list, so a test sees which of
    // the device's two KISS ports a parameter targets.
    void send_kiss_parameter(Port& port, int command, int value) override {
        parameters.push_back({port.kiss_port, command, value});
    }
    std::vector<std::array<int, 3>> parameters;  // KISS port, command, value
};

// Builds a time_t from UTC calendar fields with timegm, which ignores the TZ setting; tm_year
// counts from 1900 and tm_mon from 0, hence the offsets.
std::time_t utc_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

// One station with two ports on a KISS device: channel 0, one mailbox channel, two terminal
// channels and a node pair. Everything it transmits is kept.
class TncTest : public ::testing::Test {
  protected:
    // Setting TZ to UTC before tzset makes local-time formatting agree with the UTC start time, so
    // DAYTIME prints the same clock fields that were given to utc_time.
    TncTest() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The raw pointer is taken before ownership moves to the drivers and stays usable while
        // drivers holds the device.
        auto device = std::make_unique<ParameterRecordingDevice>();
        recorder = device.get();
        // One device with two ports: ports[0] and ports[1] get KISS ports 0 and 1, as the
        // parameter records and the port display show.
        drivers.add_device(std::move(device), 2, Port{});
        // Channel 0 plus one mailbox and two terminal channels, with PACLEN 256 and the connect
        // text Welcome, as the first command answers report.
        link.create_channels(1, 2, 256, "Welcome");
        link.create_node_pairs(1, 256);
        tnc.install();
        // Every frame the link hands to its transmit hook lands in sent, which the frame helpers
        // parse and then clear.
        link.hooks().transmit = [this](const RawFrame& frame) { sent.push_back(frame); };
    }

    // Channel 1 is the mailbox, so channel 2 is the first terminal channel; most tests talk
    // through it.
    Channel& terminal() { return link.channel(2); }

    // get returns a negative value once the ring is empty, which ends the loop, so everything
    // waiting is consumed.
    std::string drain(Channel& channel) {
        std::string text;
        for (int c; (c = channel.receive_ring.get()) >= 0;) text.push_back(static_cast<char>(c));
        return text;
    }
    // The answer to one command line, without the reader around it.
    std::string command(const std::string& line) {
        // Clearing earlier output first means the returned text is only this command's answer.
        drain(terminal());
        // run_command gives -1 for a word that selects no command; every line passed here is
        // expected to be known.
        EXPECT_NE(tnc.run_command(terminal(), line), -1) << line;
        return drain(terminal());
    }
    // Bytes typed into the channel, then engine passes until they are all taken.
    std::string type(const std::string& bytes, Channel* channel = nullptr) {
        Channel& target = channel ? *channel : terminal();
        target.send_ring.put(bytes);
        // At most 50 passes guard against a ring that never empties; the extra pass after the loop
        // lets output due once the ring is empty, such as the cmd: prompt, be written before
        // draining.
        for (int i = 0; i < 50 && target.send_ring.has_data(); ++i) link.engine_pass();
        link.engine_pass();
        return drain(target);
    }
    // Data of the I frames sent since the last call, one string each.
    std::vector<std::string> i_frames_sent() {
        std::vector<std::string> data;
        for (const RawFrame& frame : sent) {
            auto parsed = parse_raw_frame(frame.bytes);
            if (parsed && frame_kind(parsed->header.control) == 0)
                data.emplace_back(parsed->data.begin(), parsed->data.end());
        }
        sent.clear();
        return data;
    }
    // Connects the channel to `remote` on port 0 as if the remote station had answered.
    void connect(Channel& channel, const char* remote) {
        // The channel's own call is set before choose_source, which picks the source address
        // placed in link_template.
        channel.own_call = call("G4AAA");
        // parse_path fills the destination and any digipeaters of link_template from the text.
        ASSERT_EQ(parse_path(remote, channel.link_template), 0);
        ASSERT_EQ(link.choose_source(channel), 0);
        link.connect_request(channel);
        // The reply is a UA response with the final bit set, addressed back to the source the
        // channel chose and fed in on port 0 as if received; it moves the channel from connecting
        // to connected.
        FrameHeader ua;
        ua.source = call(remote);
        ua.destination = channel.link_template.source;
        ua.control = kUA | kPollFinal;
        ua.command_response = kResponse;
        link.dispatch(0, build_raw_frame(ua, {}, 0).bytes);
        ASSERT_EQ(channel.state, kConnected);
        advance_ticks(channel.params.resptime * 2);
    }
    void advance_ticks(int ticks) {
        // Ticks become clock milliseconds through platform::kTickMs; the cast to 64 bits keeps the
        // product from overflowing int.
        clock.advance_by(static_cast<std::uint64_t>(ticks) * platform::kTickMs);
    }
    // Data of the UI frames sent since the last call.
    std::vector<std::string> unproto_sent() {
        // An engine pass runs first so that packets the pass cuts from typed text are already in
        // sent when it is read.
        link.engine_pass();
        std::vector<std::string> data;
        for (const RawFrame& frame : sent) {
            auto parsed = parse_raw_frame(frame.bytes);
            if (parsed && frame_kind(parsed->header.control) == kUI)
                data.emplace_back(parsed->data.begin(), parsed->data.end());
        }
        sent.clear();
        return data;
    }

    // Members are built in declaration order: clock and ports come before drivers, link and tnc,
    // which take references to them.
    platform::ManualClock clock{1000, utc_time(2026, 12, 12, 10, 30, 5)};
    std::vector<Port> ports;
    PortDrivers drivers{ports};
    // StationCalls holds the station-wide calls; MYCALL changes this shared value, while each
    // channel keeps its own_call.
    LinkLayer link{clock, ports, StationCalls{call("G4AAA"), call("HOME"), {}, {}, {}, {}}};
    Tnc tnc{link, drivers, clock, 0};
    // Set in the constructor; the device itself is owned by drivers.
    ParameterRecordingDevice* recorder = nullptr;
    std::vector<RawFrame> sent;
};

// Each word is looked up in the shared command table. The cases fix which words select a command
// and which select none: disconnect is longer than the table name disconne, te is too short for
// telnet, and mynodea reaches mynodeal while mynode is a command of its own.
TEST(CommandLookupTest, WordsMatchByNameOrByAbbreviationInTableOrder) {
    struct Case {
        const char* word;
        const char* selected;  // null: no command
    };
    const Case cases[] = {
        {"c", "connect"},         {"ch", "check"},          {"dis", "disconne"},
        {"disp", "display"},      {"disconne", "disconne"}, {"disconnect", nullptr},
        {"compres", nullptr},     {"compress", "compress"}, {"k", "k"},
        {"mynodeal", "mynodeal"}, {"mynode", "mynode"},     {"mynodea", "mynodeal"},
        {"t", "trans"},           {"tx", "txdelay"},        {"", nullptr},
        {"te", nullptr},          {"tel", "telnet"},
    };
    for (const Case& c : cases) {
        const TncCommand* found = find_command(tnc_commands(), c.word);
        if (c.selected == nullptr) {
            // found->name is only streamed when the expectation fails, and found is non-null then.
            EXPECT_EQ(found, nullptr) << c.word << " selected " << found->name;
        } else {
            ASSERT_NE(found, nullptr) << c.word;
            EXPECT_STREQ(found->name, c.selected) << c.word;
        }
    }
}

// The word is lower-cased and the commas and blanks after it are skipped, but the argument keeps
// inner commas and trailing blanks as typed.
TEST(CommandLookupTest, ArgumentFollowsCommasAndBlanksAsTyped) {
    const CommandLine a = split_command_line("PacLen,, 100 Rest");
    EXPECT_EQ(a.word, "paclen");
    EXPECT_EQ(a.argument, "100 Rest");
    const CommandLine b = split_command_line("ctext   Hello, World ");
    EXPECT_EQ(b.word, "ctext");
    EXPECT_EQ(b.argument, "Hello, World ");
}

// Each answer names the setting in upper case, then gives was and the old value for a change, or
// the current value for a query. A rejected value gives ?range or ?call; echo maybe and conmode x
// just show the current value. beacon x 5 and beacon every give no answer at all.
TEST_F(TncTest, AnswerFormats) {
    struct Case {
        const char* line;
        const char* answer;
    };
    // Run in order: each line sees what the ones before it set.
    const Case cases[] = {
        {"maxfrme 8", "?range\r"},
        {"maxfrme 0", "?range\r"},
        {"maxfrme 7", "MAXFRME  was 2\r"},
        {"maxfrme", "MAXFRME  7\r"},
        {"paclen,100", "PACLEN   was 256\r"},
        {"retry 16", "?range\r"},
        {"check 3", "CHECK    was 3\r"},
        {"check", "CHECK    3\r"},
        {"echo on", "ECHO     was OFF\r"},
        {"echo", "ECHO     ON\r"},
        {"echo OFf", "ECHO     was ON\r"},
        {"echo maybe", "ECHO     OFF\r"},
        {"cstamp on", "CONSTAMP was OFF\r"},
        {"sendpac $0D", "SENDPAC  was $0D\r"},
        {"sendpac 10", "SENDPAC  was $0D\r"},
        {"sendpac 13", "SENDPAC  was $0A\r"},
        {"sendpac", "SENDPAC  $0D\r"},
        {"command $1b", "COMMAND  was $03\r"},
        {"command", "COMMAND  $1B\r"},
        {"ctext Hello there", "CTEXT    was Welcome\r"},
        {"ctext", "CTEXT    Hello there\r"},
        {"ctext %anything", "CTEXT    was Hello there\r"},
        {"ctext", "CTEXT    \r"},
        {"mycall G4ZZZ-3", "MYCALL   was G4AAA\r"},
        {"mycall TOOLONGCALL", "?call\r"},
        {"mycall", "MYCALL   G4ZZZ-3\r"},
        {"conmode t", "CONMODE  was CONV\r"},
        {"conmode", "CONMODE  TRANS\r"},
        {"conmode x", "CONMODE  TRANS\r"},
        {"port", "PORT     0\r"},
        {"port 1", "PORT     was 0\r"},
        {"port 2", "PORT     was 1\r?range\r"},
        {"port", "PORT     1\r"},
        {"beacon", "BEACON   EVERY 0\r"},
        {"beacon after 10", "BEACON   was EVERY 0\r"},
        {"beacon x 5", ""},
        {"beacon every", ""},
        {"beacon", "BEACON   AFTER 10\r"},
        {"disp x", "BEACONEND 10818\r"},  // tick 18 now, plus ten minutes
        {"c", "Link state is: DISCONNECTED\r"},
        {"dis", "Link state is: DISCONNECTED\r"},
        {"version", "Q1QQQ Multiport AX25/Node Ver 2.00 16/08/23\r"},
        {"daytime", "12-12-26  10:30:05\r"},
        {"dayusa on", "DAYUSA   was OFF\r"},
        {"daytime", "12/12/26  10:30:05\r"},
        {"help disp", "DISPLAY  [P] - Show port stats\r"},
        {"help k", "K        Same as CONVERS\r"},
        {"help nothing", "Unknown command\r"},
        {"mheard", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(command(c.line), c.answer) << c.line;
    // maxfrme 7 was the only MAXFRME accepted, since 8 and 0 answered ?range.
    EXPECT_EQ(terminal().params.maxframe, 7);
    // CHECK 3 leaves params.check at 30, so the command's value and the stored field differ by a
    // factor of ten.
    EXPECT_EQ(terminal().params.check, 30);
    // sendpac takes decimal or $-prefixed hex: 10 was later shown as $0A, and the last value, 13,
    // is stored.
    EXPECT_EQ(terminal().params.sendpac, 13);
    // A ctext argument starting with % empties the text, as the query after it showed.
    EXPECT_EQ(terminal().params.ctext, "");
    // port 2 answered ?range after its was line and left the port at 1.
    EXPECT_EQ(terminal().port, 1);
    EXPECT_TRUE(same_address(link.calls().my_call, call("G4ZZZ-3")));
    // A channel keeps the call it was created with.
    EXPECT_TRUE(same_address(terminal().own_call, call("G4AAA")));
    // beacon after 10 was set while port 1 was selected, so it landed on ports[1].
    EXPECT_EQ(ports[1].beacon_mode, BeaconMode::kAfter);
    // beacon_due is tick 18 plus ten minutes of 1080 ticks each: 18 + 10800 = 10818, the BEACONEND
    // value shown.
    EXPECT_EQ(ports[1].beacon_due, 18u + 10 * 1080);
}

// An unknown word makes run_command return -1; through the line reader it answers ?EH and a new
// prompt.
TEST_F(TncTest, UnknownCommandAnswersEh) {
    EXPECT_EQ(tnc.run_command(terminal(), "disconnect"), -1);
    EXPECT_EQ(type("disconnect\r"), "?EH\rcmd:");
}

// Each case clears the recorder, so its list holds only the KISS parameter frames that command
// sent. Queries, mode xyz and radio 3 send none. persist 300 sends 44, which is 300 minus 256.
// After port 1, txdelay goes to KISS port 1.
TEST_F(TncTest, PortCommandsSendKissParameters) {
    struct Case {
        const char* line;
        const char* answer;
        std::vector<std::array<int, 3>> parameters;
    };
    const Case cases[] = {
        {"txdelay 30", "TXDELAY  was 20\r", {{0, 1, 30}}},
        {"txdelay", "TXDELAY  30\r", {{0, 1, 30}}},
        {"persist 300", "PERSIST  was 64\r", {{0, 2, 44}}},  // kept in 8 bits
        {"slottime 5", "SLOTTIME was 10\r", {{0, 3, 5}}},
        {"txtail 7", "TXTAIL   was 3\r", {{0, 4, 7}}},
        {"softdcd on", "SOFTDCD  was OFF\r", {{0, 7, 1}}},
        {"sethware 5", "", {{0, 6, 5}}},
        {"mode psk", "MODE     was FSK\r", {{0, 6, 3}}},
        {"mode xyz", "", {}},
        {"mode", "MODE     PSK\r", {}},
        {"radio 2", "RADIO    was 1\r", {{0, 6, 63}}},
        {"radio 3", "RADIO    was 2\r", {}},
        {"port 1", "PORT     was 0\r", {}},
        {"txdelay 40", "TXDELAY  was 20\r", {{1, 1, 40}}},  // the other port's own value
    };
    for (const Case& c : cases) {
        recorder->parameters.clear();
        EXPECT_EQ(command(c.line), c.answer) << c.line;
        EXPECT_EQ(recorder->parameters, c.parameters) << c.line;
    }
    // Each port keeps its own TXDELAY: the value set on port 0 did not follow the switch to port
    // 1.
    EXPECT_EQ(ports[0].txdelay, 30);
    EXPECT_EQ(ports[1].txdelay, 40);
}

// In the listing, the leading capitals of each name show its shortest abbreviation. Names come
// four to a line in sixteen-column fields, each line ending in a carriage return; help help prints
// every command's long help, starting with BEACON.
TEST_F(TncTest, HelpListsNamesWithTheirShortestAbbreviation) {
    const std::string listing = command("help");
    const std::string first_line =
        "Beacon          BText           CHeck           CMSg            \r";
    EXPECT_EQ(listing.substr(0, first_line.size()), first_line);
    EXPECT_NE(listing.find("MYNode          MYNODEAl        MYPms           MYPMSAls        \r"),
              std::string::npos);
    EXPECT_NE(listing.find("TELnet"), std::string::npos);
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\r'), 15);
    EXPECT_EQ(command("help help").substr(0, 50),
              "BEACON   [(EVERY) | (AFTER)] time     (1 min)\rBTEX");
}

// Counters are set on different ports so the table shows that each column reads its own port. Port
// 1 is selected first, so its heading carries the star.
TEST_F(TncTest, PortDisplayLayout) {
    ports[1].counters.rcvdsabm = 12;
    ports[0].tx_count = 345;
    command("port 1");
    const std::string display = command("disp p");
    const char* expected_lines[] = {
        "0   COM1     KISS     S: 0 TX:       0 RX:       0 MAX:   0\r\r",
        "\r           Port 0    Port 1* \r",
        "\rKiss ID          0         1 \r",
        "\rPort          COM1      COM1 \r",
        "\rMode          KISS      KISS \r",
        "\rDigi          DIGI    DIGI-1 \r",
        "\rRCVDSABM         0        12 \r",
        "\rTX COUNT       345         0 \r",
        "\rSENTDM           0         0 \r",
    };
    for (const char* line : expected_lines)
        EXPECT_NE(display.find(line), std::string::npos) << line << "\nin\n" << display;
    EXPECT_EQ(std::count(display.begin(), display.end(), '\r'), 3 + 7 + 11 + 1 + 11);
}

// The mailbox is made to look connected, with one frame record in window slot 2. Each channel gets
// a line with an eight-slot window, blank for a channel that is not connected, and a dash or a
// star for an empty or filled slot of a connected one.
TEST_F(TncTest, LinkListShowsWindowSlotsOfConnectedLinks) {
    Channel& mailbox = link.channel(1);
    mailbox.state = kConnected;
    mailbox.vs = 2;
    mailbox.vr = 5;
    mailbox.next_sequence = 3;
    mailbox.held = 1;
    mailbox.outstanding = 1;
    mailbox.window[2] = std::make_unique<FrameRecord>();
    const std::string list = command("display s");
    EXPECT_EQ(list,
              "0 vs:0 vr:0 tqs:0 tx:0 ack:0 ret:0 [        ]\r"
              "1 vs:2 vr:5 tqs:3 tx:1 ack:1 ret:0 [--*-----]\r"
              "2 vs:0 vr:0 tqs:0 tx:0 ack:0 ret:0 [        ]\r"
              "3 vs:0 vr:0 tqs:0 tx:0 ack:0 ret:0 [        ]\r"
              "\r"
              "0 vs:0 vr:0 tqs:0 tx:0 ack:0 ret:0 [        ]\r"
              "0 vs:0 vr:0 tqs:0 tx:0 ack:0 ret:0 [        ]\r");
}

// A port number beyond the two ports answers ?range and a path that does not parse answers
// nothing; neither changes the state or the port.
TEST_F(TncTest, ConnectChoosesPortAndPath) {
    EXPECT_EQ(command("c 7 G4XYZ"), "?range\r");
    EXPECT_EQ(command("c 1 not/a/call"), "");
    EXPECT_EQ(terminal().state, kDisconnected);
    EXPECT_EQ(terminal().port, 0);

    // v introduces digipeaters in the path; the SABM goes out on port 1 from the station call,
    // with G4DIG as its single digipeater.
    EXPECT_EQ(command("c 1 G4XYZ v G4DIG"), "");
    EXPECT_EQ(terminal().state, kConnecting);
    EXPECT_EQ(terminal().port, 1);
    link.engine_pass();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 1);
    auto sabm = parse_raw_frame(sent[0].bytes);
    ASSERT_TRUE(sabm);
    EXPECT_EQ(frame_kind(sabm->header.control), kSABM);
    EXPECT_TRUE(same_address(sabm->header.destination, call("G4XYZ")));
    EXPECT_TRUE(same_address(sabm->header.source, call("G4AAA")));
    ASSERT_EQ(sabm->header.digipeater_count, 1);
    EXPECT_TRUE(same_address(sabm->header.digipeaters[0], call("G4DIG")));

    // While connecting, a bare c reports the state and a new c is ignored, leaving the first
    // destination in link_template.
    EXPECT_EQ(command("c"), "Link state is: CONNECT in progress\r");
    EXPECT_EQ(command("c G4OTHER"), "");  // busy: nothing happens
    EXPECT_TRUE(same_address(terminal().link_template.destination, call("G4XYZ")));
    command("d");
    EXPECT_EQ(terminal().state, kDisconnected);
}

// Leading blanks are skipped and backspace removes the previous byte, doing nothing on an empty
// line. The COMMAND character inside a command line is dropped, and 0x16 takes the next byte
// literally, which is how CTEXT comes to hold 0x03 and a carriage return.
TEST_F(TncTest, CommandReaderEditsTheLineAndPrompts) {
    struct Case {
        const char* typed;
        const char* output;
    };
    const Case cases[] = {
        {"\r", "cmd:"},
        {"   version\r", "Q1QQQ Multiport AX25/Node Ver 2.00 16/08/23\rcmd:"},
        {"verx\bsion\r", "Q1QQQ Multiport AX25/Node Ver 2.00 16/08/23\rcmd:"},
        {"ver\x03sion\r", "Q1QQQ Multiport AX25/Node Ver 2.00 16/08/23\rcmd:"},
        {"\b\bver\r", "Q1QQQ Multiport AX25/Node Ver 2.00 16/08/23\rcmd:"},
        {"ctext a\x16\x03\x16\rb\r", "CTEXT    was Welcome\rcmd:"},
        {"nonsense\r", "?EH\rcmd:"},
    };
    for (const Case& c : cases) EXPECT_EQ(type(c.typed), c.output) << c.typed;
    EXPECT_EQ(terminal().params.ctext, "a\x03\rb");
}

// With ECHO on, the reader writes the typed bytes back before the answer.
TEST_F(TncTest, CommandReaderEchoesAndCutsLongLines) {
    command("echo on");
    EXPECT_EQ(type("ver\r"), "ver\rQ1QQQ Multiport AX25/Node Ver 2.00 16/08/23\rcmd:");
    command("echo off");
    // A 300-byte argument leaves 250 bytes in CTEXT; the rest of the long line is cut.
    type("ctext " + std::string(300, 'x') + "\r");
    EXPECT_EQ(terminal().params.ctext, std::string(250, 'x'));
    // Several lines typed at once: one prompt once the ring is empty.
    EXPECT_EQ(type("maxfrme 3\rmaxfrme 4\r"), "MAXFRME  was 2\rMAXFRME  was 3\rcmd:");
}

// In converse mode a carriage return, the default SENDPAC, ends a packet that is sent unproto as a
// UI frame. With PACLEN 4, ten typed bytes make two full packets and leave two counted in
// line_count.
TEST_F(TncTest, ConversePacketsOnSendpacAndPaclen) {
    command("k");
    EXPECT_EQ(terminal().mode, ChannelMode::kConverse);
    type("hello\r");
    EXPECT_EQ(unproto_sent(), (std::vector<std::string>{"hello\r"}));
    type("abx\bc\r");
    EXPECT_EQ(unproto_sent(), (std::vector<std::string>{"abc\r"}));
    terminal().params.paclen = 4;
    type("abcdefghij");
    EXPECT_EQ(unproto_sent(), (std::vector<std::string>{"abcd", "efgh"}));
    EXPECT_EQ(terminal().line_count, 2);
    // The COMMAND character leaves converse mode and drops the pending bytes.
    EXPECT_EQ(type("\x03"), "cmd:");
    EXPECT_EQ(terminal().mode, ChannelMode::kCommand);
    EXPECT_EQ(terminal().line_count, 0);
    EXPECT_TRUE(unproto_sent().empty());
}

// The reader stops treating input as commands as soon as K is taken, so hello in the same typed
// chunk becomes a packet; in transparent mode a lone 0x03 is data.
TEST_F(TncTest, TextTypedAfterAModeCommandIsData) {
    EXPECT_EQ(type("k\rhello\r"), "");
    EXPECT_EQ(unproto_sent(), (std::vector<std::string>{"hello\r"}));
    EXPECT_EQ(type("\x03trans\rx\x03y\r"), "");
    EXPECT_EQ(terminal().mode, ChannelMode::kTransparent);
    EXPECT_EQ(unproto_sent(), (std::vector<std::string>{"x\x03y\r"}));
}

// With CPACTIME on, the pending line waits for packet_timer. It is still unsent three ticks later
// and goes at the fourth, after which the timer is cleared and the link has no timer due.
TEST_F(TncTest, CpactimeSendsWhenTypingPauses) {
    command("cpactime on");
    command("k");
    type("abc\r");
    EXPECT_TRUE(unproto_sent().empty());  // SENDPAC does not cut packets with CPACTIME
    const std::uint32_t due = terminal().packet_timer;
    EXPECT_EQ(link.next_timer_tick(), due);
    advance_ticks(3);
    EXPECT_TRUE(unproto_sent().empty());
    advance_ticks(1);
    link.engine_pass();
    EXPECT_EQ(unproto_sent(), (std::vector<std::string>{"abc\r"}));
    EXPECT_EQ(terminal().packet_timer, 0u);
    EXPECT_EQ(link.next_timer_tick(), 0u);
}

// Three COMMAND characters escape only when nothing else is pending on the line; after x they are
// data and go out with the next carriage return.
TEST_F(TncTest, TransparentModeEscapesOnlyOnThreeCommandCharactersAtTheStart) {
    command("trans");
    EXPECT_EQ(terminal().mode, ChannelMode::kTransparent);
    type("x\x03\x03\x03");
    EXPECT_EQ(terminal().mode, ChannelMode::kTransparent);
    type("\r");
    EXPECT_EQ(unproto_sent(), (std::vector<std::string>{"x\x03\x03\x03\r"}));
    EXPECT_EQ(type("\x03\x03\x03"), "cmd:");
    EXPECT_EQ(terminal().mode, ChannelMode::kCommand);
    EXPECT_EQ(terminal().line_count, 0);
    EXPECT_TRUE(unproto_sent().empty());
}

// return_to_command_mode sends the pending bytes at once and queues the prompt for the next pass;
// it leaves a service channel in service mode.
TEST_F(TncTest, TheSysopsKeyBackToCommandModeSendsWhatWasTypedAndPrompts) {
    command("k");
    terminal().params.sendpac = 0;  // nothing cuts the packet but the key
    type("unsent");
    EXPECT_TRUE(unproto_sent().empty());
    tnc.return_to_command_mode(terminal());
    EXPECT_EQ(terminal().mode, ChannelMode::kCommand);
    EXPECT_EQ(unproto_sent(), (std::vector<std::string>{"unsent"}));
    EXPECT_EQ(type(""), "cmd:");
    // Already in command mode, the key still shows the prompt.
    tnc.return_to_command_mode(terminal());
    EXPECT_EQ(type(""), "cmd:");
    // A service channel is no TNC.
    Channel& mailbox = link.channel(1);
    tnc.set_mode(mailbox, ChannelMode::kService);
    tnc.return_to_command_mode(mailbox);
    EXPECT_EQ(mailbox.mode, ChannelMode::kService);
}

// Switching to converse keeps input that is waiting to be read; switching to transparent throws it
// away.
TEST_F(TncTest, SetModeTransparentDiscardsWaitingInput) {
    terminal().receive_ring.put("stale text");
    tnc.set_mode(terminal(), ChannelMode::kConverse);
    EXPECT_TRUE(terminal().receive_ring.has_data());
    tnc.set_mode(terminal(), ChannelMode::kTransparent);
    EXPECT_FALSE(terminal().receive_ring.has_data());
}

// The station whose only device failed to open: no port at all, channels still on port 0.
class NoPortTncTest : public TncTest {
  protected:
    // The base constructor has already added the device and its ports; clearing both leaves a
    // station with no port while the channels still name port 0.
    NoPortTncTest() {
        ports.clear();
        drivers.devices().clear();
    }
};

// Every command that needs a port answers the same note instead of acting. Commands on channel
// settings still answer, and port 0 is out of range because no port exists.
TEST_F(NoPortTncTest, PortCommandsAnswerThatThereIsNoPortAndSendNothing) {
    const std::string no_port = "No port: no device is open\r";
    const char* port_commands[] = {
        "beacon",       "beacon every 5",    "btext",     "btext hello", "digipeat", "digipeat on",
        "hid",          "hid off",           "id",        "mode",        "mode psk", "mydigi",
        "mydigi G4DIG", "persist",           "persist 9", "sethware 3",  "slottime", "slottime 5",
        "softdcd",      "softdcd on",        "txdelay",   "txdelay 30",  "txtail",   "txtail 2",
        "txuifram",     "txuifram off",      "unproto",   "unproto CQ",  "disp x",   "c G4XYZ",
        "c 0 G4XYZ",    "c 1 G4XYZ v G4DIG",
    };
    for (const char* line : port_commands) EXPECT_EQ(command(line), no_port) << line;
    // Commands that do not need a port still work.
    const std::pair<const char*, const char*> other_commands[] = {
        {"c", "Link state is: DISCONNECTED\r"},
        {"dis", "Link state is: DISCONNECTED\r"},
        {"port", "PORT     0\r"},
        {"port 0", "PORT     was 0\r?range\r"},
        {"radio 2", "RADIO    was 1\r"},
        {"paclen 100", "PACLEN   was 256\r"},
    };
    for (const std::pair<const char*, const char*>& c : other_commands)
        EXPECT_EQ(command(c.first), c.second) << c.first;
    EXPECT_FALSE(command("disp p").empty());
    EXPECT_FALSE(command("disp s").empty());
    EXPECT_EQ(terminal().state, kDisconnected);
    // A final engine pass confirms that none of these commands queued a frame.
    link.engine_pass();
    EXPECT_TRUE(sent.empty());
}

// Converse and transparent text is consumed with no port to send on, and a node downlink's connect
// and disconnect send nothing either.
TEST_F(NoPortTncTest, TextTypedInConverseAndTransparentModeGoesNowhere) {
    EXPECT_EQ(type("k\rhello\r"), "");
    EXPECT_EQ(type("\x03trans\rmore data\r"), "");
    EXPECT_EQ(terminal().mode, ChannelMode::kTransparent);
    link.engine_pass();
    EXPECT_TRUE(sent.empty());
    // The node's channels have no port either.
    link.connect_request(link.node_pairs()[0]->downlink);
    link.disconnect_request(link.node_pairs()[0]->downlink);
    link.engine_pass();
    EXPECT_TRUE(sent.empty());
}

// An answer longer than the receive ring and the backlog behind it: the engine keeps what it
// can, says that the rest was lost, and goes on.
TEST_F(TncTest, AnAnswerBeyondTheBacklogIsCutWithANote) {
    // A full ring plus the backlog limit is what the reader can be given; the hook's answer is 100
    // bytes longer than that.
    constexpr std::size_t kept = ByteRing::kSize + ByteRing::kBacklogLimit;
    // The station_heard hook supplies the MHEARD answer, so its length sets how far the output
    // overflows.
    tnc.hooks().station_heard = [](int) { return std::string(kept + 100, 'h'); };
    terminal().send_ring.put("mheard\rversion\r");
    // Ten passes take both lines, but VERSION stays queued while the first answer's backlog is
    // unread.
    for (int pass = 0; pass < 10; ++pass) link.engine_pass();
    // The version command waits until the reader has caught up.
    const std::string first = drain(terminal());
    EXPECT_EQ(first, std::string(kept, 'h') + std::string(ByteRing::kLostNote));
    // Once the ring has been drained, one pass runs VERSION and writes the prompt.
    link.engine_pass();
    EXPECT_EQ(drain(terminal()), "Q1QQQ Multiport AX25/Node Ver 2.00 16/08/23\rcmd:");
}

// Mailbox, node and YAPP channels carry their callers' bytes, whatever they are.
TEST_F(TncTest, ServiceChannelsTakeEveryByteAsData) {
    struct Case {
        Channel* channel;
        const char* remote;
        bool service;
    };
    const Case cases[] = {
        {&link.channel(1), "G8MBX", true},
        {&link.node_pairs()[0]->uplink, "G8UPL", true},
        {&link.node_pairs()[0]->downlink, "G8DWN", true},
        {&terminal(), "G8TRM", false},  // the terminal's TNC still escapes
    };
    for (const Case& c : cases) {
        Channel& channel = *c.channel;
        SCOPED_TRACE(c.remote);
        connect(channel, c.remote);
        // What a service task asks for does not make its channel a TNC.
        tnc.set_mode(channel, ChannelMode::kTransparent);
        EXPECT_EQ(channel.mode, c.service ? ChannelMode::kService : ChannelMode::kTransparent);
        drain(channel);
        sent.clear();
        // typed collects what came back on the channel: nothing for a service channel, and the
        // prompts and the MYCALL answer for the terminal.
        std::string typed = type("\x03\x03\x03", &channel);
        typed += type("mycall EVIL\r", &channel);
        link.engine_pass();
        std::string data;
        for (const std::string& frame : i_frames_sent()) data += frame;
        if (c.service) {
            EXPECT_EQ(typed, "");
            EXPECT_EQ(data, "\x03\x03\x03mycall EVIL\r");
            EXPECT_EQ(channel.mode, ChannelMode::kService);
            EXPECT_EQ(field_to_text(link.calls().my_call), "G4AAA");
        } else {
            EXPECT_EQ(typed, "cmd:MYCALL   was G4AAA\rcmd:");
            EXPECT_EQ(data, "");
            EXPECT_EQ(channel.mode, ChannelMode::kCommand);
            EXPECT_EQ(field_to_text(link.calls().my_call), "EVIL");
        }
    }
}

// After the remote's DISC the channel shows the connect and disconnect notices. Advancing the
// clock and running one pass lets the UA go out before sent is cleared.
TEST_F(TncTest, ServiceChannelsDropWhatIsLeftOnceTheLinkIsGone) {
    Channel* channels[] = {&link.channel(1), &link.node_pairs()[0]->uplink,
                           &link.node_pairs()[0]->downlink};
    for (Channel* channel : channels) {
        connect(*channel, "G8XYZ");
        FrameHeader disc;
        disc.source = call("G8XYZ");
        disc.destination = channel->link_template.source;
        disc.control = kDISC | kPollFinal;
        disc.command_response = kCommand;
        link.dispatch(0, build_raw_frame(disc, {}, 0).bytes);
        ASSERT_EQ(channel->state, kDisconnected);
        EXPECT_EQ(drain(*channel), "\r*** CONNECTED to G8XYZ\r\r*** DISCONNECTED\r");
        advance_ticks(channel->params.resptime * 2);
        link.engine_pass();  // the UA
        sent.clear();
        // Half a packet was pending when the link dropped, and the task wrote more after.
        channel->line_count = 3;
        EXPECT_EQ(type("mycall EVIL\rmore\r", channel), "");
        EXPECT_FALSE(channel->send_ring.has_data());
        EXPECT_EQ(channel->line_count, 0);
        EXPECT_EQ(channel->mode, ChannelMode::kService);
        link.engine_pass();
        EXPECT_TRUE(sent.empty()) << sent.size() << " frames";
        EXPECT_EQ(field_to_text(link.calls().my_call), "G4AAA");
    }
}

// MONCOMP, MONBIN and MSTAMP typed on a terminal change channel 0's parameters, while the
// terminal's own moncomp keeps its default.
TEST_F(TncTest, MonitorSwitchesLiveInChannelZero) {
    EXPECT_EQ(command("moncomp off"), "MONCOMP  was ON\r");
    EXPECT_EQ(command("monbin off"), "MONBIN   was ON\r");
    EXPECT_EQ(command("mstamp on"), "MSTAMP   was OFF\r");
    const ChannelParameters& monitor = link.channel(0).params;
    EXPECT_FALSE(monitor.moncomp);
    EXPECT_FALSE(monitor.monbin);
    EXPECT_TRUE(monitor.mstamp);
    EXPECT_TRUE(terminal().params.moncomp);
}

// The service tasks' side: with real tasks, a flush waits for the engine to take every typed
// byte, and answers longer than the receive ring reach their reader in full.
class TncTaskTest : public TncTest {
  protected:
    // The runtime and scheduler are built from the fixture clock, after the base class members.
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    bool service_done = false;

    // createthread must return 1 here; each task gets its own GData.
    void add_task(std::function<void()> entry) {
        auto data = std::make_unique<GData>();
        ASSERT_EQ(1, scheduler.createthread(std::move(entry), std::move(data), "task", 6144));
    }
    // The engine task runs passes until a service task sets service_done or 500 passes are done,
    // yielding after each so other tasks can run.
    void add_engine() {
        add_task([this] {
            for (int pass = 0; pass < 500 && !service_done; ++pass) {
                link.engine_pass();
                yieldtask();
            }
        });
    }
};

// flush must return only after the engine has taken all 100 bytes and sent them as one packet,
// clearing line_count and packet_timer; 100 bytes fit within PACLEN 256.
TEST_F(TncTaskTest, FlushSendsThePendingPacketOnceTheEngineTookEveryByte) {
    std::string text(100, 'x');
    add_task([&] {
        tnc.set_mode(terminal(), ChannelMode::kConverse);
        terminal().send_ring.put(text);
        tnc.flush(terminal());
        EXPECT_FALSE(terminal().send_ring.has_data());
        EXPECT_EQ(terminal().line_count, 0);
        EXPECT_EQ(terminal().packet_timer, 0u);
        service_done = true;
    });
    add_engine();
    scheduler.run();
    EXPECT_EQ(unproto_sent(), std::vector<std::string>{text});
}

// The reader task drains the ring in pieces between yields until the prompt arrives; the whole
// HELP HELP text, with 57 carriage returns, is longer than one ring.
TEST_F(TncTaskTest, AnswersLongerThanTheReceiveRingArriveWhole) {
    std::string received;
    add_task([&] {
        terminal().send_ring.put("help help\r");
        while (received.find("cmd:") == std::string::npos) {
            for (int c; (c = terminal().receive_ring.get()) >= 0;)
                received.push_back(static_cast<char>(c));
            yieldtask();
        }
        service_done = true;
    });
    add_engine();
    scheduler.run();
    EXPECT_EQ(std::count(received.begin(), received.end(), '\r'), 57);
    EXPECT_GT(received.size(), ByteRing::kSize);
    EXPECT_NE(received.find("VERSION  Displays the version number of the software\rcmd:"),
              std::string::npos);
}

// A terminal sitting in a dialog reads nothing for a while: the engine must go on serving every
// other link, so neither a long answer nor a link event may wait for room in its ring.
TEST_F(TncTaskTest, TheEngineNeverWaitsForAReaderWhoIsAway) {
    // in_engine_pass is true only while engine_pass runs, so the watcher task can see it set only
    // if a pass gave up control midway, for example to wait for room in a ring.
    bool in_engine_pass = false;
    bool engine_waited = false;
    terminal().send_ring.put("help help\rversion\r");
    add_task([&] {
        for (int pass = 0; pass < 20; ++pass) {
            in_engine_pass = true;
            link.engine_pass();
            in_engine_pass = false;
            yieldtask();
        }
        service_done = true;
    });
    add_task([&] {
        while (!service_done) {
            if (in_engine_pass) {
                engine_waited = true;
                runtime.post_quit(0);  // lets a waiting writer give up, so the test ends
            }
            yieldtask();
        }
    });
    scheduler.run();
    EXPECT_FALSE(engine_waited);
    // The long answer arrives whole although nothing read it during the passes, and the version
    // line has not yet run.
    const std::string received = drain(terminal());
    EXPECT_EQ(std::count(received.begin(), received.end(), '\r'), 57);
    EXPECT_TRUE(received.ends_with("VERSION  Displays the version number of the software\r"))
        << received;
    // The next command waited for the reader; now it runs.
    link.engine_pass();
    EXPECT_EQ(drain(terminal()), "Q1QQQ Multiport AX25/Node Ver 2.00 16/08/23\rcmd:");
}

}  // namespace
}  // namespace korvax::ax25
