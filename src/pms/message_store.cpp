#include "pms/message_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/files.h"
#include "ax25/callsign.h"
#include "runtime/version.h"

namespace korvax::pms {
namespace {

constexpr char kCtrlZ = '\x1A';

std::string format_u(const char* format, std::uint32_t value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Normalises a record to what the file holds: over-long fields cut to their widths.
IndexRecord as_stored(const IndexRecord& record) {
    return decode_index(encode(record));
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    return std::string(text.substr(begin, end - begin));
}

// "msg<digits>.txt" or ".tmp": the number, and whether it is the temporary file.
std::optional<std::pair<std::uint32_t, bool>> parse_message_file_name(const std::string& name) {
    if (name.size() < 8 || name.compare(0, 3, "msg") != 0) return std::nullopt;
    std::string ext = name.substr(name.size() - 4);
    if (ext != ".txt" && ext != ".tmp") return std::nullopt;
    std::string digits = name.substr(3, name.size() - 7);
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return std::make_pair(static_cast<std::uint32_t>(value), ext == ".tmp");
}

// Splits text at line ends (CR LF, or a lone LF) up to its first Ctrl-Z.
std::vector<std::string> split_message(std::string_view text) {
    auto stop = text.find(kCtrlZ);
    if (stop != std::string_view::npos) text = text.substr(0, stop);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::size_t cut = end;
        if (cut > at && text[cut - 1] == '\r') --cut;
        lines.emplace_back(text.substr(at, cut - at));
        at = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return lines;
}

// How much of a line of mail.in the reader takes at once; queue_for_import escapes by it.
constexpr std::size_t kImportPiece = 255;

// The lines of mail.in as a C reader with a 256-byte buffer gets them: at most 255 characters,
// the rest of a longer line coming as the next one; line ends removed.
class ImportReader {
  public:
    explicit ImportReader(std::string_view text, std::size_t start = 0)
        : text_(text), at_(std::min(start, text.size())) {}
    bool next(std::string& line) {
        if (at_ >= text_.size()) return false;
        std::size_t limit = std::min(text_.size(), at_ + kImportPiece);
        std::size_t end = at_;
        while (end < limit && text_[end] != '\n') ++end;
        line.assign(text_.substr(at_, end - at_));
        at_ = end < text_.size() && text_[end] == '\n' ? end + 1 : end;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
    std::size_t offset() const { return at_; }

  private:
    std::string_view text_;
    std::size_t at_;
};

// One entry of mail.in: the "#" line's offset, its parts, and where the next search starts.
struct ImportEntry {
    std::size_t start = 0;
    std::size_t end = 0;
    ImportCommand command;
    std::string subject;
    std::size_t body_start = 0;
};

// Finds the next complete entry from offset on; nullopt at the end of the text.
std::optional<ImportEntry> next_import_entry(std::string_view text, std::size_t offset) {
    ImportReader reader(text, offset);
    std::string line;
    for (;;) {
        std::size_t start = reader.offset();
        if (!reader.next(line)) return std::nullopt;
        if (line != "#") continue;
        ImportEntry entry;
        entry.start = start;
        if (!reader.next(line)) return std::nullopt;
        entry.command = parse_import_command(line);
        if (!reader.next(entry.subject)) return std::nullopt;
        entry.body_start = reader.offset();
        while (reader.next(line) && line != "/EX") {
        }
        entry.end = reader.offset();
        return entry;
    }
}

// mail.in.pos: "<offset> <number>\n", padded to a fixed size so one write replaces it whole.
constexpr std::size_t kMarkSize = 32;

bool write_mark(DurableFile& file, std::uint64_t offset, std::uint32_t number) {
    char buffer[kMarkSize + 1];
    std::snprintf(buffer, sizeof buffer, "%-20llu %-10u", static_cast<unsigned long long>(offset),
                  number);
    buffer[kMarkSize - 1] = '\n';
    return file.write_at(0, {reinterpret_cast<const std::uint8_t*>(buffer), kMarkSize}) &&
           file.sync();
}

std::pair<std::uint64_t, std::uint32_t> read_mark(const DurableFile& file) {
    std::uint8_t buffer[kMarkSize + 1] = {};
    if (file.size() != static_cast<std::int64_t>(kMarkSize) ||
        !file.read_at(0, {buffer, kMarkSize}))
        return {0, 0};
    unsigned long long offset = 0;
    unsigned number = 0;
    if (std::sscanf(reinterpret_cast<const char*>(buffer), "%llu %u", &offset, &number) != 2)
        return {0, 0};
    return {offset, number};
}

}  // namespace

ImportCommand parse_import_command(std::string_view line) {
    ImportCommand command;
    command.is_private = line.size() >= 2 && line[0] == 'S' && line[1] == 'P';
    std::string_view rest = line.size() > 3 ? line.substr(3) : std::string_view{};
    auto lt = rest.find('<');
    if (lt == std::string_view::npos) {
        command.to = trim(rest);
    } else {
        command.to = trim(rest.substr(0, lt));
        command.from = trim(rest.substr(lt + 1));
    }
    return command;
}

std::string routing_line(const std::tm& when, std::uint32_t number, std::string_view sysop,
                         std::string_view routing_suffix, std::string_view fwd_text) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "R:%02d%02d%02d/%02d%02d ", (when.tm_year + 1900) % 100,
                  when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min);
    std::string line = stamp;
    line += std::to_string(number);
    line += '@';
    line += sysop;
    line += routing_suffix;
    line += ' ';
    line += fwd_text;
    line += " KORVAX V";
    line += kVersionText;
    return line;
}

std::string date_field(const std::tm& when) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d%02d/%02d%02d", when.tm_mday, when.tm_mon + 1,
                  when.tm_hour, when.tm_min);
    return buffer;
}

