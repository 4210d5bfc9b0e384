/*
 * Keeps a fixed array of kMaxSessions entries addressed by 1-based channel numbers, channel n
 * living in entries_[n - 1]. Out-of-range numbers never touch the array: reads get a shared empty
 * entry, and writes go through mutable_entry, whose null makes release, set_state and set_name do
 * nothing and queue_message return false. take clears the whole entry before storing the callsign,
 * so a new session inherits no name, state or messages from the one before.
 */
#include "pms/channel_table.h"

#include <utility>

namespace korvax::pms {

namespace {

// Indexed by the SessionState value, so the order must follow the enum from 0 to 25.
constexpr std::array<std::string_view, 26> kStateWords = {
    "Logging On",
    "In Mail Transfer",
    "At PMS Prompt",
    "Logging Off",
    "Chatting With Sysop",
    "Downloading A File",
    "Editing Information",
    "Converting Message to a File",
    "Reading Help Text",
    "Reading Info File",
    "Killing Mail",
    "Listing Mail",
    "Reading Mail",
    "Sending Mail",
    "Tidying Mail",
    "Uploading a File",
    "Displaying Version Information",
    "Displaying File Information",
    "Setting Expert Mode",
    "Displaying Users",
    "Displaying System Stats",
    "Copying Mail",
    "Entering Sysop Mode",
    "Entering DOS Commands",
    "Displaying JHEARD List",
    "Running External Server",
};

// Its callsign is empty, so an invalid channel reads as a free entry.
const ChannelTable::Entry kNoEntry{};

}  // namespace

std::string_view state_words(SessionState state) {
    const auto index = static_cast<std::size_t>(state);
    // A value outside the table gives an empty view.
    return index < kStateWords.size() ? kStateWords[index] : std::string_view();
}

const ChannelTable::Entry& ChannelTable::entry(int channel) const {
    return valid(channel) ? entries_[static_cast<std::size_t>(channel - 1)] : kNoEntry;
}

ChannelTable::Entry* ChannelTable::mutable_entry(int channel) {
    return valid(channel) ? &entries_[static_cast<std::size_t>(channel - 1)] : nullptr;
}

int ChannelTable::busy_count() const {
    int count = 0;
    // A non-empty callsign marks an entry busy.
    for (const Entry& e : entries_) count += e.callsign.empty() ? 0 : 1;
    return count;
}

bool ChannelTable::take(int channel, std::string_view callsign) {
    Entry* e = mutable_entry(channel);
    // An empty callsign is refused because an empty callsign is what marks an entry free.
    if (e == nullptr || !e->callsign.empty() || callsign.empty()) return false;
    *e = Entry{};
    e->callsign = std::string(callsign);
    return true;
}

std::optional<int> ChannelTable::take_free(int after, std::string_view callsign) {
    // A negative after and 0 both start at entry 1; with 4 mailbox channels, take_free(4, call)
    // tries 5 to 20, and any after of 20 or more finds none.
    for (int channel = after < 0 ? 1 : after + 1; channel <= kMaxSessions; ++channel) {
        if (take(channel, callsign)) return channel;
    }
    return std::nullopt;
}

void ChannelTable::release(int channel) {
    if (Entry* e = mutable_entry(channel)) *e = Entry{};
}

void ChannelTable::set_state(int channel, SessionState state) {
    if (Entry* e = mutable_entry(channel)) e->state = state;
}

void ChannelTable::set_name(int channel, std::string_view name) {
    if (Entry* e = mutable_entry(channel)) e->name = std::string(name);
}

bool ChannelTable::queue_message(int channel, std::string text) {
    Entry* e = mutable_entry(channel);
    if (e == nullptr || e->callsign.empty()) return false;
    e->messages.push_back(std::move(text));
    return true;
}

std::vector<std::string> ChannelTable::take_messages(int channel) {
    Entry* e = mutable_entry(channel);
    if (e == nullptr) return {};
    // exchange leaves the entry's list empty, so each message is handed out once.
    return std::exchange(e->messages, {});
}

}  // namespace korvax::pms
