// src/pms: the user file pms/pms.usr, an array of 75-byte UserRecord entries (see
// store_records.h for the layout). The MessageStore opens it with the rest of the base and
// hands it out through MessageStore::users(); the store keeps the user count of pms.sys equal
// to the number of whole records here.
//
// A user is addressed by its record index (0 = the first user ever registered, who became
// sysop); UserFile::position(index) is the byte offset that the session keeps as the user's
// handle and passes to external programs.
//
// Every change is on the disk when the call returns: add and update write the record and sync
// the file; remove writes a new file without the record, syncs it and renames it over the old
// one, so a crash leaves either the old file or the new one. Removing a user shifts the indexes
// of every later user down by one.
//
// Calls that fail return false / nullopt; the caller reports a failed add, update or remove as
// the fatal "Error Accessing - " + path() (korvax::fatal_error), as for any base file. A failed
// write of the user count into pms.sys is reported by the store itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pms/durable_file.h"
#include "pms/store_records.h"

namespace korvax::pms {

class UserFile {
  public:
    // Told after every change in the number of users (add, remove), with the new count.
    using CountChanged = std::function<void(std::uint32_t count)>;

    UserFile() = default;

    // Opens path read-write (create: make it when missing, empty). A file that ends in a part
    // of a record is cut back to whole records; repaired_bytes tells how many bytes went.
    bool open(const std::string& path, bool create, std::uint64_t* repaired_bytes = nullptr);
    void close() { file_.close(); }
    bool is_open() const { return file_.is_open(); }
    const std::string& path() const { return path_; }
    void on_count_changed(CountChanged callback) { count_changed_ = std::move(callback); }

    // Whole records in the file.
    std::uint32_t count() const;
    static std::uint64_t position(std::uint32_t index) {
        return static_cast<std::uint64_t>(index) * kUserRecordSize;
    }

    // Walks from record 0 and compares the call field exactly.
    std::optional<std::uint32_t> find(std::string_view call) const;
    std::optional<UserRecord> read(std::uint32_t index) const;
    // Every record, in file order.
    std::vector<UserRecord> read_all() const;

    // Appends the record; gives its index.
    std::optional<std::uint32_t> add(const UserRecord& record);
    bool update(std::uint32_t index, const UserRecord& record);
    bool remove(std::uint32_t index);

  private:
    std::string path_;
    DurableFile file_;
    CountChanged count_changed_;
};

}  // namespace korvax::pms