std::size_t leading_routing_lines(const std::vector<std::string>& lines) {
    std::size_t count = 0;
    while (count < lines.size() && lines[count].rfind("R:", 0) == 0) ++count;
    return count;
}

std::string path_line(const std::vector<std::string>& routing_lines) {
    std::string path = "Path    : !";
    for (const std::string& line : routing_lines) {
        if (path.size() >= 240) break;
        auto at = line.find('@');
        if (at == std::string::npos) continue;
        std::size_t begin = at + 1;
        if (begin < line.size() && line[begin] == ':') ++begin;
        std::size_t end = begin;
        while (end < line.size() && std::isalnum(static_cast<unsigned char>(line[end]))) ++end;
        path.append(line, begin, end - begin);
        path += '!';
    }
    return path;
}

std::string active_messages_text(std::uint32_t active) {
    if (active == 1) return "\rThere is 1 active message\r";
    return format_u("\rThere are %u active messages\r", active);
}

std::string message_file_name(std::uint32_t number, bool temporary) {
    return format_u(temporary ? "msg%05u.tmp" : "msg%05u.txt", number);
}

std::string archive_folder_name(std::string_view from) {
    auto cut = from.find_first_of(" @");
    if (cut != std::string_view::npos) from = from.substr(0, cut);
    if (from.empty()) return kOtherArchiveFolder;
    for (char c : from) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return kOtherArchiveFolder;
    }
    return std::string(from);
}

MessageStore::MessageStore(StoreConfig config, const platform::Clock& clock, StoreHooks hooks)
    : config_(std::move(config)), clock_(clock), hooks_(std::move(hooks)) {
    users_.on_count_changed([this](std::uint32_t count) {
        counters_.users = count;
        if (!write_counters()) fault(pms_path("pms.sys"));
    });
}

MessageStore::~MessageStore() {
    close();
}

std::string MessageStore::pms_path(std::string_view name) const {
    std::string path = config_.home;
    path += "pms/";
    path += name;
    return path;
}

std::string MessageStore::message_path(std::uint32_t number, bool temporary) const {
    std::string path = pms_path("mail/");
    path += message_file_name(number, temporary);
    return path;
}

bool MessageStore::fail(const std::string& path) {
    return fail(path, errno);
}

bool MessageStore::fail(const std::string& path, int error) {
    std::string text = "Error Accessing - ";
    text += path;
    if (error != 0) {
        text += ": ";
        text += std::strerror(error);
    }
    if (hooks_.fatal) hooks_.fatal(text);
    return false;
}

bool MessageStore::fault(const std::string& path) {
    const int error = errno;
    std::string text = "Error Accessing - ";
    text += path;
    failure_text_ = "Error Accessing - " + path.substr(path.find_last_of('/') + 1);
    if (error != 0) {
        text += ": ";
        text += std::strerror(error);
    }
    if (hooks_.error) hooks_.error(text);
    errno = error;
    return false;
}

void MessageStore::repaired(const std::string& text) {
    if (hooks_.repaired) hooks_.repaired(text);
}

void MessageStore::log(std::string_view who, std::string_view text) {
    if (hooks_.log) hooks_.log(who, text);
}

std::tm MessageStore::now() const {
    std::time_t shifted = clock_.wall_time() - static_cast<std::time_t>(config_.bst_hours) * 3600;
    std::tm out{};
    localtime_r(&shifted, &out);
    return out;
}

bool MessageStore::write_counters() {
    if (!sys_.is_open()) return false;
    if (counters_on_disk_ && counters_ == disk_counters_) return true;
    CountersBytes bytes = encode(counters_);
    if (!sys_.write_at(0, bytes) || !sys_.sync()) return false;
    disk_counters_ = counters_;
    counters_on_disk_ = true;
    return true;
}

void MessageStore::close() {
    if (sys_.is_open()) write_counters();
    sys_.close();
    idx_.close();
    users_.close();
}

