// The node's chat with the sysop over a fake link: the greeting of pms.ct, "PMS" among the
// caller's first lines taking him to the mailbox, and Ctrl-Z from the sysop ending the call.
#include "app/sysop_chat.h"

#include <gtest/gtest.h>

#include "console/key_decoder.h"
#include "pms/session_fixture.h"

namespace korvax::pms {
namespace {

class SysopChatTest : public test::SessionTest {
  protected:
    void chat_service(const std::function<void()>& script, bool mailbox_enabled = true) {
        scheduler.createthread(
            [this, mailbox_enabled] {
                sysop_chat_service(mailbox(), link, "G4XYZ-3", mailbox_enabled,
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
    dir.write("pms/pms.ct", "The sysop is at the console\r\nType PMS for the mailbox\r\n\x1ajunk");
    chat_service([&] {
        ASSERT_TRUE(wait_for("The sysop is at the console\rType PMS for the mailbox\r>\r"));
        type("hello\r");
        type(" pms \r");
        ASSERT_TRUE(wait_for("[KORVAX-2.00-BFHM$]\r\r")) << link.output;
        ASSERT_TRUE(wait_for("please tell me your name >\r"));
        type("Tom\rB\r");
        wait_for_end();
    });
    EXPECT_EQ(sounds.front(), "ConnectChat");
    EXPECT_EQ(sounds.back(), "DisconnectChat");
    EXPECT_TRUE(store->users().find("G4XYZ").has_value());
}

TEST_F(SysopChatTest, PmsIsChatTextAfterFiveLinesOrWithTheMailboxOff) {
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
        for (char c : std::string("hi there\x08\x08\x08\x08\x08you\r")) scheduler.putkey(c);
        ASSERT_TRUE(wait_for("hi you\r"));
        type("\x1a");  // the caller's Ctrl-Z ends the chat
        wait_for_end();
    });
    EXPECT_FALSE(link.down());
}

}  // namespace
}  // namespace korvax::pms
