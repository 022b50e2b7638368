#include "about/UpdateCheck.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string_view>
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

namespace {

// The values of the four attributes the page may give a link, read inside its tag.
struct LinkAttributes {
    std::string update, upgrade, active, version;
};

// One pass over an update page. Every scan of a link is bounded by the link's closing quote
// or its tag's end, and the next link is sought after what has been read, so a page is read
// in time linear in its size whatever it holds.
class UpdatePageScan {
public:
    UpdatePageScan(UpdateResults &results, const std::string &page, const Version &current, const char *productId,
                   const char *suffix)
        : results_(results), page_(page), current_(current), currentText_(versionText(current)),
          prefix_(std::string(productId) + "_"), fileSuffix_(std::string(suffix ? suffix : "") + ".dmg") {}

    void run() {
        results_ = UpdateResults{};
        results_.updateMessage = "Already up-to-date.\nCurrent version: " + currentText_;
        static constexpr std::string_view needle = "<a href=\"";
        std::size_t position = 0;
        while (position != std::string::npos) {
            const std::size_t at = page_.find(needle, position);
            if (at == std::string::npos)
                return;
            position = examineLink(at + needle.size());
        }
    }

private:
    // Reads the link whose text starts at linkStart and answers where the search goes on
    // (npos: no later link can be offered).
    std::size_t examineLink(std::size_t linkStart) {
        std::size_t linkEnd = page_.find('"', linkStart);
        if (linkEnd == std::string::npos)
            linkEnd = page_.size();
        const std::string_view link(page_.data() + linkStart, linkEnd - linkStart);
        const std::size_t slash = link.rfind('/');
        const std::size_t nameStart = slash == std::string_view::npos ? linkStart : linkStart + slash + 1;
        if (linkEnd - nameStart < prefix_.size() || page_.compare(nameStart, prefix_.size(), prefix_) != 0)
            return nameStart;
        const std::size_t versionStart = nameStart + prefix_.size();
        bool fromName = false;
        Version v = versionFromName(versionStart, linkEnd, fromName);

        // The file must end in the suffix, right before the closing quote.
        const std::string_view name(page_.data() + versionStart, linkEnd - versionStart);
        const std::size_t found = name.find(fileSuffix_);
        if (found == std::string_view::npos || found + fileSuffix_.size() != name.size() || linkEnd >= page_.size())
            return versionStart;
        const std::size_t closingQuote = linkEnd;
        std::string url(link);
        const bool secure = url.rfind("https://", 0) == 0;
        if (!secure && url.rfind("http://", 0) == 0)
            return closingQuote + 1; // only https links are offered
        if (!secure)
            url = std::string("https://") + kUpdateHost + "/" + url;

        // Without a '>' after this link, no later link has a tag end either.
        const std::size_t tagEnd = page_.find('>', closingQuote + 1);
        if (tagEnd == std::string::npos)
            return std::string::npos;
        LinkAttributes attributes;
        if (readAttributes(closingQuote + 1, tagEnd, attributes))
            offer(v, fromName, url, attributes);
        return tagEnd;
    }

    // The version in the file name, from versionStart: one digit of major, one of minor, the
    // number that follows as the patch, then a beta number after 'a' or 'b' (any case).
    Version versionFromName(std::size_t versionStart, std::size_t linkEnd, bool &fromName) const {
        Version v{1, 0, 0, 0};
        const auto digit = [&](std::size_t i) {
            return i < linkEnd && std::isdigit(static_cast<unsigned char>(page_[i]));
        };
        if (!digit(versionStart))
            return v;
        v.major = page_[versionStart] - '0';
        fromName = true;
        std::size_t examined = versionStart + 1;
        if (digit(versionStart + 1)) {
            v.minor = page_[versionStart + 1] - '0';
            examined = versionStart + 2;
            std::int32_t patch = 0;
            if (readNumber(page_, examined, patch, false))
                v.patch = patch;
        }
        if (examined < linkEnd && std::string_view("ABab").find(page_[examined]) != std::string_view::npos) {
            std::size_t after = examined + 1;
            std::int32_t beta = 0;
            if (readNumber(page_, after, beta, false))
                v.beta = beta;
        }
        return v;
    }

