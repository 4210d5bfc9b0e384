// YAPP packets: building them byte for byte, reading them a byte at a time, and the header's
// fields.
#include <algorithm>
#include <cstdio>

#include "yapp/yapp.h"

namespace korvax::yapp {

namespace {

// A two-byte control packet: the kind byte and its subcode.
std::string pair(std::uint8_t first, std::uint8_t second) {
    return std::string{static_cast<char>(first), static_cast<char>(second)};
}

// A packet with a one-byte length; text longer than 255 bytes is cut so its length fits the byte,
// e.g. a 300-byte reason goes out as its first 255.
std::string with_length(std::uint8_t kind, std::string_view text) {
    text = text.substr(0, 255);
    std::string packet{static_cast<char>(kind), static_cast<char>(text.size())};
    packet.append(text);
    return packet;
}

}  // namespace

// Each fixed control packet is its kind byte and the subcode that PacketReader::feed maps back to
// the same type, e.g. ACK then 0x02 reads as kPacketReceiveFile.
std::string send_init_packet() {
    return pair(kEnq, 0x01);
}
std::string receive_ready_packet() {
    return pair(kAck, 0x01);
}
std::string receive_file_packet() {
    return pair(kAck, 0x02);
}
std::string end_of_file_packet() {
    return pair(kEtx, 0x01);
}
std::string end_of_transmission_packet() {
    return pair(kEot, 0x01);
}
std::string ack_end_of_file_packet() {
    return pair(kAck, 0x03);
}
std::string ack_end_of_transmission_packet() {
    return pair(kAck, 0x04);
}
std::string cancel_ack_packet() {
    return pair(kAck, 0x05);
}

// The body is the name, a NUL, the size right-aligned in ten characters and a NUL; e.g. name
// "A.TXT" with size 1234 gives 5 + 1 + 10 + 1 = 17 bytes behind SOH and the length 17.
std::string header_packet(std::string_view name, long size) {
    name = name.substr(0, kMaxName);
    char size_text[24];
    std::snprintf(size_text, sizeof size_text, "%10ld", size);
    std::string body(name);
    body.push_back('\0');
    body.append(size_text);
    body.push_back('\0');
    return with_length(kSoh, body);
}

std::string data_packet(std::span<const std::uint8_t> data) {
    data = data.first(std::min<std::size_t>(data.size(), 256));
    // A full 256-byte block is sent with length byte 0, which the reader turns back into 256 for
    // STX packets only.
    std::string packet{static_cast<char>(kStx), static_cast<char>(data.size() & 0xff)};
    packet.append(reinterpret_cast<const char*>(data.data()), data.size());
    return packet;
}

std::string not_ready_packet(std::string_view reason) {
    return with_length(kNak, reason);
}
std::string cancel_packet(std::string_view reason) {
    return with_length(kCan, reason);
}

// max_size bounds the size field; no NUL after the name, a size that is empty, blank or not all
// digits, or one above max_size gives nothing.
std::optional<HeaderFields> parse_header(std::span<const std::uint8_t> data, long max_size) {
    const auto* begin = data.data();
    const auto* end = begin + data.size();
    const auto* name_end = std::find(begin, end, std::uint8_t{0});
    if (name_end == end) return std::nullopt;
    HeaderFields fields;
    fields.name.assign(reinterpret_cast<const char*>(begin),
                       static_cast<std::size_t>(name_end - begin));
    // Another station's folder is no business of ours: the name is what follows its last
    // separator.
    if (const std::size_t cut = fields.name.find_last_of("/\\:"); cut != std::string::npos)
        fields.name.erase(0, cut + 1);
    if (fields.name.size() > kMaxName) fields.name.resize(kMaxName);
    const auto* size_at = name_end + 1;
    // Without a second NUL the size runs to the end of the data.
    const auto* size_end = std::find(size_at, end, std::uint8_t{0});
    while (size_at < size_end && *size_at == ' ') ++size_at;
    if (size_at == size_end) return std::nullopt;
    long size = 0;
    for (const auto* p = size_at; p < size_end; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        const long digit = *p - '0';
        // Refused before multiplying, so size never passes max_size: with max_size 1000, size 100
        // and digit 0 gives 1000 / 10 = 100, not above 100, so 1000 passes; digit 1 gives 999 / 10
        // = 99, so 1001 is refused.
        if (size > (max_size - digit) / 10) return std::nullopt;
        size = size * 10 + digit;
    }
    fields.size = size;
    return fields;
}

// Drops a half-read packet so the next byte is taken as a kind byte.
void PacketReader::reset() {
    stage_ = Stage::kFirst;
    length_ = 0;
    wanted_ = 0;
}

// Takes one byte and returns true when a packet is complete; its type is then in type_ and a
// length packet's payload is in data_ with length_ bytes. An unknown kind byte completes at once
// as kPacketUnknown.
bool PacketReader::feed(std::uint8_t byte) {
    switch (stage_) {
        case Stage::kFirst:
            first_ = byte;
            length_ = 0;
            switch (byte) {
                case kEtx:
                case kEot:
                case kEnq:
                case kAck:
                    stage_ = Stage::kSecond;
                    return false;
                case kSoh:
                case kStx:
                case kDle:
                case kNak:
                case kCan:
                    stage_ = Stage::kLength;
                    return false;
                default:
                    type_ = kPacketUnknown;
                    return true;
            }
        case Stage::kSecond:
            stage_ = Stage::kFirst;
            type_ = kPacketUnknown;
            // ENQ with any other subcode is a bad enquiry; ETX and EOT with any subcode but 0x01
            // stay unknown.
            if (first_ == kEnq) {
                type_ = byte == 0x01   ? kPacketSendInit
                        : byte == 0x02 ? kPacketReceiveInit
                                       : kPacketBadEnquiry;
            } else if (first_ == kEtx) {
                if (byte == 0x01) type_ = kPacketEndOfFile;
            } else if (first_ == kEot) {
                if (byte == 0x01) type_ = kPacketEndOfTransmission;
            } else {
                switch (byte) {
                    case 0x01:
                        type_ = kPacketReceiveReady;
                        break;
                    case 0x02:
                        type_ = kPacketReceiveFile;
                        break;
                    case 0x03:
                        type_ = kPacketAckEndOfFile;
                        break;
                    case 0x04:
                        type_ = kPacketAckEndOfTransmission;
                        break;
                    case 0x05:
                        type_ = kPacketCancelAck;
                        break;
                    case 0x06:
                        type_ = kPacketChecksumRequest;
                        break;
                    default:
                        break;
                }
            }
            return true;
        case Stage::kLength:
            wanted_ = byte;
            // A zero length means 256 only for a data packet; for the other length packets it is
            // an empty payload, completed at once.
            if (wanted_ == 0 && first_ == kStx) wanted_ = 256;
            if (wanted_ == 0) {
                stage_ = Stage::kFirst;
                type_ = kind_of(first_);
                return true;
            }
            stage_ = Stage::kData;
            return false;
        case Stage::kData:
            data_[length_++] = byte;
            if (length_ < wanted_) return false;
            stage_ = Stage::kFirst;
            type_ = kind_of(first_);
            return true;
    }
    return false;
}

// Type of a completed length packet; feed calls it only for SOH, STX, DLE, NAK and CAN, so the
// default case is a CAN packet.
PacketType PacketReader::kind_of(std::uint8_t first) {
    switch (first) {
        case kSoh:
            return kPacketHeader;
        case kStx:
            return kPacketData;
        case kDle:
            return kPacketText;
        case kNak:
            return kPacketNotReady;
        default:
            return kPacketCancel;
    }
}

}  // namespace korvax::yapp
