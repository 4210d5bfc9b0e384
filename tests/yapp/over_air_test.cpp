#include <gtest/gtest.h>

#include "yapp_over_air.h"

namespace korvax::yapp::test {
namespace {

// Every byte value, and runs of the TNC's command character (three in a row leave transparent
// mode, one leaves converse mode): none of them may reach the sender's TNC as a command.
std::string awkward_file() {
    std::string contents;
    for (int round = 0; round < 40; ++round) {
        for (int b = 0; b < 256; ++b) contents.push_back(static_cast<char>(b));
        contents.append(7, '\x03');
        contents.append("\rCONNECT N0XYZ\r");
    }
    return contents;
}

TEST(YappOverAir, ATerminalChannelCarriesEveryByteAndKeepsItsMode) {
    const std::string contents = awkward_file();
    for (ax25::ChannelMode mode : {ax25::ChannelMode::kCommand, ax25::ChannelMode::kConverse,
                                   ax25::ChannelMode::kTransparent}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const OverAirResult result = over_air(contents, false, {.sender_mode = mode});
        EXPECT_TRUE(result.completed);
        EXPECT_TRUE(result.received == contents) << result.received.size();
        EXPECT_EQ(result.sender_mode_after, mode);
    }
}

}  // namespace
}  // namespace korvax::yapp::test
