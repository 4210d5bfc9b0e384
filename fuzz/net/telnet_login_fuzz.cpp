// The login dialogue is fed whatever a TCP caller types. It never lets in anyone but the one
// callsign with the one password, never takes more than three attempts, never shows the
// password, and its output stays bounded by what came in.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/login.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvax::net::LoginDialogue;
    int checks = 0;
    LoginDialogue login([&](const std::string& call, const std::string& password) {
        ++checks;
        if (call.empty() || call.size() > 6 || password.size() > LoginDialogue::kLineMax)
            __builtin_trap();
        return call == "G4ABC" && password == "Zq9!pw";
    });
    std::string said = login.take_output();
    for (std::size_t i = 0; i < size; ++i) {
        login.feed(data[i]);
        said += login.take_output();
        if (checks > LoginDialogue::kAttempts) __builtin_trap();
        if (login.failures() > LoginDialogue::kAttempts) __builtin_trap();
    }
    if (said.size() > 64 + 64 * size) __builtin_trap();
    if (said.find("Zq9!pw") != std::string::npos) __builtin_trap();
    if (login.state() == LoginDialogue::State::LoggedIn && login.call() != "G4ABC")
        __builtin_trap();
    return 0;
}
