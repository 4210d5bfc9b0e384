/*
 * Tests the YAPP engine at three levels. The packet builders are compared with raw wire bytes, and
 * `PacketReader` is fed one byte at a time. `parse_header` is checked on crafted header bodies.
 * Whole transfers then run under the fixture's scheduler, either between two engines over a
 * `Wire`, or with one engine against a scripted peer that uses `say`, `expect` and
 * `wait_for_engine`. Waits, timeouts and drains are checked as exact millisecond differences of
 * `now()`, so a change in any protocol timer shows up as a changed number.
 */
#include <sys/stat.h>

#include "yapp_fixture.h"

namespace korvax::yapp::test {
namespace {

// The raw forms of the fixed control packets. `AreBuiltByteForByte` ties each one to its builder,
// so scripted peers can send and expect these bytes directly.
const std::string SI = bytes({5, 1}), RR = bytes({6, 1}), RF = bytes({6, 2}), EF = bytes({3, 1}),
                  ET = bytes({4, 1}), AF = bytes({6, 3}), AT = bytes({6, 4}), CA = bytes({6, 5}),
                  CN = bytes({0x18, 0});

// Builds a header from any size text, including ones the builder never makes, such as "-1" or an
// unpadded "5". The length byte is the body size: for "A" and "1" it is 1 + 1 + 1 + 1 = 4, which
// is the data length the reader reports.
std::string header(std::string_view name, std::string_view size_text) {
    std::string body(name);
    body.push_back('\0');
    body.append(size_text);
    body.push_back('\0');
    return bytes({1, static_cast<int>(body.size())}) + body;
}

// The length byte keeps only the low 8 bits of the payload size, so a 256-byte payload is sent
// with length 0.
std::string data(std::string_view payload) {
    return bytes({2, static_cast<int>(payload.size() & 0xff)}) + std::string(payload);
}

// --- packets --------------------------------------------------------------------------------

TEST(YappPackets, AreBuiltByteForByte) {
    const std::string block(256, 'x');
    struct Case {
        std::string built, wire;
    };
    // "TEST.TXT" gives a length of 8 + 10 + 2 = 20. A 40-character name is cut to 30 characters,
    // giving 30 + 10 + 2 = 42.
    const Case cases[] = {
        {send_init_packet(), SI},
        {receive_ready_packet(), RR},
        {receive_file_packet(), RF},
        {end_of_file_packet(), EF},
        {end_of_transmission_packet(), ET},
        {ack_end_of_file_packet(), AF},
        {ack_end_of_transmission_packet(), AT},
        {cancel_ack_packet(), CA},
        {cancel_packet(""), CN},
        // The size right-aligned in ten places; the length byte counts name + 10 + 2.
        {header_packet("TEST.TXT", 1234),
         bytes({1, 20}) + "TEST.TXT" + bytes({0}) + "      1234" + bytes({0})},
        {header_packet(std::string(40, 'N'), 0),
         bytes({1, 42}) + std::string(30, 'N') + bytes({0}) + "         0" + bytes({0})},
        {data_packet({reinterpret_cast<const std::uint8_t*>(block.data()), 256}),
         bytes({2, 0}) + block},
        {data_packet({reinterpret_cast<const std::uint8_t*>("\x03"), 1}), bytes({2, 1, 3})},
        {not_ready_packet("Out Of Disc Space"), bytes({0x15, 17}) + "Out Of Disc Space"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.built, c.wire) << hex(c.wire);
}

TEST(YappPackets, ReaderClassifiesEveryKind) {
    struct Case {
        std::string stream;
        int type;
        std::size_t data_length;
    };
    const Case cases[] = {
        {SI, kPacketSendInit, 0},
        {bytes({5, 2}), kPacketReceiveInit, 0},
        {bytes({5, 9}), kPacketBadEnquiry, 0},
        {RR, kPacketReceiveReady, 0},
        {RF, kPacketReceiveFile, 0},
        {AF, kPacketAckEndOfFile, 0},
        {AT, kPacketAckEndOfTransmission, 0},
        {CA, kPacketCancelAck, 0},
        {bytes({6, 6}), kPacketChecksumRequest, 0},
        {bytes({6, 7}), kPacketUnknown, 0},
        {EF, kPacketEndOfFile, 0},
        {bytes({3, 2}), kPacketUnknown, 0},
        {ET, kPacketEndOfTransmission, 0},
        {bytes({4, 0}), kPacketUnknown, 0},
        {header("A", "1"), kPacketHeader, 4},
        {bytes({2, 0}) + std::string(256, 'd'), kPacketData, 256},  // 0 is 256 for data only
        {data("abc"), kPacketData, 3},
        {bytes({0x10, 0}), kPacketText, 0},
        {bytes({0x10, 2}) + "hi", kPacketText, 2},
        {bytes({0x15, 0}), kPacketNotReady, 0},
        {CN, kPacketCancel, 0},
        {"A", kPacketUnknown, 0},
    };
    // Each stream is fed one byte at a time until `feed` reports a complete packet. The check on
    // `fed` requires that completion to come exactly at the last byte: the reader must neither
    // finish early nor wait for more.
    for (const Case& c : cases) {
        PacketReader reader;
        std::size_t fed = 0;
        bool done = false;
        while (fed < c.stream.size() && !done)
            done = reader.feed(static_cast<std::uint8_t>(c.stream[fed++]));
        EXPECT_TRUE(done && fed == c.stream.size()) << hex(c.stream);
        EXPECT_EQ(reader.type(), c.type) << hex(c.stream);
        EXPECT_EQ(reader.data().size(), c.data_length) << hex(c.stream);
    }
}

// Backslash, slash and drive-colon prefixes are stripped from the name. A size that is negative,
// holds non-digits, is blank, is absent, is unterminated or overflows makes the whole header
// invalid.
TEST(YappPackets, HeaderFieldsAreCheckedAndForeignFoldersDropped) {
    struct Case {
        std::string body;
        bool valid;
        std::string name;
        long size;
    };
    const Case cases[] = {
        {std::string("A.TXT\0      1234\0", 17), true, "A.TXT", 1234},
        // Another program's date and time after the size change nothing.
        {std::string("A.TXT\0"
                     "99\0"
                     "1234 5678\0",
                     19),
         true, "A.TXT", 99},
        {std::string("..\\..\\korvax.ini\0"
                     "5\0",
                     19),
         true, "korvax.ini", 5},
        {std::string("../x\0"
                     "5\0",
                     7),
         true, "x", 5},
        {std::string("C:X\0"
                     "5\0",
                     6),
         true, "X", 5},
        {std::string("A\0"
                     "-5\0",
                     5),
         false, "", 0},
        {std::string("A\0"
                     "12a\0",
                     6),
         false, "", 0},
        {std::string("A\0"
                     "   \0",
                     6),
         false, "", 0},
        {std::string("A\0", 2), false, "", 0},
        {std::string("no terminator"), false, "", 0},
        {std::string("A\0"
                     "99999999999999999999\0",
                     23),
         false, "", 0},
    };
    for (const Case& c : cases) {
        const auto fields =
            parse_header({reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size()});
        ASSERT_EQ(fields.has_value(), c.valid) << hex(c.body);
        if (!fields) continue;
        EXPECT_EQ(fields->name, c.name);
        EXPECT_EQ(fields->size, c.size);
    }
    const std::string big(
        "A\0"
        "1000\0",
        7);
    // With 999 as the second argument, a header announcing 1000 bytes is refused.
    EXPECT_FALSE(
        parse_header({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()}, 999));
}

// --- whole transfers between two engines ---------------------------------------------------

TEST_F(YappTest, FilesArriveByteIdenticalWithExactlyTheDataPacketsNeeded) {
    // The sizes straddle the 256-byte packet boundary. 0 sends no data packet, 255 and 256 send
    // one, 512 sends two, and 102407 sends 401: 400 full packets and one of 7 bytes.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{255}, std::size_t{256},
                             std::size_t{512}, std::size_t{100 * 1024 + 7}}) {
        SCOPED_TRACE(size);
        // The wire and `engine_done` belong to the fixture and are shared by every size, so each
        // iteration starts them afresh.
        wire = Wire();
        engine_done = false;
        const std::string contents = make_file("out.bin", size);
        Transfer sender, receiver;
        sender.fd = open_read("out.bin");
        sender.name = "OUT.BIN";
        receiver.fd = open_write("in.bin");
        bool receiver_done = false;
        scheduler.createthread(
            [&] {
                WireEnd end(wire, false);
                receive_file(end, receiver, controls);
                receiver_done = true;
                platform::note_activity();
            },
            std::make_unique<GData>(), "receiver", 6144);
        run(sender, [&] { wait_for_engine(); });
        ::close(sender.fd);
        ::close(receiver.fd);
        EXPECT_TRUE(receiver_done);
        EXPECT_EQ(sender.result, kCompleted);
        EXPECT_EQ(receiver.result, kCompleted);
        EXPECT_EQ(sender.bytes, static_cast<long>(size));
        EXPECT_EQ(receiver.bytes, static_cast<long>(size));
        EXPECT_EQ(receiver.received_name, "OUT.BIN");
        EXPECT_TRUE(dir.read("in.bin") == contents);
        // What the sender said: SI, HD, full data packets, EF, ET, and never an empty DT.
        std::vector<int> expected{kPacketSendInit, kPacketHeader};
        // Rounds up: (size + 255) / 256 data packets, e.g. (255 + 255) / 256 = 1 and (0 + 255) /
        // 256 = 0.
        expected.insert(expected.end(), (size + 255) / 256, kPacketData);
        expected.insert(expected.end(), {kPacketEndOfFile, kPacketEndOfTransmission});
        EXPECT_EQ(packet_types(wire.to_b), expected);
        EXPECT_EQ(packet_types(wire.to_a),
                  (std::vector<int>{kPacketReceiveReady, kPacketReceiveFile, kPacketAckEndOfFile,
                                    kPacketAckEndOfTransmission}));
    }
}

// --- the sender against a scripted receiver -------------------------------------------------

TEST_F(YappTest, SenderTriesSevenTimesTwentySecondsApartThenCancelsTimedOut) {
    make_file("f", 10);
    Transfer t;
    t.fd = open_read("f");
    t.name = "F";
    std::vector<std::uint64_t> sent_at;
    run(t, [&] {
        const std::uint64_t start = now();
        while (expect(SI, 25'000)) sent_at.push_back(now() - start);
        wait_for_engine();
    });
    EXPECT_EQ(sent_at.size(), 7u);
    for (std::size_t i = 1; i < sent_at.size(); ++i)
        EXPECT_EQ(sent_at[i] - sent_at[i - 1], 20'000u) << i;
    EXPECT_EQ(t.result, kTimedOut);
    EXPECT_EQ(t.reason, "Transfer cancelled - Timeout");
    // `b_read` marks how far the script has read what the engine sent. After the last SI, only a
    // single CN may remain unread.
    EXPECT_EQ(wire.to_b.substr(wire.b_read), CN);
}

TEST_F(YappTest, SenderIgnoresTextAndFileNameAfterReceiveInit) {
    const std::string contents = make_file("f", 300);
    Transfer t;
    t.fd = open_read("f");
    t.name = "F";
    run(t, [&] {
        ASSERT_TRUE(expect(SI));
        // Another program's RI with the file it wants: we start over with SI.
        say(bytes({5, 2, 3}) + "ABC");
        ASSERT_TRUE(expect(SI));
        say(bytes({0x10, 5}) + "hello" + RR);
        ASSERT_TRUE(expect(header("F", "       300")));
        say(RF);
        // The first data packet carries 256 bytes with length byte 0. The second carries 300 - 256
        // = 44 bytes.
        ASSERT_TRUE(expect(bytes({2, 0}) + contents.substr(0, 256)));
        ASSERT_TRUE(expect(bytes({2, 44}) + contents.substr(256)));
        ASSERT_TRUE(expect(EF));
        say(AF);
        ASSERT_TRUE(expect(ET));
        say(AT);
        wait_for_engine();
    });
    EXPECT_EQ(t.result, kCompleted);
}

TEST_F(YappTest, SenderAnswersEndingsByTheReceiver) {
    struct Case {
        const char* what;
        std::string answer_to_header;
        int result;
        std::string then_sent;  // by the sender after the answer
        std::string reason;
    };
    const Case cases[] = {
        {"refused", bytes({0x15, 4}) + "Full", kCancelled, "", "Not ready - Full"},
        {"cancelled", CN, kCancelled, CA, "Transfer cancelled by other station"},
        // A receiver asking for checksums gets a clean cancel: we do not offer them.
        {"checksum asked", bytes({6, 6}), kCancelled, CN, "Transfer cancelled"},
        {"junk", "Z", kCancelled, CN, "Transfer cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wire = Wire();
        engine_done = false;
        make_file("f", 10);
        Transfer t;
        t.fd = open_read("f");
        t.name = "F";
        run(t, [&] {
            ASSERT_TRUE(expect(SI));
            say(RR);
            ASSERT_TRUE(expect(header("F", "        10")));
            say(c.answer_to_header);
            // Cases with an empty `then_sent` expect nothing more. Only a sent CN is answered with
            // CA, so the sender is not left waiting for one.
            if (!c.then_sent.empty()) {
                ASSERT_TRUE(expect(c.then_sent));
            }
            if (c.then_sent == CN) say(CA);
            wait_for_engine();
        });
        ::close(t.fd);
        EXPECT_EQ(t.result, c.result);
        EXPECT_EQ(t.reason, c.reason);
        // Every byte the sender wrote has been read by the script, so it sent nothing beyond the
        // expected answer.
        EXPECT_EQ(wire.b_read, wire.to_b.size()) << hex(wire.to_b.substr(wire.b_read));
    }
}

TEST_F(YappTest, AFileThatShrinksWhileSentIsCancelledNotEndedAsComplete) {
    make_file("f", 1000);
    Transfer t;
    t.fd = open_read("f");
    t.name = "F";
    run(t, [&] {
        ASSERT_TRUE(expect(SI));
        say(RR);
        ASSERT_TRUE(expect(header("F", "      1000")));
        // The file is cut to 300 bytes after the header has announced 1000 but before RF, so the
        // sender's reads come up short. The checks below require a final cancel and no EF.
        ASSERT_EQ(::truncate(dir.file("f").c_str(), 300), 0);
        say(RF);
        wait_for_engine();
    });
    const std::vector<int> types = packet_types(wire.to_b);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), kPacketCancel);
    EXPECT_EQ(std::count(types.begin(), types.end(), kPacketEndOfFile), 0);
    EXPECT_NE(t.result, kCompleted);
}

TEST_F(YappTest, ReceiverSilentAfterItsAcknowledgementStillMeansTheFileArrived) {
    make_file("f", 10);
    Transfer t;
    t.fd = open_read("f");
    t.name = "F";
    run(t, [&] {
        ASSERT_TRUE(expect(SI));
        say(RR);
        ASSERT_TRUE(expect(header("F", "        10")));
        say(RF);
        // Only the two-byte packet head is matched; moving `b_read` on by 10 then skips the
        // payload.
        ASSERT_TRUE(expect(data("0123456789").substr(0, 2)));
        wire.b_read += 10;
        ASSERT_TRUE(expect(EF));
        say(AF);
        ASSERT_TRUE(expect(ET));
        wire.up = false;  // the link drops before AT
        platform::note_activity();
        wait_for_engine();
    });
    EXPECT_EQ(t.result, kCompleted);
    // The link is gone before AT, yet the result is still complete, with the loss recorded
    // separately in `link_lost`.
    EXPECT_TRUE(t.link_lost);
}

// --- the receiver against a scripted sender -------------------------------------------------

TEST_F(YappTest, ReceiverRefusesWhatItCannotKeepGood) {
    struct Case {
        const char* what;
        std::string after_header;  // sent by the peer once RF came
        std::string header_size;
        std::string answer;  // to the header, or after the data
        int result;
    };
    const std::string ten(10, 'x');
    const Case cases[] = {
        {"short", data("12345") + EF, "10", CN, kCancelled},
        {"oversize", data(std::string(20, 'y')), "10", CN, kCancelled},
        {"no room", "", "1500", bytes({0x15, 17}) + "Out Of Disc Space", kCancelled},
        {"bad size", "", "-1", bytes({0x15, 10}) + "Bad Header", kCancelled},
        {"too large", "", "3000", bytes({0x15, 14}) + "File Too Large", kCancelled},
    };
    // Free space of 1000 and a maximum of 2000 separate the cases. 1500 passes the maximum but not
    // the free space ("no room"), while 3000 exceeds the maximum ("too large"). "short" sends 5
    // bytes and "oversize" sends 20 against a declared 10.
    controls.free_space = [] { return std::uint64_t{1000}; };
    controls.max_size = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wire = Wire();
        engine_done = false;
        Transfer t;
        t.fd = open_write("in");
        run(
            t,
            [&] {
                say(SI);
                ASSERT_TRUE(expect(RR));
                say(header("X", c.header_size));
                if (!c.after_header.empty()) {
                    ASSERT_TRUE(expect(RF));
                    say(c.after_header);
                }
                ASSERT_TRUE(expect(c.answer));
                // A CN from the receiver is answered with CA, as a peer would answer it.
                if (c.answer == CN) say(CA);
                wait_for_engine();
            },
            true);
        ::close(t.fd);
        EXPECT_EQ(t.result, c.result);
    }
}

TEST_F(YappTest, ReceiverIgnoresRepeatedSendInitAndTextAndRefusesASecondFile) {
    Transfer t;
    t.fd = open_write("in");
    run(
        t,
        [&] {
            say(SI);
            ASSERT_TRUE(expect(RR));
            // A repeated SI must get no second RR, and text packets are ignored. That includes the
            // empty text between the two data packets, which is why the file holds exactly
            // "abcde".
            say(SI);  // a sender that did not hear RR yet: no second answer
            say(bytes({0x10, 3}) + "abc");
            say(header("A.TXT", "5"));
            ASSERT_TRUE(expect(RF));
            say(data("ab") + bytes({0x10, 0}) + data("cde") + EF);
            ASSERT_TRUE(expect(AF));
            say(header("B.TXT", "5"));
            ASSERT_TRUE(expect(bytes({0x15, 13}) + "One File Only"));
            wait_for_engine();
        },
        true);
    ::close(t.fd);
    EXPECT_EQ(t.result, kCompleted);
    EXPECT_EQ(dir.read("in"), "abcde");
    EXPECT_EQ(wire.b_read, wire.to_b.size()) << hex(wire.to_b.substr(wire.b_read));
}

TEST_F(YappTest, ReceiverEndsAtOnceWhenTheLinkDrops) {
    Transfer t;
    t.fd = open_write("in");
    std::uint64_t dropped_at = 0;
    run(
        t,
        [&] {
            say(SI);
            ASSERT_TRUE(expect(RR));
            say(header("A", "100"));
            ASSERT_TRUE(expect(RF));
            say(data("half"));
            wire.up = false;
            dropped_at = now();
            platform::note_activity();
            wait_for_engine();
        },
        true);
    EXPECT_EQ(t.result, kTimedOut);
    EXPECT_TRUE(t.link_lost);
    // The end must come within 1000 ms of the drop, not after any protocol timeout.
    EXPECT_LT(now() - dropped_at, 1000u);
}

TEST_F(YappTest, ReceiverHeardNothingTimesOutAfterTenMinutes) {
    Transfer t;
    t.fd = open_write("in");
    const std::uint64_t start = now();
    run(
        t,
        [&] {
            // Our cancel goes unanswered too: ten more minutes, then the run gives up.
            EXPECT_TRUE(expect(CN, 700'000));
            EXPECT_EQ(now() - start, 600'000u);
            wait_for_engine();
        },
        true);
    EXPECT_EQ(t.result, kTimedOut);
    EXPECT_EQ(now() - start, 1'200'000u);
}

// --- Esc at the keyboard --------------------------------------------------------------------

// Esc at the keyboard once a poll while `pending` is above zero.
std::function<bool()> escapes_from(int& pending) {
    // Captures `pending` by reference, so the counter must outlive the returned function; each
    // test keeps it as a local for the whole run.
    return [&pending] {
        if (pending == 0) return false;
        --pending;
        return true;
    };
}

TEST_F(YappTest, EscapeCancelsAndASecondEscapeDrainsForEighteenQuietSeconds) {
    int escapes = 0;
    controls.escape = escapes_from(escapes);
    Transfer t;
    t.fd = open_write("in");
    std::uint64_t second_escape_at = 0;
    std::size_t unread_after = 0;
    run(
        t,
        [&] {
            say(SI);
            ASSERT_TRUE(expect(RR));
            // One Esc makes the receiver send CN. The second Esc comes 1000 ms after the data that
            // follows.
            escapes = 1;
            platform::note_activity();
            ASSERT_TRUE(expect(CN));
            // The sender goes on with its data; the second Esc stops waiting for our ack.
            say(data("more"));
            pause(1000);
            escapes = 1;
            platform::note_activity();
            second_escape_at = now();
            // Late data arrives every 10,000 ms, the last 40,000 ms after the second Esc. The
            // drain ends 18,000 ms after that, for the 58,000 checked below, having read every
            // late byte.
            for (int i = 0; i < 4; ++i) {
                pause(10'000);
                say(data("late data"));
            }
            wait_for_engine();
            unread_after = wire.to_a.size() - wire.a_read;
        },
        true);
    EXPECT_EQ(t.result, kCancelled);
    EXPECT_EQ(unread_after, 0u);
    // The last late packet came 40 s after the Esc; the drain ended 18 quiet seconds later.
    EXPECT_EQ(now() - second_escape_at, 40'000u + 18'000u);
}

TEST_F(YappTest, DrainOfAnEndlessStreamIsBounded) {
    int escapes = 0;
    controls.escape = escapes_from(escapes);
    Transfer t;
    t.fd = open_write("in");
    std::uint64_t second_escape_at = 0;
    run(
        t,
        [&] {
            say(SI);
            ASSERT_TRUE(expect(RR));
            escapes = 2;
            platform::note_activity();
            ASSERT_TRUE(expect(CN));
            second_escape_at = now();
            // The peer sends every 5,000 ms until the engine ends, so the drain can only stop on
            // its limit. It must end no earlier than `kDrainLimitMs` and within one more send
            // interval.
            while (!engine_done) {
                say(data("noise"));
                pause(5'000);
            }
        },
        true);
    EXPECT_EQ(t.result, kCancelled);
    EXPECT_LE(now() - second_escape_at, kDrainLimitMs + 5'000);
    EXPECT_GE(now() - second_escape_at, kDrainLimitMs);
}

// --- what the status window shows -----------------------------------------------------------

TEST_F(YappTest, StatusWindowShowsEachStateAndTheRates) {
    RecordedStatus status;
    controls.status = &status;
    wire.one_at_a_time = true;
    const std::string contents = make_file("f", 4000);
    Transfer t;
    t.fd = open_read("f");
    t.name = "REPORT.TXT";
    run(t, [&] {
        ASSERT_TRUE(expect(SI));
        say(RR);
        ASSERT_TRUE(expect(header("REPORT.TXT", "      4000")));
        say(RF);
        for (int i = 0; i < 16; ++i) {
            // The peer takes a data packet a second; the sender writes the next as soon as the
            // one before is taken, so the last goes out 14 seconds after the first.
            ASSERT_TRUE(expect(bytes({2, i < 15 ? 0 : 160}).substr(0, 2)));
            wire.b_read += i < 15 ? 256 : 160;
            pause(1000);
        }
        ASSERT_TRUE(expect(EF));
        say(AF);
        ASSERT_TRUE(expect(ET));
        say(AT);
        wait_for_engine();
    });
    EXPECT_EQ(t.result, kCompleted);
    EXPECT_EQ(status.opened, 1);
    EXPECT_EQ(status.closed, 1);
    EXPECT_EQ(status.rows[2], "     YAPP File Transfer Protocol      ");
    EXPECT_EQ(status.rows[4], "Header: REPORT.TXT            4000");
    EXPECT_EQ(status.rows[5], "Bytes:  4000");
    EXPECT_EQ(status.rows[6], "STATE:  Start     ");
    EXPECT_EQ(status.rows[10], "         Press <ESC> to Abort         ");
    // 16 packets one second apart put the last 14 seconds after the first, and 4000 / 14 = 285.7
    // is shown as 285.
    EXPECT_EQ(status.rows[12], "Elapsed Time :00:00:14  CPS Rate : 285");
    EXPECT_EQ(status.rows[13], " Time To Go  :00:00:00");
    const auto padded = [](std::string text) {
        text.resize(38, ' ');
        return text;
    };
    // Each state line is padded to 38 characters, and an empty padded line falls between the
    // awaiting and complete lines.
    EXPECT_EQ(status.lines,
              (std::vector<std::string>{
                  padded("Initializing TNC"), padded("Ready to Send - Awaiting Rcv Ready"),
                  padded(""), padded("SEND COMPLETE - Awaiting Final Ack"),
                  padded("TRANSFER COMPLETED OK"), padded("Returning to Terminal Mode")}));
}

TEST(YappStatusRows, RatesNeverDivideByZero) {
    // A zero second argument gives dashes instead of dividing. 7300 and 2 give 3650 seconds, shown
    // as 01:00:50.
    EXPECT_EQ(time_to_go_row(5000, 0), " Time To Go  :--:--:--");
    EXPECT_EQ(time_to_go_row(7300, 2), " Time To Go  :01:00:50");
    // 3725 seconds is 1 h 2 min 5 s.
    EXPECT_EQ(elapsed_row(3725, 12345), "Elapsed Time :01:02:05  CPS Rate :12345");
    EXPECT_EQ(state_name(kWaitAbortAck), "WaitAbtAck");
    EXPECT_EQ(state_name(kSendEot), "SendEOT   ");
    // State names are padded to ten characters, and an unknown state such as 99 gives ten spaces.
    EXPECT_EQ(state_name(99), "          ");
}

}  // namespace
}  // namespace korvax::yapp::test
