/*
 * Backs the companion reply window: a hidden window of two 16-bit words whose procedure records
 * the WM_USER a companion program posts, plus accessors that read those words back. After clear()
 * puts 0 in the first word, replied() turns true once a reply arrives.
 */
#include "runtime/server_window.h"

namespace korvax {

std::int64_t ServerWndProc(platform::Runtime& runtime, platform::WindowHandle window,
                           std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
    if (message != platform::WM_USER) return 0;
    // Keeps the low 16 bits of the code plus one, so a code of 0 is stored as 1 and the word is 0
    // only while no reply has come.
    runtime.set_window_word(window, 0, static_cast<std::uint16_t>((wparam & 0xFFFF) + 1));
    runtime.set_window_word(window, 1, static_cast<std::uint16_t>(lparam & 0xFFFF));
    return 0;
}

CompanionReplyWindow::CompanionReplyWindow(platform::Runtime& runtime) : runtime_(runtime) {
    handle_ = runtime_.create_window(
        [&runtime](platform::WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                   std::int64_t lparam) {
            return ServerWndProc(runtime, window, message, wparam, lparam);
        },
        2, true);
}

CompanionReplyWindow::~CompanionReplyWindow() {
    if (handle_ != 0) runtime_.destroy_window(handle_);
}

void CompanionReplyWindow::clear() {
    runtime_.set_window_word(handle_, 0, 0);
}

bool CompanionReplyWindow::replied() const {
    return runtime_.window_word(handle_, 0) != 0;
}

std::uint16_t CompanionReplyWindow::reply_code() const {
    // Takes back the added one: a stored 4 gives code 3.
    return static_cast<std::uint16_t>(runtime_.window_word(handle_, 0) - 1);
}

std::uint16_t CompanionReplyWindow::reply_second_word() const {
    return runtime_.window_word(handle_, 1);
}

}  // namespace korvax