std::string MessageStore::routing_suffix() const {
    // Every routing line the station writes names this, and other mailboxes learn from it: it
    // comes from the sysop, never from whichever caller registered first.
    auto first_word = [](std::string_view text) {
        const std::size_t start = std::min(text.find_first_not_of(" \t"), text.size());
        text.remove_prefix(start);
        return text.substr(0, text.find_first_of(" \t"));
    };
    std::string home;
    if (auto sysop = ax25::caller_callsign(first_word(config_.sysop)))
        if (auto index = users_.find(*sysop))
            if (auto record = users_.read(*index)) home = std::string(first_word(record->homebbs));
    if (home.empty()) {
        home = std::string(first_word(config_.my_bbs));
        for (char& c : home) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return home.empty() ? std::string() : "." + home;
}

void MessageStore::rebuild_number_map() {
    by_number_.clear();
    for (std::size_t i = 0; i < records_.size(); ++i) by_number_[records_[i].number] = i;
}

std::optional<std::size_t> MessageStore::find(std::uint32_t number) const {
    auto it = by_number_.find(number);
    if (it == by_number_.end()) return std::nullopt;
    return it->second;
}

bool MessageStore::open() {
    close();
    std::error_code ignored;
    std::filesystem::create_directories(pms_path("mail"), ignored);

    const std::string sys_path = pms_path("pms.sys");
    const std::string idx_path = pms_path("pms.idx");
    const std::string usr_path = pms_path("pms.usr");
    // Before anything is repaired: a folder that cannot be listed (a mount not up yet, an I/O
    // error) would make every message look missing.
    std::set<std::uint32_t> texts;
    std::set<std::uint32_t> temps;
    if (!list_message_files(texts, temps)) return false;
    const bool fresh = !file_exists(sys_path);
    if (fresh) {
        // pms.sys last: once it exists, the other two must too.
        if (!idx_.open(idx_path, true) || !idx_.sync()) return fail(idx_path);
        if (!users_.open(usr_path, true)) return fail(usr_path);
        DurableFile made;
        if (!made.open(sys_path, true)) return fail(sys_path);
        if (!made.write_at(0, encode(SystemCounters{})) || !made.sync()) return fail(sys_path);
        sync_directory(pms_path(""));
    }
    if (!sys_.open(sys_path, false)) return fail(sys_path);
    if (!idx_.open(idx_path, false)) return fail(idx_path);
    std::uint64_t cut_users = 0;
    if (!users_.open(usr_path, false, &cut_users)) return fail(usr_path);
    if (cut_users != 0) {
        repaired(usr_path + ": cut " + std::to_string(cut_users) +
                 " bytes of a torn record from its end");
    }

    // The counters as stored; a file of the wrong size is rebuilt from the index below.
    counters_on_disk_ = false;
    std::int64_t sys_size = sys_.size();
    CountersBytes stored{};
    if (sys_size == static_cast<std::int64_t>(kCountersSize) && sys_.read_at(0, stored)) {
        disk_counters_ = decode_counters(stored);
        counters_on_disk_ = true;
    } else {
        disk_counters_ = {};
        repaired(sys_path + ": " + std::to_string(sys_size) + " bytes, rebuilt from the index");
        if (sys_size > static_cast<std::int64_t>(kCountersSize)) sys_.truncate(kCountersSize);
    }

    std::int64_t idx_size = idx_.size();
    if (idx_size < 0) return fail(idx_path);
    auto whole = static_cast<std::uint64_t>(idx_size) / kIndexRecordSize * kIndexRecordSize;
    if (whole != static_cast<std::uint64_t>(idx_size)) {
        if (!idx_.truncate(whole) || !idx_.sync()) return fail(idx_path);
        repaired(idx_path + ": cut " +
                 std::to_string(static_cast<std::uint64_t>(idx_size) - whole) +
                 " bytes of a torn record from its end");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(whole));
    if (whole != 0 && !idx_.read_at(0, bytes)) return fail(idx_path);
    records_.clear();
    records_.reserve(bytes.size() / kIndexRecordSize + 1024);
    for (std::size_t at = 0; at < bytes.size(); at += kIndexRecordSize) {
        records_.push_back(decode_index(std::span(bytes).subspan(at, kIndexRecordSize)));
    }
    rebuild_number_map();

    // Replacement files of a tidy or a user removal that a crash cut short: the old file is
    // whole, so the new one goes.
    for (const char* leftover : {"tncidx.tmp", "pms.usr.new"}) {
        const std::string path = pms_path(leftover);
        if (file_exists(path) && ::unlink(path.c_str()) == 0) {
            repaired(path + ": left by an unfinished replacement, removed");
        }
    }

    counters_ = disk_counters_;
    if (!repair_message_files(std::move(texts), std::move(temps))) return false;

    std::uint32_t active = 0;
    for (const IndexRecord& record : records_) {
        if (!record.killed()) ++active;
        counters_.last_number = std::max(counters_.last_number, record.number);
    }
    if (counters_on_disk_ && counters_.last_number != disk_counters_.last_number) {
        repaired(sys_path + ": last message number " + std::to_string(disk_counters_.last_number) +
                 " was behind the base, now " + std::to_string(counters_.last_number));
    }
    if (counters_on_disk_ && active != disk_counters_.active) {
        repaired(sys_path + ": active count " + std::to_string(disk_counters_.active) +
                 " recounted as " + std::to_string(active));
    }
    if (counters_on_disk_ && users_.count() != disk_counters_.users) {
        repaired(sys_path + ": user count " + std::to_string(disk_counters_.users) + " set to " +
                 std::to_string(users_.count()) + " from pms.usr");
    }
    counters_.active = active;
    counters_.users = users_.count();
    // A full disk must not keep the station off the air: the counters in memory are right, and
    // the next write of them tries again.
    if (!write_counters()) {
        fault(sys_path);
        repaired(sys_path + ": the counters could not be written, left as they were");
    }
    last_import_tick_ = clock_.tick();
    return true;
}

bool MessageStore::list_message_files(std::set<std::uint32_t>& texts,
                                      std::set<std::uint32_t>& temps) {
    const std::string mail_dir = pms_path("mail");
    std::error_code error;
    for (std::filesystem::directory_iterator it(mail_dir, error), end; !error && it != end;
         it.increment(error)) {
        auto parsed = parse_message_file_name(it->path().filename().string());
        if (!parsed) continue;
        (parsed->second ? temps : texts).insert(parsed->first);
    }
    if (error) return fail(mail_dir, error.value());
    return true;
}

// A live record must have its message file; a .tmp file must belong to a record being
// written. Also lifts the last number over every message file found. What cannot be written
// (a full disk) is left as it is and reported; the next start tries again.
bool MessageStore::repair_message_files(std::set<std::uint32_t> texts,
                                        std::set<std::uint32_t> temps) {
    const std::string mail_dir = pms_path("mail");
    for (std::uint32_t number : texts)
        counters_.last_number = std::max(counters_.last_number, number);
    for (std::uint32_t number : temps)
        counters_.last_number = std::max(counters_.last_number, number);
    // write_record() has reported its own failure; the others are reported here. A .tmp file
    // left for the next start is no stray.
    std::set<std::uint32_t> left;
    auto unfinished = [this, &left](std::uint32_t number, const std::string& path,
                                    bool reported = true) {
        if (!reported) fault(path);
        left.insert(number);
        repaired(path + ": could not be repaired now, left as it was");
    };
    bool changed_dir = false;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        IndexRecord& record = records_[i];
        // A killed record whose .tmp is still there was marked by a repair that could not
        // finish (a full disk): it is finished now.
        if ((record.killed() && !temps.count(record.number)) || texts.count(record.number) ||
            composing_.count(record.number))
            continue;
        const std::uint32_t number = record.number;
        const std::string tmp = message_path(number, true);
        const std::string txt = message_path(number);
        // Only a file that is positively not there makes a record dead; any other answer
        // (an I/O error, no permission) says nothing about the message.
        struct stat st {};
        if (!temps.count(number)) {
            if (::lstat(txt.c_str(), &st) == 0) continue;
            if (errno != ENOENT) return fail(txt);
        }
        std::string body;
        bool have_tmp = temps.count(number) && read_file(tmp, body);
        if (temps.count(number) && !have_tmp && errno != ENOENT) return fail(tmp);
        bool complete = have_tmp && !body.empty() && body.back() == kCtrlZ;
        const IndexRecord before = record;
        if (!complete) {
            // The record says killed on disk before the file is touched: the file is about to
            // end with a Ctrl-Z like a finished one, and a crash in between must not make the
            // next start take a cut-off message for a whole one.
            record.flags |= kFlagKilled;
            if (!write_record(i, true)) {
                record = before;
                unfinished(number, pms_path("pms.idx"));
                continue;
            }
        }
        if (have_tmp) {
            if (!complete) {
                // Keep what was written, for the sysop to read killed.
                DurableFile file;
                if (!file.open(tmp, false)) {
                    unfinished(number, tmp, false);
                    continue;
                }
                if (!body.empty() && body.back() != '\n') body += "\r\n";
                body += kCtrlZ;
                if (!file.write_at(
                        0, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}) ||
                    !file.sync()) {
                    unfinished(number, tmp, false);
                    continue;
                }
            }
            if (!rename_no_replace(tmp, txt)) {
                unfinished(number, txt, false);
                continue;
            }
            temps.erase(number);
            texts.insert(number);
            changed_dir = true;
        }
        if (record.size == 0 && have_tmp) {
            std::uint32_t size = 0;
            for (const std::string& line : split_message(body))
                size += static_cast<std::uint32_t>(line.size());
            record.size = size;
        }
        if (!complete) record.flags |= kFlagKilled;
        if (!write_record(i)) {
            unfinished(number, pms_path("pms.idx"));
            continue;
        }
        if (complete) {
            repaired(txt + ": finished a message whose file was complete but not yet renamed");
        } else if (have_tmp) {
            repaired(txt + ": message cut off while being written, stored killed");
        } else {
            repaired(pms_path("pms.idx") + ": message " + std::to_string(number) +
                     " has no file, marked killed");
        }
    }
    for (std::uint32_t number : temps) {
        if (composing_.count(number) || left.count(number)) continue;
        ::unlink(message_path(number, true).c_str());
        changed_dir = true;
        repaired(message_path(number, true) + ": left by an unfinished write, removed");
    }
    if (changed_dir) sync_directory(mail_dir);
    return true;
}

