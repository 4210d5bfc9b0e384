#include "app/sysop_chat.h"

#include "console/key_decoder.h"
#include "console/screen.h"
#include "console/text_window.h"
#include "runtime/scheduler.h"

namespace korvax {

namespace {

constexpr int kPageSeconds = 30;
constexpr std::int32_t kCtrlZ = 26;
// A line of the sysop's is sent when it reaches the screen's width.
constexpr std::size_t kChatLineMax = kScreenColumns - 1;

std::uint64_t now_ms() {
    return Scheduler::active()->runtime().clock().now_ms();
}

}  // namespace

bool page_sysop(pms::Session& session, const ChatConsole& console) {
    Task* self = Scheduler::active()->current();
    const std::string name = session.user().name.empty() ? session.callsign() : session.user().name;
    const std::string text = name + " would like a chat";
    pms::SessionLink& link = session.io().link();
    for (int second = 0; second < kPageSeconds; ++second) {
        if (console.notice) console.notice(text);
        if (console.bell) console.bell();
        const std::uint64_t next = now_ms() + 1000;
        while (now_ms() < next) {
            if (!link.connected() || quit_requested()) return false;
            if (self->foreground) return true;
            Scheduler::active()->runtime().wake_at(next);
            wait_for_event();
        }
    }
    return false;
}

void chat_with_caller(pms::Session& session) {
    pms::SessionLink& link = session.io().link();
    TextWindow* window = GDATA->main_window;
    const std::uint8_t caller_colour = colour(kColourTncText);
    const std::uint8_t sysop_colour = colour(kColourUserText);
    auto show = [&](std::uint8_t c, std::uint8_t attribute) {
        if (window != nullptr) output_character(*window, c, attribute, true);
    };
    std::string line;
    while (link.connected() && !quit_requested()) {
        bool busy = false;
        for (int c = link.read(); c >= 0; c = link.read()) {
            busy = true;
            if (c == kCtrlZ) return;
            if (c == '\n') continue;
            show(c == '\r' ? '\n' : static_cast<std::uint8_t>(c), caller_colour);
        }
        if (const std::int32_t key = Scheduler::active()->take_key()) {
            busy = true;
            if (key == kCtrlZ) {
                link.write("\r");
                return;
            }
            if (key == key::kBackspace) {
                if (!line.empty()) {
                    line.pop_back();
                    show(8, sysop_colour);
                    show(' ', sysop_colour);
                    show(8, sysop_colour);
                }
            } else if (key == key::kEnter) {
                link.write(line + "\r");
                line.clear();
                show('\n', sysop_colour);
            } else if (key > 0 && key < 256) {
                line.push_back(static_cast<char>(key));
                show(static_cast<std::uint8_t>(key), sysop_colour);
                if (line.size() >= kChatLineMax) {
                    // The last word moves on to the next line, as it does in a terminal.
                    const std::size_t space = line.rfind(' ');
                    std::string carried;
                    if (space != std::string::npos && space > 0) {
                        carried = line.substr(space + 1);
                        line.resize(space);
                    }
                    link.write(line + "\r");
                    show('\n', sysop_colour);
                    line = carried;
                    for (char c : carried) show(static_cast<std::uint8_t>(c), sysop_colour);
                }
            }
        }
        if (busy)
            yieldtask();
        else
            wait_for_event();
    }
}

}  // namespace korvax
