// Stands in for a companion program in tests: posts WM_USER with the given result code to a
// station's reply window, as the mail servers and the connect filter do when they finish.
//   post_reply RUN_DIRECTORY HANDLE RESULT_CODE [LPARAM]
#include <cstdio>
#include <cstdlib>

#include "platform/window_message.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: post_reply RUN_DIRECTORY HANDLE RESULT_CODE [LPARAM]\n");
        return 2;
    }
    const auto handle =
        static_cast<korvax::platform::WindowHandle>(std::strtoul(argv[2], nullptr, 10));
    const auto code = static_cast<std::uint64_t>(std::strtoul(argv[3], nullptr, 10));
    const std::int64_t lparam = argc > 4 ? std::strtoll(argv[4], nullptr, 10) : 0;
    return korvax::platform::post_window_message(argv[1], handle, korvax::platform::WM_USER, code,
                                                 lparam) == 0
               ? 0
               : 1;
}
