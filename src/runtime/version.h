// The program's version, in the identifier it sends on the air and wherever a program of the
// station names itself.
#pragma once

namespace korvax {

inline constexpr const char* kVersionText = "2.00";
inline constexpr const char* kVersionDate = "16/08/23";

}  // namespace korvax
