/*
 * Serves the mailbox's file areas. It covers the naming rules for what callers type, DOS-style
 * masks, folder listings, opening downloads, taking uploads and the text tables shown to users.
 * Caller text goes through last_part and checked_name before it names a file, and lookups ignore
 * case through same_name while returning the exact name on disk. Uploads go through AreaUpload:
 * begin creates a hidden temporary file with O_EXCL, write appends while keeping a free-space
 * reserve, and commit syncs the file and hard-links it to the final name. abandon, also run by the
 * destructor, removes the temporary file.
 */
#include "pms/area_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <random>

#include "platform/files.h"
#include "pms/text.h"

namespace korvax::pms {

namespace {

// These are the characters besides ASCII letters and digits that a caller's name may hold. Slash,
// backslash, colon, space and control characters are absent, so a checked name cannot reach
// outside the folder.
constexpr std::string_view kNameSigns = "-_.!#$%&'()@^{}~+=";

char upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return upper(x) == upper(y); });
}

bool less_name(const FolderEntry& a, const FolderEntry& b) {
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                        [](char x, char y) { return upper(x) < upper(y); });
}

// Keeps what follows the last '/', '\' or ':'. For example, "A:\DIR\FILE.TXT" gives "FILE.TXT" and
// "../x" gives "x".
std::string_view last_part(std::string_view typed) {
    typed = trimmed(typed);
    const std::size_t cut = typed.find_last_of("/\\:");
    if (cut != std::string_view::npos) typed.remove_prefix(cut + 1);
    return typed;
}

bool allowed_char(char c, bool wildcards) {
    // isalnum may be true for bytes above 0x7F in some locales, so the second test keeps only
    // ASCII.
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80)
        return true;
    if (wildcards && (c == '*' || c == '?')) return true;
    return kNameSigns.find(c) != std::string_view::npos;
}

bool checked_name(std::string_view name, bool wildcards) {
    // A leading dot is refused, which rules out "." and "..", hidden files and the upload
    // temporary names.
    if (name.empty() || name.size() > kMaxCallerName || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(),
                       [&](char c) { return allowed_char(c, wildcards); });
}

// Plain glob without regard to case: "*" any run, "?" one character.
bool glob(std::string_view mask, std::string_view name) {
    // On a mismatch, the last '*' is made to take one more name character and matching resumes
    // after it. Trace for "A*C" against "ABBC": 'A' matches; '*' sets star=1 and resume=1; 'C'
    // fails against both 'B's (n moves to 2, then 3); 'C' then matches, and m ends at 3, the
    // mask's size.
    std::size_t m = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || upper(mask[m]) == upper(name[n]))) {
            ++m;
            ++n;
        } else if (m < mask.size() && mask[m] == '*') {
            star = m++;
            resume = n;
        } else if (star != std::string_view::npos) {
            m = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

std::string random_suffix() {
    // One generator, seeded once, serves every upload.
    static std::mt19937_64 generator{std::random_device{}()};
    // Keeps 48 bits, which print as exactly 12 hex digits.
    return format("%012llx", static_cast<unsigned long long>(generator() & 0xFFFFFFFFFFFFULL));
}

// Syncing the folder makes the new directory entry durable. Failures are ignored.
void sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

char yes_no(bool on) {
    return on ? 'Y' : 'N';
}

}  // namespace

// Area names are compared exactly, with case.
const FileArea* find_area(const std::vector<FileArea>& areas, std::string_view name) {
    for (const FileArea& area : areas)
        if (area.name == name) return &area;
    return nullptr;
}

std::string area_folder(const std::string& home, const FileArea& area) {
    std::string path = area.path;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty() || path.back() != '/') path.push_back('/');
    if (path.front() != '/') path = home + path;
    return path;
}

