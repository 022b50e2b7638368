#pragma once

// A modal alert with flag-chosen buttons, and opening an address in the browser.

#include <string>

namespace Fx {
class NSWindow;
}

namespace Vek::About {

// Flags: 0x1 information with one button; 0x2 a question ("Yes" answers 1, "No" 3);
// 0x4 adds "Cancel" (2); 0x80 makes the second button "Don't Save", 0x81 the first "Save";
// 0x100 the first "Revert"; 0x1000 warning, 0x2000 critical, 0x8000 and 0x4000 styles.
// Answers 2 without showing anything when nothing can be shown or no button flag is set.
// parent is not used.
int messageBox(Fx::NSWindow *parent, const std::string &message, const std::string &title, unsigned flags);

// Opens an http or https address in the browser. Anything else (another scheme, control
// characters, a leading '-') is refused: false.
bool openUrl(const std::string &url);

} // namespace Vek::About
