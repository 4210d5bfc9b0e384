/*
 * Runs the YAPP file server behind a simulated packet node and checks it as callers see it over
 * the air. YappServerTest builds three stations on one medium and starts their engines and the
 * node's two pair tasks as scheduler threads. It creates the Server and the Node only on first
 * use, so a test may change settings before then. Each test body runs as a script thread.
 * CallerSide reads what a caller's station received and types or writes on its user channel,
 * acting both as the caller's terminal and as the Link for the real receive_file and send_file.
 * When every script has ended the scheduler quits, and the test then checks the files and the
 * server log.
 */
#include "yapp/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "node/node.h"
#include "node/sim_network.h"
#include "temp_dir.h"
#include "yapp/yapp.h"

namespace korvax::yapp {
namespace {

using node::test::Medium;
using node::test::SimStation;
using node::test::wait_until;

// The listings' columns: an area as "%4s %c %c %-30s", a file as "%-12s %5ldK".
std::string area_row(const char* name, char download, char upload, const char* description) {
    // The buffer holds the 39 characters of a full area row; snprintf cuts off anything longer.
    char row[64];
    std::snprintf(row, sizeof row, "%4s %c %c %-30s", name, download, upload, description);
    return row;
}
std::string file_entry(const char* name, long kilobytes) {
    // A name longer than 12 characters widens the entry rather than being cut.
    char entry[64];
    std::snprintf(entry, sizeof entry, "%-12s %5ldK", name, kilobytes);
    return entry;
}

// A caller's user channel as a YAPP program on his side sees it: the bytes his station
// received, read once, and his typing.
class CallerSide final : public Link {
  public:
    // n selects the station's user channel, counting from 1.
    CallerSide(SimStation& station, int n = 1) : station_(station), n_(n) {}

    bool up() const override { return station_.connected(n_); }
    int read() override {
        // Reads the station's received text without consuming it, so read() and expect() share the
        // single position seen_.
        const std::string& got = received();
        if (seen_ >= got.size()) return -1;
        return static_cast<unsigned char>(got[seen_++]);
    }
    bool write(std::span<const std::uint8_t> bytes, std::uint64_t timeout_ms) override {
        ax25::Channel& channel = station_.user(n_);
        for (std::uint8_t byte : bytes) {
            // When the send ring is full, the byte is retried until there is room, the link drops
            // or timeout_ms passes; the link dropping or the time running out returns false.
            if (!channel.send_ring.try_put(byte) &&
                !wait_until([&] { return !up() || channel.send_ring.try_put(byte); }, timeout_ms))
                return false;
            // A byte queued just as the link went down still makes the write fail.
            if (!up()) return false;
        }
        // Activity is noted once per write, after all bytes are queued.
        platform::note_activity();
        return true;
    }
    void flush() override {}
    void discard_input() override { seen_ = received().size(); }

    // Waits until `text` has arrived after what was read so far, and reads past it.
    bool expect(std::string_view text, std::uint64_t timeout_ms = 60'000) {
        std::size_t at = std::string::npos;
        // The predicate records where the text was found, so the position can be moved just past
        // it.
        if (wait_until([&] { return (at = received().find(text, seen_)) != std::string::npos; },
                       timeout_ms)) {
            seen_ = at + text.size();
            return true;
        }
        // On timeout the failure shows everything not yet read, and seen_ stays where it was.
        ADD_FAILURE() << "waited for \"" << text << "\" after: \"" << received().substr(seen_)
                      << "\"";
        return false;
    }
    // Everything that arrives within `ms`.
    std::string within(std::uint64_t ms) {
        // A predicate that is never true simply lets ms of simulated time pass.
        wait_until([] { return false; }, ms);
        std::string text = received().substr(seen_);
        seen_ = received().size();
        return text;
    }
    void type(std::string_view text) { station_.type(text, n_); }

