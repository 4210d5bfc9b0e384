// The passwords of the callers who may log in over TCP: one per callsign, kept only as a salted
// slow hash (libsodium's Argon2id string, which carries its own salt and cost), in a file of
// mode 0600 that is replaced whole (new beside old, synced, renamed). A password itself is never
// stored, logged or shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace korvax::net {

// How much work one hash costs; tests use the least libsodium allows.
struct HashCost {
    std::uint64_t operations;
    std::size_t memory_bytes;
    static HashCost interactive();
    static HashCost least();
};

inline constexpr std::size_t kPasswordMin = 6;
inline constexpr std::size_t kPasswordMax = 64;

// Why a password cannot be used, or empty when it can.
std::string password_fault(std::string_view password);

class PasswordFile {
  public:
    explicit PasswordFile(std::string path, HashCost cost = HashCost::interactive());

    // Sets (or replaces) the password of `call`; false with `error` set when the password is
    // not acceptable or the file cannot be written.
    bool set(std::string_view call, std::string_view password, std::string& error);
    // Whether `password` is the one of `call`, read from the file as it is now (the shell may
    // have changed it). An unknown call costs as much as a known one, so the time an answer
    // takes does not tell which callsigns have passwords.
    bool verify(std::string_view call, std::string_view password) const;
    bool has(std::string_view call) const;

    const std::string& path() const { return path_; }

  private:
    std::map<std::string, std::string> load() const;
    bool store(const std::map<std::string, std::string>& hashes, std::string& error) const;
    const std::string& decoy_hash() const;

    std::string path_;
    HashCost cost_;
    mutable std::string decoy_;
};

}  // namespace korvax::net
