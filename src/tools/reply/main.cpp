// Posts a reply to the station's reply window, for servers and filters written as shell
// scripts:  korvax-reply HANDLE CODE [SECOND]
// The station directory comes from KORVAX_HOME, as the station gives it to its programs.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/window_message.h"

int main(int argc, char** argv) {
    const char* home = std::getenv("KORVAX_HOME");
    if (argc < 3 || argc > 4 || home == nullptr || *home == '\0') {
        std::fprintf(stderr,
                     "usage: korvax-reply HANDLE CODE [SECOND]\n"
                     "Posts CODE to the station's reply window HANDLE; KORVAX_HOME names the "
                     "station directory.\n");
        return 2;
    }
    char* end = nullptr;
    const unsigned long handle = std::strtoul(argv[1], &end, 10);
    if (*end != '\0' || handle == 0 || handle > korvax::platform::kLastPublicHandle) {
        std::fprintf(stderr, "korvax-reply: no window handle: %s\n", argv[1]);
        return 2;
    }
    const unsigned long code = std::strtoul(argv[2], &end, 10);
    if (*end != '\0') {
        std::fprintf(stderr, "korvax-reply: no reply code: %s\n", argv[2]);
        return 2;
    }
    const long long second = argc > 3 ? std::strtoll(argv[3], nullptr, 10) : 0;
    std::string station = home;
    if (station.back() != '/') station.push_back('/');
    if (korvax::platform::post_window_message(korvax::platform::run_directory_of(station),
                                              static_cast<korvax::platform::WindowHandle>(handle),
                                              korvax::platform::WM_USER, code, second) != 0) {
        std::fprintf(stderr, "korvax-reply: window %lu of %s is not there\n", handle, home);
        return 1;
    }
    return 0;
}
