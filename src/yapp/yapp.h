// src/yapp: the YAPP binary file transfer and the services built on it. Sits above the
// terminal, the mailbox and the node: they reach it only through hooks that src/app wires.
//
// The YAPP engine: one file sent or received per run over a connected link, with its packets,
// waits, cancels and status window. It runs inside the calling task and waits by yielding, so
// every channel can run a transfer of its own at the same time.
//
//   yapp::Transfer transfer;
//   transfer.fd = open(path, O_RDONLY | O_NOFOLLOW);   // the caller opens and closes the file
//   transfer.name = "REPORT.TXT";
//   yapp::Controls controls;  controls.escape = ...;  controls.status = &window;
//   if (yapp::send_file(link, transfer, controls) == yapp::kCompleted) ...
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvax::yapp {

// Packet bytes on the wire.
inline constexpr std::uint8_t kEnq = 0x05;  // SI 05 01, RI 05 02
inline constexpr std::uint8_t kSoh = 0x01;  // HD 01 len name 00 size 00
inline constexpr std::uint8_t kStx = 0x02;  // DT 02 len data (len 0 carries 256 bytes)
inline constexpr std::uint8_t kEtx = 0x03;  // EF 03 01
inline constexpr std::uint8_t kEot = 0x04;  // ET 04 01
inline constexpr std::uint8_t kAck = 0x06;  // RR 06 01, RF 06 02, AF 06 03, AT 06 04, CA 06 05
inline constexpr std::uint8_t kDle = 0x10;  // TX 10 len text
inline constexpr std::uint8_t kNak = 0x15;  // NR 15 len reason
inline constexpr std::uint8_t kCan = 0x18;  // CN 18 len reason

// What a packet read turned out to be.
enum PacketType : int {
    kPacketUnknown = 0,
    kPacketReceiveReady = 1,           // RR
    kPacketReceiveFile = 2,            // RF
    kPacketSendInit = 3,               // SI
    kPacketHeader = 4,                 // HD
    kPacketData = 5,                   // DT
    kPacketEndOfFile = 6,              // EF
    kPacketEndOfTransmission = 7,      // ET
    kPacketNotReady = 8,               // NR (a resume request reads as one too)
    kPacketCancel = 9,                 // CN
    kPacketCancelAck = 10,             // CA
    kPacketReceiveInit = 11,           // RI, with or without the file name some programs add
    kPacketText = 12,                  // TX: ignored in every state
    kPacketBadEnquiry = 13,            // 05 followed by anything but 01 or 02
    kPacketTimeout = 14,               // nothing arrived in time
    kPacketAckEndOfFile = 15,          // AF
    kPacketAckEndOfTransmission = 16,  // AT
    kPacketLocalAbort = 17,            // Esc at the sysop's keyboard
    kPacketLinkLost = 18,              // the link dropped while waiting
    kPacketChecksumRequest = 19,       // RT 06 06: the checksum extension, which we do not offer
};

// States of a run; a run starts in kSendInit or kRcvWait and ends in kStart.
enum State : int {
    kSendInit = 0,
    kSendInitAgain = 1,
    kSendHeader = 2,
    kSendData = 3,
    kSendEof = 4,
    kSendEot = 5,
    kRcvWait = 6,
    kRcvHeader = 7,
    kRcvData = 8,
    kSndAbort = 9,
    kWaitAbortAck = 10,
    kRcdAbort = 11,
    kStart = 12,
};

enum Result : int {
    kCancelled = 0,
    kCompleted = 1,
    kTimedOut = 2,  // also a link lost: the other side is gone either way
};

// Longest name sent or kept from a header.
inline constexpr std::size_t kMaxName = 30;
// The engine's waits, in milliseconds.
inline constexpr std::uint64_t kInitWaitMs = 20'000;
inline constexpr std::uint64_t kWaitMs = 600'000;
inline constexpr std::uint64_t kDrainQuietMs = 18'000;
// The drain after a second Esc ends after this long even if the other side never stops.
inline constexpr std::uint64_t kDrainLimitMs = 120'000;
// SendInit is sent at most this many times.
inline constexpr int kMaxSendInits = 7;

// One packet as it goes on the wire.
std::string send_init_packet();
std::string receive_ready_packet();
std::string receive_file_packet();
std::string end_of_file_packet();
std::string end_of_transmission_packet();
std::string ack_end_of_file_packet();
std::string ack_end_of_transmission_packet();
std::string cancel_ack_packet();
// HD with the size as "%10ld"; the name is cut at kMaxName.
std::string header_packet(std::string_view name, long size);
// DT of 1 to 256 bytes (256 goes as length 0).
std::string data_packet(std::span<const std::uint8_t> data);
// NR or CN with a reason of at most 255 bytes.
std::string not_ready_packet(std::string_view reason);
std::string cancel_packet(std::string_view reason);

// A header's fields as received: the name up to the first NUL (without any folder), and the
// size after leading spaces up to the second NUL; whatever follows (date, time) is ignored.
// No size, a sign, other characters or a number past `max_size` give nothing.
struct HeaderFields {
    std::string name;
    long size = 0;
};
std::optional<HeaderFields> parse_header(std::span<const std::uint8_t> data,
                                         long max_size = 0x7fffffffL);

// Cuts a byte stream into packets, one byte at a time. Used by the engine and by the fuzz
// target alike; never reads past what it was given.
class PacketReader {
  public:
    // Takes one byte; true when it completed a packet (see type() and data()).
    bool feed(std::uint8_t byte);
    // The packet so far is dropped: the next byte starts a new one.
    void reset();
    bool in_packet() const { return stage_ != Stage::kFirst; }

    PacketType type() const { return type_; }
    std::span<const std::uint8_t> data() const { return {data_.data(), length_}; }
    // The first byte, for packets of an unknown kind.
    std::uint8_t first() const { return first_; }

  private:
    enum class Stage { kFirst, kSecond, kLength, kData };
    static PacketType kind_of(std::uint8_t first);
    Stage stage_ = Stage::kFirst;
    PacketType type_ = kPacketUnknown;
    std::uint8_t first_ = 0;
    std::array<std::uint8_t, 256> data_{};
    std::size_t length_ = 0;
    std::size_t wanted_ = 0;
};

// The connection a transfer runs on.
class Link {
  public:
    virtual ~Link() = default;
    // Data may flow; false once the link starts to close.
    virtual bool up() const = 0;
    // The next byte from the other side, or -1 when none waits.
    virtual int read() = 0;
    // Queues bytes for the other side; may yield while the output is full, and gives up
    // (returning false) when the link goes down or the output stays full for `timeout_ms`.
    virtual bool write(std::span<const std::uint8_t> bytes, std::uint64_t timeout_ms) = 0;
    // Everything queued goes out now.
    virtual void flush() = 0;
    // Throws away whatever input waits.
    virtual void discard_input() = 0;
};

// The status window's rows, 1 to 15, 43 columns wide; the engine writes whole rows.
class StatusSink {
  public:
    virtual ~StatusSink() = default;
    virtual void open() = 0;
    virtual void row(int row, std::string_view text) = 0;
    virtual void close() = 0;
};

// What a run needs besides the link and the file.
struct Controls {
    // True once per Esc typed at the sysop's keyboard for this task; never waits. Empty: no
    // keyboard (a remote caller's transfer).
    std::function<bool()> escape;
    // Where the status window goes; null shows nothing.
    StatusSink* status = nullptr;
    // Bytes free where a received file is written; empty asks the file system of the file.
    std::function<std::uint64_t()> free_space;
    // Kept free beyond an announced size: a header that would eat into it gets NR.
    std::uint64_t reserve = 0;
    // Largest size accepted in a header (the area's limit); larger ones get NR.
    long max_size = 0x7fffffffL;
};

// The transfer record.
struct Transfer {
    int fd = -1;  // opened (and later closed) by the caller: read when sending, written when
                  // receiving
    int state = kSendInit;
    std::string name;  // sent in the header; on receipt, the name the header gave
    int result = kCancelled;
    long directory_size = 0;  // the file's size as its folder lists it; for the caller
    int retries = 0;
    std::string header;  // last header sent or received: name, NUL, size text, NUL
    long bytes = 0;      // data bytes sent or received
    int packet_type = kPacketUnknown;
    std::array<std::uint8_t, 256> packet{};
    std::size_t packet_length = 0;
    std::string path;  // as the sysop typed it
    long total = 0;    // size announced in the header
    std::uint64_t start_ms = 0;
    // The line the status window shows now.
    std::string line;
    // Why the run ended without completing ("Out Of Disc Space", "Link lost", ...).
    std::string reason;
    bool link_lost = false;
    bool header_received = false;  // a receiver accepted a header (the file was started)
    std::string received_name;     // the name the sender's header gave, without folders
};

// Runs a transfer from its state (kSendInit or kRcvWait) to kStart; gives the result.
int run(Link& link, Transfer& transfer, const Controls& controls);
// Sets the state and result and runs.
int send_file(Link& link, Transfer& transfer, const Controls& controls);
int receive_file(Link& link, Transfer& transfer, const Controls& controls);

// A state's name as the status window shows it, padded to 10 characters.
std::string state_name(int state);
// The line a state shows on entry, padded to 38 characters.
std::string state_line(int state);
// "%02d:%02d:%02d".
std::string clock_text(long seconds);
// The rate and time-to-go rows; a rate of 0 shows the time to go as "--:--:--".
std::string elapsed_row(long elapsed_seconds, long rate);
std::string time_to_go_row(long remaining_bytes, long rate);

}  // namespace korvax::yapp
