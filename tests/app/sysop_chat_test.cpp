// The node's chat with the sysop over a fake link: the greeting of pms.ct, "PMS" among the
// caller's first lines taking him to the mailbox, and Ctrl-Z from the sysop ending the call.
#include "app/sysop_chat.h"

#include <gtest/gtest.h>

#include "app/traffic_page.h"
#include "console/key_decoder.h"
#include "console/screen.h"
#include "node/service_link.h"
#include "pms/session_fixture.h"
#include "screen_text.h"

namespace korvax::pms {
namespace {

// The fixture's link as the node hands it to a service.
class ServiceLinkOver final : public node::ServiceLink {
  public:
    // Holds a reference to the fixture's SessionLink, which must outlive this adapter; each
    // override passes the call straight through, except room().
    explicit ServiceLinkOver(SessionLink& link) : link_(link) {}
    bool connected() const override { return link_.connected(); }
    bool down() const override { return link_.down(); }
    int read() override { return link_.read(); }
    int peek() const override { return link_.peek(); }
    void write(std::string_view text) override { link_.write(text); }
    bool output_drained() const override { return link_.output_drained(); }
    void request_disconnect() override { link_.request_disconnect(); }
    void discard_input() override { link_.discard_input(); }
    // A fixed 1024 rather than the link's own count, so a service writing through this adapter
    // never sees the link short of room.
    std::size_t room() const override { return 1024; }

