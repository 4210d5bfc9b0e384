// The hidden reply window through which a companion program reports back. The program is given
// the window's handle on its command line and posts WM_USER with its result code; the window
// keeps the code plus one in its first word, so that a reply of 0 differs from no reply yet.
#pragma once

#include <cstdint>

#include "platform/runtime.h"

namespace korvax {

std::int64_t ServerWndProc(platform::Runtime& runtime, platform::WindowHandle window,
                           std::uint32_t message, std::uint64_t wparam, std::int64_t lparam);

class CompanionReplyWindow {
  public:
    explicit CompanionReplyWindow(platform::Runtime& runtime);
    ~CompanionReplyWindow();
    CompanionReplyWindow(const CompanionReplyWindow&) = delete;
    CompanionReplyWindow& operator=(const CompanionReplyWindow&) = delete;

    // 0 when the window could not be created (no run folder, no socket).
    platform::WindowHandle handle() const { return handle_; }
    void clear();
    bool replied() const;
    // Valid once replied(): the program's result code and its second parameter.
    std::uint16_t reply_code() const;
    std::uint16_t reply_second_word() const;

  private:
    platform::Runtime& runtime_;
    platform::WindowHandle handle_ = 0;
};

}  // namespace korvax
