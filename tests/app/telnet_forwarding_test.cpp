// A forwarding script over TCP: the station's script connects with TELNET to a partner played
// by the test, answers its login, waits for its prompt and runs FORWARD FBB. Both messages'
// compressed images hold 0xFF, which telnet doubles on the wire; each side must get the text
// byte for byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "lcg_bytes.h"
#include "platform/clock.h"
#include "pms/fbb_blocks.h"
#include "pms/forward_proposals.h"
#include "pms/message_store.h"
#include "station_process.h"
#include "tcp_caller.h"
#include "tcp_test_server.h"
#include "temp_dir.h"

namespace korvax {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::Station;
using test_support::TcpTestServer;
using test_support::TempDir;

// Lines of words made of letters and digits; little repeats, so the images come out long.
std::string word_text(std::uint32_t start, int lines) {
    const Bytes noise = test_support::lcg_bytes(static_cast<std::size_t>(lines) * 64, start);
    const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    for (int line = 0; line < lines; ++line) {
        for (int i = 0; i < 64; ++i) {
            const std::uint8_t byte = noise[static_cast<std::size_t>(line * 64 + i)];
            text += byte % 7 == 0 ? ' ' : alphabet[byte % 36];
        }
        text += "\r\n";
    }
    return text;
}

Bytes image_of(const std::string& text) {
    return *pms::fbb_compress_message(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

bool holds_iac(const Bytes& bytes) {
    return std::find(bytes.begin(), bytes.end(), 0xFF) != bytes.end();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class TelnetForwardingTest : public ::testing::Test {
  protected:
    // The partner's side of the wire: what came in raw, and how far the test has read.
    Bytes raw;
    std::size_t read_at = 0;

    // Reads until the raw stream from read_at holds `marker`; moves read_at past it.
    bool await_raw(const Bytes& marker) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const auto found = std::search(raw.begin() + static_cast<std::ptrdiff_t>(read_at),
                                           raw.end(), marker.begin(), marker.end());
            if (found != raw.end()) {
                read_at = static_cast<std::size_t>(found - raw.begin()) + marker.size();
                return true;
            }
            if (std::chrono::steady_clock::now() > give_up) return false;
            const Bytes arrived = more();
            raw.insert(raw.end(), arrived.begin(), arrived.end());
            drain_screens();
        }
    }
    bool await_text(std::string_view marker) {
        return await_raw(Bytes(marker.begin(), marker.end()));
    }
    void drain_screens() {
        for (test_support::Screen* screen : {&a.screen, &a.banners}) {
            if (screen->fd < 0) continue;
            pollfd ready{screen->fd, POLLIN, 0};
            if (::poll(&ready, 1, 0) > 0) screen->read_ready();
        }
    }
    bool await_log(std::string_view text) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (read_file(a.home + "/pms/pms.log").find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            const Bytes arrived = more();
            raw.insert(raw.end(), arrived.begin(), arrived.end());
            drain_screens();
        }
        return true;
    }
    void send_text(std::string_view text) { put(Bytes(text.begin(), text.end())); }
    // Bytes as telnet carries them: IAC doubled.
    void send_escaped(const Bytes& bytes) {
        Bytes out;
        for (std::uint8_t byte : bytes) {
            out.push_back(byte);
            if (byte == 0xFF) out.push_back(byte);
        }
        put(out);
    }
    // The next message the station sends, from the raw stream with its IAC undoubled. Every
    // 0xFF must come doubled: a single one would be a telnet command inside the data.
    std::optional<pms::FbbBlockParser> next_message(std::size_t& doubled) {
        pms::FbbBlockParser parser;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (parser.status() == pms::FbbBlockParser::Status::need_more) {
            const bool complete =
                read_at < raw.size() && (raw[read_at] != 0xFF || read_at + 1 < raw.size());
            if (complete) {
                std::uint8_t byte = raw[read_at];
                if (byte == 0xFF) {
                    if (raw[read_at + 1] != 0xFF) return std::nullopt;
                    ++doubled;
                    ++read_at;
                }
                ++read_at;
                parser.feed({&byte, 1});
                continue;
            }
            if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
            const Bytes arrived = more();
            raw.insert(raw.end(), arrived.begin(), arrived.end());
        }
        return parser;
    }

    // What arrives within a moment: from the station's own connection once the test made one,
    // else from the connection the station made to the test's server.
    Bytes more() {
        if (peer_fd < 0) return server.receive_all(50);
        Bytes got;
        pollfd ready{peer_fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) return got;
        std::uint8_t buffer[4096];
        const ssize_t n = ::recv(peer_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) got.assign(buffer, buffer + n);
        return got;
    }
    void put(const Bytes& bytes) {
        if (peer_fd < 0) return server.send(bytes);
        ASSERT_TRUE(test_support::write_all(
            peer_fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
    }
    // A message waiting in the station's base before it starts.
    void store_message(const std::string& to, const std::string& subject, const std::string& text) {
        platform::SystemClock clock;
        pms::StoreConfig config;
        config.home = a.home + "/";
        config.sysop = a.call;
        pms::MessageStore store(config, clock, {});
        store.open();
        pms::NewMessage message;
        message.to = to;
        message.from = a.call;
        message.subject = subject;
        message.flags = pms::kFlagPrivate;
        message.rules = pms::BodyRules::Import;
        std::size_t at = 0;
        ASSERT_TRUE(store.create_message(message, [&](std::string& line) {
            if (at >= text.size()) return pms::BodyStatus::End;
            const std::size_t end = text.find("\r\n", at);
            line = text.substr(at, end - at);
            at = end + 2;
            return pms::BodyStatus::Line;
        }));
    }
    ~TelnetForwardingTest() override {
        if (peer_fd >= 0) ::close(peer_fd);
    }

    int peer_fd = -1;
    test_support::IgnoreSigpipe sigpipe_ignored;
    TempDir dir;
    Station a{"a", "G1AAA"};
    TcpTestServer server;
};

TEST_F(TelnetForwardingTest, ScriptForwardsBothWaysOverTelnetWithIacInTheImages) {
    const std::string ours = word_text(18, 40);
    const std::string theirs = word_text(27, 30);
    ASSERT_TRUE(holds_iac(image_of(ours)));
    ASSERT_TRUE(holds_iac(image_of(theirs)));

    a.mailbox_channels = 1;
    a.run_for_seconds = 90;
    ASSERT_NO_FATAL_FAILURE(a.configure(dir));
    ASSERT_TRUE(write_key(a.home + "/korvax.ini", "Ports", "NumTNC", "2"));
    ASSERT_NO_FATAL_FAILURE(store_message("SYSOP @ N0BBS", "Over TCP", ours));
    std::ofstream(a.home + "/script/tcpfwd")
        << "ON DISCONNECT STOP\rCMD\rREPLY TELNET 127.0.0.1 " << server.port()
        << " N0BBS^M\rWHEN CONNECTED\rWHEN Callsign\rREPLY G1AAA^M\rWHEN Password\r"
           "REPLY secret^M\rWHEN >\rCOLLECT exchange,N0BBS\r:exchange\rFORWARD FBB\rSTOP\r";
    a.extra_arguments = {"--script", "tcpfwd"};
    ASSERT_NO_FATAL_FAILURE(a.start());

    ASSERT_TRUE(server.accept(20000)) << a.transcript();
    // The login, with a request to echo that the station refuses.
    server.send({0xFF, 0xFB, 0x01});
    send_text("\r\nN0BBS BBS. TELNET Access\r\n\r\nCallsign : ");
    ASSERT_TRUE(await_raw({0xFF, 0xFE, 0x01}));
    ASSERT_TRUE(await_text("G1AAA\r"));
    send_text("Password : ");
    ASSERT_TRUE(await_text("secret\r"));
    send_text("\r\nLogon Ok.\r\n\r\n[FBB-7.0.11-ABFHM$]\r\nWelcome\r\n(1) N0BBS BBS>\r\n");
    ASSERT_TRUE(await_text("[KORVAX-"));
    ASSERT_TRUE(await_text("FA P G1AAA N0BBS SYSOP "));
    ASSERT_TRUE(await_text("\rF> "));
    ASSERT_TRUE(await_text("\r"));
    send_text("FS +\r\n");
    std::size_t doubled = 0;
    auto sent = next_message(doubled);
    ASSERT_TRUE(sent) << a.transcript();
    ASSERT_EQ(sent->status(), pms::FbbBlockParser::Status::done) << describe(sent->status());
    EXPECT_GT(doubled, 0u);
    std::vector<std::uint8_t> text;
    ASSERT_EQ(pms::fbb_decompress_message(sent->image(), text), pms::FbbDecodeStatus::ok);
    const std::string received(text.begin(), text.end());
    // The station's routing line comes first, then the text as stored.
    EXPECT_NE(received.find("\r\n" + ours), std::string::npos) << received;

    // Now the partner's message, its blocks with IAC doubled.
    const std::string proposal = "FA P N0BBS N0BBS G1AAA 77_N0BBS " + std::to_string(theirs.size());
    const std::string lines[] = {proposal};
    send_text(proposal + "\r\n" + pms::format_fbb_batch_end(pms::fbb_batch_checksum(lines)) + "\n");
    ASSERT_TRUE(await_text("FS +\r"));
    send_escaped(pms::fbb_frame_message("From the partner", image_of(theirs)));
    ASSERT_TRUE(await_text("FF\r"));
    send_text("FQ\r\n");
    ASSERT_TRUE(await_log("Finished FBB forwarding")) << read_file(a.home + "/pms/pms.log");
    const std::string log = read_file(a.home + "/pms/pms.log");
    EXPECT_NE(log.find("Forwarded and killed message 1"), std::string::npos) << log;
    EXPECT_NE(log.find("Received message 2"), std::string::npos) << log;
    const std::string stored = read_file(a.home + "/pms/mail/msg00002.txt");
    EXPECT_NE(stored.find("\r\n" + theirs + "\x1A"), std::string::npos) << stored;

    ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
    EXPECT_EQ(test_support::wait_for_exit(a.pid, std::chrono::seconds(10)), 0);
    a.pid = -1;
}

// A partner that calls in as a telnet client, as FBB does with its forward.sys V line (login
// and password typed at once, no "." for a binary session): 0xFF comes doubled and the
// compressed blocks hold CR LF and CR NUL, which must cross both ways as they are.
TEST_F(TelnetForwardingTest, PartnerLoggedInAsTelnetClientForwardsCompressedBothWays) {
    auto has = [](const Bytes& bytes, std::initializer_list<std::uint8_t> pair) {
        return std::search(bytes.begin(), bytes.end(), pair.begin(), pair.end()) != bytes.end();
    };
    const std::string ours = word_text(18, 40);
    ASSERT_TRUE(holds_iac(image_of(ours)));
    ASSERT_TRUE(has(image_of(ours), {'\r'}));
    // The first text of the series whose image holds CR LF or CR NUL, and 0xFF.
    std::string theirs;
    for (std::uint32_t start = 1; start < 200 && theirs.empty(); ++start) {
        const std::string text = word_text(start, 30);
        const Bytes image = image_of(text);
        if (holds_iac(image) && (has(image, {'\r', '\n'}) || has(image, {'\r', 0}))) theirs = text;
    }
    ASSERT_FALSE(theirs.empty());

    a.mailbox_channels = 1;
    a.run_for_seconds = 90;
    ASSERT_NO_FATAL_FAILURE(a.configure(dir));
    const std::uint16_t port = test_support::free_port();
    ASSERT_TRUE(write_key(a.home + "/korvax.ini", "Telnet", "Port", std::to_string(port)));
    std::ofstream(a.home + "/pms/forward/N0BBS.lst") << "N0BBS\r\n";
    {
        const std::string command =
            std::string(KORVAX_PROGRAM) + " --home " + a.home + " --set-password N0BBS 2>/dev/null";
        std::FILE* shell = ::popen(command.c_str(), "w");
        ASSERT_NE(shell, nullptr);
        std::fputs("secret99\n", shell);
        ASSERT_EQ(::pclose(shell), 0);
    }
    ASSERT_NO_FATAL_FAILURE(store_message("SYSOP @ N0BBS", "To the partner", ours));
    ASSERT_NO_FATAL_FAILURE(a.start());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (a.banners.text.find("Telnet: listening") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << a.transcript();
        pollfd ready{a.banners.fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) > 0) a.banners.read_ready();
    }
    peer_fd = test_support::open_connection(port, "").fd;
    ASSERT_TRUE(await_text("Callsign : "));
    send_text("N0BBS\r\nsecret99\r\n");
    ASSERT_TRUE(await_text("[KORVAX-"));
    const std::string proposal = "FA P N0BBS N0BBS G1AAA 78_N0BBS " + std::to_string(theirs.size());
    const std::string lines[] = {proposal};
    send_text("[FBB-7.0.11-ABFHM$]\r\n" + proposal + "\r\n" +
              pms::format_fbb_batch_end(pms::fbb_batch_checksum(lines)) + "\n");
    ASSERT_TRUE(await_text("FS +\r"));
    send_escaped(pms::fbb_frame_message("From the partner", image_of(theirs)));
    ASSERT_TRUE(await_text("FA P G1AAA N0BBS SYSOP ")) << read_file(a.home + "/pms/pms.log");
    ASSERT_TRUE(await_text("\rF> "));
    ASSERT_TRUE(await_text("\r"));
    send_text("FS +\r\n");
    std::size_t doubled = 0;
    auto sent = next_message(doubled);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status(), pms::FbbBlockParser::Status::done) << describe(sent->status());
    EXPECT_GT(doubled, 0u);
    std::vector<std::uint8_t> text;
    ASSERT_EQ(pms::fbb_decompress_message(sent->image(), text), pms::FbbDecodeStatus::ok);
    EXPECT_NE(std::string(text.begin(), text.end()).find("\r\n" + ours), std::string::npos);
    send_text("FF\r\n");
    ASSERT_TRUE(await_log("Finished FBB forwarding")) << read_file(a.home + "/pms/pms.log");
    const std::string log = read_file(a.home + "/pms/pms.log");
    EXPECT_NE(log.find("Received message 2"), std::string::npos) << log;
    EXPECT_NE(log.find("Forwarded and killed message 1"), std::string::npos) << log;
    const std::string stored = read_file(a.home + "/pms/mail/msg00002.txt");
    EXPECT_NE(stored.find("\r\n" + theirs + "\x1A"), std::string::npos) << stored;

    ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
    EXPECT_EQ(test_support::wait_for_exit(a.pid, std::chrono::seconds(10)), 0);
    a.pid = -1;
}

}  // namespace
}  // namespace korvax
