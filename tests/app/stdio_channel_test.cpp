// The channel on standard input, with a pipe in place of the keyboard: what the channel cannot
// take yet stays unread, and does not keep the station awake meanwhile.
#include "app/stdio_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ax25/channel.h"
#include "platform/clock.h"
#include "platform/runtime.h"

namespace korvax {
namespace {

class StdinFromPipe {
  public:
    StdinFromPipe() {
        saved_ = ::dup(STDIN_FILENO);
        EXPECT_EQ(::pipe(ends_), 0);
        EXPECT_EQ(::dup2(ends_[0], STDIN_FILENO), STDIN_FILENO);
    }
    ~StdinFromPipe() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
        ::close(ends_[0]);
        ::close(ends_[1]);
    }
    void write(const std::string& text) {
        EXPECT_EQ(::write(ends_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

  private:
    int saved_ = -1;
    int ends_[2] = {-1, -1};
};

TEST(StdioChannelTest, InputTheChannelCannotTakeStaysUnreadWithoutWakingTheStation) {
    StdinFromPipe keyboard;
    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
    ax25::Channel channel;
    StdioChannel stdio(runtime);
    stdio.start();
    keyboard.write(std::string(3000, 'k'));
    for (int i = 0; i < 4; ++i) stdio.serve(channel);
    EXPECT_TRUE(channel.send_ring.full());
    // Input waits in the pipe; the station sleeps until the channel makes room.
    EXPECT_FALSE(runtime.wait_for_events(true));
    std::string taken;
    for (int byte; (byte = channel.send_ring.get()) >= 0;) taken += static_cast<char>(byte);
    for (int i = 0; i < 8; ++i) {
        stdio.serve(channel);
        for (int byte; (byte = channel.send_ring.get()) >= 0;) taken += static_cast<char>(byte);
    }
    EXPECT_EQ(taken, std::string(3000, 'k'));
}

}  // namespace
}  // namespace korvax
