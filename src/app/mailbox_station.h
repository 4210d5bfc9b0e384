// The mailbox as the station runs it: the message store, the session table and the log, opened
// at start-up; one task per mailbox channel that serves each caller; the engine's periodic
// import of mail.in; and what follows a change of the base (the sysop's new-mail indication and
// the ports' mailbox beacon text).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/startup.h"
#include "node/service_link.h"
#include "platform/clock.h"
#include "pms/channel_table.h"
#include "pms/companions.h"
#include "pms/message_store.h"
#include "pms/pms_log.h"
#include "pms/session.h"
#include "pms/user_commands.h"
#include "pms/white_pages.h"
#include "terminal/terminal_channel.h"

namespace korvax {

class MailboxStation {
  public:
    // `play_sound` plays a [Sounds] event; `mail_changed` is told whether the sysop has unread
    // mail after every change of the base.
    // `commands` brings what the user commands need of the rest of the station (the heard
    // list, paging the sysop, the chat); the secret and the sysop-available switch are added.
    MailboxStation(ax25::PacketEngine& engine, const std::string& home,
                   const platform::Clock& clock,
                   std::function<void(std::string_view event)> play_sound,
                   std::function<void(bool sysop_mail)> mail_changed,
                   pms::UserCommandConfig commands);
    ~MailboxStation();

    // Opens (and repairs) the base; a base that cannot be opened is fatal.
    void open();
    // The body of a mailbox channel's task: serves every caller of the current task's channel
    // until the program ends. `wait` is how it waits between callers (it takes the task's keys
    // while its screen is in front); each session's traffic shows through `echo`.
    void channel_task(const std::function<void()>& wait, const node::TrafficEcho* echo);
    // Alt-O: a session of the sysop at the keyboard, on a terminal channel's screen.
    void local_session(terminal::TerminalConsole& console);
    // The mail import's own task, until the program ends: imports mail.in when it is due,
    // yielding between messages so that frames and link timers go on during a long import,
    // and sleeps until it is due again. `sleep_for_ms` waits, yielding, at most that long.
    void import_task(const std::function<void(std::uint64_t ms)>& sleep_for_ms);
    // The new-mail indication and every port's beacon text, from the base as it is now.
    void base_changed();

    pms::MessageStore& store() { return store_; }
    pms::Mailbox& mailbox() { return mailbox_; }
    const pms::PmsLog& log() const { return log_; }

  private:
    pms::StoreHooks store_hooks();
    // The runner of the external programs, made on first use inside a task (it needs the
    // scheduler's runtime for its reply windows); null outside the tasks.
    pms::CompanionRunner* companions();

    ax25::PacketEngine& engine_;
    std::function<void(std::string_view)> play_sound_;
    std::function<void(bool)> mail_changed_;
    pms::MessageStore store_;
    pms::ChannelTable table_;
    pms::PmsLog log_;
    pms::Mailbox mailbox_;
    pms::WhitePages white_pages_;
    pms::UserCommands user_commands_;
    std::string home_;
    std::unique_ptr<pms::CompanionRunner> companions_;
};

}  // namespace korvax
