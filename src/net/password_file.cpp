/*
 * Keeps each callsign's Argon2id hash string in a text file of "CALL hash" lines. Each read goes
 * through load, which parses the whole file afresh, so verify and has see changes made by another
 * process. set checks the callsign and password, hashes the password, then holds an exclusive lock
 * while it reads the current map, replaces one entry and writes the whole file back through store.
 */
#include "net/password_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ax25/callsign.h"
#include "pms/durable_file.h"

namespace korvax::net {

namespace {

// The cast to unsigned char keeps a negative char out of toupper; keys are upper case so lookups
// ignore case.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// sodium_init returns 1 when the library is already started, so only a negative result is a
// failure.
void need_sodium() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

// Held while the file is read, changed and replaced: the station and the shell may both write.
class FileLock {
  public:
    // The lock is on a separate ".lock" file because the data file is replaced by rename, and a
    // lock held on the old file would not cover the new one. flock waits for another holder, and
    // closing the fd releases the lock.
    explicit FileLock(const std::string& path)
        : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_;
};

}  // namespace

HashCost HashCost::interactive() {
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

HashCost HashCost::least() {
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

// The bounds are inclusive: 5 characters fails, and 6 through 64 pass. Bytes below 0x20 and DEL
// are refused, while bytes from 0x80 up pass.
std::string password_fault(std::string_view password) {
    if (password.size() < kPasswordMin)
        return "A password needs at least " + std::to_string(kPasswordMin) + " characters";
    if (password.size() > kPasswordMax)
        return "A password has at most " + std::to_string(kPasswordMax) + " characters";
    for (const char c : password)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "A password holds no control characters";
    return {};
}

PasswordFile::PasswordFile(std::string path, HashCost cost) : path_(std::move(path)), cost_(cost) {
    need_sodium();
}

// A missing or unreadable file gives an empty map, so no call has a password. A later line for the
// same call replaces an earlier one, and a last line without a newline is still read.
std::map<std::string, std::string> PasswordFile::load() const {
    std::map<std::string, std::string> hashes;
    std::string text;
    if (!pms::read_file(path_, text)) return hashes;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos || space == 0) continue;
        // crypto_pwhash_STRBYTES counts the terminating NUL, so a whole hash string is always
        // shorter than it.
        const std::string_view hash = line.substr(space + 1);
        // A line a crash or an editor mangled counts as no password, never as any password.
        if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) continue;
        hashes[upper(line.substr(0, space))] = std::string(hash);
    }
    return hashes;
}

bool PasswordFile::store(const std::map<std::string, std::string>& hashes,
                         std::string& error) const {
    std::string text;
    for (const auto& [call, hash] : hashes) text.append(call).append(" ").append(hash) += '\n';
    if (!pms::replace_file_synced(path_, text, 0600)) {
        error = "Cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool PasswordFile::set(std::string_view call, std::string_view password, std::string& error) {
    const std::string who = upper(call);
    // A call with an SSID is refused, so a password belongs to the base callsign.
    if (!ax25::plausible_callsign(who) || who.find('-') != std::string::npos) {
        error = "Not a callsign: " + ax25::shown_callsign(call);
        return false;
    }
    if (std::string fault = password_fault(password); !fault.empty()) {
        error = std::move(fault);
        return false;
    }
    // The slow hash runs before the lock is taken, so other writers do not wait on it. The file is
    // loaded only under the lock, so an entry another process just wrote is kept.
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(), cost_.operations,
                          cost_.memory_bytes) != 0) {
        error = "Not enough memory to hash the password";
        return false;
    }
    FileLock lock(path_);
    std::map<std::string, std::string> hashes = load();
    hashes[who] = hash;
    sodium_memzero(hash, sizeof hash);
    return store(hashes, error);
}

// The decoy is made on first use from random bytes that no caller can type. If hashing fails,
// decoy_ stays empty and the next call tries again.
const std::string& PasswordFile::decoy_hash() const {
    if (decoy_.empty()) {
        char hash[crypto_pwhash_STRBYTES];
        unsigned char random[16];
        randombytes_buf(random, sizeof random);
        if (crypto_pwhash_str(hash, reinterpret_cast<const char*>(random), sizeof random,
                              cost_.operations, cost_.memory_bytes) == 0)
            decoy_ = hash;
    }
    return decoy_;
}

bool PasswordFile::verify(std::string_view call, std::string_view password) const {
    const std::map<std::string, std::string> hashes = load();
    const auto found = hashes.find(upper(call));
    const bool known = found != hashes.end();
    // An unknown call is checked against the decoy, so it costs one full hash like a known call. A
    // true result needs both a known call and a match.
    const std::string& hash = known ? found->second : decoy_hash();
    // The hash is empty only when the decoy could not be made; the answer is then no, without
    // hashing.
    if (hash.empty()) return false;
    const bool matches =
        crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    return known && matches;
}

bool PasswordFile::has(std::string_view call) const {
    return load().count(upper(call)) != 0;
}

}  // namespace korvax::net
