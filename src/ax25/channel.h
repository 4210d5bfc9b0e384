// The channel record: one connection's link state, its template frame, its send window and the
// two byte rings through which a service task reads and writes connected data.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ax25/buffers.h"
#include "ax25/callsign.h"
#include "ax25/frame.h"

namespace korvax::ax25 {

enum LinkState : std::uint8_t {
    kDisconnected = 0,
    kConnecting = 1,
    kDisconnecting = 2,
    kConnected = 3,
    kTimerRecovery = 4,
};

enum DisconnectReason : std::uint8_t {
    kReasonLocal = 1,
    kReasonRemote = 2,
    kReasonRetries = 3,
    kReasonBusy = 4,
};

// Terminal channels are TNCs and move between the first three. Service channels stay in
// kService: every byte their task writes is data for the connected link, and nothing that
// arrives over the air or is typed by a caller can reach the command interpreter.
enum class ChannelMode : std::uint8_t {
    kCommand = 0,
    kConverse = 1,
    kTransparent = 2,
    kService = 3,
};

// Who talks through a channel.
enum class ChannelKind : std::uint8_t {
    kUnproto,  // channel 0
    kTerminal,
    kMailbox,     // the mailbox, and the YAPP transfers it runs
    kNodeUplink,  // the node's caller; the conference and YAPP server run on it too
    kNodeDownlink,
    kProgram,  // another program's link, through the AGW server: the data are its alone
};

inline constexpr std::uint8_t kConmodeConverse = 0;
inline constexpr std::uint8_t kConmodeTransparent = 1;

struct ChannelParameters {
    bool conok = true;
    bool echo = false;
    bool newmode = true;
    bool nomode = false;
    std::uint8_t sendpac = 13;
    std::uint8_t conmode = kConmodeConverse;
    bool cmsg = true;
    std::string ctext;
    int maxframe = 2;
    int paclen = 256;
    int frack = 8;
    int check = 30;
    int retry = 10;
    int resptime = 10;
    bool cstamp = false;
    bool cpactime = false;
    bool compress = false;
    // Monitor switches; only channel 0's are read.
    bool mstamp = false;
    bool moncomp = true;
    bool monbin = true;
};

// A byte stream that carries a terminal channel's connection in place of an AX.25 link (a TCP
// connection opened by the TNC). Nothing in it waits: the link layer moves bytes each pass.
class ChannelStream {
  public:
    enum class Progress : std::uint8_t { connecting, open, failed, closed };

    virtual ~ChannelStream() = default;
    // Where the connect stands; finishes one under way without waiting. `closed`: the peer
    // went away, and what it sent before has all been taken by receive().
    virtual Progress progress() = 0;
    // Hands bytes to the peer (they may be kept and written later); false when the connection
    // is gone.
    virtual bool send(std::span<const std::uint8_t> bytes) = 0;
    // Bytes handed over but not yet written to the connection.
    virtual std::size_t output_pending() const = 0;
    // Up to `room` bytes of the peer's data; 0 when none waits now.
    virtual std::size_t receive(std::uint8_t* out, std::size_t room) = 0;
    // The far end as connect reports name it ("host:port").
    virtual std::string peer_text() const = 0;
    // Why the connect failed, for the channel's report ("connection refused").
    virtual std::string failure_text() const = 0;
    // The descriptor the runtime watches; -1 when none.
    virtual int descriptor() const = 0;
};

struct Channel {
    int number = 0;  // index in its table, for messages
    ChannelKind kind = ChannelKind::kTerminal;
    int port = 0;
    CallsignField own_call{};  // all zero: answers to nothing
    CallsignField own_alias{};
    FrameHeader link_template;
    std::uint8_t state = kDisconnected;
    // Links made on this channel so far. A task that looks at the state only now and then
    // tells a new caller from the one before by it, even where it never saw the state between.
    std::uint32_t connections = 0;
    int vs = 0;             // V(S): next window frame to transmit
    int vr = 0;             // V(R): next sequence expected
    int next_sequence = 0;  // sequence of the next frame put into the window
    std::uint32_t t1 = 0;   // expiry ticks, 0 stopped
    std::uint32_t t3 = 0;
    int outstanding = 0;  // transmitted, not acknowledged
    int held = 0;         // in the window, not acknowledged
    std::uint8_t pending_response = 0;
    std::uint8_t disconnect_reason = 0;
    int retry_count = 0;
    bool remote_busy = false;
    // A REJ went out for V(R) and the frame has not come yet: one REJ is enough.
    bool reject_sent = false;
    ByteChunkQueue transmit_data;
    ChannelParameters params;
    std::array<std::unique_ptr<FrameRecord>, 8> window;
    OutputList output;
    // Command-mode state of the channel's TNC.
    std::array<char, 256> line{};
    int line_count = 0;
    std::uint32_t packet_timer = 0;
    bool escape = false;
    bool pass_next = false;  // the next command-mode byte is taken literally
    bool prompt_needed = false;
    ChannelMode mode = ChannelMode::kCommand;
    ByteRing receive_ring;
    ByteRing send_ring;
    std::uint32_t response_delay = 0;
    // Set while the channel's connection is a stream instead of an AX.25 link.
    std::unique_ptr<ChannelStream> stream;

    bool active() const { return state != kDisconnected; }
    bool service() const {
        return kind == ChannelKind::kMailbox || kind == ChannelKind::kNodeUplink ||
               kind == ChannelKind::kNodeDownlink || kind == ChannelKind::kProgram;
    }
};

struct NodePair {
    Channel uplink;
    Channel downlink;
    // A caller from elsewhere (over TCP) has the pair: no radio caller is put on its uplink.
    bool held = false;
};

}  // namespace korvax::ax25