bool MessageStore::write_record(std::size_t index, bool sync) {
    IndexBytes bytes = encode(records_[index]);
    if (!idx_.write_at(position_of(index), bytes) || (sync && !idx_.sync())) {
        return fault(pms_path("pms.idx"));
    }
    return true;
}

bool MessageStore::append_record(const IndexRecord& record, bool sync) {
    records_.push_back(as_stored(record));
    by_number_[records_.back().number] = records_.size() - 1;
    if (!write_record(records_.size() - 1, sync)) {
        // Keep the file whole: a torn tail would shift every later record.
        idx_.truncate(position_of(records_.size() - 1));
        by_number_.erase(record.number);
        records_.pop_back();
        rebuild_number_map();
        return false;
    }
    return true;
}

std::optional<std::uint32_t> MessageStore::pick_number() const {
    // Never wraps: a number below the last one may live on at a partner, in a bid or an
    // archive file.
    for (std::uint64_t number = std::uint64_t{counters_.last_number} + 1; number <= 0xFFFFFFFFu;
         ++number) {
        const auto candidate = static_cast<std::uint32_t>(number);
        if (by_number_.count(candidate) || composing_.count(candidate)) continue;
        if (file_exists(message_path(candidate)) || file_exists(message_path(candidate, true)))
            continue;
        return candidate;
    }
    return std::nullopt;
}

