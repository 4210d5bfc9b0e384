// src/pms: the file areas' folders as callers reach them, shared by the mailbox's file commands
// and the YAPP server.
//
// A caller's file name never names anything outside its area: it is reduced to its last part,
// checked against a short list of allowed characters, and only regular files are served,
// opened without following symbolic links. Lines arrive upper-cased, so names are matched
// without regard to case. An upload goes to a hidden temporary file created exclusively and
// only becomes visible under its name when it is complete and on disk; no other caller can
// download a half-written file and a failed upload leaves nothing behind.
//
//   const FileArea* area = find_area(areas, "MAIN");
//   auto name = caller_file_name("..\\..\\KORVAX.INI");      // "KORVAX.INI", inside the area
//   int fd = open_area_file(area_folder(home, *area), *name);
//   for (const std::string& piece : area_file_listing(home, *area, "*.TXT")) session.send(piece);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::pms {

// One [FileArea<n>] section of korvax.ini.
struct FileArea {
    std::string name;         // Area: at most 4 characters, matched exactly
    std::string path;         // Path: relative to the station directory unless absolute
    std::string description;  // at most 30 characters
    bool download = false;
    bool upload = false;
};

// The area of that exact name, or null.
const FileArea* find_area(const std::vector<FileArea>& areas, std::string_view name);
// The area's folder with a trailing "/": its configured path with "\" read as "/", joined to the
// station directory `home` (ending with "/") unless it is absolute.
std::string area_folder(const std::string& home, const FileArea& area);

// Longest file name a caller may give.
inline constexpr std::size_t kMaxCallerName = 64;
// A caller's file name reduced to its last part (after the last "/", "\" or ":"). Nothing when
// that part is empty, starts with "." (hidden files and the upload's temporary files), holds a
// character other than letters, digits and "-_.!#$%&'()@^{}~+=", or is longer than
// kMaxCallerName: such a name cannot be served or written.
std::optional<std::string> caller_file_name(std::string_view typed);
// The mask of a listing reduced the same way, "*" and "?" allowed; "*.*" when nothing is left.
std::optional<std::string> caller_file_mask(std::string_view typed);

// DOS wildcard matching without regard to case: "*" any run, "?" one character; "*.*" and "*"
// match every name, with or without an extension; "ABC.*" matches "ABC" too.
bool wildcard_match(std::string_view mask, std::string_view name);

struct FolderEntry {
    std::string name;  // as it is on disk
    std::uint64_t size = 0;
    std::time_t modified = 0;
    bool folder = false;
};
// The entries of a folder matching mask, sorted by name without regard to case. Regular files
// only unless with_folders; names beginning with "." are never listed. Symbolic links are
// described as they are, never followed. Empty when the folder cannot be read.
std::vector<FolderEntry> list_folder(const std::string& folder, std::string_view mask,
                                     bool with_folders = false);
// The name on disk of the regular file in folder whose name equals name without regard to case
// (an exact match wins); nothing when there is none.
std::optional<std::string> find_file(const std::string& folder, std::string_view name);
// Free bytes for an ordinary user on the file system of path (statvfs); 0 when unknown.
std::uint64_t free_bytes(const std::string& path);

// Opens folder + the file found by find_file for reading: a regular file only, never through a
// symbolic link, never blocking. -1 when there is no such file. `size`, when given, gets its size.
int open_area_file(const std::string& folder, std::string_view name, std::uint64_t* size = nullptr);

// An upload into an area: a hidden temporary file beside its final name, created exclusively
// and without following links; commit() syncs it and links it under its name only if that name
// is still free; otherwise, and on destruction without commit, the temporary file is removed.
class AreaUpload {
  public:
    enum class Write : std::uint8_t { Ok, Error, DiskFull };

    // Nothing when a file of that name (any case) exists or the temporary file cannot be made.
    // `exists`, when given, tells the first of the two apart. Writes stop with DiskFull when
    // the file system's free space would fall below reserve_bytes.
    static std::optional<AreaUpload> begin(const std::string& folder, const std::string& name,
                                           std::uint64_t reserve_bytes, bool* exists = nullptr);
    AreaUpload(AreaUpload&& other) noexcept;
    AreaUpload& operator=(AreaUpload&&) = delete;
    AreaUpload(const AreaUpload&) = delete;
    AreaUpload& operator=(const AreaUpload&) = delete;
    ~AreaUpload();

    Write write(std::string_view data);
    // The descriptor, for a transfer engine that writes on its own.
    int fd() const { return fd_; }
    std::uint64_t bytes() const { return bytes_; }
    const std::string& name() const { return name_; }
    // Free space now is below the reserve: an engine writing through fd() checks this.
    bool over_reserve() const;
    // Synced and visible under its name; false (and nothing left) when it could not be.
    bool commit();
    // Removes the temporary file now.
    void abandon();

  private:
    AreaUpload(std::string folder, std::string name, std::string temp, int fd,
               std::uint64_t reserve);
    std::string folder_, name_, temp_;
    int fd_ = -1;
    std::uint64_t reserve_ = 0;
    std::uint64_t bytes_ = 0;
};

// Listing texts, one piece per send so that a caller's abort stops them between pieces.
// The two-column table of every area (W alone).
std::vector<std::string> area_table(const std::vector<FileArea>& areas);
// One area (W area [mask]): the header, the area line, pms/areainfo/<AREA>.inf, the matching
// files four to a line and the total line with the free space. mask is the caller's text after
// the area name (blank: every file).
std::vector<std::string> area_file_listing(const std::string& home, const FileArea& area,
                                           std::string_view mask);

}  // namespace korvax::pms
