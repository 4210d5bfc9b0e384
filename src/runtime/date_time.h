// The date and time text of the station's displays: the monitor, the heard lists, DAYTIME and
// the time stamps of connect and disconnect messages.
#pragma once

#include <ctime>
#include <string>

namespace korvax::ax25 {

// "dd-mm-yy  hh:mm:ss", or "mm/dd/yy  hh:mm:ss" in the USA order, of `t` less BST hours.
std::string date_time_text(std::time_t t, int bst_hours, bool usa_order);

}  // namespace korvax::ax25