  private:
    const std::string& received() const {
        // received keeps one string per channel, indexed from 0, while n_ counts from 1.
        return station_.received[static_cast<std::size_t>(n_ - 1)];
    }
    SimStation& station_;
    int n_;
    std::size_t seen_ = 0;
};

// The node station N0STN with the YAPP server behind its yapp command and two callers, N0CALL
// and N0BOB, on one channel. Areas: MAIN (download only), PUB (both ways), DROP (upload only).
class YappServerTest : public ::testing::Test {
  protected:
    YappServerTest() {
        // pms/areainfo holds the per-area text that W shows under an area's row.
        for (const char* folder : {"main", "pub", "drop", "pms", "pms/areainfo"})
            std::filesystem::create_directories(dir.path() / folder);
        // Each station's engine runs in its own thread, so frames keep moving while a script
        // waits.
        for (SimStation* station : {&node_station, &caller_station, &bob_station})
            scheduler.createthread([station] { station->run_engine(); }, std::make_unique<GData>(),
                                   "engine", 6144);
        // One node task per pair, matching node_pairs = 2, so both callers can be served at once.
        for (int pair = 0; pair < 2; ++pair)
            scheduler.createthread([this, pair] { node().run_pair(pair); },
                                   std::make_unique<GData>(), "node", 6144);
    }

    // Runs `scripts` as tasks beside the stations; the network stops when all have ended.
    void run(std::vector<std::function<void()>> scripts) {
        // The counter is shared so that each script's thread can count down, and whichever
        // finishes last stops the scheduler.
        auto left = std::make_shared<std::size_t>(scripts.size());
        for (auto& script : scripts)
            scheduler.createthread(
                [this, left, script = std::move(script)] {
                    script();
                    if (--*left == 0) scheduler.set_quit();
                },
                std::make_unique<GData>(), "script", 6144);
        // Returns only after set_quit, that is, once the last script has ended.
        scheduler.run();
    }
    void run(std::function<void()> script) { run(std::vector<std::function<void()>>{script}); }

    // From connecting to the server's first prompt.
    void enter(CallerSide& side, SimStation& station, std::string_view name = "N0CALL") {
        // The node greets a connect with the contents of node.ct, which here is "Node".
        station.connect("N0NODE");
        ASSERT_TRUE(side.expect("Node\r"));
        side.type("yapp\r");
        // No news line appears because these tests write no yapp.day; name is what the server
        // calls the caller, Bob for N0BOB.
        ASSERT_TRUE(side.expect("\rWelcome " + std::string(name) + " to KORVAX\r\rYAPP>\r"));
    }
    std::string read_file(const std::string& path) {
        std::string text;
        const int fd = ::open(path.c_str(), O_RDONLY);
        char buffer[4096];
        // A file that cannot be opened reads as an empty string, so the comparisons against it
        // fail.
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        if (fd >= 0) ::close(fd);
        return text;
    }
    static std::string pattern(std::size_t size, unsigned variant) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131 + variant * 7 + (i >> 8)) & 0xff);
        return bytes;
    }

    test_support::TempDir dir;
    platform::ManualClock clock{1000, 1796652300};  // 7 Dec 2026 13:25 UTC
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    Medium air{clock, 9600};
    SimStation node_station{
        clock, {&air}, {.my_call = "N0STN", .my_node = "N0NODE", .node_pairs = 2, .maxframe = 7}};
    SimStation caller_station{clock, {&air}, {.my_call = "N0CALL", .maxframe = 7}};
    SimStation bob_station{clock, {&air}, {.my_call = "N0BOB", .maxframe = 7}};
    CallerSide caller{caller_station};
    CallerSide bob{bob_station};
    std::vector<std::string> sounds;
    // Built here but read only when server() first runs, so a test may change it first.
    ServerSettings settings = [this] {
        ServerSettings s;
        s.home = dir.home();
        s.board_name = "KORVAX";
        s.prompt = "YAPP>";
        s.areas = {{"MAIN", "main", "General files", true, false},
                   {"PUB", "pub", "Public exchange", true, true},
                   {"DROP", "drop", "Drop box", false, true}};
        // No reserve unless a test raises it, so any upload fits.
        s.upload_reserve_bytes = 0;
        return s;
    }();
    ServerServices services = [this] {
        ServerServices s;
        // Only N0BOB has a name; every other call is greeted by its callsign.
        s.user_name = [](std::string_view call) -> std::optional<std::string> {
            if (call == "N0BOB") return "Bob";
            return std::nullopt;
        };
        // Records each event, so a test can check which sounds played and in what order.
        s.sound = [this](std::string_view event) { sounds.emplace_back(event); };
        return s;
    }();
    Server& server() {
        // Created on first use, after any changes a test has made to settings.
        if (!server_) server_ = std::make_unique<Server>(settings, services, clock);
        return *server_;
    }
    node::Node& node() {
        if (!node_) {
            // Written before the Node is built, so that its greeting is the text enter() waits
            // for.
            dir.write("node.ct", "Node\r\n");
            node::NodeServices node_services;
            node_services.yapp = [this](node::ServiceLink& link, const std::string& call) {
                // The node's yapp command hands the channel and the caller's call to the one
                // shared server, from whichever pair task runs it.
                server().run(link, call);
            };
            node_ = std::make_unique<node::Node>(node_station.tnc, dir.home(), node_services);
        }
        return *node_;
    }

  private:
    std::unique_ptr<Server> server_;
    std::unique_ptr<node::Node> node_;
};

