// The bulletin list (Page Down on a terminal channel): the home mailbox's captured
// announcements, newest first, from which the sysop marks the bulletins to fetch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvax::terminal {

struct BulletinEntry {
    std::string text;            // the line's first 80 characters
    std::uint64_t position = 0;  // where the line starts in the listing
    bool selected = false;
};

// The listing read from 48500 bytes before its end (from its start when shorter), at most 500
// lines of at most 256 characters, newest first. Empty when the file is missing or not a
// regular file.
std::vector<BulletinEntry> index_bulletin_listing(const std::string& path);

// The viewer's state, apart from the screen: the bar over `rows` visible rows.
class BulletinList {
  public:
    static constexpr std::size_t kMaxSelection = 250;

    BulletinList(std::vector<BulletinEntry> entries, int rows);

    enum class Outcome { open, cancelled, grab };
    // One key: moves the bar, scrolls, toggles or clears marks, or closes the list.
    Outcome key(std::int32_t key);

    const std::vector<BulletinEntry>& entries() const { return entries_; }
    int top() const { return top_; }
    int bar() const { return bar_; }
    int rows() const { return rows_; }
    // The marked lines' positions, oldest first; only the 250 oldest marks when there are more.
    std::vector<std::uint64_t> selection() const;

  private:
    int last() const { return static_cast<int>(entries_.size()) - 1; }
    int bottom() const;

    std::vector<BulletinEntry> entries_;
    int rows_;
    int top_ = 0;
    int bar_ = 0;
};

// Shows the list over the screen (the key line on the top row, the entries below) and works
// its keys until Escape or Return. The positions to fetch, oldest first; empty after Escape, or
// when nothing is marked or the listing has no lines. The caller hides the monitor around it.
std::vector<std::uint64_t> run_bulletin_list_viewer(const std::string& listing_path);

}  // namespace korvax::terminal
