// Message bases for the mailbox benchmarks, laid down directly: creating thousands of messages
// one by one would take minutes of syncs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "pms/message_store.h"
#include "temp_dir.h"

namespace korvax::pms::bench {

// Writes pms.idx with messages 1 to `count`, every third one private, each addressed as `to_of`
// says, and the message file of each one that `body_of` gives a text.
inline void lay_down_messages(const test_support::TempDir& dir, std::uint32_t count,
                              const std::function<std::string(std::uint32_t)>& to_of,
                              const std::function<std::string(std::uint32_t)>& body_of) {
    std::filesystem::create_directories(dir.path() / "pms/mail");
    std::string idx;
    idx.reserve(count * kIndexRecordSize);
    for (std::uint32_t n = 1; n <= count; ++n) {
        IndexRecord record;
        record.size = 180;
        record.flags = n % 3 == 0 ? kFlagPrivate : 0;
        record.number = n;
        record.to = to_of(n);
        record.from = "M0XYZ";
        record.date = "0712/1405";
        record.subject = "Message number " + std::to_string(n);
        record.bid = std::to_string(n) + "_N0CALL";
        auto bytes = encode(record);
        idx.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const std::string body = body_of(n);
        if (!body.empty()) dir.write("pms/mail/" + message_file_name(n), body);
    }
    dir.write("pms/pms.idx", idx);
}

// Writes pms.sys with the counters of such a base.
inline void lay_down_counters(const test_support::TempDir& dir, std::uint32_t users,
                              std::uint32_t messages) {
    auto bytes = encode(SystemCounters{users, messages, messages});
    dir.write("pms/pms.sys", std::string(reinterpret_cast<const char*>(bytes.data()), 12));
}

}  // namespace korvax::pms::bench