std::optional<std::string> caller_file_name(std::string_view typed) {
    const std::string_view name = last_part(typed);
    if (!checked_name(name, false)) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> caller_file_mask(std::string_view typed) {
    // Blank input lists everything.
    if (trimmed(typed).empty()) return std::string("*.*");
    const std::string_view mask = last_part(typed);
    // A typed path ending in a separator, such as "DIR/", leaves nothing and also means
    // everything.
    if (mask.empty()) return std::string("*.*");
    if (!checked_name(mask, true)) return std::nullopt;
    return std::string(mask);
}

bool wildcard_match(std::string_view mask, std::string_view name) {
    if (mask == "*.*" || mask == "*") return true;
    if (glob(mask, name)) return true;
    // "NAME.*" also stands for a name without an extension, as "*." stands for the names
    // without one.
    if (mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*" &&
        name.find('.') == std::string_view::npos)
        return glob(mask.substr(0, mask.size() - 2), name);
    // For example, "*." matches "README" but not "A.TXT".
    if (!mask.empty() && mask.back() == '.' && name.find('.') == std::string_view::npos)
        return glob(mask.substr(0, mask.size() - 1), name);
    return false;
}

std::vector<FolderEntry> list_folder(const std::string& folder, std::string_view mask,
                                     bool with_folders) {
    std::vector<FolderEntry> entries;
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return entries;
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return entries;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // Dot names are skipped, including "." and "..", and the hidden ".part" files of uploads
        // in progress.
        if (name.empty() || name.front() == '.') continue;
        if (!wildcard_match(mask, name)) continue;
        struct stat info {};
        // With AT_SYMLINK_NOFOLLOW a link is examined as itself, so it is neither regular file nor
        // folder and is skipped. An entry removed since readdir is skipped as well.
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool is_folder = S_ISDIR(info.st_mode);
        if (!S_ISREG(info.st_mode) && !(with_folders && is_folder)) continue;
        entries.push_back({std::string(name), static_cast<std::uint64_t>(info.st_size),
                           info.st_mtime, is_folder});
    }
    ::closedir(dir);
    // The list is sorted without regard to case, as the listing shows it.
    std::sort(entries.begin(), entries.end(), less_name);
    return entries;
}

// An exact match wins. Otherwise the first case-insensitive match in sorted order is returned, so
// "readme.txt" finds "README.TXT".
std::optional<std::string> find_file(const std::string& folder, std::string_view name) {
    std::optional<std::string> found;
    for (const FolderEntry& entry : list_folder(folder, "*")) {
        if (entry.name == name) return entry.name;
        if (!found && same_name(entry.name, name)) found = entry.name;
    }
    return found;
}

std::uint64_t free_bytes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return 0;
    // f_bavail counts the blocks free to unprivileged users, multiplied by the fragment size. The
    // result is 0 when statvfs fails.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

int open_area_file(const std::string& folder, std::string_view name, std::uint64_t* size) {
    const std::optional<std::string> real = find_file(folder, name);
    if (!real) {
        // errno is set so that callers can report a missing file the same way as a failed open.
        errno = ENOENT;
        return -1;
    }
    const int fd = platform::open_regular_file(folder + *real, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && size != nullptr) {
        struct stat info {};
        *size = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    }
    return fd;
}

