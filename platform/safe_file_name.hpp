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

// True when `name` is a reserved device name of other machines' file systems, whatever
// follows its first ".": the part before it, without trailing U+0020 spaces, in any
// ASCII letter case, with the superscript digits read as plain ones, is CON, PRN, AUX,
// NUL, CLOCK$, CONIN$, CONOUT$, or COM or LPT and one digit 1-9.
bool is_reserved_device_name(std::string_view name);

} // namespace selka
