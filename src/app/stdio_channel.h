// A terminal channel's TNC on standard input and output (--stdio-channel), as a TNC sits on a
// serial line: what comes in goes to the channel's send ring, what the channel receives goes
// out byte for byte. Neither side may hold up the station: output is written without blocking,
// and while nobody reads it the channel's receive ring is left full, so that its link holds the
// other station back instead of the whole program waiting.
#pragma once

#include <string>

#include "ax25/channel.h"
#include "platform/runtime.h"

namespace korvax {

// On a terminal the key that ends the station, since Ctrl-C belongs to the channel there.
inline constexpr char kStdioStopKey = 0x1C;  // Ctrl-backslash

class StdioChannel {
  public:
    explicit StdioChannel(platform::Runtime& runtime);
    // Gives the terminal its settings back.
    ~StdioChannel();
    StdioChannel(const StdioChannel&) = delete;
    StdioChannel& operator=(const StdioChannel&) = delete;

    // Puts a terminal on standard input into raw mode (restored at exit, also when the program
    // ends on a fatal error) and watches standard input.
    void start();
    // One turn of the channel's task: input into the send ring, received text out.
    void serve(ax25::Channel& channel);
    // Standard input is a terminal, now in raw mode.
    bool terminal_input() const { return terminal_input_; }

  private:
    void read_input();
    void move_input(ax25::Channel& channel);
    void write_output(ax25::Channel& channel);
    bool flush_output();
    void close_input();
    void watch_input();

    platform::Runtime& runtime_;
    bool terminal_input_ = false;   // standard input is a terminal in raw mode
    bool terminal_output_ = false;  // standard output is a terminal: CR goes out as CR LF
    bool input_open_ = true;
    bool output_open_ = true;
    int output_fd_ = -1;
    bool watching_output_ = false;
    bool watching_input_ = false;
    std::string typed_;    // typed bytes the send ring had no room for yet
    std::string pending_;  // received bytes standard output has not taken yet
};

}  // namespace korvax
