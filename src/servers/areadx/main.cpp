// areadx: answers mail requests for the index of the file areas and for one area's files.
//   INDEX              the table of every area
//   AREA name [mask]   the area's files, split into messages of about FileSize bytes
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pms/area_files.h"
#include "pms/text.h"
#include "servers/frame/mail_server.h"

namespace {

using korvax::pms::format;
using korvax::servers::RequestRun;

constexpr const char* kUsage =
    "usage: areadx RECORD-OFFSET MESSAGE-FILE SYSOP-CALL REPLY-WINDOW\n"
    "Answers a mail request for the station's file areas: INDEX lists the areas, AREA name\n"
    "[mask] the files of one area. The station runs it for a message to the sysop whose\n"
    "subject begins with /AREADX; KORVAX_HOME names the station directory.\n";

// Name right-aligned in four columns, the download and upload flags as Y or N, and the description
// left-aligned in 30 columns, matching the header rows.
constexpr const char* kAreaLine = "%4s %c %c %-30s";

char yes_no(bool flag) {
    return flag ? 'Y' : 'N';
}

std::string area_line(const korvax::pms::FileArea& area) {
    return format(kAreaLine, area.name.c_str(), yes_no(area.download), yes_no(area.upload),
                  area.description.c_str());
}

// Sets two areas side by side on each line, as the doubled header shows; with an odd count the
// last area sits alone after a trailing blank.
void send_index(RequestRun& run) {
    std::vector<std::string> body = {
        "Area D U Description                    Area D U Description",
        "==== = = ============================== ==== = = =============================="};
    const auto& areas = run.areas().areas;
    for (std::size_t i = 0; i < areas.size(); i += 2) {
        std::string line = area_line(areas[i]) + " ";
        if (i + 1 < areas.size()) line += area_line(areas[i + 1]);
        body.push_back(std::move(line));
    }
    run.reply("AreaDx : Index", body);
    run.summary("INDEX   - Sent File Areas Index");
}

// Cuts the word up to the first blank and moves rest past it and the blanks after it. With no
// blank, find gives npos and min turns it into the size, so the whole of rest is the word; an
// empty rest gives an empty word.
std::string first_word(std::string_view& rest) {
    rest = korvax::pms::trimmed(rest);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    std::string word(rest.substr(0, end));
    rest = korvax::pms::trimmed(rest.substr(end));
    return word;
}

void send_area(RequestRun& run, std::string_view after_command) {
    // after_command still holds the blank after AREA, so " DOS" ends the line as "of Area DOS".
    run.summary("AREA    - Sent File List of Area" + std::string(after_command));
    std::string_view rest = korvax::pms::trimmed(after_command);
    // The trimmed request, kept whole before first_word consumes rest, titles every reply.
    const std::string request(rest);
    const std::string name = first_word(rest);
    const korvax::pms::FileArea* area = korvax::pms::find_area(run.areas().areas, name);
    if (area == nullptr) {
        run.reply("AreaDx : " + request, {format("Area %s not active !!", name.c_str())});
        return;
    }
    const std::string folder = korvax::pms::area_folder(run.home(), *area);
    const std::string mask_word = first_word(rest);
    const auto mask = korvax::pms::caller_file_mask(mask_word);
    std::vector<korvax::pms::FolderEntry> files;
    // Without a mask from caller_file_mask the list stays empty and the parts show only the header
    // and totals.
    if (mask) files = korvax::pms::list_folder(folder, *mask);
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::string> info;
    // The area's info text is read only when caller_file_name accepts the name; each line is cut
    // to 80 characters.
    if (korvax::pms::caller_file_name(area->name + ".inf")) {
        if (auto lines =
                korvax::servers::read_text_file(run.path("pms/areainfo/" + area->name + ".inf")))
            for (std::string& line : *lines) info.push_back(line.substr(0, 80));
    }
    std::uint64_t total = 0;
    for (const auto& file : files) total += file.size;

    // Four entries to a line of about 80 characters; a FileSize too small for one line still
    // gets a line to a part.
    const std::int64_t per_part = std::max<std::int64_t>(4, 4 * (run.areas().file_size / 80));
    const auto count = static_cast<std::int64_t>(files.size());
    // Rounds up; no files gives (-1) / per_part + 1 = 1 part, so the totals are still sent. With
    // 250 files at 100 a part: 249 / 100 + 1 = 3.
    const std::int64_t parts = (count - 1) / per_part + 1;
    std::int64_t next = 0;
    for (std::int64_t part = 1; part <= parts; ++part) {
        std::vector<std::string> body = {
            "Area D U Description", "==== = = ==============================", area_line(*area),
            ""};
        // The info text goes in the first part only.
        if (part == 1) body.insert(body.end(), info.begin(), info.end());
        std::string row;
        const std::int64_t end = std::min(count, next + per_part);
        for (std::int64_t i = next; i < end; ++i) {
            const auto& file = files[static_cast<std::size_t>(i)];
            // Each entry is the name in 12 columns and its size in whole kilobytes, so a file
            // under 1024 bytes shows 0K.
            row += format("%-12s %5ldK", file.name.c_str(), static_cast<long>(file.size / 1024));
            // The fourth entry closes the row; the others are followed by a blank.
            if ((i - next) % 4 == 3) {
                body.push_back(std::move(row));
                row.clear();
            } else {
                row += ' ';
            }
        }
        if (!row.empty()) body.push_back(std::move(row));
        body.emplace_back("");
        // Every part but the last points on to the next; the last gives the file count, their
        // total size and the folder's free space.
        if (end < count) {
            body.push_back(format("Continued in part %ld of %ld", static_cast<long>(part + 1),
                                  static_cast<long>(parts)));
        } else {
            body.push_back(format("Total %d file(s) in %6ldK, %8ldK free", static_cast<int>(count),
                                  static_cast<long>(total / 1024),
                                  static_cast<long>(korvax::pms::free_bytes(folder) / 1024)));
        }
        run.reply(format("AreaDx : %s/%ld of %ld", request.c_str(), static_cast<long>(part),
                         static_cast<long>(parts)),
                  body);
        next = end;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const korvax::servers::ServerDescription server =
        korvax::servers::describe_server("AREADX", "areadx.hlp", true, kUsage);
    return korvax::servers::run_server(server, argc, argv,
                                       [](RequestRun& run, const std::string& line) {
                                           // The line arrives upper-cased and trimmed, so INDEX
                                           // must stand alone.
                                           if (line == "INDEX") {
                                               send_index(run);
                                               return true;
                                           }
                                           // Any command beginning with AREA goes on with the text
                                           // after those four letters.
                                           if (line.starts_with("AREA")) {
                                               send_area(run, std::string_view(line).substr(4));
                                               return true;
                                           }
                                           // False leaves the line uncounted, so a message with no
                                           // known command gets the help file.
                                           return false;
                                       });
}
