#pragma once

#include <string_view>

namespace selka {

// The most Unicode scalars a saved file's name may hold.
inline constexpr std::size_t kMostSafeFileNameScalars = 180;

// A name the application may give a file it saves for the owner, portable to the file
// systems of other machines: 1 to 180 scalars of well-formed UTF-8, no control
// character, no leading or trailing white space, no final ".", none of the invisible
// format characters that can disguise a name, none of \ / : * ? " < > |, and no
// reserved device name (CON, PRN, AUX, NUL, CLOCK$, CONIN$, CONOUT$, COM1-9, LPT1-9 and
// the superscript digits) before the first ".", in any letter case.
bool is_safe_file_name(std::string_view name);

} // namespace selka
