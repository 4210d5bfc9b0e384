#include "terminal/terminal_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "ax25/callsign.h"
#include "ax25/channel.h"
#include "ax25/frame.h"
#include "console/key_decoder.h"
#include "console/light_bar.h"
#include "console/screen.h"
#include "console/text_window.h"
#include "platform/activity.h"
#include "platform/clock.h"
#include "runtime/log.h"
#include "runtime/scheduler.h"
#include "terminal/bulletin_list_viewer.h"
#include "terminal/clipboard.h"
#include "terminal/connect_directory.h"
#include "terminal/dumps.h"
#include "terminal/file_browser.h"
#include "terminal/filename_prompt.h"
#include "terminal/help_screens.h"
#include "terminal/input_line.h"
#include "terminal/keystroke_string.h"
#include "terminal/line_editor.h"
#include "terminal/password_answer.h"
#include "terminal/printer.h"
#include "terminal/received_history.h"
#include "terminal/received_text.h"
#include "terminal/saved_screens.h"
#include "terminal/script.h"
#include "terminal/scrollback_viewer.h"
#include "terminal/settings_view.h"
#include "terminal/text_file_reader.h"
#include "terminal/timed_events.h"

namespace korvax::terminal {

StationSwitches& station_switches() {
    static StationSwitches switches;
    return switches;
}

std::string date_time_text(const std::tm& local) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[48];
    std::snprintf(text, sizeof text, "%02d-%3s-%02d  %02d:%02d:%02d^M", local.tm_mday % 100,
                  kMonths[std::clamp(local.tm_mon, 0, 11)], (local.tm_year + 1900) % 100,
                  local.tm_hour % 100, local.tm_min % 100, local.tm_sec % 100);
    return text;
}

std::string connect_timer_text(long seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", (seconds / 3600) % 100,
                  (seconds / 60) % 60, seconds % 60);
    return text;
}

namespace {

// Received bytes taken in one pass before the other tasks get a turn; a replayed file is read
// at this pace too, so that the engine never stalls behind it.
constexpr int kReceivedBytesPerPass = 1024;
// Bytes of an upload typed in one pass, at most: the send ring's worth.
constexpr int kUploadBytesPerPass = 1024;
// The password challenge: the lines it reads and how long it waits for them.
constexpr std::size_t kChallengeLines = 3;
constexpr std::size_t kChallengeLineMax = 40;
constexpr std::uint64_t kChallengeQuietMs = 2000;
constexpr std::uint64_t kChallengeDeadlineMs = 60000;
constexpr std::uint8_t kCtrlZ = 26;
constexpr std::size_t kCaptureFlushBytes = 4096;
constexpr std::uint8_t kBell = 7;
constexpr std::uint8_t kEscape = 27;
// How long the exit scripts may hold up the end of the program (and the KISS reset after it).
constexpr std::uint64_t kExitScriptDeadlineMs = 10000;

Scheduler& scheduler() {
    return *Scheduler::active();
}

std::uint64_t now_ms() {
    return scheduler().runtime().clock().now_ms();
}

std::time_t wall_time() {
    return scheduler().runtime().clock().wall_time();
}

// Copies the newest rows of one hidden window into another of another height, with the cursor.
void copy_tail(const TextWindow& from, TextWindow& to) {
    const int rows = std::min(from.height, to.height);
    const int columns = std::min(from.width, to.width);
    const std::uint8_t blank = from.cells.empty() ? std::uint8_t{7} : from.cells.back().attribute;
    for (Cell& cell : to.cells) cell = Cell{' ', blank};
    for (int r = 0; r < rows; ++r) {
        const int source_row = from.height - rows + r;
        const int target_row = to.height - rows + r;
        for (int c = 0; c < columns; ++c)
            to.cells[static_cast<std::size_t>(target_row * to.width + c)] =
                from.cells[static_cast<std::size_t>(source_row * from.width + c)];
    }
    to.cursor_row = std::clamp(from.cursor_row - (from.height - to.height), 0, to.height - 1);
    to.cursor_column = std::min(from.cursor_column, to.width - 1);
}

class TerminalChannel final : public TerminalConsole, private ScriptHost {
  public:
    TerminalChannel(const TerminalSettings& settings, const TerminalServices& services)
        : settings_(settings),
          services_(services),
          channel_(reinterpret_cast<ax25::Channel*>(current_channel)),
          number_(GDATA->channel),
          task_(scheduler().current()),
          script_(*this, settings.home, services.script) {}

    void run();

    void show(std::string_view text) override {
        for (char c : text) receive(static_cast<std::uint8_t>(c));
    }
    std::int32_t key() override { return key_source(); }

