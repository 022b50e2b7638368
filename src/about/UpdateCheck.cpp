#include "about/UpdateCheck.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <tuple>

namespace Vek::About {

namespace {

// A decimal number with optional sign, as %d reads it (leading white space skipped), but
// saturating at the 32-bit limits. Answers false when no digit follows.
bool readNumber(const std::string &text, std::size_t &at, std::int32_t &value, bool skipSpace = true) {
    std::size_t p = at;
    if (skipSpace)
        while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p])))
            ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-'))
        negative = text[p++] == '-';
    if (p >= text.size() || !std::isdigit(static_cast<unsigned char>(text[p])))
        return false;
    std::int64_t magnitude = 0;
    for (; p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])); ++p)
        magnitude = std::min<std::int64_t>(magnitude * 10 + (text[p] - '0'), std::int64_t(INT32_MAX) + 1);
    const std::int64_t signedValue = negative ? -magnitude : magnitude;
    value = std::int32_t(std::clamp<std::int64_t>(signedValue, INT32_MIN, INT32_MAX));
    at = p;
    return true;
}

bool equalsIgnoringCase(const std::string &a, const char *b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

auto key(const Version &v) {
    return std::make_tuple(v.major, v.minor, v.patch, v.beta == 0 ? std::int64_t(INT32_MAX) + 1 : std::int64_t(v.beta));
}

void onPageFunction(int status, void *data, std::size_t length, void *user) {
    std::unique_ptr<std::shared_ptr<UpdateCheckState>> ticket(static_cast<std::shared_ptr<UpdateCheckState> *>(user));
    onUpdatePageReceived(**ticket, status, data, length);
}

} // namespace

int compareVersions(const Version &a, const Version &b) {
    const auto ka = key(a), kb = key(b);
    return ka < kb ? -1 : kb < ka ? 1 : 0;
}

std::string versionText(const Version &v) {
    std::string text = std::to_string(v.major);
    text += '.';
    text += std::to_string(v.minor);
    if (v.patch != 0) {
        text += '.';
        text += std::to_string(v.patch);
    }
    if (v.beta != 0) {
        text += " beta";
        text += std::to_string(v.beta);
    }
    return text;
}

bool parseVersion(Version &v, const std::string &text) {
    v.major = v.minor = v.patch = 0;
    std::size_t at = 0;
    int fields = 0;
    std::int32_t *targets[] = {&v.major, &v.minor, &v.patch};
    for (std::int32_t *target : targets) {
        if (fields > 0) {
            if (at >= text.size() || text[at] != '.')
                break;
            ++at;
        }
        if (!readNumber(text, at, *target))
            break;
        ++fields;
    }
    if (fields < 2)
        return false;
    std::size_t p = 0;
    while (p < text.size() && (text[p] == '.' || std::isdigit(static_cast<unsigned char>(text[p]))))
        ++p;
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p])))
        ++p;
    if (text.compare(p, 4, "beta") == 0) {
        p += 4;
        std::int32_t beta = 0;
        if (readNumber(text, p, beta))
            v.beta = beta;
    }
    return true;
}