TEST_F(YappServerTest, CommandsAnswerWithTheirExactTexts) {
    dir.write("yapp.inf", "About this server\r\nSecond line\n");
    // The day's news appears in the welcome, between the greeting and the prompt.
    dir.write("yapp.day", "News of the day\r\n");
    // 3000 bytes list as 2K (2.93 rounded down), and the one-byte notes.txt lists as 0K.
    dir.write("main/README.TXT", std::string(3000, 'r'));
    dir.write("main/notes.txt", "n");
    dir.write("pub/EXISTS.BIN", "old");
    dir.write("pms/areainfo/MAIN.inf", "The main area\r\n");
    run([&] {
        caller_station.connect("N0NODE");
        ASSERT_TRUE(caller.expect("Node\r"));
        caller.type("yapp\r");
        ASSERT_TRUE(caller.expect("\rWelcome N0CALL to KORVAX\rNews of the day\r\rYAPP>\r"));
        struct Case {
            const char* line;
            std::string answer;
        };
        // The cases run in order within one visit. Commands are uppercased and leading spaces are
        // ignored. The first letter picks the command, so "DOWNLOAD MAIN X" takes OWNLOAD as the
        // area. W lays the areas out two to a row.
        const std::vector<Case> cases = {
            {"v", "\r\rMultiuser Yapp Server Ver 2.00 16/08/23\r"},
            {"  I", "\r\rAbout this server\rSecond line\r"},
            {"H", "\r\rSorry - Info File Unavailable\r"},
            {"", "\r\rUnrecognised command ''\r"},
            {"xyz", "\r\rUnrecognised command 'XYZ'\r"},
            {"W",
             "\r\rArea D U Description                    Area D U Description\r"
             "==== = = ============================== ==== = = ============================== \r" +
                 area_row("MAIN", 'Y', 'N', "General files") + " " +
                 area_row("PUB", 'Y', 'Y', "Public exchange") + "\r" +
                 area_row("DROP", 'N', 'Y', "Drop box") + " \r"},
            {"W MAIN", "\r\rArea D U Description\r==== = = ==============================\r" +
                           area_row("MAIN", 'Y', 'N', "General files") + "\r\rThe main area\r" +
                           file_entry("notes.txt", 0) + " " + file_entry("README.TXT", 2) +
                           " \r\rTotal 2 file(s) in      2K, "},
            {"w nope", "\r\rArea NOPE not active !!\r"},
            {"D", "\r\rYou forgot to specify a file area!!\r"},
            {"DY NOPE X", "\r\rArea NOPE not active !!\r"},
            {"DOWNLOAD MAIN X", "\r\rArea OWNLOAD not active !!\r"},
            {"D DROP X", "\r\rYou cannot download from area DROP !!\r"},
            {"D MAIN", "\r\rYou forgot to specify a file !!\r"},
            {"D MAIN MISSING.TXT", "\r\rFile 'MISSING.TXT' not found !!\r"},
            {"U MAIN X", "\r\rYou cannot upload to area MAIN !!\r"},
            {"UY PUB exists.bin", "\r\rFile 'EXISTS.BIN' already exists !!\r"},
            {"U PUB", "\r\rYou forgot to specify a file !!\r"},
        };
        // expect() searches onward from what has been read, so any text between the answer and the
        // prompt is skipped rather than checked.
        for (const Case& c : cases) {
            caller.type(std::string(c.line) + "\r");
            EXPECT_TRUE(caller.expect(c.answer)) << "line: " << c.line;
            EXPECT_TRUE(caller.expect("YAPP>\r")) << "line: " << c.line;
        }
        caller.type("B\r");
        EXPECT_TRUE(caller.expect("Returned to node\r"));
    });
    // The refused upload left the existing file as it was.
    EXPECT_EQ(read_file(dir.file("pub/EXISTS.BIN")), "old");
    // A single visit plays exactly one connect sound and one disconnect sound.
    EXPECT_EQ(sounds, (std::vector<std::string>{"ConnectYAPP", "DisconnectYAPP"}));
    const std::string log = read_file(server().log_path());
    EXPECT_NE(log.find(" : N0CALL - Logon by N0CALL\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" : N0CALL - Logged off\r\n"), std::string::npos) << log;
}

TEST_F(YappServerTest, ThePromptFillsInDateNameAndTime) {
    // $d, $N and $t become the date, name and time, while $x and $$ are left as they are.
    settings.prompt = "$d $N $t $x$$";
    settings.bst_hours = 1;
    clock.set_wall_time(1796652300);
    // The expected fields come from the same local_time_less_bst with the one BST hour set above,
    // so the host's time zone does not matter.
    const std::tm local = platform::local_time_less_bst(1796652300, 1);
    char expected[64];
    // The date is day/month/two-digit year.
    std::snprintf(expected, sizeof expected, "\r%02d/%02d/%02d Bob %02d:%02d $x$$\r", local.tm_mday,
                  local.tm_mon + 1, local.tm_year % 100, local.tm_hour, local.tm_min);
    EXPECT_EQ(server().prompt("Bob"), expected);
}

TEST_F(YappServerTest, TwoCallersUploadAndDownloadAtOnceByteForByte) {
    // 40 * 1024 + 17 = 40977 and 30 * 1024 + 5 = 30725 bytes, the sizes the log lines check.
    const std::string offered = pattern(40 * 1024 + 17, 1);
    const std::string sent_by_bob = pattern(30 * 1024 + 5, 2);
    dir.write("main/BIG.BIN", offered);
    const std::string bob_file = (dir.path() / "bob-source").string();
    dir.write("bob-source", sent_by_bob);
    const std::string caller_copy = (dir.path() / "caller-copy").string();
    // -1 stays if a transfer never returns.
    int downloaded = -1, uploaded = -1;
    // When each transfer ran, in simulated milliseconds: the two must overlap.
    std::uint64_t download_start = 0, download_end = 0, upload_start = 0, upload_end = 0;
    run({[&] {
             enter(caller, caller_station);
             caller.type("DY MAIN big.bin\r");
             ASSERT_TRUE(caller.expect("\rPrepare to receive file\r"));
             Transfer transfer;
             // With O_EXCL, the open fails if a copy already exists.
             transfer.fd = ::open(caller_copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             download_start = clock.now_ms();
             downloaded = receive_file(caller, transfer, Controls{});
             download_end = clock.now_ms();
             ::close(transfer.fd);
             EXPECT_TRUE(caller.expect("\r\rTransfer OK\r\rYAPP>\r"));
             caller.type("b\r");
             EXPECT_TRUE(caller.expect("Returned to node\r"));
         },
         [&] {
             enter(bob, bob_station, "Bob");
             // The path part is dropped and the name uppercased, so the upload is stored as
             // PUB/NEW.BIN.
             bob.type("U PUB ..\\new.bin\r");
             ASSERT_TRUE(bob.expect("\rReady to receive file\r"));
             Transfer transfer;
             transfer.fd = ::open(bob_file.c_str(), O_RDONLY);
             transfer.name = "NEW.BIN";
             upload_start = clock.now_ms();
             uploaded = send_file(bob, transfer, Controls{});
             upload_end = clock.now_ms();
             ::close(transfer.fd);
             EXPECT_TRUE(bob.expect("\rTransfer OK\r\rYAPP>\r"));
             bob.type("W PUB\r");
             // 30725 bytes list as 30K.
             EXPECT_TRUE(bob.expect(file_entry("NEW.BIN", 30) + " \r"));
             bob.type("B\r");
             EXPECT_TRUE(bob.expect("Returned to node\r"));
         }});
    EXPECT_EQ(downloaded, kCompleted);
    EXPECT_EQ(uploaded, kCompleted);
    // Each transfer started before the other ended, so the two ran at the same time.
    EXPECT_LT(download_start, upload_end);
    EXPECT_LT(upload_start, download_end);
    EXPECT_TRUE(read_file(caller_copy) == offered);
    EXPECT_TRUE(read_file(dir.file("pub/NEW.BIN")) == sent_by_bob);
    const std::string log = read_file(server().log_path());
    EXPECT_NE(log.find("N0CALL - YAPP download of BIG.BIN, 40977 bytes OK\r\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("N0BOB - YAPP upload of NEW.BIN, 30725 bytes OK\r\n"), std::string::npos)
        << log;
}

TEST_F(YappServerTest, HostileNamesReachNothingOutsideTheArea) {
    // korvax.ini sits in the home directory, one level above the area folders.
    dir.write("korvax.ini", "secret");
    dir.write("pub/X", "inside");
    // A link inside PUB that points at the file outside it.
    std::filesystem::create_symlink(dir.file("korvax.ini"), dir.path() / "pub" / "LINK.TXT");
    run([&] {
        enter(caller, caller_station);
        struct Case {
            const char* line;
            const char* answer;
        };
        // Dot-dot paths, wildcards and the link are all refused. Downloads answer not found,
        // uploads answer already exists, and a bare .. cannot be created. The names are shown
        // reduced to their last part and uppercased.
        const Case cases[] = {
            {"D PUB ..\\..\\korvax.ini", "\r\rFile 'KORVAX.INI' not found !!\r"},
            {"D PUB ../korvax.ini", "\r\rFile 'KORVAX.INI' not found !!\r"},
            {"D PUB link.txt", "\r\rFile 'LINK.TXT' not found !!\r"},
            {"D PUB ..", "\r\rFile '..' not found !!\r"},
            {"D PUB *.*", "\r\rFile '*.*' not found !!\r"},
            {"U PUB ..", "\r\rError in creating file '..' !!\r"},
            {"U PUB ..\\x", "\r\rFile 'X' already exists !!\r"},
            {"U PUB link.txt", "\r\rFile 'LINK.TXT' already exists !!\r"},
        };
        for (const Case& c : cases) {
            caller.type(std::string(c.line) + "\r");
            EXPECT_TRUE(caller.expect(c.answer)) << "line: " << c.line;
            EXPECT_TRUE(caller.expect("YAPP>\r")) << "line: " << c.line;
        }
        // A name that only reduces to one inside the area is that file.
        caller.type("D PUB ../../x\r");
        // Reduced to its last part, the name is x, which is served as PUB/X.
        EXPECT_TRUE(caller.expect("\rPrepare to receive file\r"));
        Transfer transfer;
        const std::string copy = dir.file("copy");
        transfer.fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_EQ(receive_file(caller, transfer, Controls{}), kCompleted);
        ::close(transfer.fd);
        EXPECT_EQ(read_file(copy), "inside");
    });
    // The file outside the area is unchanged.
    EXPECT_EQ(read_file(dir.file("korvax.ini")), "secret");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "pub"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // The refused uploads created nothing.
    EXPECT_EQ(names, (std::vector<std::string>{"LINK.TXT", "X"}));
}

TEST_F(YappServerTest, AnUploadThatDoesNotCompleteLeavesNothing) {
    const std::string source = dir.file("source");
    dir.write("source", pattern(20000, 3));
    run([&] {
        enter(caller, caller_station);
        const std::string si = send_init_packet();
        caller.type("U DROP PART.BIN\r");
        ASSERT_TRUE(caller.expect("\rReady to receive file\r"));
        // The caller's program sends the header and some data, then cancels.
        const std::string hd = header_packet("PART.BIN", 20000);
        // The send-init, header and data block go straight onto the channel as the caller's
        // program would write them, each after the server's reply.
        caller.write({reinterpret_cast<const std::uint8_t*>(si.data()), si.size()}, 1000);
        ASSERT_TRUE(caller.expect(receive_ready_packet()));
        caller.write({reinterpret_cast<const std::uint8_t*>(hd.data()), hd.size()}, 1000);
        ASSERT_TRUE(caller.expect(receive_file_packet()));
        const std::string data = pattern(256, 4);
        const std::string dt =
            data_packet({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
        caller.write({reinterpret_cast<const std::uint8_t*>(dt.data()), dt.size()}, 1000);
        // Nothing of it is visible while it is on its way.
        EXPECT_TRUE(wait_until([&] { return caller_station.all_acknowledged(); }));
        // The upload is not visible under its name while it is in progress.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "drop" / "PART.BIN"));
        const std::string cn = cancel_packet("");
        caller.write({reinterpret_cast<const std::uint8_t*>(cn.data()), cn.size()}, 1000);
        // The server acknowledges the cancel before it prints the abort.
        EXPECT_TRUE(caller.expect(cancel_ack_packet()));
        EXPECT_TRUE(caller.expect("\r\rTransfer aborted\r\rYAPP>\r"));
        caller.type("B\r");
        EXPECT_TRUE(caller.expect("Returned to node\r"));
    });
    // Nothing at all is left in DROP, under the final name or any other.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "drop"));
    const std::string log = read_file(server().log_path());
    EXPECT_NE(log.find("N0CALL - Abort on YAPP upload of PART.BIN\r\n"), std::string::npos) << log;
}

TEST_F(YappServerTest, AFileThatWouldEatIntoTheReserveIsRefusedAtItsHeader) {
    // A reserve of 2^60 bytes can never be kept free, so even a 10-byte file is refused.
    settings.upload_reserve_bytes = std::uint64_t{1} << 60;
    run([&] {
        enter(caller, caller_station);
        caller.type("U DROP SMALL.BIN\r");
        ASSERT_TRUE(caller.expect("\rReady to receive file\r"));
        const std::string si = send_init_packet();
        caller.write({reinterpret_cast<const std::uint8_t*>(si.data()), si.size()}, 1000);
        ASSERT_TRUE(caller.expect(receive_ready_packet()));
        const std::string hd = header_packet("SMALL.BIN", 10);
        caller.write({reinterpret_cast<const std::uint8_t*>(hd.data()), hd.size()}, 1000);
        // The refusal comes as a not-ready reply to the header, before any data is sent.
        ASSERT_TRUE(caller.expect(not_ready_packet("Out Of Disc Space")));
        EXPECT_TRUE(caller.expect("\r\rTransfer aborted\r\rYAPP>\r"));
    });
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "drop"));
}

TEST_F(YappServerTest, FiveSilentMinutesReturnTheCallerToTheNode) {
    run([&] {
        enter(caller, caller_station);
        // A line typed before the five minutes are up starts them again.
        EXPECT_EQ(caller.within(200'000), "");
        caller.type("V\r");
        ASSERT_TRUE(caller.expect("YAPP>\r"));
        // Timing starts once the prompt has arrived, after the typed line restarted the idle
        // count.
        const std::uint64_t typed = clock.now_ms();
        EXPECT_TRUE(caller.expect("Returned to node\r", 400'000));
        const std::uint64_t waited = clock.now_ms() - typed;
        // Less the time the prompt took to reach the caller; the same on every run.
        EXPECT_GE(waited, Server::kIdleMs - 5'000);
        EXPECT_LT(waited, Server::kIdleMs + 30'000);
        // Typing yapp again works, which shows the caller is back at the node's command level.
        caller.type("yapp\r");
        EXPECT_TRUE(caller.expect("YAPP>\r"));
    });
    const std::string log = read_file(server().log_path());
    EXPECT_NE(log.find("N0CALL - Logged off\r\n"), std::string::npos) << log;
}

TEST_F(YappServerTest, ATransferThatTimesOutEndsTheVisit) {
    dir.write("main/A.TXT", "a");
    run([&] {
        enter(caller, caller_station);
        caller.type("D MAIN A.TXT\r");
        ASSERT_TRUE(caller.expect("\rPrepare to receive file\r"));
        // The caller's program never answers: seven send-inits, then the cancel goes
        // unanswered too.
        EXPECT_TRUE(caller.expect("Returned to node\r", 900'000));
    });
    const std::string log = read_file(server().log_path());
    const std::size_t timed_out = log.find("N0CALL - Timed out on YAPP download of A.TXT\r\n");
    ASSERT_NE(timed_out, std::string::npos) << log;
    // The logoff is searched for from the timeout line onward, so it must come after that line.
    EXPECT_NE(log.find("N0CALL - Logged off\r\n", timed_out), std::string::npos) << log;
}

}  // namespace
}  // namespace korvax::yapp
