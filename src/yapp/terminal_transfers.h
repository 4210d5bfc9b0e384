// F4 and F5 of a terminal channel: the sysop receives or sends a file by YAPP over the
// channel's link.
#pragma once

#include <string>

#include "ax25/channel.h"

namespace korvax::yapp {

// " Download Yapp File ": asks for a file name (relative names are placed in `home`), creates
// it and receives into it; a transfer that does not complete leaves no file behind.
void terminal_receive(ax25::Channel& channel, const std::string& home);
// " Upload Yapp File ": asks for a file name and sends that file.
void terminal_send(ax25::Channel& channel, const std::string& home);

}  // namespace korvax::yapp
