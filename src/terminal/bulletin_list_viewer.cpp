/*
 * Lets the user pick lines from the tail of a bulletin listing and returns their byte offsets in
 * the file. index_bulletin_listing reads at most the last 48500 bytes, takes up to 500 lines from
 * the start of that tail, and reverses them so the last line comes first. When the file is larger,
 * the first of those lines usually starts mid-line. BulletinList holds the entries with a bar, a
 * top row and selection flags, changing them one key at a time. run_bulletin_list_viewer shows a
 * wait box while indexing, then redraws after every key until Escape or Enter, and returns offsets
 * only on Enter.
 */
#include "terminal/bulletin_list_viewer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "console/key_decoder.h"
#include "console/light_bar.h"
#include "console/screen.h"
#include "console/text_window.h"
#include "platform/files.h"
#include "runtime/scheduler.h"
#include "terminal/list_box.h"

namespace korvax::terminal {

namespace {

constexpr std::uint64_t kTailBytes = 48500;
constexpr std::size_t kMaxEntries = 500;
constexpr std::size_t kMaxLine = 256;
constexpr std::size_t kShownColumns = 80;
constexpr char kVerticalLine = '\xB3';
constexpr char kMark = '\x04';

}  // namespace

std::vector<BulletinEntry> index_bulletin_listing(const std::string& path) {
    std::vector<BulletinEntry> entries;
    // O_NOFOLLOW refuses a symbolic link at the path, and anything but a regular file gives no
    // entries.
    platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return entries;
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    // A 60000-byte file starts at offset 11500 and reads 48500 bytes.
    const std::uint64_t start = size > kTailBytes ? size - kTailBytes : 0;
    std::string tail(static_cast<std::size_t>(size - start), '\0');
    std::size_t have = 0;
    while (have < tail.size()) {
        const ssize_t got = ::pread(fd.get(), tail.data() + have, tail.size() - have,
                                    static_cast<off_t>(start + have));
        // A failed or short read keeps what arrived so far.
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    tail.resize(have);

    std::size_t at = 0;
    while (at < tail.size() && entries.size() < kMaxEntries) {
        // A line longer than the reader takes goes on as the next line, as with a fixed buffer.
        std::size_t end = tail.find('\n', at);
        std::size_t next = end == std::string::npos ? tail.size() : end + 1;
        if (end == std::string::npos) end = tail.size();
        // A 600-character line becomes entries of 255, 255 and 90 characters, and each entry is
        // then cut to 80 columns for display.
        if (end - at > kMaxLine - 1) {
            end = at + kMaxLine - 1;
            next = end;
        }
        BulletinEntry entry;
        entry.text = tail.substr(at, std::min(end - at, kShownColumns));
        while (!entry.text.empty() && entry.text.back() == '\r') entry.text.pop_back();
        // The offset is absolute in the file, not within the tail.
        entry.position = start + at;
        entries.push_back(std::move(entry));
        at = next;
    }
    // Entries were gathered in file order; reversing puts the last line first.
    std::reverse(entries.begin(), entries.end());
    return entries;
}

BulletinList::BulletinList(std::vector<BulletinEntry> entries, int rows)
    : entries_(std::move(entries)), rows_(std::max(rows, 1)) {}

// The last visible row index, never past last().
int BulletinList::bottom() const {
    return std::min(top_ + rows_ - 1, last());
}

BulletinList::Outcome BulletinList::key(std::int32_t key) {
    // An empty list cancels on any key.
    if (entries_.empty()) return Outcome::cancelled;
    // Paging moves by one row less than the window, so one row stays on screen. With last() at 49
    // and 20 rows, last_top is 30.
    const int page = std::max(rows_ - 1, 1);
    const int last_top = std::max(last() - rows_ + 1, 0);
    switch (key) {
        case key::kUp:
            if (bar_ == 0) break;
            --bar_;
            // Scrolls up just enough to keep the bar visible.
            if (bar_ < top_) top_ = bar_;
            break;
        case key::kDown:
            if (bar_ == last()) break;
            ++bar_;
            if (bar_ > top_ + rows_ - 1) ++top_;
            break;
        case key::kPageUp:
            // The first PageUp moves the bar to the top row; a second one scrolls.
            if (bar_ != top_) {
                bar_ = top_;
            } else {
                top_ = std::max(top_ - page, 0);
                bar_ = top_;
            }
            break;
        case key::kPageDown:
            // The first PageDown moves the bar to the bottom row; a second one scrolls, clamped to
            // last_top.
            if (bar_ != bottom()) {
                bar_ = bottom();
            } else {
                top_ = std::min(top_ + page, last_top);
                bar_ = bottom();
            }
            break;
        case key::kHome:
            top_ = 0;
            bar_ = 0;
            break;
        case key::kEnd:
            top_ = last_top;
            bar_ = last();
            break;
        case ' ':
            entries_[static_cast<std::size_t>(bar_)].selected =
                !entries_[static_cast<std::size_t>(bar_)].selected;
            break;
        case key::kDelete:
            for (BulletinEntry& entry : entries_) entry.selected = false;
            break;
        case key::kEscape:
            return Outcome::cancelled;
        case key::kEnter:
            return Outcome::grab;
        default:
            break;
    }
    // Movement, toggle, clear and unknown keys all keep the list open.
    return Outcome::open;
}

std::vector<std::uint64_t> BulletinList::selection() const {
    std::vector<std::uint64_t> positions;
    // Walking backwards restores file order, so offsets come out ascending; past kMaxSelection the
    // later ones are dropped.
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        if (!entry->selected) continue;
        if (positions.size() == kMaxSelection) break;
        positions.push_back(entry->position);
    }
    return positions;
}

namespace {

void draw(TextWindow& list, const BulletinList& model) {
    const std::uint8_t text = colour(kColourBrowserText);
    for (int row = 0; row < model.rows(); ++row) {
        const int index = model.top() + row;
        // Each row is 80 columns: column 0 holds the mark and the text is cut to 79. Rows past the
        // end stay blank, and the bar row uses the colour with its nibbles swapped.
        std::string shown(kShownColumns, ' ');
        if (index < static_cast<int>(model.entries().size())) {
            const BulletinEntry& entry = model.entries()[static_cast<std::size_t>(index)];
            shown[0] = entry.selected ? kMark : ' ';
            shown.replace(1, std::min(entry.text.size(), kShownColumns - 1), entry.text, 0,
                          kShownColumns - 1);
        }
        write_string(list, shown, row + 1, 1, index == model.bar() ? swap_nibbles(text) : text);
    }
}

}  // namespace

std::vector<std::uint64_t> run_bulletin_list_viewer(const std::string& listing_path) {
    std::vector<BulletinEntry> entries;
    {
        // The wait box is centred and exists only while indexing.
        TextWindowPtr wait = create_menu_box(3, 34);
        write_centred(*wait, "Please Wait - Indexing File", 1, colour(kColourMenuHeader));
        show_window(*wait, std::max(1, (screen().rows() - 3) / 2), (kScreenColumns - 34) / 2 + 1);
        entries = index_bulletin_listing(listing_path);
        destroy_window(wait);
    }
    // An unreadable or empty listing returns before any list window opens.
    if (entries.empty()) return {};

    // One screen row is kept for the key line.
    const int rows = std::max(screen().rows() - 1, 1);
    BulletinList model(std::move(entries), rows);

    // current_attribute is set before each create_window call and set back to 7 afterwards.
    screen().current_attribute = colour(kColourBrowserHeader);
    TextWindowPtr keys = create_window(1, kScreenColumns);
    screen().current_attribute = colour(kColourBrowserText);
    TextWindowPtr list = create_window(rows, kScreenColumns);
    screen().current_attribute = 7;
    std::string key_line;
    for (const char* text : {"ESC - Cancel", "Space - Toggle", "Return - Grab Selected Mail",
                             "Cursor Keys - Move Bar"}) {
        key_line += kVerticalLine;
        key_line += text;
    }
    key_line += kVerticalLine;
    write_string(*keys, key_line, 1, 1, colour(kColourBrowserHeader));
    show_window(*keys, 1, 1);
    show_window(*list, 2, 1);
    screen().show_cursor(false);
    BulletinList::Outcome outcome = BulletinList::Outcome::open;
    {
        // focus lasts only for the key loop, ending before the cursor returns and the windows go.
        const ScreenFocus focus(*list);
        draw(*list, model);
        while (outcome == BulletinList::Outcome::open) {
            outcome = model.key(getkey(0));
            draw(*list, model);
        }
    }
    screen().show_cursor(true);
    destroy_window(list);
    destroy_window(keys);
    // Escape returns nothing, as does Enter with no selection.
    if (outcome != BulletinList::Outcome::grab) return {};
    return model.selection();
}

}  // namespace korvax::terminal
