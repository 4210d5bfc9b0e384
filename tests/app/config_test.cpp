/*
 * Tests read_station_config by copying the sample station's korvax.ini and tnc.clr into a
 * temporary home, changing or deleting single keys, and checking either the fields it returns or,
 * through EXPECT_EXIT, that it ends the process with code 1 and a "System Error: " message. The
 * fixture's set and remove edit the copied korvax.ini in place. The table-driven tests call SetUp
 * again before each case, so every case starts from an unedited copy rather than from the previous
 * case's edits.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/ini_keys.h"
#include "temp_dir.h"

namespace korvax::ax25 {
namespace {

using test_support::TempDir;

// A copy of the sample station, changed key by key.
class ConfigTest : public ::testing::Test {
  protected:
    // The station home for each test; the sample files are copied into it and read_station_config
    // reads it through dir.home().
    TempDir dir;
    // overwrite_existing lets the table loops call SetUp a second time in the same test to put the
    // untouched sample back. The name is appended straight to KORVAX_SAMPLE_STATION, so that path
    // must end in a separator.
    void SetUp() override {
        for (const char* name : {"korvax.ini", "tnc.clr"})
            std::filesystem::copy_file(std::string(KORVAX_SAMPLE_STATION) + name, dir.file(name),
                                       std::filesystem::copy_options::overwrite_existing);
    }
    // An ASSERT inside a void helper returns only from the helper, so a failed write is recorded
    // but the calling test goes on.
    void set(const char* section, const char* key, const char* value) {
        ASSERT_TRUE(write_key(dir.file("korvax.ini"), section, key, value));
    }
    // Matches "\r\nKey=", so it relies on CRLF line endings and never finds a key on the file's
    // first line. It takes the first such line anywhere in the file, whatever its section; the
    // section only labels the failure message.
    void remove(const char* section, const char* key) {
        std::string text = dir.read("korvax.ini");
        const std::string line = std::string(key) + "=";
        const auto at = text.find("\r\n" + line);
        ASSERT_NE(at, std::string::npos) << key << " in " << section;
        // The count runs from `at` to the line's closing CR, which is the line length plus two.
        // With `at` = 10 and the next "\r\n" at 20, the count is 10 and characters 12 to 21 go:
        // the line and its own CRLF, leaving the preceding CRLF to join the neighbours.
        text.erase(at + 2, text.find("\r\n", at + 2) - at);
        dir.write("korvax.ini", text);
    }
};

TEST_F(ConfigTest, SampleStationReadsWithItsValues) {
    const StationConfig config = read_station_config(dir.home());
    EXPECT_EQ(config.paclen, 128);
    EXPECT_EQ(field_to_text(config.calls.my_call), "N0CALL");
    EXPECT_EQ(field_to_text(config.calls.my_pms), "N0CALL-1");
    EXPECT_EQ(config.num_pms, 2);
    EXPECT_EQ(config.num_tnc, 2);
    // 2048 KiB, written as a product so the unit is visible.
    EXPECT_EQ(config.max_message_bytes, 2048u * 1024);
    ASSERT_EQ(config.devices.size(), 1u);
    EXPECT_EQ(config.devices[0].type, 'L');
    ASSERT_EQ(config.file_areas.size(), 1u);
    EXPECT_EQ(config.file_areas[0].path, "pms/files/");
    EXPECT_EQ(config.colours[0], 0x4E);
    EXPECT_FALSE(config.sounds);
    EXPECT_EQ(config.servers_bind, "127.0.0.1");
    EXPECT_EQ(config.kiss_server_port, 0);
    EXPECT_EQ(config.agw_server_port, 0);
    EXPECT_EQ(config.kiss_clients, 16);
    EXPECT_EQ(config.agw_channels, 4);
}

// Out-of-range or unreadable values mostly fall back to a preset instead of failing. TextSize 0
// gives 16, MaxLines 20000 gives 1000 and TncSize 16 gives 14. A number is read from its leading
// digits, so "12x" gives 12 while "x12" gives the preset 32767.
TEST_F(ConfigTest, LimitsAndPresets) {
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        // A pointer to an int member, so one table can check a different StationConfig field in
        // each row.
        int StationConfig::*field;
        int expected;
    } cases[] = {
        {"TNC", "Paclen", "10", &StationConfig::paclen, 10},
        {"TNC", "Paclen", "256", &StationConfig::paclen, 256},
        {"TNC", "TextSize", "0", &StationConfig::text_size, 16},
        {"TNC", "TextSize", "1024", &StationConfig::text_size, 1024},
        {"TNC", "MaxLines", "20000", &StationConfig::max_lines, 1000},
        {"TNC", "MaxLines", "15000", &StationConfig::max_lines, 15000},
        {"TNC", "TncSize", "1", &StationConfig::tnc_size, 14},  // the sample has 20 rows
        {"TNC", "TncSize", "15", &StationConfig::tnc_size, 15},
        {"TNC", "TncSize", "16", &StationConfig::tnc_size, 14},
        {"TNC", "MonSize", "16", &StationConfig::mon_size, 5},
        {"TNC", "High", "x12", &StationConfig::high, 32767},
        {"TNC", "High", "12x", &StationConfig::high, 12},
        {"TNC", "BST", "1 hour", &StationConfig::bst, 1},
        {"PMS", "Beacon", "abc", &StationConfig::beacon, 0},
        {"Servers", "KissPort", "8101", &StationConfig::kiss_server_port, 8101},
        {"Servers", "KissClients", "0", &StationConfig::kiss_clients, 16},
        {"Servers", "KissClients", "1000", &StationConfig::kiss_clients, 1000},
        {"Servers", "AgwChannels", "0", &StationConfig::agw_channels, 0},
        {"Servers", "AgwChannels", "", &StationConfig::agw_channels, 4},
    };
    for (const Case& c : cases) {
        // Restores the sample so each row changes one key only.
        SetUp();
        set(c.section, c.key, c.value);
        // `.*` applies the member pointer to the temporary returned by read_station_config.
        EXPECT_EQ(read_station_config(dir.home()).*c.field, c.expected) << c.key << "=" << c.value;
    }
}

// Texts are cut to their limits: 100 b's to 80, the area name to 4 characters, the path to 64
// characters with "/" appended, and Init is upper-cased and cut to 40 characters. Switches take
// "yes" and "maybe" as on and "no" as off.
TEST_F(ConfigTest, TextsAreCutAndSwitchesReadTheirFirstLetter) {
    set("PMS", "BText", std::string(100, 'b').c_str());
    set("PMS", "3rdParty", "yes");
    set("TNC", "Log", "no");
    set("TNC", "Justify", "maybe");
    set("FileArea1", "Area", "LONGNAME");
    set("FileArea1", "Path", std::string(70, 'p').c_str());
    set("Port1", "Type", "K");
    set("Port1", "ComPort", "2");
    set("Port1", "Init", "^cab^m and a good deal more than forty characters");
    set("Port1", "BaudRate", "9600");
    set("Port1", "WordLength", "8");
    set("Port1", "Parity", "E");
    set("Port1", "StopBits", "2");
    set("Port1", "IRQ", "0x0A");
    const StationConfig config = read_station_config(dir.home());
    EXPECT_EQ(config.btext, std::string(80, 'b'));
    EXPECT_TRUE(config.third_party);
    EXPECT_FALSE(config.log);
    EXPECT_TRUE(config.justify);
    EXPECT_EQ(config.file_areas[0].area, "LONG");
    EXPECT_EQ(config.file_areas[0].path, std::string(64, 'p') + "/");
    const DeviceSection& device = config.devices[0];
    EXPECT_EQ(device.init, "^CAB^M AND A GOOD DEAL MORE THAN FORTY C");
    // ComPort 2 is expected to give this address and /dev/ttyS1, and IRQ "0x0A" is read as a C
    // number, giving 10.
    EXPECT_EQ(device.addr, 0x2F8);
    EXPECT_EQ(device.irq, 10);
    EXPECT_EQ(device.device_path, "/dev/ttyS1");
    EXPECT_EQ(device.parity, 2);
    EXPECT_EQ(device.stop_bits, 2);
}

// A value of "Not Found" is reported as a missing key, the same as a deleted line. The message is
// matched as a regular expression found anywhere in the death test's stderr, so '.*' covers the
// temporary path and the KissClients text can stop before its upper bound.
TEST_F(ConfigTest, FatalMessagesEndTheProgram) {
    struct Case {
        const char* section;
        const char* key;
        std::optional<const char*> value;  // nullopt: the key is removed
        const char* message;
    } cases[] = {
        {"TNC", "Paclen", "9", "Set PACLEN between 10 and 256"},
        {"TNC", "Paclen", "257", "Set PACLEN between 10 and 256"},
        {"TNC", "Paclen", "Not Found", "'Paclen' missing in section 'TNC' in '.*korvax.ini'"},
        {"Calls", "MyNode", std::nullopt, "'MyNode' missing in section 'Calls' in '.*korvax.ini'"},
        {"Ports", "NumPMS", "21", "Set NumPMS between 0 and 20"},
        {"Ports", "NumNode", "11", "Set NumNode between 0 and 10"},
        {"Port1", "Type", "K", "'BaudRate' missing in section 'Port1'"},
        {"Servers", "KissPort", "65536", "Set KissPort in section 'Servers' between 0 and 65535"},
        {"Servers", "AgwPort", "-1", "Set AgwPort in section 'Servers' between 0 and 65535"},
        {"Servers", "KissClients", "1001", "Set KissClients in section 'Servers' between 1 and"},
        {"Servers", "AgwChannels", "33", "Set AgwChannels in section 'Servers' between 0 and 32"},
    };
    for (const Case& c : cases) {
        SetUp();
        // nullopt deletes the line, so the key is really absent rather than empty.
        if (c.value)
            set(c.section, c.key, *c.value);
        else
            remove(c.section, c.key);
        EXPECT_EXIT(read_station_config(dir.home()), ::testing::ExitedWithCode(1),
                    std::string("System Error: ") + c.message)
            << c.key;
    }
}

// Port1 is switched to a KISS port and given a baud rate, so reading reaches the word length,
// parity and stop bits. A lower-case "n" parity is refused.
TEST_F(ConfigTest, BadSerialSettingsAreFatal) {
    struct Case {
        const char* word_length;
        const char* parity;
        const char* stop_bits;
        const char* message;
    } cases[] = {
        {"9", "N", "1", "Unrecognised word length 9"},
        {"8", "n", "1", "Unrecognised Parity n"},
        {"7", "E", "3", "Unrecognised stop bits 3"},
    };
    for (const Case& c : cases) {
        SetUp();
        set("Port1", "Type", "K");
        set("Port1", "BaudRate", "9600");
        set("Port1", "WordLength", c.word_length);
        set("Port1", "Parity", c.parity);
        set("Port1", "StopBits", c.stop_bits);
        EXPECT_EXIT(read_station_config(dir.home()), ::testing::ExitedWithCode(1), c.message);
    }
}

// tnc.clr is removed first, so that only the colour file is reported missing.
TEST_F(ConfigTest, MissingFilesAreFatal) {
    std::filesystem::remove(dir.file("tnc.clr"));
    EXPECT_EXIT(read_station_config(dir.home()), ::testing::ExitedWithCode(1),
                "System Error: Missing File - TNC.CLR");
    // With both files gone the ini is named, so its absence is checked before tnc.clr's.
    std::filesystem::remove(dir.file("korvax.ini"));
    EXPECT_EXIT(read_station_config(dir.home()), ::testing::ExitedWithCode(1),
                "System Error: Missing File - KORVAX.INI");
}

// leading_number skips leading space, takes a sign and the digits that follow, and gives 0 when no
// digit starts the text. c_number reads C-style literals: 0x for hex and a leading 0 for octal, so
// "010" is 8.
TEST(ConfigNumberTest, LeadingDigitsAndCNumbers) {
    EXPECT_EQ(leading_number("42abc"), 42);
    EXPECT_EQ(leading_number("abc"), 0);
    EXPECT_EQ(leading_number(" -3"), -3);
    // A run of digits too long for an int ends at the same value as nine nines.
    EXPECT_EQ(leading_number("99999999999999999999"), leading_number("999999999"));
    EXPECT_EQ(c_number("0x3F8"), 0x3F8);
    EXPECT_EQ(c_number("010"), 8);
    EXPECT_EQ(c_number("12"), 12);
}

}  // namespace
}  // namespace korvax::ax25