std::optional<CreatedMessage> MessageStore::create_message(const NewMessage& message,
                                                           const BodySource& source) {
    return create(message, source, {});
}

void MessageStore::abandon(std::uint32_t number, const std::string& tmp) {
    ::unlink(tmp.c_str());
    auto index = find(number);
    if (!index) return;
    // Best effort on a disk that just failed: a record left live without its file is killed
    // by the next start's repair.
    if (!records_[*index].killed()) {
        records_[*index].flags |= kFlagKilled;
        if (counters_.active > 0) --counters_.active;
        write_record(*index);
    }
    write_counters();
}

std::optional<CreatedMessage> MessageStore::create(
    const NewMessage& message, const BodySource& source,
    const std::function<bool(std::uint32_t)>& numbered) {
    failure_text_.clear();
    // Whatever goes wrong, the caller's text is taken to its end, so that none of it is read
    // as commands afterwards.
    auto drain = [&source]() {
        std::string rest;
        if (!source) return;
        while (source(rest) == BodyStatus::Line) rest.clear();
    };
    if (!is_open()) {
        failure_text_ = "Error Accessing - pms.idx";
        drain();
        return std::nullopt;
    }
    const std::optional<std::uint32_t> picked = pick_number();
    if (!picked) {
        failure_text_ = "Error Accessing - no message numbers left";
        if (hooks_.error)
            hooks_.error("Error Accessing - " + pms_path("pms.sys") +
                         ": every message number is used, no message can be created");
        drain();
        return std::nullopt;
    }
    const std::uint32_t number = *picked;
    counters_.last_number = number;
    ++counters_.active;
    // The number must be on the disk before anything can carry it.
    if (!write_counters()) {
        fault(pms_path("pms.sys"));
        --counters_.active;
        drain();
        return std::nullopt;
    }
    if (numbered && !numbered(number)) {
        --counters_.active;
        drain();
        return std::nullopt;
    }

    const std::tm when = now();
    IndexRecord record;
    record.flags = message.flags & (kFlagRead | kFlagForwarded | kFlagPrivate);
    record.number = number;
    record.to = message.to;
    record.from = message.from;
    record.date = date_field(when);
    record.subject = message.subject;
    if (message.bid) {
        record.bid = *message.bid;
    } else {
        record.bid = std::to_string(number);
        record.bid += '_';
        record.bid += config_.sysop;
    }
    // Not synced yet: until the file is complete, losing the record loses nothing anyone was
    // told was saved; the sync after the size is written carries it.
    if (!append_record(record, false)) {
        --counters_.active;
        drain();
        return std::nullopt;
    }
    composing_.insert(number);
    struct Done {
        std::set<std::uint32_t>& set;
        std::uint32_t number;
        ~Done() { set.erase(number); }
    } done{composing_, number};

    const std::string tmp = message_path(number, true);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        fault(tmp);
        abandon(number, tmp);
        drain();
        return std::nullopt;
    }
    DurableFile file(fd);
    std::uint64_t written = 0;
    std::string pending;
    auto flush = [&]() {
        bool ok = file.write_at(
            written, {reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()});
        written += pending.size();
        pending.clear();
        return ok;
    };
    std::uint32_t size = 0;
    bool too_long = false;
    auto put_line = [&](const std::string& line) {
        if (written + pending.size() + line.size() + 2 > config_.max_message_bytes) {
            too_long = true;
            return;
        }
        pending += line;
        pending += "\r\n";
        size += static_cast<std::uint32_t>(line.size());
    };
    if (config_.route) {
        put_line(routing_line(when, number, config_.sysop, routing_suffix(), config_.fwd_text));
    }

    std::string from_override;
    bool have_from_override = false;
    bool lost = false;
    bool write_failed = false;
    std::string line;
    for (;;) {
        line.clear();
        BodyStatus status = source ? source(line) : BodyStatus::End;
        if (status == BodyStatus::End) break;
        if (status == BodyStatus::LinkLost) {
            lost = true;
            break;
        }
        if (message.rules == BodyRules::Verbatim) {
            pending += line;
            size += static_cast<std::uint32_t>(line.size());
            if (pending.size() >= 16384 && !flush()) {
                fail(tmp);
                return std::nullopt;
            }
            continue;
        }
        bool last = false;
        switch (message.rules) {
            case BodyRules::UserSend:
                if (line == "/ex" || line == "/EX") goto body_done;
                [[fallthrough]];
            case BodyRules::Forwarding:
                if (!line.empty() && line[0] == kCtrlZ) goto body_done;
                if (line.find(kCtrlZ) != std::string::npos) {
                    std::replace(line.begin(), line.end(), kCtrlZ, ' ');
                    last = true;
                }
                if (message.rules == BodyRules::Forwarding && line.rfind("From :", 0) == 0) {
                    from_override = line.size() > 7 ? line.substr(7) : std::string{};
                    have_from_override = true;
                }
                break;
            case BodyRules::Import:
                if (line == "/EX") goto body_done;
                std::replace(line.begin(), line.end(), kCtrlZ, ' ');
                break;
            case BodyRules::Verbatim:
                break;
        }
        // Once the text cannot be kept, the rest is only read to its end.
        if (!too_long && !write_failed) {
            // A line end inside a line would make two lines of one in the file.
            std::replace(line.begin(), line.end(), '\r', ' ');
            std::replace(line.begin(), line.end(), '\n', ' ');
            put_line(line);
            if (pending.size() >= 16384 && !flush()) {
                fault(tmp);
                write_failed = true;
            }
        }
        if (last) break;
    }