  private:
    // What scripts do to the channel
    void type(std::string_view keystrokes) override { typed_.prepend(keystrokes); }
    // A pause at the end of the text holds the script too.
    bool typing() const override { return !typed_.empty() || now_ms() < pause_until_; }
    void send(std::string_view text) override { send_text(text); }
    void command_mode() override {
        if (services_.command_mode) services_.command_mode();
    }
    void display(std::string_view text) override;
    void clear_received() override { clear_received_window(); }
    void print(std::string_view text) override { printer().write(text); }
    bool capture_writing() const override {
        return tdata_.capture_on && !tdata_.capture_paused && capture_fd_ >= 0;
    }
    void write_capture(std::string_view text) override {
        for (char c : text) write_capture(static_cast<std::uint8_t>(c));
        flush_capture();
    }
    void start_capture(int fd) override;
    void stop_capture() override { close_capture(); }
    std::tm local_time() const override {
        return platform::local_time_less_bst(wall_time(), settings_.bst_hours);
    }
    void show_error(std::string_view text) override;
    std::uint64_t now_ms() const override { return korvax::terminal::now_ms(); }
    void log(std::string_view text) override {
        logprintf("%.*s\r\n", static_cast<int>(text.size()), text.data());
    }

    // Unattended scripts and the end of the program
    bool loop_pass();
    void every_second();
    void start_unattended();
    void show_line(const std::string& text);
    void run_exit_script();

    // Screen
    void create_windows();
    void point_gdata_at_windows();
    void rearrange(const std::function<void()>& change);
    TextWindow& received_window() { return *(tdata_.full_screen ? full_received_ : received_); }
    TextWindow& typed_window() { return *(tdata_.full_screen ? full_input_ : input_); }
    bool in_front() const { return task_->foreground; }
    // In front and not under a box of another task that holds the keyboard (and the cursor).
    bool has_keyboard() const { return scheduler().reads_keys(*task_); }
    void show_input_line();
    void toggle_full_screen();
    void toggle_monitor();
    void rebuild_full_received();

    // Keyboard and received text
    std::int32_t key_source();
    std::int32_t next_key(bool may_type);
    bool room_to_type() const;
    bool type_upload();
    int next_received();
    bool take_received();
    // Runs a box that only shows something or calculates, with the received text going on into
    // the window under it (and the capture file) meanwhile: a caller's data keep flowing
    // however long the sysop keeps the box open.
    void receiving_meanwhile(const std::function<void()>& box);
    void receive(std::uint8_t byte);
    void finish_line(const std::string& line);
    void echo(std::uint8_t byte);
    void watch_link();
    void link_started();
    void link_ended();

    // Keys
    void handle_key(std::int32_t key);
    void type_key(std::int32_t key, bool by_sysop = true);
    void show_sent_line(const std::string& text);
    void send_text(std::string_view text);
    void dispatch(int code);
    void type_text(const std::string& text);
    void play_sound(const std::string& event);

    // Functions of the hot keys
    void toggle_capture();
    void write_capture(std::uint8_t byte);
    void flush_capture();
    void close_capture();
    void toggle_sending();
    void stop_sending();
    void replay();
    void viewer();
    void bulletin_list();
    void history_recall();
    void password_answer();
    void edit_what();
    void script_prompt();
    void notepad();
    void resync();
    void clear_received_window();
    std::string in_home(const std::string& name) const;
    bool start_script_if_present(const std::string& name);
    bool start_attended(const std::string& path);
    std::string script_path(const std::string& name) const;

    const TerminalSettings& settings_;
    const TerminalServices& services_;
    ax25::Channel* channel_;
    int number_;
    Task* task_;
    TData tdata_;

    TextWindowPtr background_, received_, input_, full_received_, full_input_;
    bool monitor_on_ = false;

