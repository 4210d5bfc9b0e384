// src/terminal: the sysop's terminal channels and their boxes. Draws through src/console
// and calls src/codecs.
//
// The sysop's boxes for the file coders: they ask for the files, show "Please Wait" and the
// coder's messages while it works, and yield to the other tasks after every line so that the
// station keeps running during a long job. Each runs inside the task whose screen shows it.
#pragma once

#include <string>

namespace korvax::terminal {

// Where the coders look for the files named to them and put what they make: the station
// directory, whatever directory the program was started from. A name that begins with "/"
// stands as given. Until set, the current directory.
void set_coder_directory(std::string directory);

// "Select Option": 7PLUS (its own five choices), UUEncode File, UUDecode File.
void file_coder_menu();

// The 7PLUS choices; each returns the coder's result code, or -1 when the sysop cancelled.
int seven_plus_menu();
int seven_plus_encode_dialog();
int seven_plus_decode_dialog();
int seven_plus_correction_dialog();
int seven_plus_join_dialog();
int seven_plus_extract_dialog();

// The UU coder; the result code as above.
int uu_encode_dialog();
int uu_decode_dialog();

}  // namespace korvax::terminal