    // The attributes written in the tag between from and tagEnd. False when one of them has
    // no closing quote: such a link is spoilt.
    bool readAttributes(std::size_t from, std::size_t tagEnd, LinkAttributes &out) const {
        const std::string_view tag(page_.data() + from, tagEnd - from);
        const std::pair<std::string_view, std::string *> attributes[] = {
            {" data-update=\"", &out.update},
            {" data-upgrade=\"", &out.upgrade},
            {" data-active=\"", &out.active},
            {" data-version=\"", &out.version},
        };
        for (const auto &[pattern, value] : attributes) {
            const std::size_t p = tag.find(pattern);
            if (p == std::string_view::npos)
                continue;
            // A value may run past the tag end, never past the next quote.
            const std::size_t valueStart = from + p + pattern.size();
            const std::size_t valueEnd = page_.find('"', valueStart);
            if (valueEnd == std::string::npos)
                return false;
            *value = page_.substr(valueStart, valueEnd - valueStart);
        }
        return true;
    }

    // Weighs a readable link against the running version and the best links so far.
    void offer(Version v, bool fromName, const std::string &url, const LinkAttributes &attributes) {
        if (equalsIgnoringCase(attributes.active, "no"))
            return;
        const bool active = equalsIgnoringCase(attributes.active, "yes");
        if (!attributes.version.empty())
            parseVersion(v, attributes.version);
        if (!fromName && attributes.version.empty())
            return;
        // Betas are offered to beta users, or when the page marks them active.
        if (current_.beta == 0 && v.beta != 0 && !active)
            return;
        if (compareVersions(v, current_) <= 0)
            return;
        const std::string latest = attributes.version.empty() ? versionText(v) : attributes.version;
        if (v.major <= current_.major)
            offerUpdate(v, url, attributes, latest);
        else
            offerUpgrade(v, attributes, latest);
    }

    void offerUpdate(const Version &v, const std::string &url, const LinkAttributes &attributes,
                     const std::string &latest) {
        const int order = compareVersions(v, bestUpdate_);
        if (order < 0 || (order == 0 && (!results_.updateText.empty() || !results_.updateVersionText.empty())))
            return;
        results_.downloadLink = url;
        results_.updateText = attributes.update;
        results_.updateVersionText = attributes.version;
        results_.updateMessage = "Latest version: " + latest + "\nCurrent version: " + currentText_ +
                                 (attributes.update.empty() ? "" : "\n\n" + attributes.update) +
                                 "\n\nWould you like to download this update?";
        bestUpdate_ = v;
        results_.updateVersion = v;
    }

    void offerUpgrade(const Version &v, const LinkAttributes &attributes, const std::string &latest) {
        const int order = compareVersions(v, bestUpgrade_);
        if (order < 0 || (order == 0 && (!results_.upgradeText.empty() || !results_.upgradeVersionText.empty())))
            return;
        results_.upgradeText = attributes.upgrade.empty() ? "Paid upgrade is available." : attributes.upgrade;
        results_.upgradeVersionText = attributes.version;
        results_.upgradeMessage = "Latest version: " + latest + "\nCurrent version: " + currentText_ + "\n\n" +
                                  results_.upgradeText + "\n\nWould you like to visit " + kMakerDomain + "?";
        bestUpgrade_ = v;
        results_.upgradeVersion = v;
    }

    UpdateResults &results_;
    const std::string &page_;
    const Version current_;
    const std::string currentText_, prefix_, fileSuffix_;
    Version bestUpdate_, bestUpgrade_;
};

} // namespace

bool parseUpdatePage(UpdateResults &results, const std::string &page, const Version &current, const char *productId,
                     const char *suffix) {
    if (!productId || !*productId)
        return false;
    UpdatePageScan(results, page, current, productId, suffix).run();
    return true;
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