    InputLine input_line_{kScreenColumns, true};
    SentHistory sent_history_;
    TypedText typed_;
    bool last_key_typed_ = false;  // the key being handled came out of typed text
    int boxes_receiving_ = 0;      // receiving_meanwhile() boxes open
    std::uint64_t pause_until_ = 0;
    LineAssembler line_;
    MatchBuffer match_;
    ReceivedHistory history_;
    TextFileReader upload_;
    TextFileReader replay_;
    int capture_fd_ = -1;
    std::string capture_buffer_;  // written out at 4 KB and at the end of every pass
    std::vector<std::string>* collected_lines_ = nullptr;  // the password challenge's lines
    bool exit_confirmed_ = false;
    bool link_up_ = false;  // as last seen: the connect was told, the disconnect not yet
    std::uint32_t link_connections_ = 0;
    ScriptInterpreter script_;
    std::time_t last_second_ = 0;
    TimedEventClock timed_events_;
    StationEvents station_events_;
    // The running script started by itself (timed, mail collection): nobody need be there.
    bool unattended_ = false;
    bool exiting_ = false;  // the exit script runs; another quit or Alt-X cuts it short
    bool exit_cut_short_ = false;
};

// --- screen ---------------------------------------------------------------------------------

void TerminalChannel::create_windows() {
    const int rows = screen().rows();
    const int tnc = std::clamp(settings_.tnc_size, 1, std::max(1, rows - 2));
    screen().current_attribute = colour(kColourMainText);
    background_ = create_window(rows, kScreenColumns);
    draw_line(*background_, tnc + 1, 1, tnc + 1, kScreenColumns, colour(kColourBorder));
    std::string label(1, ' ');
    label.append(task_->name_view().substr(task_->name_view().find_first_not_of(' ') ==
                                                   std::string_view::npos
                                               ? 0
                                               : task_->name_view().find_first_not_of(' ')));
    label.push_back(' ');
    write_string(*background_, label, tnc + 1, 3, colour(kColourTitle));
    screen().current_attribute = colour(kColourTncText);
    received_ = create_window(tnc, kScreenColumns);
    set_window_cursor(*received_, tnc, 1);
    full_received_ = create_window(rows - 1, kScreenColumns);
    set_window_cursor(*full_received_, rows - 1, 1);
    screen().current_attribute = colour(kColourUserText);
    input_ = create_window(std::max(1, rows - tnc - 1), kScreenColumns);
    set_window_cursor(*input_, input_->height, 1);
    full_input_ = create_window(1, kScreenColumns);
    screen().current_attribute = 7;
    input_line_ = InputLine(kScreenColumns, settings_.justify);
}

// The windows GDATA names for bringing the task to the front. Split: the background with the
// received text over it and the input below. Full: the received text, the monitor (when on)
// below it and a one-row input at the bottom.
void TerminalChannel::point_gdata_at_windows() {
    if (tdata_.full_screen) {
        GDATA->background_window = nullptr;
        GDATA->main_window = full_received_.get();
        GDATA->input_window = full_input_.get();
    } else {
        GDATA->background_window = background_.get();
        GDATA->main_window = received_.get();
        GDATA->input_window = input_.get();
    }
    GDATA->monitor_shown = tdata_.full_screen && monitor_on_;
}

void TerminalChannel::rearrange(const std::function<void()>& change) {
    if (services_.rearrange)
        services_.rearrange(change);
    else
        change();
}

void TerminalChannel::toggle_full_screen() {
    rearrange([this] {
        if (!tdata_.full_screen) {
            copy_tail(*received_, *full_received_);
        } else {
            monitor_on_ = false;
            rebuild_full_received();
            copy_tail(*full_received_, *received_);
        }
        tdata_.full_screen = !tdata_.full_screen;
        point_gdata_at_windows();
    });
    show_input_line();
}

void TerminalChannel::toggle_monitor() {
    if (!tdata_.full_screen) return;
    rearrange([this] {
        monitor_on_ = !monitor_on_;
        rebuild_full_received();
        point_gdata_at_windows();
    });
}

// The full-screen received text gives up the monitor's rows while the monitor is on.
void TerminalChannel::rebuild_full_received() {
    const int rows = screen().rows();
    const int height = std::max(1, monitor_on_ ? rows - 1 - settings_.mon_size - 1 : rows - 1);
    if (full_received_->height == height) return;
    screen().current_attribute = colour(kColourTncText);
    TextWindowPtr rebuilt = create_window(height, kScreenColumns);
    screen().current_attribute = 7;
    copy_tail(*full_received_, *rebuilt);
    full_received_ = std::move(rebuilt);
}

// The line being typed, on the typed-text window's last row, with the cursor in it.
void TerminalChannel::show_input_line() {
    TextWindow& window = typed_window();
    const std::uint8_t attribute = colour(kColourUserText);
    const int row = window.height;
    std::string text = input_line_.text();
    text.resize(static_cast<std::size_t>(window.width), ' ');
    write_string(window, text, row, 1, attribute);
    set_window_cursor(window, row, input_line_.cursor() + 1);
}

// --- keyboard and received text -------------------------------------------------------------

// The keys of this terminal, in order: pending typed text (function-key texts, script output),
// then the keyboard. While an upload types, the keyboard waits, but for F2, which stops it at
// once. 0 when there is none yet.
std::int32_t TerminalChannel::key_source() {
    return next_key(true);
}

// With `may_type` false only a key that types nothing is taken: the channel has no room for
// what a typed key may send, and a key left in the queue is never lost.
std::int32_t TerminalChannel::next_key(bool may_type) {
    last_key_typed_ = false;
    if (boxes_receiving_ > 0 && take_received()) platform::note_activity();
    if (number_ == 0) return scheduler().take_key();
    if (tdata_.sending) {
        if (has_keyboard() && scheduler().getkey(1) == key::f(2)) return scheduler().take_key();
        return 0;
    }
    if (!typed_.empty()) {
        if (!may_type) return 0;
        if (pause_until_ != 0) {
            if (now_ms() < pause_until_) {
                scheduler().runtime().wake_at(pause_until_);
                return 0;
            }
            pause_until_ = 0;
        }
        while (std::optional<Keystroke> token = typed_.next()) {
            if (token->kind == Keystroke::Kind::key && token->code != 0) {
                last_key_typed_ = true;
                return token->code;
            }
            if (token->kind == Keystroke::Kind::pause) {
                pause_until_ = now_ms() + kKeystrokePauseMs;
                scheduler().runtime().wake_at(pause_until_);
                return 0;
            }
        }
    }
    if (!may_type && scheduler().getkey(1) > 0) return 0;
    return scheduler().take_key();
}

// One typed key sends at most two lines (a line cut at its last word, then the rest); while
// the send ring has no room for them the typing waits, and the TNC taking bytes wakes it.
bool TerminalChannel::room_to_type() const {
    if (channel_ == nullptr) return true;
    return channel_->send_ring.free_space() >= 2 * (input_line_.capacity() + 2);
}

// Types the upload while the channel takes it: as fast as the link's window empties, and not
// at all while the channel is full. True when anything was typed.
bool TerminalChannel::type_upload() {
    int taken = 0;
    while (tdata_.sending && taken < kUploadBytesPerPass && room_to_type()) {
        const int byte = upload_.next();
        if (byte < 0) {
            stop_sending();
            break;
        }
        ++taken;
        // A command character in a file would throw the TNC out of converse mode.
        const std::uint8_t command =
            services_.command_character ? services_.command_character() : 3;
        if (byte != 0 && byte != command) type_key(byte, false);
    }
    if (tdata_.sending) tdata_.send_remaining = upload_.remaining();
    return taken != 0;
}

int TerminalChannel::next_received() {
    if (replay_.is_open()) {
        const int byte = replay_.next();
        if (byte >= 0) return byte;
        replay_.close();
    }
    return channel_ != nullptr ? channel_->receive_ring.get() : -1;
}

// Takes what has arrived, a pass's worth at most; true when there was anything.
bool TerminalChannel::take_received() {
    int taken = 0;
    for (; taken < kReceivedBytesPerPass; ++taken) {
        const int byte = next_received();
        if (byte < 0) break;
        receive(static_cast<std::uint8_t>(byte));
    }
    if (!capture_buffer_.empty()) flush_capture();
    if (taken != 0 && has_keyboard() && boxes_receiving_ == 0) {
        TextWindow& window = typed_window();
        screen().move_cursor(window.row + window.cursor_row, window.column + window.cursor_column);
    }
    return taken != 0;
}

void TerminalChannel::receiving_meanwhile(const std::function<void()>& box) {
    ++boxes_receiving_;
    box();
    --boxes_receiving_;
}

void TerminalChannel::receive(std::uint8_t byte) {
    if (std::optional<std::string> finished = line_.feed(byte, false)) finish_line(*finished);
    echo(byte);
    if (byte == '\r')
        match_.clear();
    else
        match_.feed(byte);
    script_.received_character(match_.text());
}

void TerminalChannel::finish_line(const std::string& line) {
    history_.push(line);
    script_.received_line(line);
    if (collected_lines_ != nullptr && collected_lines_->size() < kChallengeLines)
        collected_lines_->push_back(line.substr(0, kChallengeLineMax));
}

// Connects and disconnects are read off the link itself: a text that says "DISCONNECTED" may be
// a node's report of its onward link, or anybody's typing.
void TerminalChannel::watch_link() {
    if (channel_ == nullptr) return;
    const bool connected =
        channel_->state == ax25::kConnected || channel_->state == ax25::kTimerRecovery;
    const bool ended =
        channel_->state == ax25::kDisconnected || channel_->state == ax25::kConnecting;
    const bool another_link = channel_->connections != link_connections_;
    // A connect that came and went (or failed) between two looks still ends in a drop.
    if (another_link) script_.link_state(true);
    script_.link_state(channel_->active());
    link_connections_ = channel_->connections;
    if (link_up_ && (ended || another_link)) link_ended();
    // A link that came and went between two looks is still told, both ways.
    if (connected || another_link) {
        if (!link_up_) link_started();
        if (!connected) link_ended();
    }
}

void TerminalChannel::link_started() {
    link_up_ = true;
    const std::string path = ax25::path_text(channel_->link_template);
    // The timer times a conversation on the split screen, not a transfer.
    if (!tdata_.full_screen && !tdata_.sending) {
        tdata_.connect_timer = true;
        tdata_.connected_at = wall_time();
    }
    tdata_.remote_call =
        ax25::field_to_text(channel_->link_template.destination).substr(0, kRemoteCallMax);
    tdata_.status_text = path.substr(0, kStatusTextLength);
    logprintf("CONNECTED to %s\r\n", path.c_str());
    play_sound("ConnectTNC");
}

void TerminalChannel::link_ended() {
    link_up_ = false;
    logprintf("Disconnected\r\n");
    play_sound("DisconnectTNC");
    tdata_.status_text.assign(kStatusTextLength, ' ');
    tdata_.connect_timer = false;
    tdata_.remote_call.clear();
}

void TerminalChannel::echo(std::uint8_t byte) {
    if (byte == kBell) return;  // not shown, and no tone
    if (byte == '\n') return;
    if (byte == '\r') byte = '\n';
    if (tdata_.printer_echo && byte != kEscape) printer().put(byte);
    if (tdata_.capture_on && !tdata_.capture_paused) write_capture(byte);
    output_character(received_window(), byte, colour(kColourTncText), false);
}

// --- keys -------------------------------------------------------------------------------------

void TerminalChannel::handle_key(std::int32_t key) {
    // The Escape key takes back what is typed; nothing on the line could show it, so it is
    // never sent. A "^[" in a function-key text is meant for the other end and goes as typed.
    if (key == key::kEscape && !last_key_typed_) {
        input_line_.set_text("");
        sent_history_.stop_browsing();
        show_input_line();
        return;
    }
    switch (key) {
        case key::kLeft:
        case key::kRight:
        case key::kHome:
        case key::kEnd:
        case key::kInsert:
        case key::kDelete:
            input_line_.type(key);
            show_input_line();
            return;
        case key::kTab:
            viewer();
            return;
        case key::kUp:
        case key::kDown:
            if (std::optional<std::string> line = key == key::kUp
                                                      ? sent_history_.older(input_line_.text())
                                                      : sent_history_.newer()) {
                input_line_.set_text(*line);
                show_input_line();
            }
            return;
        default:
            break;
    }
    if (key == key::alt_letter('X')) {
        if (services_.confirm_exit && services_.confirm_exit()) {
            if (exiting_) exit_cut_short_ = true;
            exit_confirmed_ = true;
        }
        return;
    }
    if (key < 0) {
        dispatch(-key);
        return;
    }
    type_key(key);
}

void TerminalChannel::type_key(std::int32_t key, bool by_sysop) {
    const std::vector<InputLine::Sent> sent = input_line_.type(key);
    for (const InputLine::Sent& line : sent) {
        send_text(line.text);
        send_text("\r");
        sent_history_.add(line.text);
        show_sent_line(line.text);
    }
    show_input_line();
    // An "@" line out of an uploaded file asks nobody for a password.
    if (by_sysop && !sent.empty() && input_line_.last_was_password_request()) password_answer();
}

// A sent line moves up in the split screen's input window (kept while the full screen is
// shown); in full screen it also joins the received text, the one stream the sysop sees there.
void TerminalChannel::show_sent_line(const std::string& text) {
    const std::uint8_t attribute = colour(kColourUserText);
    TextWindow& window = *input_;
    std::string shown = text;
    shown.resize(static_cast<std::size_t>(window.width), ' ');
    write_string(window, shown, window.height, 1, attribute);
    set_window_cursor(window, window.height, window.width);
    scroll_window(window, ScrollDirection::kUp, attribute);
    if (!tdata_.full_screen) return;
    TextWindow& full = *full_received_;
    if (full.cursor_column != 0) output_character(full, '\n', attribute, false);
    for (char c : text) output_character(full, static_cast<std::uint8_t>(c), attribute, false);
    output_character(full, '\n', attribute, false);
}

void TerminalChannel::send_text(std::string_view text) {
    if (channel_ == nullptr) return;
    channel_->send_ring.put(text);
}

void TerminalChannel::type_text(const std::string& text) {
    // Keys out of typed text that ask for more typed text go one level deeper.
    typed_.prepend(text, last_key_typed_);
}

void TerminalChannel::play_sound(const std::string& event) {
    if (station_switches().sounds_on && services_.play_sound) services_.play_sound(event);
}

void TerminalChannel::dispatch(int code) {
    const std::int32_t key = -code;
    if (code >= 84 && code <= 93) {
        type_text(settings_.function_keys[static_cast<std::size_t>(code - 84)].shift_text);
        return;
    }
    if (code >= 94 && code <= 103) {
        type_text(settings_.function_keys[static_cast<std::size_t>(code - 94)].ctrl_text);
        return;
    }
    if (code >= 108 && code <= 111) {
        receiving_meanwhile([&] { show_saved_screen(code - 107, settings_.home); });
        return;
    }
    switch (code) {
        case 59:  // F1
            toggle_capture();
            break;
        case 60:  // F2
            toggle_sending();
            break;
        case 61:  // F3
            if (tdata_.capture_on) tdata_.capture_paused = !tdata_.capture_paused;
            break;
        case 68:  // F10
            screen_dump(received_window(), settings_.home);
            break;
        case 104: {  // Alt-F1
            std::array<FunctionKeyLabels, 10> labels;
            for (std::size_t i = 0; i < labels.size(); ++i)
                labels[i] = {settings_.function_keys[i].shift_help,
                             settings_.function_keys[i].ctrl_help};
            receiving_meanwhile([&] { show_function_key_help(labels); });
            break;
        }
        case 112:  // Alt-F9
            station_switches().sysop_available = !station_switches().sysop_available;
            // A silent toggle would leave the sysop unaware that callers can no longer page him.
            window_printf(received_window(), colour(kColourTncText),
                          "\nSysop is %savailable for chat",
                          station_switches().sysop_available ? "" : "not ");
            break;
        case 73:  // Page Up
            if (!tdata_.sending) viewer();
            break;
        case 15:  // Shift-Tab
            history_recall();
            break;
        case 116:  // Ctrl-Right
            clear_received_window();
            break;
        case 117:  // Ctrl-End
            if (services_.command_mode) services_.command_mode();
            break;
        case 48:  // Alt-B
            station_switches().sounds_on = !station_switches().sounds_on;
            break;
        case 46:  // Alt-C
            if (std::optional<std::string> text = connect_directory(in_home("connect.txt")))
                type_text(*text);
            break;
        case 32:  // Alt-D
            browse_files(in_home(std::string(kDefaultFilePattern)));
            break;
        case 18:  // Alt-E
            edit_what();
            break;
        case 34:  // Alt-G
            script_prompt();
            break;
        case 35:  // Alt-H
            receiving_meanwhile([] { show_alt_key_help(); });
            break;
        case 50:  // Alt-M
            toggle_monitor();
            break;
        case 49:  // Alt-N
            notepad();
            break;
        case 25:  // Alt-P
            tdata_.printer_echo = !tdata_.printer_echo;
            break;
        case 16:  // Alt-Q
            replay();
            break;
        case 19:  // Alt-R
            resync();
            break;
        case 31:  // Alt-S
            show_settings(in_home("korvax.ini"));
            break;
        case 20: {  // Alt-T
            type_text(
                date_time_text(platform::local_time_less_bst(wall_time(), settings_.bst_hours)));
            break;
        }
        case 44:  // Alt-Z
            toggle_full_screen();
            break;
        case 24:  // Alt-O
            if (services_.local_mailbox) {
                services_.local_mailbox(*this);
                show_input_line();
            } else if (services_.station_key) {
                services_.station_key(key);
            }
            break;
        case 23:  // Alt-I, L: the information box and the locator calculator
        case 38:
            if (services_.station_key) receiving_meanwhile([&] { services_.station_key(key); });
            break;
        case 81:  // Page Down: the bulletin list
            if (services_.bulletin_listing) {
                bulletin_list();
                break;
            }
            if (services_.station_key) services_.station_key(key);
            break;
        case 62:  // F4, F5: YAPP
        case 63:
        case 22:  // Alt-U
            if (services_.station_key) services_.station_key(key);
            break;
        default:
            break;
    }
}

// --- capture, upload, replay ------------------------------------------------------------------

std::string TerminalChannel::in_home(const std::string& name) const {
    if (name.empty() || name.front() == '/') return name;
    return settings_.home + name;
}

void TerminalChannel::toggle_capture() {
    if (tdata_.capture_on) {
        close_capture();
        return;
    }
    tdata_.capture_paused = false;
    const std::optional<std::string> name = ask_filename(" Download File ");
    if (!name) return;
    const std::string path = in_home(*name);
    struct stat info {};
    const bool exists = ::lstat(path.c_str(), &info) == 0;
    if (exists && ask_yes_no("File Exists - Overwrite ?", 1) != 0) return;
    // A file of our own: never through a link, and a new one only where none is.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exists ? O_TRUNC : O_EXCL);
    capture_fd_ = ::open(path.c_str(), flags, 0644);
    if (capture_fd_ < 0) return;
    if (exists && (::fstat(capture_fd_, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(capture_fd_);
        capture_fd_ = -1;
        return;
    }
    tdata_.capture_on = true;
    tdata_.capture_bytes = 0;
}

void TerminalChannel::write_capture(std::uint8_t byte) {
    if (capture_fd_ < 0) return;
    if (byte == '\n') capture_buffer_.push_back('\r');
    capture_buffer_.push_back(static_cast<char>(byte));
    if (capture_buffer_.size() >= kCaptureFlushBytes) flush_capture();
}

// A write error loses what could not be written; capture goes on (nothing to tell the sysop
// that the file would not hold either).
void TerminalChannel::flush_capture() {
    std::string_view rest = capture_buffer_;
    while (capture_fd_ >= 0 && !rest.empty()) {
        const ssize_t written = ::write(capture_fd_, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        tdata_.capture_bytes += written;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    capture_buffer_.clear();
}

void TerminalChannel::close_capture() {
    tdata_.capture_on = false;
    tdata_.capture_paused = false;
    if (capture_fd_ < 0) return;
    capture_buffer_.push_back(static_cast<char>(kCtrlZ));
    flush_capture();
    ::close(capture_fd_);
    capture_fd_ = -1;
}

void TerminalChannel::toggle_sending() {
    if (tdata_.sending) {
        stop_sending();
        return;
    }
    const int what = pick(" Upload What ? ", {"File", "Clipboard"});
    if (what == 0) {
        const std::optional<std::string> name = ask_filename(" Upload File ");
        if (!name || !upload_.open(in_home(*name))) return;
    } else if (what == 1) {
        if (!upload_.open_text(clipboard_text())) return;
    } else {
        return;
    }
    tdata_.sending = true;
    tdata_.send_remaining = upload_.remaining();
}

void TerminalChannel::stop_sending() {
    tdata_.sending = false;
    tdata_.send_remaining = 0;
    upload_.close();
}

void TerminalChannel::replay() {
    const std::optional<std::string> name = ask_filename(" Input From File ");
    replay_.close();
    if (name) replay_.open(in_home(*name));
}

void TerminalChannel::bulletin_list() {
    const std::string listing = services_.bulletin_listing();
    if (listing.empty()) return;
    const bool monitor = monitor_on_;
    if (monitor) toggle_monitor();
    const std::vector<std::uint64_t> positions = run_bulletin_list_viewer(listing);
    if (monitor) toggle_monitor();
    if (!positions.empty() && services_.grab_bulletins) services_.grab_bulletins(*this, positions);
}

void TerminalChannel::viewer() {
    const bool monitor = monitor_on_;
    if (monitor) toggle_monitor();
    ViewerActions actions;
    actions.notepad = [this] { notepad(); };
    actions.function_key_help = [this] { dispatch(104); };
    actions.station_directory = settings_.home;
    run_scrollback_viewer(history_, actions);
    if (monitor) toggle_monitor();
}

// Shift-Tab: steps back through the lines sent; Enter takes the one shown, Space leaves it.
void TerminalChannel::history_recall() {
    TextWindow& window = typed_window();
    const std::uint8_t attribute = colour(kColourUserText);
    sent_history_.reset_recall();
    std::string shown = sent_history_.recall();
    for (;;) {
        std::string row = shown;
        row.resize(static_cast<std::size_t>(window.width), ' ');
        write_string(window, row, window.height, 1, attribute);
        set_window_cursor(window, window.height, static_cast<int>(shown.size()) + 1);
        const std::int32_t key = getkey(0);
        if (key == key::kShiftTab) {
            shown = sent_history_.recall();
            continue;
        }
        if (key == key::kEnter) input_line_.set_text(shown);
        break;
    }
    show_input_line();
}

void TerminalChannel::password_answer() {
    if (ask_yes_no("Enter Password", 0) != 0) return;
    std::vector<std::string> lines;
    collected_lines_ = &lines;
    const std::uint64_t deadline = now_ms() + kChallengeDeadlineMs;
    std::uint64_t last_line_at = 0;
    std::size_t seen = 0;
    bool aborted = false;
    while (lines.size() < kChallengeLines) {
        if (take_received() && lines.size() != seen) {
            seen = lines.size();
            last_line_at = now_ms();
        }
        if (scheduler().take_key() != 0 || quit_requested() || channel_ == nullptr ||
            !channel_->active() || now_ms() >= deadline) {
            aborted = lines.empty();
            break;
        }
        // The challenge is usually one line: once it has come and the link is quiet, answer.
        if (!lines.empty() && now_ms() >= last_line_at + kChallengeQuietMs) break;
        scheduler().runtime().wake_at(
            std::min(deadline, last_line_at != 0 ? last_line_at + kChallengeQuietMs : deadline));
        wait_for_event();
    }
    collected_lines_ = nullptr;
    if (aborted || lines.empty()) return;
    static std::minstd_rand random(static_cast<unsigned>(wall_time()));
    const std::optional<std::string> answer = answer_password_challenge(
        lines, settings_.password_table, settings_.sysop_password, static_cast<unsigned>(random()));
    if (!answer) {
        logprintf("Password challenge not answered: a position lies outside the password\r\n");
        return;
    }
    send_text(*answer);
    send_text("\r");
}

void TerminalChannel::edit_what() {
    const int what = pick(" Edit What ? ", {"File", "Clipboard"});
    if (what == 0) {
        if (const std::optional<std::string> name = ask_filename(" Edit File "))
            edit_text_file(in_home(*name), " " + *name + " ", screen().rows(), kScreenColumns, 1,
                           1);
    } else if (what == 1) {
        edit_text(clipboard_text(), " Clipboard ");
    }
    show_input_line();
}

void TerminalChannel::script_prompt() {
    bool left_empty = false;
    const std::optional<std::string> name = ask_filename(" Perform Script ", &left_empty);
    // Return on an empty name is how the sysop stops the script that is running.
    if (left_empty) script_.stop();
    if (!name) return;
    const std::string path = script_path(*name);
    if (!start_attended(path)) show_line("error : cannot open script file '" + path + "'");
}

// The sysop names a script of the script folder; a name that is no file there is taken from
// the station directory, and a full path as it stands.
std::string TerminalChannel::script_path(const std::string& name) const {
    if (name.empty() || name.front() == '/') return name;
    const std::string in_scripts = in_home("script/" + name);
    struct stat info {};
    if (::stat(in_scripts.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return in_scripts;
    return in_home(name);
}

void TerminalChannel::notepad() {
    edit_text_file(in_home("notepad." + std::to_string(number_)), " Notepad Editor ", 15, 52, 1,
                   29);
    show_input_line();
}

void TerminalChannel::resync() {
    if (services_.fbb_resync && channel_ != nullptr) services_.fbb_resync(channel_->port);
}

void TerminalChannel::clear_received_window() {
    TextWindow& window = received_window();
    screen().current_attribute = colour(kColourTncText);
    clear_window(window);
    screen().current_attribute = 7;
    set_window_cursor(window, window.height, 1);
}

bool TerminalChannel::start_script_if_present(const std::string& name) {
    const std::string path = in_home("script/" + name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return start_attended(path);
}

bool TerminalChannel::start_attended(const std::string& path) {
    unattended_ = false;
    return script_.start(path);
}

void TerminalChannel::display(std::string_view text) {
    TextWindow& window = typed_window();
    for (char c : text) {
        if (c == '\r') c = '\n';
        output_character(window, static_cast<std::uint8_t>(c), colour(kColourUserText), false);
    }
    show_input_line();
}

void TerminalChannel::start_capture(int fd) {
    close_capture();
    capture_fd_ = fd;
    tdata_.capture_on = fd >= 0;
    tdata_.capture_paused = false;
    tdata_.capture_bytes = 0;
}

// An unattended script's error is logged and shown as a line: a box waiting for a key that
// nobody presses would hold up every timed event after it.
void TerminalChannel::show_error(std::string_view text) {
    if (unattended_) {
        show_line(" System Error: " + std::string(text));
        return;
    }
    receiving_meanwhile(
        [&] { message_box(" System Error ", std::string(text), " Press Any Key "); });
}

// A line of the station's own on the received-text window.
void TerminalChannel::show_line(const std::string& text) {
    TextWindow& window = received_window();
    if (window.cursor_column != 0) output_character(window, '\n', colour(kColourTncText), false);
    for (char c : text)
        output_character(window, static_cast<std::uint8_t>(c), colour(kColourTncText), false);
    output_character(window, '\n', colour(kColourTncText), false);
}

// One round of the terminal's work; true when anything moved.
bool TerminalChannel::loop_pass() {
    bool busy = take_received();
    watch_link();
    if (type_upload()) busy = true;
    if (const std::int32_t key = next_key(room_to_type())) {
        handle_key(key);
        busy = true;
    }
    if (script_.poll()) busy = true;
    const std::time_t now = wall_time();
    if (now != last_second_) {
        last_second_ = now;
        every_second();
    }
    return busy;
}

// The timetable and the mail collections are the last terminal channel's: it takes their
// scripts one at a time, whenever it runs none and its link is down.
void TerminalChannel::every_second() {
    if (number_ != settings_.last_channel) return;
    const std::time_t station_now = station_clock_seconds(wall_time(), settings_.bst_hours);
    for (const std::string& script : timed_events_.due(in_home("tnc.tim"), station_now))
        if (!station_events_.add(StationEventKind::timed_script, script))
            logprintf("Timed script %s not run: too many scripts waiting\r\n", script.c_str());
    for (const std::string& refused : timed_events_.take_refused()) {
        show_line(refused);
        logprintf("%s\r\n", refused.c_str());
    }
    // The monitor keeps its own bounded list; only as many as there is room for are taken.
    while (services_.take_mail_event && station_events_.size() < StationEvents::kLimit) {
        const std::optional<std::string> call = services_.take_mail_event();
        if (!call) break;
        station_events_.add(StationEventKind::mail_collection, *call);
    }
    start_unattended();
}

void TerminalChannel::start_unattended() {
    if (script_.running() || (channel_ != nullptr && channel_->active())) return;
    const std::optional<StationEvent> event = station_events_.take();
    if (!event) return;
    const std::string path = station_event_path(settings_.home, *event);
    unattended_ = true;
    if (script_.start(path, true)) return;
    unattended_ = false;
    const std::string text = station_event_missing_text(*event, path);
    show_line(text);
    logprintf("%s\r\n", text.c_str());
}

// The exit script runs with the terminal working as ever, but for a deadline: a script that
// waits for what never comes must not keep the program (and the TNC's reset) from ending.
void TerminalChannel::run_exit_script() {
    if (!start_script_if_present("tncexit." + std::to_string(number_))) return;
    exiting_ = true;
    const std::uint32_t quits = scheduler().runtime().quits_taken();
    const std::uint64_t deadline = now_ms() + kExitScriptDeadlineMs;
    while (script_.running()) {
        if (exit_cut_short_ || scheduler().runtime().quits_taken() != quits ||
            now_ms() >= deadline) {
            logprintf("Exit script of channel %d stopped: %s\r\n", number_,
                      now_ms() >= deadline ? "it ran past its deadline" : "quit again");
            script_.stop();
            break;
        }
        if (loop_pass()) {
            yieldtask();
        } else {
            scheduler().runtime().wake_at(deadline);
            if (pause_until_ > now_ms()) scheduler().runtime().wake_at(pause_until_);
            if (const auto due = script_.deadline()) scheduler().runtime().wake_at(*due);
            wait_for_event();
        }
    }
    exiting_ = false;
}

// --- the task ---------------------------------------------------------------------------------

void TerminalChannel::run() {
    GDATA->tdata = &tdata_;
    tdata_.status_text.assign(kStatusTextLength, ' ');
    create_windows();
    point_gdata_at_windows();
    // Brought to the front before its windows existed (the first terminal channel).
    if (in_front()) rearrange([] {});
    GDATA->key_source = [this] { return key_source(); };
    if (number_ == settings_.last_channel && services_.unread_mail && services_.unread_mail()) {
        station_switches().mail_waiting = true;
        play_sound("NewMail");
    }
    show_input_line();
    // The TNC shows its prompt.
    send_text("\r");
    last_second_ = wall_time();
    if (!settings_.startup_script.empty()) {
        const std::string path = in_home(settings_.startup_script);
        if (!start_attended(path)) show_line("error : cannot open script file '" + path + "'");
    } else {
        start_script_if_present("tncinit." + std::to_string(number_));
    }

    while (!exit_confirmed_ && !quit_requested()) {
        if (loop_pass()) {
            yieldtask();
        } else {
            if (const auto due = script_.deadline()) scheduler().runtime().wake_at(*due);
            if (pause_until_ > now_ms()) scheduler().runtime().wake_at(pause_until_);
            // The clock of the timed events and the mail collections.
            if (number_ == settings_.last_channel)
                scheduler().runtime().wake_at(now_ms() + 1000 - now_ms() % 1000);
            wait_for_event();
        }
    }
    run_exit_script();
    if (exit_confirmed_) scheduler().runtime().post_quit(0);

    close_capture();
    stop_sending();
    replay_.close();
    GDATA->key_source = nullptr;
    if (in_front())
        rearrange([] {
            GDATA->monitor_shown = false;
            GDATA->background_window = GDATA->main_window = GDATA->input_window = nullptr;
        });
    GDATA->monitor_shown = false;
    GDATA->background_window = GDATA->main_window = GDATA->input_window = nullptr;
    GDATA->tdata = nullptr;
}

}  // namespace

void run_terminal_channel(const TerminalSettings& settings, const TerminalServices& services) {
    TerminalChannel terminal(settings, services);
    terminal.run();
}

}  // namespace korvax::terminal
