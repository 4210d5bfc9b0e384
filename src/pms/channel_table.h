// src/pms: the table of mailbox sessions, one entry per session that may run at once.
//
// Entries are numbered from 1 as the users see them ("SM 3 ...", the DS listing): 1 ... NumPMS
// belong to the mailbox channels, the entries after them to sessions entered from the node or
// from the keyboard. An entry is busy while it holds a callsign; the number of busy entries
// decides whether base-wide work (zap, tidy, removing a user) may run: it needs exactly one.
//
// The table also carries the channel messages of the SM command: text queued for an entry and
// sent by that session before its next prompt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::pms {

inline constexpr int kMaxSessions = 20;

// What a session is doing, for the sysop's DS listing; it steers nothing.
enum class SessionState : std::uint8_t {
    LoggingOn = 0,
    MailTransfer = 1,
    AtPrompt = 2,
    LoggingOff = 3,
    Chatting = 4,
    Downloading = 5,
    Editing = 6,
    Converting = 7,
    ReadingHelp = 8,
    ReadingInfo = 9,
    Killing = 10,
    Listing = 11,
    Reading = 12,
    Sending = 13,
    Tidying = 14,
    Uploading = 15,
    Version = 16,
    FileInformation = 17,
    ExpertMode = 18,
    Users = 19,
    Stats = 20,
    Copying = 21,
    SysopMode = 22,
    DosCommands = 23,
    Jheard = 24,
    ExternalServer = 25,
};

// "Logging On", "At PMS Prompt", ...
std::string_view state_words(SessionState state);

class ChannelTable {
  public:
    struct Entry {
        std::string callsign;  // empty: free
        std::string name;      // empty until the caller is known
        SessionState state = SessionState::LoggingOn;
        std::vector<std::string> messages;  // SM texts waiting for the next prompt
    };

    // Valid entries are 1 ... kMaxSessions.
    static bool valid(int channel) { return channel >= 1 && channel <= kMaxSessions; }

    const Entry& entry(int channel) const;
    bool busy(int channel) const { return valid(channel) && !entry(channel).callsign.empty(); }
    int busy_count() const;

    // Takes the entry for a session of callsign, state LoggingOn. False when it is invalid or
    // busy.
    bool take(int channel, std::string_view callsign);
    // Takes the first free entry after `after` (the mailbox channels); none when all are busy.
    std::optional<int> take_free(int after, std::string_view callsign);
    // Frees the entry and drops its waiting messages.
    void release(int channel);

    void set_state(int channel, SessionState state);
    void set_name(int channel, std::string_view name);

    // Queues a channel message for a busy entry; false when the entry is free or invalid.
    bool queue_message(int channel, std::string text);
    // The waiting messages, oldest first, removed from the entry.
    std::vector<std::string> take_messages(int channel);

  private:
    Entry* mutable_entry(int channel);

    std::array<Entry, kMaxSessions> entries_{};
};

}  // namespace korvax::pms