body_done:
    if (too_long) {
        failure_text_ =
            "Message too long, over " + std::to_string(config_.max_message_bytes / 1024) + "K";
        if (hooks_.error)
            hooks_.error("Message " + std::to_string(number) + " from " + message.from +
                         " refused: over " + std::to_string(config_.max_message_bytes) + " bytes");
    }
    if (too_long || write_failed) {
        file.close();
        abandon(number, tmp);
        return std::nullopt;
    }
    pending += kCtrlZ;
    if (!flush() || !file.sync()) {
        fault(tmp);
        file.close();
        abandon(number, tmp);
        return std::nullopt;
    }
    file.close();

    // The record may have moved (tidy) or gone (zap) while the body was being read.
    IndexRecord final_record;
    auto index = find(number);
    const bool killed_meanwhile = index && records_[*index].killed();
    if (index) {
        final_record = records_[*index];
    } else {
        final_record = as_stored(record);
    }
    final_record.size = message.size ? *message.size : size;
    if (have_from_override) final_record.from = from_override;
    if (lost) final_record.flags |= kFlagKilled;
    final_record = as_stored(final_record);
    if (index) {
        records_[*index] = final_record;
        if (!write_record(*index)) {
            abandon(number, tmp);
            return std::nullopt;
        }
    } else if (!append_record(final_record)) {
        ::unlink(tmp.c_str());
        return std::nullopt;
    }
    if (lost && index && !killed_meanwhile && counters_.active > 0) --counters_.active;
    if (!index && !lost) ++counters_.active;  // a zap in between set the count to 0

    const std::string txt = message_path(number);
    if (!rename_no_replace(tmp, txt) || !sync_directory(pms_path("mail"))) {
        fault(txt);
        abandon(number, tmp);
        return std::nullopt;
    }
    if (!write_counters()) {
        // The message and its record are on the disk; the next start recounts.
        fault(pms_path("pms.sys"));
    }
    CreatedMessage created;
    created.number = number;
    created.position = index ? position_of(*index) : position_of(records_.size() - 1);
    created.size = final_record.size;
    created.killed = lost;
    if (!lost && message.run_new_message_hook && hooks_.new_message) {
        hooks_.new_message(final_record, created.position);
    }
    return created;
}

std::optional<std::vector<std::string>> MessageStore::read_message_lines(
    std::uint32_t number) const {
    std::string text;
    if (!read_file(message_path(number), text)) return std::nullopt;
    return split_message(text);
}

bool MessageStore::kill(std::uint32_t number, std::string_view who) {
    auto index = find(number);
    if (!index || records_[*index].killed()) return false;
    records_[*index].flags |= kFlagKilled;
    if (!write_record(*index)) return false;
    if (counters_.active > 0) --counters_.active;
    if (!write_counters()) return fault(pms_path("pms.sys"));
    log(who, format_u("Killed message %u\r\n", number));
    return true;
}

bool MessageStore::update(const IndexRecord& record) {
    auto index = find(record.number);
    if (!index) return false;
    const bool was_killed = records_[*index].killed();
    records_[*index] = as_stored(record);
    if (!write_record(*index)) return false;
    if (was_killed && !record.killed()) ++counters_.active;
    if (!was_killed && record.killed() && counters_.active > 0) --counters_.active;
    if (!write_counters()) return fault(pms_path("pms.sys"));
    return true;
}

bool MessageStore::set_last_number(std::uint32_t last) {
    if (last < counters_.last_number) return false;
    counters_.last_number = last;
    if (!write_counters()) return fault(pms_path("pms.sys"));
    return true;
}