std::optional<AreaUpload> AreaUpload::begin(const std::string& folder, const std::string& name,
                                            std::uint64_t reserve_bytes, bool* exists) {
    if (exists != nullptr) *exists = false;
    // Any entry of that name, a folder or a link included, keeps the name taken.
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return std::nullopt;
    bool taken = false;
    // On success fdopendir takes over dir_fd and closedir closes it. On failure it has to be
    // closed by hand.
    if (DIR* dir = ::fdopendir(dir_fd)) {
        while (const dirent* entry = ::readdir(dir))
            if (same_name(entry->d_name, name)) taken = true;
        ::closedir(dir);
    } else {
        ::close(dir_fd);
        return std::nullopt;
    }
    if (taken) {
        if (exists != nullptr) *exists = true;
        return std::nullopt;
    }
    // Up to eight random names are tried. EEXIST means the name collided and another is tried; any
    // other error ends the attempt.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // The leading dot hides the file from list_folder and from every name checked_name
        // accepts.
        std::string temp = "." + name + "." + random_suffix() + ".part";
        const int fd = ::open((folder + temp).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return AreaUpload(folder, name, std::move(temp), fd, reserve_bytes);
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

AreaUpload::AreaUpload(std::string folder, std::string name, std::string temp, int fd,
                       std::uint64_t reserve)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      temp_(std::move(temp)),
      fd_(fd),
      reserve_(reserve) {}

AreaUpload::AreaUpload(AreaUpload&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      reserve_(other.reserve_),
      bytes_(other.bytes_) {
    // The moved-from object keeps no descriptor and no temporary name, so its destructor removes
    // nothing.
    other.fd_ = -1;
    other.temp_.clear();
}

AreaUpload::~AreaUpload() {
    // An upload that is never committed is deleted when the object goes away.
    abandon();
}

bool AreaUpload::over_reserve() const {
    return free_bytes(folder_) < reserve_;
}

AreaUpload::Write AreaUpload::write(std::string_view data) {
    if (fd_ < 0) return Write::Error;
    // Refuses a chunk that would eat into the reserve. With a 1 MB reserve and a 4 KB chunk, at
    // least 1 MB + 4 KB must be free.
    if (free_bytes(folder_) < reserve_ + data.size()) return Write::DiskFull;
    if (!platform::write_all(fd_, data)) return errno == ENOSPC ? Write::DiskFull : Write::Error;
    bytes_ += data.size();
    return Write::Ok;
}

bool AreaUpload::commit() {
    if (fd_ < 0) return false;
    // The data is synced before the name appears, so the final name never points at unwritten
    // data.
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    // The descriptor is cleared at once, so abandon below does not close it a second time.
    fd_ = -1;
    // link() refuses an existing name, so a file that appeared meanwhile is never replaced; the
    // scan before it finds one that differs only in case (the station is one thread, so no
    // other session runs between the two).
    bool taken = false;
    // Folders count too, so a folder named like the upload also blocks it.
    for (const FolderEntry& entry : list_folder(folder_, "*", true))
        if (same_name(entry.name, name_)) taken = true;
    if (!synced || !closed || taken ||
        ::link((folder_ + temp_).c_str(), (folder_ + name_).c_str()) != 0) {
        abandon();
        return false;
    }
    ::unlink((folder_ + temp_).c_str());
    // Clearing the name keeps abandon in the destructor from unlinking anything.
    temp_.clear();
    sync_folder(folder_);
    return true;
}

void AreaUpload::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink((folder_ + temp_).c_str());
    temp_.clear();
}

std::vector<std::string> area_table(const std::vector<FileArea>& areas) {
    std::vector<std::string> pieces;
    pieces.emplace_back(
        "\r\rArea D U Description                    Area D U Description\r"
        "==== = = ============================== ==== = = ============================== \r");
    for (std::size_t i = 0; i < areas.size(); ++i) {
        const FileArea& area = areas[i];
        // Even indexes fill the left column and end with a space; odd indexes fill the right and
        // end the row with '\r'. Three areas give one full row and one half row.
        pieces.push_back(format("%4s %c %c %-30s%c", area.name.c_str(), yes_no(area.download),
                                yes_no(area.upload), area.description.c_str(),
                                i % 2 == 0 ? ' ' : '\r'));
    }
    // Ends the row of a last area left alone in the left column.
    if (areas.size() % 2 != 0) pieces.emplace_back("\r");
    return pieces;
}

std::vector<std::string> area_file_listing(const std::string& home, const FileArea& area,
                                           std::string_view mask_text) {
    std::vector<std::string> pieces;
    pieces.push_back(format(
        "\r\rArea D U Description\r==== = = ==============================\r"
        "%4s %c %c %-30s\r\r",
        area.name.c_str(), yes_no(area.download), yes_no(area.upload), area.description.c_str()));
    std::string info;
    // The area's info file is optional; when it cannot be read, nothing is shown for it.
    if (platform::read_whole_file(home + "pms/areainfo/" + area.name + ".inf", info)) {
        std::size_t start = 0;
        while (start < info.size()) {
            std::size_t end = info.find_first_of("\r\n", start);
            if (end == std::string::npos) end = info.size();
            // Each line is cut to 81 characters and ended with CR.
            pieces.push_back(info.substr(start, std::min<std::size_t>(end - start, 81)) + "\r");
            // CR LF counts as one line end, while a lone CR or LF each end a line. So "a\r\n\r\nb"
            // gives "a", "" and "b".
            if (end < info.size() && info[end] == '\r' && end + 1 < info.size() &&
                info[end + 1] == '\n')
                ++end;
            start = end + 1;
        }
    }
    const std::string folder = area_folder(home, area);
    const std::optional<std::string> mask = caller_file_mask(mask_text);
    std::vector<FolderEntry> files;
    // A mask that fails the name rules lists no files, but the totals line still follows.
    if (mask) files = list_folder(folder, *mask);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        total += files[i].size;
        // Four files go on each row. Sizes are whole KB rounded down, so 1500 bytes shows as 1K
        // and 900 bytes as 0K.
        pieces.push_back(format("%-12s %5lluK%c", files[i].name.c_str(),
                                static_cast<unsigned long long>(files[i].size / 1024),
                                (i + 1) % 4 == 0 ? '\r' : ' '));
    }
    // Ends the last row when it holds fewer than four files.
    if (files.size() % 4 != 0) pieces.emplace_back("\r");
    pieces.push_back(format("\rTotal %d file(s) in %6lluK, %8lluK free\r",
                            static_cast<int>(files.size()),
                            static_cast<unsigned long long>(total / 1024),
                            static_cast<unsigned long long>(free_bytes(folder) / 1024)));
    return pieces;
}

}  // namespace korvax::pms