  private:
    SessionLink& link_;
};

using test_support::window_text;

// The search resumes one past each hit, so overlapping matches count: "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class SysopChatTest : public test::SessionTest {
  protected:
    // The service runs as the "node" thread and the script as the "caller" thread on one
    // scheduler; run() returns once both end. session_ended is set only after the service returns,
    // and scripts such as the callsign test wait on it.
    void chat_service(const std::function<void()>& script, bool mailbox_enabled = true,
                      std::string remote = "G4XYZ-3") {
        scheduler.createthread(
            [this, mailbox_enabled, remote] {
                sysop_chat_service(mailbox(), link, remote, mailbox_enabled,
                                   [this](std::string_view sound) { sounds.emplace_back(sound); });
                session_ended = true;
                platform::note_activity();
            },
            std::make_unique<GData>(), "node", 6144);
        scheduler.createthread(script, std::make_unique<GData>(), "caller", 6144);
        scheduler.run();
    }
};

TEST_F(SysopChatTest, PmsAmongTheFirstFiveLinesTakesTheCallerIntoTheMailbox) {
    // The greeting stops at Ctrl-Z, so "junk" must never reach the caller; the CR LF line ends
    // arrive as CR before the ">" prompt.
    dir.write("pms/pms.ct", "The sysop is at the console\r\nType PMS for the mailbox\r\n\x1ajunk");
    chat_service([&] {
        ASSERT_TRUE(wait_for("The sysop is at the console\rType PMS for the mailbox\r>\r"));
        type("hello\r");
        // Spaces and lower case still match: this second line takes the caller into the mailbox.
        type(" pms \r");
        ASSERT_TRUE(wait_for("[KORVAX-2.00-BFHM$]\r\r")) << link.output;
        ASSERT_TRUE(wait_for("please tell me your name >\r"));
        type("Tom\rB\r");
        wait_for_end();
    });
    EXPECT_EQ(sounds.front(), "ConnectChat");
    EXPECT_EQ(sounds.back(), "DisconnectChat");
    // The mailbox records the caller under "G4XYZ", without the "-3" of the remote callsign.
    EXPECT_TRUE(store->users().find("G4XYZ").has_value());
}

TEST_F(SysopChatTest, ACallerWithoutACallsignGetsOneLineNoPageAndNoMailbox) {
    add_user("N0CALL", "Sysop", kUserSysop);
    // "-5" is not a callsign, so the chat is refused with one line, no sounds and a line in
    // pms.log.
    chat_service(
        [&] {
            // A chat that went on would wait for the caller: he hangs up after a while.
            SessionIo::wait_until([&] { return session_ended; }, 10'000);
            link.drop();
            wait_for_end();
        },
        true, "-5");
    EXPECT_EQ(link.output, "Sorry, your callsign is not valid here\r");
    EXPECT_TRUE(sounds.empty());
    EXPECT_NE(read_file("pms/pms.log").find(" : -5 - Refused chat: not a callsign\r\n"),
              std::string::npos);
}

TEST_F(SysopChatTest, PmsIsChatTextAfterFiveLinesOrWithTheMailboxOff) {
    // Twice over: with the mailbox on, "PMS" comes as the sixth line; with it off, as the first.
    // Either way it stays chat text.
    for (const bool enabled : {true, false}) {
        next_call();
        sounds.clear();
        chat_service(
            [&, enabled] {
                ASSERT_TRUE(wait_for(">\r"));
                type(enabled ? "1\r2\r3\r4\r5\rPMS\r" : "PMS\r");
                // The sysop ends the chat with Ctrl-Z: the caller is disconnected.
                Task* node = scheduler.head();
                node->foreground = true;
                // Key 26 is Ctrl-Z from the sysop's side, which must end the chat and leave the
                // link down.
                scheduler.putkey(26);
                wait_for_end();
            },
            enabled);
        EXPECT_EQ(link.output.find("[KORVAX"), std::string::npos) << enabled;
        EXPECT_TRUE(link.down()) << enabled;
        EXPECT_EQ(sounds.back(), "DisconnectChat");
    }
}

TEST_F(SysopChatTest, TheSysopsLinesGoToTheCallerOnEnter) {
    chat_service([&] {
        ASSERT_TRUE(wait_for(">\r"));
        scheduler.head()->foreground = true;
        // The five backspaces erase "there", so the caller must receive "hi you".
        for (char c : std::string("hi there\x08\x08\x08\x08\x08you\r")) scheduler.putkey(c);
        ASSERT_TRUE(wait_for("hi you\r"));
        type("\x1a");  // the caller's Ctrl-Z ends the chat
        wait_for_end();
    });
    // Unlike the sysop's Ctrl-Z, the caller's leaves the link up.
    EXPECT_FALSE(link.down());
}

// On a page that shows the link's traffic, the sysop's line is on the page once: as he typed
// it. The caller's line is there too, and in the caller's window.
TEST_F(SysopChatTest, OnATrafficPageEachLineShowsOnce) {
    // Filled on the node thread just before it ends, and checked only after run() returns.
    std::string page_text;
    std::string caller_text;
    scheduler.createthread(
        [&] {
            TrafficPage page("Node Server Port 0");
            ServiceLinkOver service(link);
            // The link's traffic is echoed onto the traffic page, so a line typed by the sysop
            // could appear there both as typed and as echo.
            node::ShownLink shown(service, &page.echo());
            // No sound callback: this test checks only what the windows show.
            sysop_chat_service(mailbox(), shown, "G4XYZ-3", true, {});
            page_text = window_text(*GDATA->main_window);
            caller_text = window_text(*GDATA->input_window);
            session_ended = true;
            platform::note_activity();
        },
        std::make_unique<GData>(), "node", 6144);
    scheduler.createthread(
        [&] {
            ASSERT_TRUE(wait_for(">\r"));
            type("Hello from the caller\r");
            scheduler.head()->foreground = true;
            for (char c : std::string("Hello from the sysop\r")) scheduler.putkey(c);
            ASSERT_TRUE(wait_for("Hello from the sysop\r"));
            type("\x1a");
            wait_for_end();
        },
        std::make_unique<GData>(), "caller", 6144);
    scheduler.run();
    // Each line must appear exactly once: a count of two would mean the sysop's line was shown
    // both as typed and as echoed.
    EXPECT_EQ(occurrences(page_text, "Hello from the sysop"), 1u) << page_text;
    EXPECT_EQ(occurrences(page_text, "Hello from the caller"), 1u) << page_text;
    EXPECT_EQ(occurrences(caller_text, "Hello from the caller"), 1u) << caller_text;
}

}  // namespace
}  // namespace korvax::pms