bool MessageStore::zap(std::string_view who) {
    if (!is_open()) return false;
    // The counters first: the last number must outlive the index that also carries it.
    counters_.active = 0;
    if (!write_counters()) return fault(pms_path("pms.sys"));
    if (!idx_.truncate(0) || !idx_.sync()) return fault(pms_path("pms.idx"));
    records_.clear();
    by_number_.clear();
    std::error_code error;
    std::vector<std::string> doomed;
    for (std::filesystem::directory_iterator it(pms_path("mail"), error), end; !error && it != end;
         it.increment(error)) {
        auto parsed = parse_message_file_name(it->path().filename().string());
        if (parsed && !parsed->second) doomed.push_back(it->path().string());
    }
    for (const std::string& path : doomed) ::unlink(path.c_str());
    sync_directory(pms_path("mail"));
    log(who, "Killed all messages\r\n");
    return true;
}

bool MessageStore::archive(const IndexRecord& record) {
    std::string text;
    if (!read_file(message_path(record.number), text)) return true;  // nothing to keep
    std::vector<std::string> lines = split_message(text);
    std::vector<std::string> routing(
        lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(leading_routing_lines(lines)));
    std::string out;
    auto put = [&out](std::string_view line) {
        out += line;
        out += "\r\n";
    };
    put(format_u("Msg     : %u", record.number));
    put("To      : " + record.to);
    put("From    : " + record.from);
    if (!record.bid.empty()) put("MID     : " + record.bid);
    put("Time    : " + record.date);
    put("Subject : " + record.subject);
    put("");
    if (!routing.empty()) {
        put(path_line(routing));
        put("");
    } else {
        put("");
    }
    for (const std::string& line : lines) put(line);
    out += kCtrlZ;

    std::string dir = pms_path("mail/oldmail/");
    dir += archive_folder_name(record.from);
    std::error_code error;
    bool made = std::filesystem::create_directory(dir, error);
    if (error) return fault(dir);
    std::string path = dir;
    path += '/';
    path += message_file_name(record.number);
    if (!replace_file_synced(path, out)) return fault(path);
    if (made) sync_directory(pms_path("mail/oldmail"));
    return true;
}

std::optional<std::uint32_t> MessageStore::tidy(std::string_view who) {
    if (!is_open()) return std::nullopt;
    std::error_code unknown;  // a symlink loop or an I/O error: no archive, as without the folder
    const bool keep_archive = std::filesystem::is_directory(pms_path("mail/oldmail"), unknown);
    std::vector<IndexRecord> kept;
    std::vector<std::uint32_t> dropped;
    for (const IndexRecord& record : records_) {
        if (!record.killed()) {
            kept.push_back(record);
            continue;
        }
        dropped.push_back(record.number);
        if (keep_archive && !archive(record)) return std::nullopt;
    }
    if (!dropped.empty()) {
        std::string bytes;
        bytes.reserve(kept.size() * kIndexRecordSize);
        for (const IndexRecord& record : kept) {
            IndexBytes encoded = encode(record);
            bytes.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
        }
        const std::string fresh = pms_path("tncidx.tmp");
        const std::string idx_path = pms_path("pms.idx");
        ::unlink(fresh.c_str());
        if (!write_new_file_synced(fresh, bytes)) {
            ::unlink(fresh.c_str());
            fault(fresh);
            return std::nullopt;
        }
        if (::rename(fresh.c_str(), idx_path.c_str()) != 0 || !sync_directory(pms_path(""))) {
            fault(idx_path);
            return std::nullopt;
        }
        if (!idx_.open(idx_path, false)) {
            fault(idx_path);
            return std::nullopt;
        }
        records_ = std::move(kept);
        rebuild_number_map();
        // The records are gone from the index, so their files go now; a crash before this
        // leaves files no record names, which never hurt.
        for (std::uint32_t number : dropped) {
            if (!by_number_.count(number)) ::unlink(message_path(number).c_str());
        }
        sync_directory(pms_path("mail"));
    }
    std::uint32_t active = 0;
    for (const IndexRecord& record : records_) active += record.killed() ? 0 : 1;
    counters_.active = active;
    if (!write_counters()) {
        fault(pms_path("pms.sys"));
        return std::nullopt;
    }
    log(who, "Tidied message base\r\n");
    return active;
}

