// A caller on the air asks the station's mail servers for a file and for a listing, on a station
// laid down by `korvax --init` with the companion programs it installs: the answers come back as
// messages in the base, and the file comes out of them byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lcg_bytes.h"
#include "platform/spawn.h"
#include "pms/message_store.h"
#include "pms/store_records.h"
#include "process_wait.h"
#include "runtime/ini_keys.h"
#include "station_process.h"
#include "temp_dir.h"

namespace korvax::pms {
namespace {

using test_support::Cable;
using test_support::IgnoreSigpipe;
using test_support::Station;
using test_support::TempDir;
using test_support::visible;
using test_support::wait_for_exit;

// Every answer comes well within this, even in a sanitizer build.
constexpr auto kAnswerWait = std::chrono::seconds(20);

// The records of pms.idx, oldest first.
std::vector<IndexRecord> index_records(const std::string& bytes) {
    std::vector<IndexRecord> records;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (std::size_t at = 0; at + kIndexRecordSize <= bytes.size(); at += kIndexRecordSize)
        records.push_back(decode_index({data + at, kIndexRecordSize}));
    return records;
}

// The lines of a message file, its closing Ctrl-Z left out.
std::vector<std::string> message_lines(std::string text) {
    if (!text.empty() && text.back() == '\x1A') text.pop_back();
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

class MailServersProcessTest : public ::testing::Test {
  protected:
    IgnoreSigpipe sigpipe_ignored;
    TempDir dir;
    Station a{"a", "G1AAA"};
    Station b{"b", "G2BBB"};
    Cable cable{a, b, {.answer_wait = kAnswerWait, .step_ms = 50}};
    std::string original;  // the file the caller asks for

    // B's file area MAIN holds a binary file of a few kilobytes (every byte value in it), sent
    // in parts of one kilobyte, so that the answer is several 7PLUS parts.
    void SetUp() override {
        b.mailbox_channels = 1;
        ASSERT_NO_FATAL_FAILURE(a.configure(dir));
        ASSERT_NO_FATAL_FAILURE(b.configure(dir));
        for (int byte = 0; byte < 256; ++byte) original += static_cast<char>(byte);
        for (std::uint8_t byte : test_support::lcg_bytes(2800, 16))
            original += static_cast<char>(byte);
        dir.write("b/pms/files/beacon.bin", original);
        ASSERT_TRUE(write_key(b.home + "/korvax.ini", "PMS", "FileSize", "1"));
        ASSERT_NO_FATAL_FAILURE(a.start());
        ASSERT_NO_FATAL_FAILURE(b.start());
        ASSERT_TRUE(cable.await(a, a.banners, "1 port(s) on 1 device(s)"));
        ASSERT_TRUE(cable.await(b, b.banners, "1 port(s) on 1 device(s)"));
        a.line_open = b.line_open = true;
    }

    ::testing::AssertionResult await(Station& station, std::string_view text) {
        return cable.await(station, station.screen, text);
    }

    // Keeps both stations going until `done` holds: B's files are looked at between steps.
    ::testing::AssertionResult await_files(std::string_view what,
                                           const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + kAnswerWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up)
                return ::testing::AssertionFailure() << "never " << what << "\n--- pms.log:\n"
                                                     << visible(read_b("pms/pms.log")) << "\n"
                                                     << cable.transcript();
            cable.pump(50);
        }
        return ::testing::AssertionSuccess();
    }

    std::string read_b(const std::string& name) const {
        std::error_code error;
        if (!std::filesystem::exists(dir.file("b/" + name), error)) return {};
        return dir.read("b/" + name);
    }
    std::vector<IndexRecord> b_records() const { return index_records(read_b("pms/pms.idx")); }

    void send_request(const std::string& subject, const std::string& body) {
        a.type("S G2BBB\n");
        ASSERT_TRUE(await(a, "Subject:"));
        a.type(subject + "\n");
        ASSERT_TRUE(await(a, "\rEnter Text - Ctrl Z or /ex to end\r"));
        a.type(body + "\n/ex\n");
        ASSERT_TRUE(await(a, "\rMessage "));
        ASSERT_TRUE(await(a, " saved\r"));
    }

