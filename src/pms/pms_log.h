// src/pms: the mailbox log pms/pms.log. Each entry is one line,
//   "dd-Mon-yy hh:mm : CALL - " and the text, which brings its own "\r\n",
// appended in one write so that entries of several sessions never mix. The log is written only
// when [PMS] Log is on; the message store's log hook goes here too.
//
// The greeting's "Last caller was" line is read back from the log's last "Logon by " entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace korvax::pms {

struct PmsLogSettings {
    std::string home;  // the station's directory, with its trailing "/"
    bool enabled = true;
    int bst_hours = 0;
    // Below home; the YAPP server keeps its own log in the same form.
    std::string file = "pms/pms.log";
};

class PmsLog {
  public:
    PmsLog(PmsLogSettings settings, const platform::Clock& clock);

    const std::string& path() const { return path_; }
    bool enabled() const { return settings_.enabled; }

    // Appends "dd-Mon-yy hh:mm : who - " and text. An entry that cannot be written is lost:
    // the log never stops a session.
    void write(std::string_view who, std::string_view text) const;

    struct LastCaller {
        std::string who;   // the text after "Logon by "
        std::string date;  // "dd-Mon-yy"
        std::string time;  // "hh:mm"
    };
    // The last "Logon by " entry among the log's final 1024 bytes.
    std::optional<LastCaller> last_caller() const;

  private:
    PmsLogSettings settings_;
    const platform::Clock& clock_;
    std::string path_;
};

}  // namespace korvax::pms
