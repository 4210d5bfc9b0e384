// The answer the terminal sends for the sysop when a remote station challenges them for a
// sysop password.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::terminal {

// The answer to a remote sysop's password challenge, from up to three received lines.
// First line shorter than 10 characters: space-separated numbers n, answer char =
// table[8*(n/10) + n%10]. Otherwise pick line `random % lines` and answer each number as the
// character at that position (counting from 1) of the sysop password. Words that are not all
// digits (a prompt, a callsign) are passed over. No number, or any position outside the
// table/password: nullopt (nothing is sent; the caller logs it).
std::optional<std::string> answer_password_challenge(const std::vector<std::string>& lines,
                                                     std::string_view password_table,
                                                     std::string_view sysop_password,
                                                     unsigned random);

}  // namespace korvax::terminal