bool parseUpdatePage(UpdateResults &results, const std::string &page, const Version &current, const char *productId,
                     const char *suffix) {
    if (!productId || !*productId)
        return false;
    results = UpdateResults{};
    const std::string needle = "<a href=\"";
    const std::string fileSuffix = std::string(suffix ? suffix : "") + ".dmg";
    const std::string prefix = std::string(productId) + "_";
    const std::string currentText = versionText(current);
    results.updateMessage = "Already up-to-date.\nCurrent version: " + currentText;
    Version bestUpdate, bestUpgrade;

    std::size_t position = 0;
    for (;;) {
        const std::size_t at = page.find(needle, position);
        if (at == std::string::npos)
            return true;
        const std::size_t linkStart = at + needle.size();
        std::size_t linkEnd = page.find('"', linkStart);
        if (linkEnd == std::string::npos)
            linkEnd = page.size();
        const std::size_t slash = page.rfind('/', linkEnd == linkStart ? linkStart : linkEnd - 1);
        const std::size_t nameStart = slash != std::string::npos && slash >= linkStart ? slash + 1 : linkStart;
        if (page.compare(nameStart, prefix.size(), prefix) != 0 || nameStart + prefix.size() > linkEnd) {
            position = nameStart;
            continue;
        }
        const std::size_t versionStart = nameStart + prefix.size();

        // The version in the file name.
        Version v{1, 0, 0, 0};
        bool fromName = false;
        const auto digit = [&](std::size_t i) {
            return i < linkEnd && std::isdigit(static_cast<unsigned char>(page[i]));
        };
        std::size_t examined = versionStart;
        if (digit(versionStart)) {
            v.major = page[versionStart] - '0';
            fromName = true;
            if (digit(versionStart + 1)) {
                v.minor = page[versionStart + 1] - '0';
                examined = versionStart + 2;
                std::int32_t patch = 0;
                if (readNumber(page, examined, patch, false))
                    v.patch = patch;
            } else {
                examined = versionStart + 1;
            }
            if (examined < linkEnd && std::string("ABab").find(page[examined]) != std::string::npos) {
                std::size_t after = examined + 1;
                std::int32_t beta = 0;
                if (readNumber(page, after, beta, false))
                    v.beta = beta;
            }
        }

        // The file must end in the suffix, right before the closing quote.
        const std::size_t found = page.find(fileSuffix, versionStart);
        if (found == std::string::npos || found + fileSuffix.size() != linkEnd || linkEnd >= page.size()) {
            position = versionStart;
            continue;
        }
        const std::size_t closingQuote = linkEnd;
        std::string url = page.substr(linkStart, closingQuote - linkStart);
        const bool secure = url.rfind("https://", 0) == 0;
        if (!secure && url.rfind("http://", 0) == 0) {
            position = closingQuote + 1; // only https links are offered
            continue;
        }
        if (!secure)
            url = std::string("https://") + kUpdateHost + "/" + url;

        const std::size_t tagEnd = page.find('>', closingQuote + 1);
        if (tagEnd == std::string::npos) {
            position = closingQuote + 1;
            continue;
        }
        position = tagEnd;

        // Attributes, sought only inside the tag; one without its closing quote spoils the link.
        std::string updateAttr, upgradeAttr, activeAttr, versionAttr;
        bool readable = true;
        const std::pair<const char *, std::string *> attributes[] = {
            {" data-update=\"", &updateAttr},
            {" data-upgrade=\"", &upgradeAttr},
            {" data-active=\"", &activeAttr},
            {" data-version=\"", &versionAttr},
        };
        for (const auto &[pattern, value] : attributes) {
            const std::size_t p = page.find(pattern, closingQuote + 1);
            if (p == std::string::npos || p >= tagEnd)
                continue;
            const std::size_t valueStart = p + std::char_traits<char>::length(pattern);
            const std::size_t valueEnd = page.find('"', valueStart);
            if (valueEnd == std::string::npos) {
                readable = false;
                break;
            }
            *value = page.substr(valueStart, valueEnd - valueStart);
        }
        if (!readable || equalsIgnoringCase(activeAttr, "no"))
            continue;
        const bool active = equalsIgnoringCase(activeAttr, "yes");
        if (!versionAttr.empty())
            parseVersion(v, versionAttr);
        if (!fromName && versionAttr.empty())
            continue;
        // Betas are offered to beta users, or when the page marks them active.
        if (current.beta == 0 && v.beta != 0 && !active)
            continue;
        if (compareVersions(v, current) <= 0)
            continue;
        const std::string latest = versionAttr.empty() ? versionText(v) : versionAttr;
        if (v.major <= current.major) {
            const int order = compareVersions(v, bestUpdate);
            if (order < 0 || (order == 0 && (!results.updateText.empty() || !results.updateVersionText.empty())))
                continue;
            results.downloadLink = url;
            results.updateText = updateAttr;
            results.updateVersionText = versionAttr;
            results.updateMessage = "Latest version: " + latest + "\nCurrent version: " + currentText +
                                    (updateAttr.empty() ? "" : "\n\n" + updateAttr) +
                                    "\n\nWould you like to download this update?";
            bestUpdate = v;
            results.updateVersion = v;
        } else {
            const int order = compareVersions(v, bestUpgrade);
            if (order < 0 || (order == 0 && (!results.upgradeText.empty() || !results.upgradeVersionText.empty())))
                continue;
            results.upgradeText = upgradeAttr.empty() ? "Paid upgrade is available." : upgradeAttr;
            results.upgradeVersionText = versionAttr;
            results.upgradeMessage = "Latest version: " + latest + "\nCurrent version: " + currentText + "\n\n" +
                                     results.upgradeText + "\n\nWould you like to visit " + kMakerDomain + "?";
            bestUpgrade = v;
            results.upgradeVersion = v;
        }
    }
}

bool startUpdateCheck(const std::shared_ptr<UpdateCheckState> &state, Fx::NSWindow *window,
                      std::function<void(bool)> callback, HttpSession &session) {
    {
        std::lock_guard lock(state->mutex);
        if (state->checking)
            return false;
        state->checking = true;
        state->callback = std::move(callback);
    }
    // The fetch holds the state until its outcome has been delivered.
    auto ticket = std::make_unique<std::shared_ptr<UpdateCheckState>>(state);
    if (startHttpRequest(window, onPageFunction, ticket.get(), kUpdateHost, kUpdatePath, -1, nullptr, nullptr, nullptr,
                         session) != 0) {
        std::lock_guard lock(state->mutex);
        state->checking = false;
        state->callback = nullptr;
        return false;
    }
    ticket.release();
    return true;
}

void onUpdatePageReceived(UpdateCheckState &state, int status, void *data, std::size_t length) {
    std::function<void(bool)> callback;
    bool ok = false;
    {
        std::lock_guard lock(state.mutex);
        state.checking = false;
        // Success means this fetch got the page; an earlier page does not count.
        ok = status == 200;
        if (ok)
            state.page.assign(data ? static_cast<const char *>(data) : "", data ? length : 0);
        else
            state.page.clear();
        state.hasPage = ok;
        callback = std::move(state.callback);
        state.callback = nullptr;
    }
    std::free(data);
    if (callback)
        callback(ok);
}

} // namespace Vek::About
