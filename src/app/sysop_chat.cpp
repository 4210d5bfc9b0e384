#include "app/sysop_chat.h"

#include <cctype>

#include "ax25/callsign.h"
#include "console/key_decoder.h"
#include "console/screen.h"
#include "console/text_window.h"
#include "node/service_link.h"
#include "pms/durable_file.h"
#include "pms/message_store.h"
#include "runtime/scheduler.h"

namespace korvax {

namespace {

constexpr int kPageSeconds = 30;
constexpr std::int32_t kCtrlZ = 26;
// A line of the sysop's is sent when it reaches the screen's width.
constexpr std::size_t kChatLineMax = kScreenColumns - 1;
// Lines of pms.ct are sent up to this length.
constexpr std::size_t kGreetingLineMax = 99;
// "PMS" or "BBS" takes a chatting caller to the mailbox among his first lines only.
constexpr int kMailboxWordLines = 5;

enum class ChatEnd { caller, sysop, link_down, caller_line };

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

namespace {

// The chat loop: the caller's characters on the running task's screen, the sysop's keys (while
// that screen is in front) gathered into lines. `caller_line` sees every line the caller ends;
// true ends the chat.
ChatEnd chat(pms::SessionLink& link, const std::function<bool(const std::string&)>& caller_line) {
    TextWindow* window = GDATA->main_window;
    const std::uint8_t caller_colour = colour(kColourTncText);
    const std::uint8_t sysop_colour = colour(kColourUserText);
    auto show = [&](std::uint8_t c, std::uint8_t attribute) {
        if (window != nullptr) output_character(*window, c, attribute, true);
    };
    // The sysop's line is on the page as he typed it; a page that shows the link's traffic must
    // not show it again.
    auto* shown = dynamic_cast<node::ShownLink*>(&link);
    auto send = [&](const std::string& text) {
        if (shown != nullptr)
            shown->write_unshown(text);
        else
            link.write(text);
    };
    std::string line;   // the sysop's, until Enter
    std::string heard;  // the caller's, until his carriage return
    while (link.connected() && !quit_requested()) {
        bool busy = false;
        for (int c = link.read(); c >= 0; c = link.read()) {
            busy = true;
            if (c == kCtrlZ) return ChatEnd::caller;
            if (c == '\n') continue;
            show(c == '\r' ? '\n' : static_cast<std::uint8_t>(c), caller_colour);
            if (c != '\r') {
                if (heard.size() < kChatLineMax) heard.push_back(static_cast<char>(c));
            } else {
                if (caller_line && caller_line(heard)) return ChatEnd::caller_line;
                heard.clear();
            }
        }
        if (const std::int32_t key = Scheduler::active()->take_key()) {
            busy = true;
            if (key == kCtrlZ) return ChatEnd::sysop;
            if (key == key::kBackspace) {
                if (!line.empty()) {
                    line.pop_back();
                    show(8, sysop_colour);
                    show(' ', sysop_colour);
                    show(8, sysop_colour);
                }
            } else if (key == key::kEnter) {
                send(line + "\r");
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
                    send(line + "\r");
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
    return ChatEnd::link_down;
}

}  // namespace

void chat_with_caller(pms::Session& session) {
    pms::SessionLink& link = session.io().link();
    if (chat(link, {}) == ChatEnd::sysop) link.write("\r");
}

void sysop_chat_service(pms::Mailbox& mailbox, pms::SessionLink& link, std::string_view remote,
                        bool mailbox_enabled,
                        const std::function<void(std::string_view sound)>& play_sound) {
    // The sysop is paged in the caller's name and may hand him to the mailbox: a name that is no
    // callsign gets neither.
    const std::optional<std::string> caller = ax25::caller_callsign(remote);
    if (!caller) {
        mailbox.log.write(ax25::shown_callsign(remote), "Refused chat: not a callsign\r\n");
        link.write(ax25::kNotACallsign);
        return;
    }
    if (play_sound) play_sound("ConnectChat");
    std::string text;
    if (pms::read_file(mailbox.store.pms_path("pms.ct"), text)) {
        text = text.substr(0, text.find('\x1a'));
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            while (!line.empty() && line.back() == '\r') line.pop_back();
            link.write(line.substr(0, kGreetingLineMax) + "\r");
        }
    }
    link.write(">\r");
    int lines = 0;
    const ChatEnd end = chat(link, [&](const std::string& line) {
        if (!mailbox_enabled || ++lines > kMailboxWordLines) return false;
        std::string_view word = line;
        while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
        while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
        if (word.size() != 3) return false;
        std::string upper(word);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper == "PMS" || upper == "BBS";
    });
    if (end == ChatEnd::caller_line) {
        const std::string call = *caller;
        pms::run_session(mailbox, link, pms::SessionKind::Node, 0, call,
                         pms::is_bbs_partner(mailbox.store, call));
    } else if (end == ChatEnd::sysop) {
        link.request_disconnect();
        pms::SessionIo::wait_until([&] { return link.down(); }, pms::Session::kDisconnectMs);
    }
    pms::SessionIo::wait_until([&] { return link.output_drained() || link.down(); },
                               pms::Session::kDrainMs);
    if (play_sound) play_sound("DisconnectChat");
}

}  // namespace korvax