    // The answers titled with `prefix`, addressed to the caller, by title.
    std::map<std::string, IndexRecord> answers(std::string_view prefix) const {
        std::map<std::string, IndexRecord> found;
        for (const IndexRecord& record : b_records())
            if (record.subject.starts_with(prefix) && addressee_call(record.to) == "G1AAA")
                found[record.subject] = record;
        return found;
    }
};

// "PulDoc : BEACON.p01/5": every part named in the titles has arrived.
bool all_parts_there(const std::map<std::string, IndexRecord>& parts) {
    if (parts.empty()) return false;
    const std::string& title = parts.begin()->first;
    const std::size_t slash = title.rfind('/');
    return slash != std::string::npos && std::to_string(parts.size()) == title.substr(slash + 1);
}

TEST_F(MailServersProcessTest, ACallerGetsAFileIn7PlusPartsAndAListingByMail) {
    a.type("resptime 0\nc G2BBB-1\n");
    ASSERT_TRUE(await(a, "\rYou are a new user so please tell me your name >\r"));
    a.type("Alan\n");
    ASSERT_TRUE(await(a, "\r>\r"));
    ASSERT_NO_FATAL_FAILURE(send_request("/puldoc", "Please send\n7PLUS MAIN beacon.bin"));
    ASSERT_TRUE(
        await_files("got the 7PLUS parts", [&] { return all_parts_there(answers("PulDoc : ")); }));
    ASSERT_NO_FATAL_FAILURE(send_request("/lettro", "LIST"));
    ASSERT_TRUE(await_files("got the listing", [&] { return !answers("LETTRO LIST").empty(); }));

    // Both requests were handled: read, not killed.
    const std::vector<IndexRecord> records = b_records();
    for (const IndexRecord& record : records) {
        if (!record.subject.starts_with("/")) continue;
        EXPECT_TRUE(record.read()) << record.subject;
        EXPECT_FALSE(record.killed()) << record.subject;
    }

    // The caller finds the answers in his list, while still connected.
    a.type("L\n");
    ASSERT_TRUE(await(a, "LETTRO LIST"));
    ASSERT_TRUE(await(a, "PulDoc : "));

    // The parts, cut out of the message files as a caller would save them, decode with
    // korvax-codec into the very file that was asked for.
    const std::map<std::string, IndexRecord> parts = answers("PulDoc : ");
    ASSERT_GT(parts.size(), 1u);
    std::filesystem::create_directories(dir.file("got"));
    std::string first_part;
    for (const auto& [title, record] : parts) {
        const std::string name = title.substr(std::string("PulDoc : ").size(),
                                              title.rfind('/') - std::string("PulDoc : ").size());
        if (first_part.empty()) first_part = name;
        std::string part;
        bool inside = false;
        const std::string text = read_b("pms/mail/" + message_file_name(record.number));
        for (const std::string& line : message_lines(text)) {
            inside = inside || line.starts_with(" go_7+.");
            if (inside) part += line + "\r\n";
            if (line.starts_with(" stop_7+.")) break;
        }
        ASSERT_TRUE(part.starts_with(" go_7+.")) << title << "\n" << visible(text);
        dir.write("got/" + name, part);
    }
    const pid_t decoder = platform::start_program(
        "/bin/sh -c \"cd " + dir.file("got") + " && exec " + KORVAX_CODEC_PROGRAM +
        " 7plus decode " + first_part + " > decode.txt 2>&1\"");
    ASSERT_EQ(wait_for_exit(decoder, std::chrono::seconds(20)), 0) << dir.read("got/decode.txt");
    std::error_code error;
    const bool decoded = std::filesystem::exists(dir.file("got/beacon.bin"), error);
    ASSERT_TRUE(decoded) << dir.read("got/decode.txt");
    EXPECT_TRUE(dir.read("got/beacon.bin") == original) << "decoded file differs";

    // The listing names both requests.
    const IndexRecord listing = answers("LETTRO LIST").begin()->second;
    const std::string list_text = read_b("pms/mail/" + message_file_name(listing.number));
    EXPECT_NE(list_text.find("/puldoc"), std::string::npos) << visible(list_text);
    EXPECT_NE(list_text.find("/lettro"), std::string::npos) << visible(list_text);

    a.type("B\n");
    ASSERT_TRUE(await(a, "\r*** DISCONNECTED\r"));
    const std::string log = read_b("pms/pms.log");
    EXPECT_NE(log.find("Finished mail import\r\n"), std::string::npos) << visible(log);
    EXPECT_EQ(log.find("Server "), std::string::npos) << visible(log);
}

// The sysop requires GATEWARD's challenge of a known user: the installed filter asks for five
// characters of his password; the right ones let him in, wrong ones end the link.
TEST_F(MailServersProcessTest, AKnownUserMustAnswerTheConnectFiltersChallenge) {
    const std::string password = "korvaxsecret";
    a.type("resptime 0\nc G2BBB-1\n");
    ASSERT_TRUE(await(a, "\rYou are a new user so please tell me your name >\r"));
    a.type("Alan\n");
    ASSERT_TRUE(await(a, "\r>\r"));
    a.type("B\n");
    ASSERT_TRUE(await(a, "\r*** DISCONNECTED\r"));
    dir.write("b/pms/gateward.psw",
              "# challenged users\r\nPassword:\r\nG1AAA," + password + "\r\n");

    // The five positions (counting from 1) of the challenge line, then the time in brackets.
    auto picks_asked = [&](std::string& picks) {
        ASSERT_TRUE(await(a, "Password:"));
        const std::size_t from = a.screen.seen;
        ASSERT_TRUE(await(a, "["));
        std::istringstream positions(a.screen.text.substr(from, a.screen.seen - 1 - from));
        for (int position = 0; positions >> position;) {
            ASSERT_GE(position, 1);
            ASSERT_LE(static_cast<std::size_t>(position), password.size());
            picks += password[static_cast<std::size_t>(position) - 1];
        }
        ASSERT_EQ(picks.size(), 5u) << visible(a.screen.text.substr(from));
    };
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "right answer" : "wrong answer");
        a.type("c G2BBB-1\n");
        ASSERT_TRUE(await(a, "\r*** CONNECTED to G2BBB-1\r"));
        std::string picks;
        ASSERT_NO_FATAL_FAILURE(picks_asked(picks));
        if (!right) picks.back() = picks.back() == 'x' ? 'y' : 'x';
        a.type(picks + "\n");
        const std::size_t answered = a.screen.text.size();
        if (right) {
            ASSERT_TRUE(await(a, "\r>\r"));
            a.type("B\n");
        }
        ASSERT_TRUE(await(a, "\r*** DISCONNECTED\r"));
        const std::string after = a.screen.text.substr(answered);
        // The answer is never sent back on the air.
        EXPECT_EQ(after.find(picks), std::string::npos) << visible(after);
        if (!right) {
            EXPECT_EQ(after.find("\r>\r"), std::string::npos) << visible(after);
        }
    }
}

}  // namespace
}  // namespace korvax::pms
