#pragma once

#include "platform/shell/shell.hpp"

namespace selka {

// The window-event listener. Acts only when the window labelled exactly "main" is
// destroyed: the mail window epoch moves on, and the Postwell session is reset under
// its mutex unless that mutex is poisoned (then it is left as it was). Every other
// event of every window is left to the shell. Never fails; holds at most the Postwell
// mutex and takes no other lock.
void on_main_window_destroyed(const shell::WindowRef& window, const shell::WindowEvent& event);

} // namespace selka