std::size_t MessageStore::import_mail(const std::function<void()>& yield_between) {
    if (!is_open() || importing_) return 0;
    const std::string in_path = pms_path("mail.in");
    const std::string work_path = pms_path("mail.in.work");
    const std::string mark_path = pms_path("mail.in.pos");
    if (!file_exists(work_path)) {
        struct stat st {};
        if (::lstat(in_path.c_str(), &st) != 0) return 0;
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            fault(in_path);  // a FIFO or a device there is left alone, never read
            return 0;
        }
        ::unlink(mark_path.c_str());
        // Moved aside first: a companion program may write a new mail.in meanwhile.
        if (::rename(in_path.c_str(), work_path.c_str()) != 0) return 0;
        sync_directory(pms_path(""));
    }
    std::string text;
    if (!read_file(work_path, text)) {
        fault(work_path);
        return 0;
    }
    auto stop = text.find(kCtrlZ);
    if (stop != std::string::npos) text.resize(stop);

    importing_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{importing_};

    DurableFile mark;
    const bool new_mark = !file_exists(mark_path);
    if (!mark.open(mark_path, true)) {
        fault(mark_path);
        return 0;
    }
    // Without this a power loss could take the mark away and start the import from the top.
    if (new_mark && !sync_directory(pms_path(""))) {
        fault(pms_path(""));
        return 0;
    }
    auto [offset, pending] = read_mark(mark);
    if (offset > text.size()) offset = 0;
    log("IMPORT", "Starting mail import\r\n");
    if (pending != 0) {
        // The run was cut short after this entry got its number: if its message is there,
        // the entry is done.
        auto index = find(pending);
        if (index && !records_[*index].killed()) {
            if (auto entry = next_import_entry(text, offset)) offset = entry->end;
            if (!write_mark(mark, offset, 0)) {
                fault(mark_path);
                return 0;
            }
        }
    }

    std::size_t imported = 0;
    while (auto entry = next_import_entry(text, offset)) {
        NewMessage message;
        message.to = entry->command.to;
        message.from = entry->command.from;
        message.subject = entry->subject;
        message.flags = entry->command.is_private ? kFlagPrivate : 0;
        message.rules = BodyRules::Import;
        message.run_new_message_hook = false;
        ImportReader body(text, entry->body_start);
        const std::size_t body_end = entry->end;
        BodySource source = [&body, body_end](std::string& line) {
            if (body.offset() >= body_end || !body.next(line)) return BodyStatus::End;
            return BodyStatus::Line;
        };
        const std::size_t entry_start = entry->start;
        auto created = create(message, source, [&](std::uint32_t number) {
            if (write_mark(mark, entry_start, number)) return true;
            fault(mark_path);
            return false;
        });
        if (!created) return imported;
        // The mark moves past the entry before anything else can run: in the yield below a
        // user may kill or zap the message, and a restart must not take the entry for one
        // that never reached the base.
        offset = entry->end;
        if (!write_mark(mark, offset, 0)) {
            fault(mark_path);
            return imported + 1;
        }
        ++imported;
        log("IMPORT", format_u(entry->command.is_private ? "Imported message %u\r\n"
                                                         : "Imported bulletin %u\r\n",
                               created->number));
        if (yield_between) yield_between();
    }
    mark.close();
    ::unlink(work_path.c_str());
    ::unlink(mark_path.c_str());
    sync_directory(pms_path(""));
    log("IMPORT", "Finished mail import\r\n");
    write_counters();
    return imported;
}

bool MessageStore::queue_for_import(bool is_private, std::string_view to, std::string_view from,
                                    std::string_view subject,
                                    const std::vector<std::string>& lines) {
    std::string entry = "#\r\n";
    entry += is_private ? "SP " : "SB ";
    entry += to;
    entry += " < ";
    entry += from;
    entry += "\r\n";
    auto put = [&entry](std::string_view line) {
        // One line each: a line end inside would start a line of its own in the file.
        for (char c : line) entry += (c == '\r' || c == '\n' || c == kCtrlZ) ? ' ' : c;
        entry += "\r\n";
    };
    put(subject);
    for (const std::string& line : lines) {
        // The import reads a line in pieces of 255 characters, its CR counted in: when the last
        // piece reads "/EX" (the line is "/EX", or 255, 510 ... characters and "/EX"), it would
        // end the entry there and forge another from what follows. A blank spoils it.
        const bool ends_entry = line.size() % kImportPiece == 3 && line.ends_with("/EX");
        put(ends_entry ? line + " " : line);
    }
    entry += "/EX\r\n";
    const std::string path = pms_path("mail.in");
    int fd = platform::open_regular_file(path, O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0) return false;
    DurableFile file(fd);
    std::int64_t end = file.size();
    bool ok = end >= 0 &&
              file.write_at(static_cast<std::uint64_t>(end),
                            {reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size()}) &&
              file.sync();
    if (ok && end == 0) sync_directory(pms_path(""));
    return ok;
}

std::size_t MessageStore::import_mail_if_due(const std::function<void()>& yield_between) {
    const std::uint32_t tick = clock_.tick();
    if (tick - last_import_tick_ <= kImportIntervalTicks) return 0;
    last_import_tick_ = tick;
    return import_mail(yield_between);
}

std::uint32_t MessageStore::ticks_until_import() const {
    const std::uint32_t waited = clock_.tick() - last_import_tick_;
    return waited > kImportIntervalTicks ? 0 : kImportIntervalTicks + 1 - waited;
}

void MessageStore::import_soon() {
    last_import_tick_ = clock_.tick() - kImportIntervalTicks - 1;
}

bool MessageStore::has_unread_for(std::string_view call) const {
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (it->read() || it->killed()) continue;
        if (addressee_call(it->to) == call) return true;
    }
    return false;
}

std::string MessageStore::mail_beacon_text(std::string_view btext, bool third_party) const {
    std::string text(btext);
    text += '\r';
    text += "Mail For : ";
    std::set<std::string> added;
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (it->read() || it->forwarded() || it->killed()) continue;
        std::string call = addressee_call(it->to);
        if (call == config_.sysop) continue;
        if (!third_party && call != "ALL" && addressee_call(it->from) != config_.sysop) continue;
        if (added.count(call)) continue;
        if (text.size() + call.size() + 1 >= 165) continue;
        added.insert(call);
        text += call;
        text += ' ';
    }
    if (added.empty()) text += "None";
    text += '\r';
    return text;
}

}  // namespace korvax::pms
