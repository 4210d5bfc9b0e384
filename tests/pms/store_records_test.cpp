/*
 * Checks the exact byte layout of the store's three record kinds: counters as three little-endian
 * 32-bit words, 206-byte index records and 75-byte user records. Each layout test lays down the
 * expected bytes with Bytes, compares them with what encode gives (through as_vector), then
 * decodes the same bytes and expects the original value back. The other tests check that text
 * fields stay within their fixed widths on both encode and decode, and that addressee_call keeps
 * only the part before any '@'.
 */
#include "pms/store_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvax::pms {
namespace {

// Bytes laid down one by one at the offsets the companion programs read them from.
class Bytes {
  public:
    explicit Bytes(std::size_t size) : bytes_(size, 0) {}
    Bytes& at(std::size_t offset, std::initializer_list<std::uint8_t> values) {
        // Using at() makes a wrong offset in a test throw std::out_of_range instead of writing
        // past the buffer, so a layout typo fails loudly.
        for (std::uint8_t value : values) bytes_.at(offset++) = value;
        return *this;
    }
    Bytes& text(std::size_t offset, const std::string& value) {
        for (char c : value) bytes_.at(offset++) = static_cast<std::uint8_t>(c);
        return *this;
    }
    const std::vector<std::uint8_t>& get() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

template <typename Array>
std::vector<std::uint8_t> as_vector(const Array& array) {
    // Copies whatever container encode returns into a vector so it compares directly with
    // Bytes::get().
    return {array.begin(), array.end()};
}

TEST(StoreRecordsTest, CountersAreThreeLittleEndianWords) {
    SystemCounters counters{3, 0x00012345, 0xFEDCBA98};
    // Each word is written low byte first: 0x00012345 becomes 45 23 01 00 at offset 4.
    auto expected = Bytes(12)
                        .at(0, {0x03, 0x00, 0x00, 0x00})
                        .at(4, {0x45, 0x23, 0x01, 0x00})
                        .at(8, {0x98, 0xBA, 0xDC, 0xFE})
                        .get();
    EXPECT_EQ(as_vector(encode(counters)), expected);
    EXPECT_EQ(decode_counters(expected), counters);
}

TEST(StoreRecordsTest, IndexRecordLayout) {
    IndexRecord record;
    record.size = 0x01020304;
    record.flags = kFlagPrivate | kFlagRead;
    record.number = 100001;  // 0x000186A1
    record.to = "G4ABC @ GB7XYZ.#45.GBR.EU";
    record.from = "N0CALL";
    record.date = "0712/1405";
    record.subject = "Hello there";
    record.bid = "100001_N0CALL";
    // Field starts show the widths: to runs 12..52 (41 bytes), from 53..93, date 94..103, subject
    // 104..184 (81) and bid 185..205 (21); the flags value 0x09 is the two flags combined.
    auto expected = Bytes(206)
                        .at(0, {0x04, 0x03, 0x02, 0x01})
                        .at(4, {0x09, 0x00, 0x00, 0x00})
                        .at(8, {0xA1, 0x86, 0x01, 0x00})
                        .text(12, "G4ABC @ GB7XYZ.#45.GBR.EU")
                        .text(53, "N0CALL")
                        .text(94, "0712/1405")
                        .text(104, "Hello there")
                        .text(185, "100001_N0CALL")
                        .get();
    EXPECT_EQ(as_vector(encode(record)), expected);
    EXPECT_EQ(decode_index(expected), record);
}

TEST(StoreRecordsTest, UserRecordLayoutWithUnsignedTimes) {
    UserRecord user;
    user.call = "G4ABC";
    user.name = "Fred";
    user.homebbs = "GB7XYZ.#45.GBR.EU";
    user.flags = kUserSysop | kUserPaging;
    user.lastcall = 0xF0000001;  // after 2038: must not come back negative
    user.calls = 7;
    user.upfiles = 1;
    user.upbytes = 0x10000;
    user.downfiles = 2;
    user.downbytes = 0x80000000;
    // call takes bytes 0..7, name 8..17 and homebbs 18..48, followed by two flag bytes and six
    // 32-bit words.
    auto expected = Bytes(75)
                        .text(0, "G4ABC")
                        .text(8, "Fred")
                        .text(18, "GB7XYZ.#45.GBR.EU")
                        .at(49, {0x21, 0x00})
                        .at(51, {0x01, 0x00, 0x00, 0xF0})
                        .at(55, {0x07, 0x00, 0x00, 0x00})
                        .at(59, {0x01, 0x00, 0x00, 0x00})
                        .at(63, {0x00, 0x00, 0x01, 0x00})
                        .at(67, {0x02, 0x00, 0x00, 0x00})
                        .at(71, {0x00, 0x00, 0x00, 0x80})
                        .get();
    EXPECT_EQ(as_vector(encode(user)), expected);
    UserRecord back = decode_user(expected);
    EXPECT_EQ(back, user);
    EXPECT_EQ(back.lastcall, 4026531841u);
}

// Over-long texts are cut so the NUL still fits; a damaged field without its NUL is read up to
// its width and no further (the next field's bytes must not leak in).
TEST(StoreRecordsTest, FieldsStayWithinTheirWidths) {
    IndexRecord record;
    record.to = std::string(60, 'T');
    record.from = std::string(60, 'F');
    record.subject = std::string(100, 'S');
    record.bid = std::string(30, 'B');
    auto bytes = encode(record);
    // Byte 52 is the last byte of the 41-byte to field; keeping 40 characters leaves room for this
    // NUL, and bytes 184 and 205 do the same for subject and bid.
    EXPECT_EQ(bytes[12 + 40], 0);
    EXPECT_EQ(bytes[104 + 80], 0);
    EXPECT_EQ(bytes[185 + 20], 0);
    IndexRecord cut = decode_index(bytes);
    EXPECT_EQ(cut.to, std::string(40, 'T'));
    EXPECT_EQ(cut.subject, std::string(80, 'S'));
    EXPECT_EQ(cut.bid, std::string(20, 'B'));

    // No byte is zero, so every field lacks its NUL; to comes back as exactly its 41-byte width
    // and bid as 21, not running on into the next field.
    std::vector<std::uint8_t> damaged(206, 'X');
    IndexRecord read = decode_index(damaged);
    EXPECT_EQ(read.to, std::string(41, 'X'));
    EXPECT_EQ(read.bid, std::string(21, 'X'));
    std::vector<std::uint8_t> user(75, 'Y');
    EXPECT_EQ(decode_user(user).call, std::string(8, 'Y'));
    EXPECT_EQ(decode_user(user).homebbs, std::string(31, 'Y'));
}

TEST(StoreRecordsTest, AddresseeCall) {
    EXPECT_EQ(addressee_call("G4ABC @ GB7XYZ"), "G4ABC");
    EXPECT_EQ(addressee_call("G4ABC@GB7XYZ"), "G4ABC");
    EXPECT_EQ(addressee_call("ALL"), "ALL");
    // An empty address gives an empty call.
    EXPECT_EQ(addressee_call(""), "");
}

}  // namespace
}  // namespace korvax::pms
