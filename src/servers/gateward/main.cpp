// gateward: the mailbox's connect filter. The station runs it when a known user logs on, once
// to put the challenge and once more to check the answer, and learns the outcome from the code
// posted to its reply window (also the exit code).
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>

#include "platform/window_message.h"
#include "servers/gateward/connect_filter.h"

namespace {

using namespace korvax;

const char* const kUsage =
    "usage: gateward USER_OFFSET WORK_FILE WINDOW ATTEMPT\n"
    "       gateward --help\n"
    "\n"
    "The mailbox's connect filter. Users with a line \"CALL,password\" in pms/gateward.psw\n"
    "(the first line that is not empty and not a \"#\" comment is the prompt) must answer a\n"
    "challenge at logon: five characters of their password at the positions shown, or the\n"
    "MD2 digest of the bracketed time and the password.\n"
    "\n"
    "  USER_OFFSET  byte position of the caller's record in pms/pms.usr\n"
    "  WORK_FILE    the file the station shows the caller and fills with his answer\n"
    "  WINDOW       the station's reply window; the result code is posted to it\n"
    "  ATTEMPT      0 writes the challenge, 1 and up check the answer\n"
    "\n"
    "Result (also the exit code): 0 no challenge for this user, 1 challenge written,\n"
    "2 refused (or a malformed command line), 3 right answer.\n"
    "The station folder is $KORVAX_HOME; without it, the folder above this program's own.\n";

// The whole text must be a number: "12x", an empty text, a leading "+" or a value outside the
// type's range all fail.
template <typename Number>
bool parse_number(const char* text, Number& value) {
    const char* end = text + std::strlen(text);
    const auto result = std::from_chars(text, end, value);
    return result.ec == std::errc() && result.ptr == end;
}

// The station folder, ending with "/".
std::string station_home() {
    // KORVAX_HOME is used when it is set and not empty, with a "/" added only when missing.
    if (const char* home = std::getenv("KORVAX_HOME"); home != nullptr && *home != '\0') {
        std::string path = home;
        if (path.back() != '/') path += '/';
        return path;
    }
    char own[4096];
    // readlink writes no terminating NUL, so the returned length builds the string; on failure
    // "./gateward" is used, which the two cuts below turn into ".".
    const ssize_t got = ::readlink("/proc/self/exe", own, sizeof own - 1);
    std::string path = got > 0 ? std::string(own, static_cast<std::size_t>(got)) : "./gateward";
    // The program lives in the mailbox folder, one below the station's.
    for (int level = 0; level < 2; ++level) {
        // Example: "/opt/station/pms/gateward" loses "/gateward", then "/pms", giving
        // "/opt/station/".
        const auto slash = path.find_last_of('/');
        path = slash == std::string::npos ? "." : path.substr(0, slash);
    }
    return path + "/";
}

int report(const std::string& home, platform::WindowHandle window, gateward::FilterCode code) {
    const int value = static_cast<int>(code);
    // With a zero handle there is nowhere to post, so the code is only returned as the exit code.
    if (window != 0)
        platform::post_window_message(platform::run_directory_of(home), window, platform::WM_USER,
                                      static_cast<std::uint64_t>(value), 0);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::string home = station_home();
    platform::WindowHandle window = 0;
    // The window is read before the rest of the command line is checked, so that a malformed
    // command line can still be reported to it; an unparsable fourth argument leaves 0.
    if (argc > 3 && !parse_number(argv[3], window)) window = 0;

    gateward::FilterRequest request;
    request.mailbox_folder = home + "pms/";
    // A zero window also refuses, but then report posts nothing and the refusal is only the exit
    // code.
    if (argc < 5 || !parse_number(argv[1], request.user_offset) || request.user_offset < 0 ||
        !parse_number(argv[4], request.attempt) || request.attempt < 0 || window == 0 ||
        *argv[2] == '\0')
        return report(home, window, gateward::FilterCode::kRefused);
    request.work_file = argv[2];

    std::random_device device;
    // The generator, seeded once per run from random_device, draws the five positions; the time
    // passed is the current time in whole seconds from std::time.
    std::mt19937 generator(device());
    const auto code =
        gateward::run_filter(request, static_cast<std::int64_t>(std::time(nullptr)),
                             [&generator] { return static_cast<unsigned>(generator()); });
    return report(home, window, code);
}
