/*
 * Builds and runs the mailbox on top of the packet engine. The constructor turns StationConfig
 * into settings for the message store, log, session table, white pages and user commands. It also
 * connects the mailbox's hooks to command handling, the external programs and forwarding, and
 * installs the mail and file-area options through free setter functions. open() must run before
 * any sessions are served. After that, one channel_task per mailbox channel serves callers,
 * import_task pulls in mail.in periodically, and local_session serves the sysop. The store hooks,
 * the end of every session and each import that brings in mail all call base_changed. That call
 * refreshes the sysop's unread-mail signal and the beacon text of every port.
 */
#include "app/mailbox_station.h"

#include <ctime>

#include "ax25/channel.h"
#include "node/service_link.h"
#include "pms/companion_hooks.h"
#include "pms/fbb_forwarding.h"
#include "pms/file_areas.h"
#include "pms/forwarding.h"
#include "pms/mail_commands.h"
#include "pms/mailbox_commands.h"
#include "runtime/fatal.h"
#include "runtime/log.h"
#include "runtime/scheduler.h"
#include "yapp/mailbox_transfers.h"

namespace korvax {

namespace {

// The sysop at the keyboard: the session's text shows on the terminal's screen, and what the
// sysop types is echoed there as it is read.
class LocalSessionLink final : public pms::SessionLink {
  public:
    explicit LocalSessionLink(terminal::TerminalConsole& console) : console_(console) {}

    bool connected() const override { return !quit_requested(); }
    bool down() const override { return quit_requested(); }
    int read() override {
        // Keys of 0 or below, and codes above 255, return -1 the same way as when no key is
        // waiting.
        const std::int32_t key = console_.key();
        if (key <= 0 || key > 255) return -1;
        const char typed = static_cast<char>(key);
        // Each typed character is echoed to the screen at the moment it is read.
        console_.show(std::string_view(&typed, 1));
        return key;
    }
    int peek() const override { return -1; }
    void write(std::string_view text) override { console_.show(text); }
    // Output counts as drained at once, because show writes to the console directly.
    bool output_drained() const override { return true; }
    void request_disconnect() override {}
    void discard_input() override {}

