/*
 * Checks the text a connecting station receives. It is an identifier line, then either the lines
 * of tnc.ct or, without that file, lines naming the mailbox and node aliases, then a > prompt.
 */
#include "tnc/connect_text.h"

#include <gtest/gtest.h>

#include "test_calls.h"
#include "temp_dir.h"

namespace korvax::ax25 {
namespace {

using testing::call;

TEST(ConnectTextTest, IdentifierThenTheSysopsLinesOrThePointersToMailboxAndNode) {
    test_support::TempDir dir;
    StationCalls calls;
    calls.my_pms_alias = call("MAIL");
    calls.my_node_alias = call("NODE-2");
    EXPECT_EQ(build_connect_text(dir.home(), calls),
              "[KORVAX-2.00-BFHM$]\rIf I don't reply soon, please reconnect to my PMS at MAIL\r"
              "or my VodadIraz at NODE-2\r>");
    // Either kind of line end becomes CR, the 300-character line is cut to 256, and nothing after
    // Ctrl-Z is sent.
    dir.write("tnc.ct", "Welcome to the station\r\nsecond line\n" + std::string(300, 'x') +
                            "\r\n\x1a" + "after the end\r\n");
    EXPECT_EQ(build_connect_text(dir.home(), calls),
              "[KORVAX-2.00-BFHM$]\rWelcome to the station\rsecond line\r" + std::string(256, 'x') +
                  "\r>");
}

}  // namespace
}  // namespace korvax::ax25
