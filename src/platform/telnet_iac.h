// The telnet byte rules both ends of a telnet connection share: which bytes of the stream are
// data and which are commands (the IAC byte, doubled when it is data; option requests;
// subnegotiations, skipped). What to answer, and what a line end is, stays with each user.
#pragma once

#include <cstdint>

namespace korvax::platform::telnet {

inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;

// Reads a telnet stream byte by byte; a command cut between two reads is finished by the next.
class IacReader {
  public:
    enum class Kind : std::uint8_t { none, data, option };
    struct Event {
        Kind kind = Kind::none;
        std::uint8_t verb = 0;  // for an option: kDo, kDont, kWill or kWont
        std::uint8_t byte = 0;  // the data byte, or the option's code
    };

    Event take(std::uint8_t byte) {
        switch (state_) {
            case State::data:
                if (byte == kIac) {
                    state_ = State::command;
                    return {};
                }
                return {Kind::data, 0, byte};
            case State::command:
                state_ = State::data;
                if (byte == kIac) return {Kind::data, 0, byte};
                if (byte >= kWill) {
                    verb_ = byte;
                    state_ = State::option;
                } else if (byte == kSb) {
                    state_ = State::subnegotiation;
                }
                return {};  // NOP, GA, AYT and the like carry nothing
            case State::option:
                state_ = State::data;
                return {Kind::option, verb_, byte};
            case State::subnegotiation:
                if (byte == kIac) state_ = State::subnegotiation_iac;
                return {};
            case State::subnegotiation_iac:
                state_ = byte == kSe ? State::data : State::subnegotiation;
                return {};
        }
        return {};
    }

  private:
    enum class State : std::uint8_t { data, command, option, subnegotiation, subnegotiation_iac };
    State state_ = State::data;
    std::uint8_t verb_ = 0;
};

}  // namespace korvax::platform::telnet