  private:
    terminal::TerminalConsole& console_;
};

pms::StoreConfig store_config(const ax25::StationConfig& config, const std::string& home) {
    pms::StoreConfig store;
    store.home = home;
    store.sysop = config.sysop;
    store.fwd_text = config.fwd_text;
    store.my_bbs = config.my_bbs;
    store.route = config.route;
    store.bst_hours = config.bst;
    store.max_message_bytes = config.max_message_bytes;
    return store;
}

pms::WhitePagesSettings white_pages_settings(const std::string& home, const platform::Clock& clock,
                                             int bst_hours) {
    pms::WhitePagesSettings settings;
    settings.home = home;
    settings.clock = &clock;
    settings.bst_hours = bst_hours;
    // Each white-pages report goes to the log followed by CR LF.
    settings.report = [](const std::string& text) { logprintf("%s\r\n", text.c_str()); };
    return settings;
}

pms::UserCommandConfig user_command_config(const ax25::StationConfig& config,
                                           pms::UserCommandConfig commands) {
    commands.secret = pms::parse_station_secret(config.secret);
    // The switch is read again on every call, so a change by the sysop applies to the next
    // command.
    commands.sysop_available = [] { return terminal::station_switches().sysop_available; };
    return commands;
}

// The file areas of korvax.ini, and DY / UY run on the YAPP engine over the session's link.
pms::FileAreaOptions file_area_options(const ax25::StationConfig& config) {
    pms::FileAreaOptions options;
    for (const ax25::FileArea& area : config.file_areas)
        options.areas.push_back(
            {area.area, area.path, area.description, area.download, area.upload});
    // upload_reserve is set only for a positive MaxSize; otherwise the FileAreaOptions default
    // stays.
    if (config.max_size > 0) options.upload_reserve = static_cast<std::uint64_t>(config.max_size);
    options.yapp = yapp::run_mailbox_transfer;
    options.set_clock = [](std::time_t at) {
        const timespec when{at, 0};
        // Sets the system real-time clock and returns false when clock_settime fails, for example
        // when the process lacks permission.
        return ::clock_settime(CLOCK_REALTIME, &when) == 0;
    };
    return options;
}

pms::SessionConfig session_config(const ax25::StationConfig& config) {
    pms::SessionConfig session;
    session.sysop = config.sysop;
    session.board_name = config.board_name;
    session.normal_prompt = config.normal_prompt;
    session.expert_prompt = config.expert_prompt;
    session.sysop_prompt = config.sysop_prompt;
    session.num_pms = config.num_pms;
    return session;
}

}  // namespace

MailboxStation::MailboxStation(ax25::PacketEngine& engine, const std::string& home,
                               const platform::Clock& clock,
                               std::function<void(std::string_view event)> play_sound,
                               std::function<void(bool sysop_mail)> mail_changed,
                               pms::UserCommandConfig commands)
    : engine_(engine),
      play_sound_(std::move(play_sound)),
      mail_changed_(std::move(mail_changed)),
      store_(store_config(engine.config, home), clock, store_hooks()),
      log_(pms::PmsLogSettings{home, engine.config.pms_log, engine.config.bst}, clock),
      mailbox_{store_, table_, log_, clock, session_config(engine.config), {}},
      white_pages_(white_pages_settings(home, clock, engine.config.bst)),
      user_commands_(mailbox_, user_command_config(engine.config, std::move(commands))),
      home_(home) {
    // A finished session can change the base, so every session end refreshes the unread flag and
    // the beacon text.
    mailbox_.hooks.ended = [this] { base_changed(); };
    pms::MailOptions options;
    options.open_mail = engine.config.third_party;
    options.white_pages = [this](std::string_view call) -> std::optional<std::string> {
        // A record whose home_bbs is empty counts as not found.
        if (std::optional<pms::WpRecord> record = white_pages_.lookup(call))
            if (!record->home_bbs.empty()) return record->home_bbs;
        return std::nullopt;
    };
    pms::set_mail_options(std::move(options));
    pms::set_file_area_options(file_area_options(engine.config));
    mailbox_.hooks.command = [this](pms::Session& session, const std::string& line) {
        return pms::run_mailbox_command(session, line, &white_pages_);
    };
    mailbox_.hooks.connect_filter = [this](pms::Session& session) {
        pms::CompanionRunner* runner = companions();
        // Outside a task there is no runner, so connections go ahead unfiltered and user programs
        // are reported as NotFound.
        return runner ? pms::run_connect_filter(*runner, session) : pms::FilterVerdict::Continue;
    };
    mailbox_.hooks.user_program = [this](pms::Session& session, const std::string& line) {
        pms::CompanionRunner* runner = companions();
        return runner ? pms::run_user_program(*runner, session, line)
                      : pms::ProgramOutcome::NotFound;
    };
    mailbox_.hooks.forwarding = [](pms::Session& session, const std::string& identifier, bool fbb) {
        pms::answer_forwarding_partner(session, identifier, fbb, pms::fbb_answering_side());
    };
}

pms::StoreHooks MailboxStation::store_hooks() {
    pms::StoreHooks hooks;
    // A fatal store error ends the program. The hooks below only log.
    hooks.fatal = [](const std::string& text) { fatal_error(text); };
    // A full disk or an I/O error gives up one operation; the station stays on the air.
    hooks.error = [](const std::string& text) { logprintf("%s\r\n", text.c_str()); };
    hooks.log = [this](std::string_view who, std::string_view text) { log_.write(who, text); };
    hooks.repaired = [](const std::string& text) { logprintf("%s\r\n", text.c_str()); };
    // Every new message teaches the white pages its sender's home mailbox; then the message
    // filter and the server its subject names may act on it. A server's answers are taken in
    // at once, so that the requester finds them while still connected.
    hooks.new_message = [this](const pms::IndexRecord& record, std::uint64_t position) {
        // The sender's home mailbox is learned from the message file in the store.
        white_pages_.learn_from_message_file(record.from, store_.message_path(record.number));
        pms::CompanionRunner* runner = companions();
        if (runner != nullptr &&
            pms::run_new_message_programs(*runner, store_, record, position, engine_.config.sysop,
                                          [this](std::string_view text) {
                                              log_.write("SERVER", text);
                                          }))
            store_.import_soon();
    };
    return hooks;
}

pms::CompanionRunner* MailboxStation::companions() {
    // The runner is created on the first call made while a scheduler is active and is reused after
    // that. Until it exists, calls outside a task return null.
    if (!companions_) {
        Scheduler* scheduler = Scheduler::active();
        if (scheduler == nullptr) return nullptr;
        companions_ = std::make_unique<pms::CompanionRunner>(scheduler->runtime(), home_);
    }
    return companions_.get();
}

MailboxStation::~MailboxStation() {
    // Closing the store here means the base is closed whenever the station is destroyed.
    store_.close();
}

void MailboxStation::open() {
    // The store must be open before the beacon text and unread flag in base_changed are worked out
    // from it.
    store_.open();
    white_pages_.start_up();
    base_changed();
}

void MailboxStation::channel_task(const std::function<void()>& wait,
                                  const node::TrafficEcho* echo) {
    // The channel number and the channel both come from the task that is running now, so this must
    // run inside a mailbox channel's own task.
    const int number = GDATA->channel;
    auto* channel = reinterpret_cast<ax25::Channel*>(current_channel);
    if (channel == nullptr) return;
    node::ChannelLink channel_link(*channel, engine_.link);
    node::ShownLink link(channel_link, echo);
    while (!quit_requested()) {
        // While the link is down the task just waits, and it checks again after each wait.
        if (!node::link_up(*channel)) {
            wait();
            continue;
        }
        const std::string remote = ax25::field_to_text(channel->link_template.destination);
        // The connection counter is recorded before serving. Example: if served is 5, a caller who
        // stays on after logoff keeps it at 5 and is left waiting, while a new call raises it to 6
        // and gets served.
        const std::uint32_t served = channel->connections;
        pms::serve_connection(mailbox_, link, number, remote, [this](std::string_view sound) {
            if (play_sound_) play_sound_(sound);
        });
        // A caller who stays connected after the logoff is not served twice; one who called
        // in the meantime is served.
        while (!quit_requested() && channel->active() && channel->connections == served) wait();
    }
}

void MailboxStation::local_session(terminal::TerminalConsole& console) {
    LocalSessionLink link(console);
    // The local session runs as channel 0 of kind Local, and base_changed afterwards picks up any
    // mail the sysop changed.
    pms::run_session(mailbox_, link, pms::SessionKind::Local, 0, {}, false);
    base_changed();
}

void MailboxStation::import_task(const std::function<void(std::uint64_t ms)>& sleep_for_ms) {
    while (!quit_requested()) {
        // A server may be appending its replies to mail.in right now.
        if (companions_ && companions_->busy()) companions_->wait_until_free();
        // A nonzero result means messages came in, so the unread flag and beacons are refreshed.
        if (store_.import_mail_if_due([] { yieldtask(); }) != 0) base_changed();
        // The wait is the store's remaining ticks multiplied by the tick length in milliseconds.
        sleep_for_ms(std::uint64_t{store_.ticks_until_import()} * platform::kTickMs);
    }
}

void MailboxStation::base_changed() {
    // The counters are written first, so that the unread check and the beacon text read the base
    // as it stands after the change.
    store_.write_counters();
    if (mail_changed_) mail_changed_(store_.sysop_has_unread_mail());
    const std::string beacon =
        store_.mail_beacon_text(engine_.config.btext, engine_.config.third_party);
    // Every port gets the same beacon text, built from BText and the 3rdParty switch.
    for (ax25::Port& port : engine_.ports) port.btext = beacon;
}

}  // namespace korvax
