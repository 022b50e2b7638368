/*
 * Turns flag bits into button titles and an alert style, runs a modal alert, and maps the pressed
 * button back to a fixed answer code. A separate function passes an address to the workspace once
 * its scheme and characters are checked.
 */
#include "about/MessageBox.h"

#include "fxplug/Dialogs.h"

namespace Vek::About {

int messageBox(Fx::NSWindow *, const std::string &message, const std::string &title, unsigned flags) {
    if (!Fx::NSApplicationLoad())
        return 2;
    const char *first = nullptr, *second = nullptr;
    if (flags & 0x2) {
        first = "Yes";
        second = "No";
    } else if (!(flags & 0x1)) {
        return 2;
    }
    // Later tests overwrite earlier titles, so their order matters: 0x181 sets "Save", then
    // "Revert", and keeps "Don't Save" as second.
    if (flags & 0x80)
        second = "Don't Save";
    if ((flags & 0x81) == 0x81)
        first = "Save";
    if (flags & 0x100)
        first = "Revert";

    Fx::NSAlert alert;
    alert.setMessageText(title);
    alert.setInformativeText(message);
    if (flags & 0x1000)
        alert.setAlertStyle(Fx::NSAlertStyle::Warning);
    else if (flags & 0x2000)
        alert.setAlertStyle(Fx::NSAlertStyle::Critical);
    else if (flags & 0x8000)
        alert.setAlertStyle(Fx::NSAlertStyle::Informational);
    else if (flags & 0x4000)
        alert.setAlertStyle(Fx::NSAlertStyle::Warning);
    else
        alert.setAlertStyle(Fx::NSAlertStyle::Informational);

    // The response gives only a button's position, so each answer is recorded in the order buttons
    // are added. Flags 0x6 add Yes, Cancel, No and give {1, 2, 3}; the third button then answers
    // 3.
    int codes[3] = {2, 2, 2};
    int added = 0;
    if (first) {
        alert.addButtonWithTitle(first);
        codes[added++] = 1;
    }
    if (flags & 0x4) {
        alert.addButtonWithTitle("Cancel");
        codes[added++] = 2;
    }
    if (second) {
        alert.addButtonWithTitle(second);
        codes[added++] = 3;
    }
    const long response = alert.runModal();
    if (response >= Fx::NSAlert::kFirstButtonReturn && response < Fx::NSAlert::kFirstButtonReturn + 3)
        return codes[response - Fx::NSAlert::kFirstButtonReturn];
    return response == 1 ? 1 : 2;
}

bool openUrl(const std::string &url) {
    // With position 0, rfind tests only the start of the string; the match is case-sensitive.
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
        return false;
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7F)
            return false;
    return Fx::NSWorkspace::shared().openURL(url);
}

} // namespace Vek::About
