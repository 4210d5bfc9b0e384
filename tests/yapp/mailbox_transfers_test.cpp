/*
 * Drives a whole mailbox session through its DY and UY commands while the test plays the caller's
 * YAPP program against the real transfer engine. CallerEnd turns the fake link into a YAPP Link:
 * it reads the session's output from a given offset and types its packets back as the caller's
 * keystrokes. MailboxYappTest installs the mailbox command handler and a MAIN file area whose YAPP
 * hook is run_mailbox_transfer. Its after() advances a shared mark through the output. Each YAPP
 * exchange must hand its read position back to mark, so that later prompt searches skip the binary
 * packets.
 */
#include "yapp/mailbox_transfers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pms/mailbox_commands.h"
#include "pms/session_fixture.h"
#include "yapp/yapp.h"

namespace korvax::yapp::test {
namespace {

namespace fs = std::filesystem;

// The caller's own YAPP program, reading what the mailbox sent and typing its packets.
class CallerEnd final : public Link {
  public:
    CallerEnd(pms::test::FakeLink& link, std::size_t from) : link_(link), at_(from) {}
    bool up() const override { return link_.connected(); }
    int read() override {
        // Returns -1 once every byte sent so far has been read; the cast keeps bytes above 0x7F
        // from turning negative.
        if (at_ >= link_.output.size()) return -1;
        return static_cast<unsigned char>(link_.output[at_++]);
    }
    // The timeout is ignored, since typing into the fake link always succeeds.
    bool write(std::span<const std::uint8_t> bytes, std::uint64_t) override {
        link_.type(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return true;
    }
    void flush() override {}
    // Moves the read position to the end rather than clearing anything, because after() searches
    // the same output buffer.
    void discard_input() override { at_ = link_.output.size(); }
    std::size_t at() const { return at_; }

  private:
    pms::test::FakeLink& link_;
    std::size_t at_;
};

class MailboxYappTest : public pms::test::SessionTest {
  protected:
    MailboxYappTest() {
        // Hands each typed line to the real mailbox command interpreter with no extra context.
        hooks.command = [](pms::Session& session, const std::string& line) {
            return pms::run_mailbox_command(session, line, nullptr);
        };
        fs::create_directories(dir.path() / "pms/files");
        pms::FileAreaOptions options;
        options.areas = {{"MAIN", "pms/files/", "Files", true, true}};
        // With no reserve, an upload of any size is accepted into the area.
        options.upload_reserve = 0;
        options.yapp = run_mailbox_transfer;
        pms::set_file_area_options(options);
        add_user("G4ABC", "John");
        // 40000 bytes covering every byte value; the i / 256 term shifts the sequence in each
        // 256-byte stretch, so the stretches differ.
        for (int i = 0; i < 40'000; ++i)
            data.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    }
    ~MailboxYappTest() override { pms::set_file_area_options({}); }

    // Waits until the session has sent text; the caller's program reads from there on.
    std::size_t after(std::string_view text) {
        for (;;) {
            const std::size_t at = link.output.find(text, mark);
            // Leaves mark just past the match, so a prompt that repeats is found afresh on the
            // next call.
            if (at != std::string::npos) return mark = at + text.size();
            if (session_ended) {
                ADD_FAILURE() << "no " << ::testing::PrintToString(std::string(text));
                // Returning the end of the output lets the test reach its remaining checks instead
                // of waiting forever.
                return link.output.size();
            }
            wait_for_event();
        }
    }

    std::string data;
};

TEST_F(MailboxYappTest, DownloadAndUploadAreByteIdenticalThroughTheRealEngine) {
    dir.write("pms/files/DATA.BIN", data);
    const std::string received = dir.file("received.bin");
    run("G4ABC", [&] {
        after("\rG4ABC de N0CALL>\r");
        type("DY MAIN data.bin\r");
        {
            // The caller's program starts reading right after the announcement, where the first
            // YAPP packet begins.
            CallerEnd caller(link, after("\rPrepare to receive file\r"));
            const int fd = ::open(received.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            Transfer transfer;
            transfer.fd = fd;
            EXPECT_EQ(receive_file(caller, transfer, Controls{}), kCompleted);
            ::close(fd);
            // Hands the engine's read position back, so the next after() looks past the packets.
            mark = caller.at();
        }
        // 40000 bytes are shown as 39K, because 40000 / 1024 = 39.06 is rounded down.
        after("\rYou have downloaded 1 file(s) in     39K\r");
        after("\rG4ABC de N0CALL>\r");
        type("UY MAIN COPY.BIN\r");
        {
            CallerEnd caller(link, after("\rReady to receive file\r"));
            const int fd = ::open(dir.file("pms/files/DATA.BIN").c_str(), O_RDONLY);
            Transfer transfer;
            transfer.fd = fd;
            // The name carried in the YAPP header; the mailbox stores the upload under it.
            transfer.name = "COPY.BIN";
            EXPECT_EQ(send_file(caller, transfer, Controls{}), kCompleted);
            ::close(fd);
            mark = caller.at();
        }
        after("\rYou have uploaded 1 file(s) in     39K\r");
        after("\rG4ABC de N0CALL>\r");
        type("B\r");
        wait_for_end();
    });
    // Both directions must reproduce the 40000 bytes exactly.
    EXPECT_EQ(dir.read("received.bin"), data);
    EXPECT_EQ(dir.read("pms/files/COPY.BIN"), data);
    const std::string log = dir.read("pms/pms.log");
    EXPECT_NE(log.find("YAPP download of DATA.BIN, 40000 bytes OK"), std::string::npos) << log;
    EXPECT_NE(log.find("YAPP upload of COPY.BIN, 40000 bytes OK"), std::string::npos) << log;
}

TEST_F(MailboxYappTest, AnUploadCancelledMidwayLeavesNoFile) {
    run("G4ABC", [&] {
        after("\rG4ABC de N0CALL>\r");
        type("UY MAIN PART.BIN\r");
        CallerEnd caller(link, after("\rReady to receive file\r"));
        // A sender that announces 40000 bytes, sends one block and cancels.
        type(send_init_packet());
        // Each packet is typed only after the mailbox's reply has appeared past the caller's
        // position, as a real sender would wait for it.
        while (link.output.find(receive_ready_packet(), caller.at()) == std::string::npos)
            wait_for_event();
        type(header_packet("PART.BIN", 40000));
        while (link.output.find(receive_file_packet(), caller.at()) == std::string::npos)
            wait_for_event();
        const std::string block(256, 'x');
        type(data_packet(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), 256)));
        type(cancel_packet(""));
        // Moves mark past the raw packets before the abort text is searched for.
        mark = caller.at();
        after("\r\rTransfer aborted\r");
        type("B\r");
        wait_for_end();
    });
    // Nothing of the partial upload may remain in the area after the cancel.
    EXPECT_TRUE(fs::is_empty(dir.path() / "pms/files"));
    EXPECT_NE(dir.read("pms/pms.log").find("Abort on YAPP upload of PART.BIN"), std::string::npos);
}

}  // namespace
}  // namespace korvax::yapp::test
