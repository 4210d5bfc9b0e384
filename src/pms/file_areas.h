// src/pms: the mailbox's file commands.
//
//   W                      the table of areas          W area [mask]   one area's files
//   DA area file           ASCII download              DY area file    YAPP download
//   UA area file           ASCII upload                UY area file    YAPP upload
//   F [V] n area file      a message into a file (sysop mode)
//   *command               remote file commands (sysop mode)
//
// The YAPP engine sits above the mailbox: DY and UY reach it through FileAreaOptions::yapp,
// which the station wires to it. Uploads of every kind go through AreaUpload, so a file only
// appears under its name once it is complete. The remote file commands work inside the station
// directory, shown as "C:\"; each session keeps its own current folder and none of them can
// leave that root, neither through ".." nor through a symbolic link.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pms/area_files.h"
#include "pms/session.h"

namespace korvax::pms {

// One YAPP run on the session's link.
struct YappJob {
    int fd = -1;       // open for reading (send) or writing (receive); the run never closes it
    std::string name;  // the file's name, for the header
    bool send = true;  // we send the file (DY) or receive one (UY)
    std::uint64_t size = 0;  // send: the file's size
    std::uint64_t room = 0;  // receive: bytes that may be written before the disk reserve
};
struct YappOutcome {
    int result = 0;  // 0 cancelled, 1 completed, 2 timed out
    std::uint64_t bytes = 0;
};

struct FileAreaOptions {
    std::vector<FileArea> areas;
    // Free space an upload must leave on the area's file system ([PMS] MaxSize, else 1 MB).
    std::uint64_t upload_reserve = 1024 * 1024;
    // The YAPP engine. Empty: DY and UY say YAPP is unavailable.
    std::function<YappOutcome(Session&, const YappJob&)> yapp;
    // Sets the station's clock to this many seconds since 1970; false when not permitted.
    // Empty: never permitted.
    std::function<bool(std::time_t)> set_clock;
};

// Set once at start-up; every session's file commands use them.
void set_file_area_options(FileAreaOptions options);
const FileAreaOptions& file_area_options();

// nullopt when the line is not one of these commands.
std::optional<CommandOutcome> run_file_area_command(Session& session, const std::string& line);

// The remote file command of a line typed after "*" (case kept), answered in full; the
// session's current folder may change. Exposed for the fuzz target.
CommandOutcome run_dos_command(Session& session, const std::string& typed);

}  // namespace korvax::pms
