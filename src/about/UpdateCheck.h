#pragma once

// The update check: fetch the maker's download page, find the installer links of this
// product, and work out whether a free update or a paid upgrade exists.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/HttpSession.h"

namespace Fx {
class NSWindow;
}

namespace Vek::About {

// The maker's web host and domain name (the host without its first label).
inline constexpr const char *kUpdateHost = "www.korvane.example";
inline constexpr const char *kMakerDomain = "korvane.example";
inline constexpr const char *kUpdatePath = "/downloads/updates.html";

// beta 0 is a release; beta n > 0 the n-th beta, which comes before the release.
struct Version {
    std::int32_t major = 0, minor = 0, patch = 0, beta = 0;
    friend bool operator==(const Version &, const Version &) = default;
};

// Orders versions as (major, minor, patch, release after all betas).
int compareVersions(const Version &a, const Version &b);
// "2.2", "2.2.1", "2.2.1 beta3".
std::string versionText(const Version &v);
// Reads "major.minor[.patch]" and a following "beta N"; major, minor and patch start at 0,
// beta keeps its value unless the text names one. False when fewer than two numbers are
// read. Numbers beyond the 32-bit range saturate.
bool parseVersion(Version &v, const std::string &text);

// What a page offers against the running version.
struct UpdateResults {
    std::string updateMessage, updateText, updateVersionText;
    std::string upgradeMessage, upgradeText, upgradeVersionText;
    std::string downloadLink;              // empty: no update
    Version updateVersion, upgradeVersion; // of the accepted links ({0, 0, 0, 0}: none)
};

// Finds the links `<a href="...productId_VERSION suffix.dmg"` of the page; false without a
// product identifier. Only https links are offered; a relative link is put under the update
// host.
bool parseUpdatePage(UpdateResults &results, const std::string &page, const Version &current, const char *productId,
                     const char *suffix);

// The state of the checks of one about box. Shared with a running fetch, so a fetch that
// ends after the box has closed finds it still there, with no callback left to call.
struct UpdateCheckState {
    std::mutex mutex;
    UpdateResults results;
    std::string page;
    bool hasPage = false;
    Version currentVersion{1, 0, 0, 0};
    // One-shot completion of the running check: true when this fetch got the page (200).
    std::function<void(bool)> callback;
    bool checking = false;
};

// Starts a fetch of the update page. Answers false, starting nothing, while a check of this
// state is still running or when the client refuses the request.
bool startUpdateCheck(const std::shared_ptr<UpdateCheckState> &state, Fx::NSWindow *window,
                      std::function<void(bool)> callback, HttpSession &session = HttpSession::global());
// The fetch's outcome (client's callback thread): stores the page of a 200 answer, then
// calls and drops the callback. Takes data (from malloc).
void onUpdatePageReceived(UpdateCheckState &state, int status, void *data, std::size_t length);

} // namespace Vek::About
