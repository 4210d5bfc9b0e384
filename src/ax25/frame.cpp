/*
 * Converts frames between their on-air bytes and FrameHeader/FrameRecord, and converts path text
 * to and from a header's address fields. build_raw_frame writes the C, reserved, H and extension
 * bits from the header. parse_raw_frame reads back only the SSID bits under kSsidMask, plus the
 * command/response state and the H flags, so the reserved bits as sent are not kept. Every loop
 * that indexes the digipeaters is bounded by held_digipeaters, so a count outside the array's room
 * never becomes an index.
 */
#include "ax25/frame.h"

#include <algorithm>
#include <cstring>

namespace korvax::ax25 {
namespace {

constexpr std::size_t kFieldLength = 7;
constexpr std::size_t kSsidByte = 6;

// A count that does not fit the record's room is never trusted as an index.
int held_digipeaters(const FrameHeader& header) {
    // A count of 9 gives 7, and a negative count gives 0.
    return std::clamp(header.digipeater_count, 0, kDigipeaterRoom);
}

CallsignField read_field(const std::uint8_t* bytes) {
    CallsignField field;
    std::memcpy(field.data(), bytes, kFieldLength);
    // Clearing the flag bits here keeps C, H and extension out of address comparisons;
    // parse_raw_frame reads those flags separately from the raw bytes.
    field[kSsidByte] &= kSsidMask;
    return field;
}

// Words of a path: runs of characters between spaces and commas.
std::vector<std::string> path_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == ',') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            // Only ASCII capitals are lowered, so the check for a "v" second word matches "V",
            // "VIA" and "via" alike.
            word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

}  // namespace

RawFrame build_raw_frame(const FrameHeader& header, std::span<const std::uint8_t> data, int port) {
    const int digipeaters = held_digipeaters(header);
    const bool with_pid = carries_pid(header.control);

    RawFrame frame;
    frame.port = port;
    std::vector<std::uint8_t>& bytes = frame.bytes;
    bytes.reserve(kFieldLength * static_cast<std::size_t>(digipeaters) + data.size() +
                  kMinRawFrameLength + (with_pid ? 1 : 0));

    // The extension bit ends the address field, so it may only appear where this code puts it.
    auto append_field = [&bytes](const CallsignField& field, std::uint8_t ssid_bits) {
        bytes.insert(bytes.end(), field.begin(), field.begin() + kSsidByte);
        // Any extension bit already in the held SSID byte is cleared here.
        bytes.push_back(static_cast<std::uint8_t>((field[kSsidByte] | ssid_bits) & ~kExtensionBit));
    };
    const bool command = header.command_response == kCommand;
    // kNeither is laid out as a response: the C bit goes on the source and not on the destination.
    append_field(header.destination, kReservedBits | (command ? kCommandBit : 0));
    append_field(header.source, kReservedBits | (command ? 0 : kCommandBit));
    for (int i = 0; i < digipeaters; ++i)
        append_field(header.digipeaters[i], header.repeated[i] != 0 ? kRepeatedBit : 0);
    // With no digipeaters, this is the source's SSID byte.
    bytes.back() |= kExtensionBit;

    bytes.push_back(header.control);
    if (with_pid) bytes.push_back(header.pid);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return frame;
}

std::optional<FrameRecord> parse_raw_frame(std::span<const std::uint8_t> bytes) {
    // At 15 bytes or more, bytes[position - 1] below is always in range.
    if (bytes.size() < kMinRawFrameLength) return std::nullopt;

    FrameRecord record;
    FrameHeader& header = record.header;
    header.destination = read_field(&bytes[0]);
    header.source = read_field(&bytes[kFieldLength]);
    const bool destination_c = (bytes[kSsidByte] & kCommandBit) != 0;
    const bool source_c = (bytes[kFieldLength + kSsidByte] & kCommandBit) != 0;
    // When both C bits are equal, as in frames that use neither, the result is kNeither.
    header.command_response = destination_c == source_c ? kNeither
                              : destination_c           ? kCommand
                                                        : kResponse;

    std::size_t position = 2 * kFieldLength;
    // Each pass reads one digipeater field, until the previous address byte carries the extension
    // bit.
    while ((bytes[position - 1] & kExtensionBit) == 0) {
        // Six fields have already been read and the address has still not ended, so a seventh
        // digipeater is refused.
        if (header.digipeater_count == kMaxDigipeaters) return std::nullopt;
        // position never passes bytes.size() here, so the subtraction cannot wrap.
        if (bytes.size() - position < kFieldLength) return std::nullopt;
        const int i = header.digipeater_count++;
        header.digipeaters[i] = read_field(&bytes[position]);
        header.repeated[i] = bytes[position + kSsidByte] & kRepeatedBit;
        position += kFieldLength;
    }

    // The address field may use up the whole frame and leave no control byte.
    if (position >= bytes.size()) return std::nullopt;
    header.control = bytes[position++];
    if (carries_pid(header.control)) {
        if (position >= bytes.size()) return std::nullopt;
        header.pid = bytes[position++];
    }

    const std::size_t data_length = bytes.size() - position;
    if (data_length > static_cast<std::size_t>(kMaxDataLength)) return std::nullopt;
    header.data_length = static_cast<std::int32_t>(data_length);
    record.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(position), bytes.end());
    return record;
}

int parse_path(std::string_view text, FrameHeader& header) {
    const std::vector<std::string> words = path_words(text);
    // This leaves the header untouched, like every failure below.
    if (words.empty()) return 1;

    CallsignField destination;
    if (text_to_field(destination, words[0]) != 0) return 1;

    // The digipeaters are built in locals, so the header changes only after every word has been
    // accepted.
    std::array<CallsignField, kDigipeaterRoom> digipeaters{};
    int count = 0;
    if (words.size() > 1) {
        // path_words drops empty words, so front() is safe. "DEST via" with nothing after it
        // succeeds with no digipeaters.
        if (words[1].front() != 'v') return 1;
        for (std::size_t w = 2; w < words.size(); ++w) {
            if (count == kMaxDigipeaters) return 1;
            if (text_to_field(digipeaters[count], words[w]) != 0) return 1;
            ++count;
        }
    }

    header.destination = destination;
    header.digipeaters = digipeaters;
    header.repeated.fill(0);
    // source, control, pid and the other header fields are left as they were.
    header.digipeater_count = count;
    return 0;
}

std::string path_text(const FrameHeader& header) {
    std::string text = field_to_text(header.destination);
    const int digipeaters = held_digipeaters(header);
    for (int i = 0; i < digipeaters; ++i) {
        text += i == 0 ? " VIA " : ",";
        text += field_to_text(header.digipeaters[i]);
    }
    return text;
}

void reverse_path(FrameHeader& header, const FrameHeader& received) {
    // Without this copy, writing header.destination first would overwrite the source that
    // header.source must read.
    const FrameHeader from = received;  // the two may be one record
    const int count = held_digipeaters(from);
    header.destination = from.source;
    header.source = from.destination;
    header.digipeaters = {};
    // With a count of 3, D1,D2,D3 becomes D3,D2,D1.
    for (int i = 0; i < count; ++i) header.digipeaters[i] = from.digipeaters[count - 1 - i];
    header.repeated.fill(0);
    header.digipeater_count = count;
}

}  // namespace korvax::ax25
