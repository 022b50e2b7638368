/*
 * Gives page texts to the update parser as plain strings, with no network or dialog, and compares
 * the link and the two messages it fills in. A table of small pages pins one rule per row. Pages
 * of 16 MiB and random mixes of fragments then check that the same rules hold for input no site
 * would write. Version numbers are tested on their own, first against tables and then by writing
 * random ones out and reading them back.
 */
#include "about/UpdateCheck.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

namespace {

using Vek::About::compareVersions;
using Vek::About::parseUpdatePage;
using Vek::About::parseVersion;
using Vek::About::UpdateResults;
using Vek::About::Version;
using Vek::About::versionText;

// The fields are major, minor, patch and beta. A beta of 0 means a release, so {2, 2, 1, 2} is
// 2.2.1 beta2.
const Version kRelease{2, 2, 1, 0};
// The update message whenever no download link is offered, even if the page holds an upgrade.
const std::string kUpToDate = "Already up-to-date.\nCurrent version: 2.2.1";

// An empty text drops its whole paragraph, blank line included, as for a link without data-update.
std::string updateQuestion(const std::string &latest, const std::string &current, const std::string &text = "") {
    return "Latest version: " + latest + "\nCurrent version: " + current + (text.empty() ? "" : "\n\n" + text) +
           "\n\nWould you like to download this update?";
}

// Unlike the update question, this one keeps its middle paragraph: a link without data-upgrade
// gets the default text.
std::string upgradeQuestion(const std::string &latest, const std::string &text = "Paid upgrade is available.") {
    return "Latest version: " + latest + "\nCurrent version: 2.2.1\n\n" + text +
           "\n\nWould you like to visit korvane.example?";
}

// In a file name the first digit is the major version, the second the minor and the rest the
// patch: 222 is 2.2.2, 2210 is 2.2.10 and 230 is 2.3. A b and a number after the digits make a
// beta, so 221b100 is 2.2.1 beta100, which comes before the running 2.2.1 and is not offered even
// when marked active.
TEST(UpdatePage, FindsTheNewestLinks) {
    const std::string site = "https://cdn.korvane.example/files/";
    struct Case {
        const char *name;
        std::string page;
        // The running version also decides about betas: 2.2.3 beta1 is offered to 2.2.1 beta2, but
        // to the release 2.2.1 only with data-active set to yes, in either case of letters.
        Version current;
        // An empty link or upgrade message means that none is offered. The update message is
        // filled in either way.
        std::string link, updateMessage, upgradeMessage;
    } cases[] = {
        {"absolute link with update text",
         "<p><a href=\"" + site + "quellix_222_FX3.dmg\" data-update=\"Fixes a crash.\">get</a>", kRelease,
         site + "quellix_222_FX3.dmg", updateQuestion("2.2.2", "2.2.1", "Fixes a crash."), ""},
        {"relative link goes under the update host", "<a href=\"downloads/quellix_230_FX3.dmg\">x</a>", kRelease,
         "https://www.korvane.example/downloads/quellix_230_FX3.dmg", updateQuestion("2.3", "2.2.1"), ""},
        {"two-digit patch", "<a href=\"quellix_2210_FX3.dmg\">", kRelease,
         "https://www.korvane.example/quellix_2210_FX3.dmg", updateQuestion("2.2.10", "2.2.1"), ""},
        {"higher major is a paid upgrade", "<a href=\"quellix_300_FX3.dmg\">", kRelease, "", kUpToDate,
         upgradeQuestion("3.0")},
        {"upgrade text from the page", "<a href=\"quellix_300_FX3.dmg\" data-upgrade=\"Now with more.\">", kRelease, "",
         kUpToDate, upgradeQuestion("3.0", "Now with more.")},
        {"a beta is not offered to a release", "<a href=\"quellix_223b1_FX3.dmg\">", kRelease, "", kUpToDate, ""},
        {"a beta marked active is", "<a href=\"quellix_223b1_FX3.dmg\" data-active=\"YES\">", kRelease,
         "https://www.korvane.example/quellix_223b1_FX3.dmg", updateQuestion("2.2.3 beta1", "2.2.1"), ""},
        {"a beta is offered to a beta", "<a href=\"quellix_223b1_FX3.dmg\">", Version{2, 2, 1, 2},
         "https://www.korvane.example/quellix_223b1_FX3.dmg", updateQuestion("2.2.3 beta1", "2.2.1 beta2"), ""},
        {"inactive links are removed", "<a href=\"quellix_222_FX3.dmg\" data-active=\"No\">", kRelease, "", kUpToDate,
         ""},
        {"the newest of two, in either order", "<a href=\"quellix_223_FX3.dmg\"><a href=\"quellix_222_FX3.dmg\">",
         kRelease, "https://www.korvane.example/quellix_223_FX3.dmg", updateQuestion("2.2.3", "2.2.1"), ""},
        {"the newest of two, other order", "<a href=\"quellix_222_FX3.dmg\"><a href=\"quellix_223_FX3.dmg\">", kRelease,
         "https://www.korvane.example/quellix_223_FX3.dmg", updateQuestion("2.2.3", "2.2.1"), ""},
        {"equal versions: the first with an attribute wins",
         "<a href=\"a/quellix_222_FX3.dmg\" data-update=\"A\"><a href=\"b/quellix_222_FX3.dmg\" data-update=\"B\">",
         kRelease, "https://www.korvane.example/a/quellix_222_FX3.dmg", updateQuestion("2.2.2", "2.2.1", "A"), ""},
        {"equal versions: a bare first one gives way",
         "<a href=\"a/quellix_222_FX3.dmg\"><a href=\"b/quellix_222_FX3.dmg\" data-update=\"B\">", kRelease,
         "https://www.korvane.example/b/quellix_222_FX3.dmg", updateQuestion("2.2.2", "2.2.1", "B"), ""},
        {"the suffix must end the link", "<a href=\"quellix_222_FX3.dmg.zip\">", kRelease, "", kUpToDate, ""},
        {"another product", "<a href=\"other_222_FX3.dmg\">", kRelease, "", kUpToDate, ""},
        {"no digits: only with a data-version", "<a href=\"quellix_latest_FX3.dmg\" data-version=\"2.2.5\">", kRelease,
         "https://www.korvane.example/quellix_latest_FX3.dmg", updateQuestion("2.2.5", "2.2.1"), ""},
        {"no digits and no data-version", "<a href=\"quellix_latest_FX3.dmg\">", kRelease, "", kUpToDate, ""},
        {"older and equal versions", "<a href=\"quellix_221_FX3.dmg\"><a href=\"quellix_220_FX3.dmg\">", kRelease, "",
         kUpToDate, ""},
        // Mended: a beta numbered 99 or more still comes before its release.
        {"beta 100 of the running release", "<a href=\"quellix_221b100_FX3.dmg\" data-active=\"yes\">", kRelease, "",
         kUpToDate, ""},
        // Mended: versions beyond the old packed key neither wrap nor overflow.
        {"a very large major version", "<a href=\"quellix_latest_FX3.dmg\" data-version=\"3000.0\">", kRelease, "",
         kUpToDate, upgradeQuestion("3000.0")},
        {"digits past the 32-bit range saturate", "<a href=\"quellix_2299999999999999999_FX3.dmg\">", kRelease,
         "https://www.korvane.example/quellix_2299999999999999999_FX3.dmg",
         updateQuestion("2.2." + std::to_string(INT32_MAX), "2.2.1"), ""},
        // Mended: only https links are offered.
        {"an http link", "<a href=\"http://cdn.korvane.example/quellix_222_FX3.dmg\">", kRelease, "", kUpToDate, ""},
        // Mended: an attribute whose value never ends spoils its link.
        {"an unterminated attribute", "<a href=\"quellix_222_FX3.dmg\" data-update=\"runs on>", kRelease, "", kUpToDate,
         ""},
        // Mended: attributes count only inside their own tag.
        {"an attribute after the tag end", "<a href=\"quellix_222_FX3.dmg\"><span data-active=\"no\">", kRelease,
         "https://www.korvane.example/quellix_222_FX3.dmg", updateQuestion("2.2.2", "2.2.1"), ""},
        {"a link without closing quote", "<a href=\"quellix_222_FX3.dmg", kRelease, "", kUpToDate, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each row, so that nothing found in an earlier page can pass for a result of
        // this one.
        UpdateResults results;
        // True means the page was read, not that it offers something: rows without a usable link
        // expect it too.
        ASSERT_TRUE(parseUpdatePage(results, c.page, c.current, "quellix", "_FX3"));
        EXPECT_EQ(results.downloadLink, c.link);
        EXPECT_EQ(results.updateMessage, c.updateMessage);
        EXPECT_EQ(results.upgradeMessage, c.upgradeMessage);
    }
    UpdateResults results;
    // The link would be a valid update; it is the missing product name, null here and empty below,
    // that makes the parser refuse.
    EXPECT_FALSE(parseUpdatePage(results, "<a href=\"quellix_222_FX3.dmg\">", kRelease, nullptr, "_FX3"));
    EXPECT_FALSE(parseUpdatePage(results, "<a href=\"quellix_222_FX3.dmg\">", kRelease, "", "_FX3"));
}

TEST(UpdatePage, VersionTextsAndParsing) {
    // A patch of 0 is left out of the text but a minor of 0 is not, so {2, 0, 0, 1} reads "2.0
    // beta1".
    struct Text {
        Version v;
        const char *text;
    } texts[] = {
        {{2, 2, 1, 0}, "2.2.1"}, {{2, 2, 0, 0}, "2.2"}, {{2, 2, 1, 3}, "2.2.1 beta3"}, {{2, 0, 0, 1}, "2.0 beta1"}};
    for (const auto &t : texts)
        EXPECT_EQ(versionText(t.v), t.text);

    struct Parse {
        const char *text;
        // What the version holds before parsing matters. Major, minor and patch are overwritten,
        // with 0 for those the text lacks, while the beta stays unless the text gives a number for
        // it: "2.3" turns {9, 9, 9, 0} into {2, 3, 0, 0}.
        Version before;
        // True needs at least a major and a minor number.
        bool answer;
        Version after;
    } parses[] = {
        {"2.3", {9, 9, 9, 0}, true, {2, 3, 0, 0}},
        {"2.3.1 beta 2", {}, true, {2, 3, 1, 2}},
        {"2.3.1beta4", {}, true, {2, 3, 1, 4}},
        {"2.3 beta", {0, 0, 0, 5}, true, {2, 3, 0, 5}},  // no number: the beta stays
        {"2.3.1", {0, 0, 0, 5}, true, {2, 3, 1, 5}},     // a beta from the file name survives
        {"3", {1, 0, 0, 2}, false, {3, 0, 0, 2}},        // one number: read, but not enough
        {"3 beta 1", {1, 0, 0, 2}, false, {3, 0, 0, 2}}, // and no beta after it
        {"x", {1, 1, 1, 0}, false, {0, 0, 0, 0}},
        {"99999999999.1", {}, true, {INT32_MAX, 1, 0, 0}},
        {"-99999999999.1", {}, true, {INT32_MIN, 1, 0, 0}},
        {"2.3 beta 99999999999", {}, true, {2, 3, 0, INT32_MAX}},
    };
    for (const auto &p : parses) {
        SCOPED_TRACE(p.text);
        Version v = p.before;
        EXPECT_EQ(parseVersion(v, p.text), p.answer);
        // Checked for refused texts too, since they change the version as well: "x" turns {1, 1,
        // 1, 0} into zeros.
        EXPECT_EQ(v, p.after);
    }
    // Releases come after all their betas, whatever the beta number.
    EXPECT_LT(compareVersions({2, 2, 1, INT32_MAX}, {2, 2, 1, 0}), 0);
    // The beta counts only when major, minor and patch are equal, so 2.2.2 beta1 is newer than the
    // release 2.2.1.
    EXPECT_LT(compareVersions({2, 2, 1, 0}, {2, 2, 2, 1}), 0);
    EXPECT_EQ(compareVersions({2, 2, 1, 0}, {2, 2, 1, 0}), 0);
}

// Pages of the client's body limit made of one piece over and over, each a link that the
// parser gives up on after a look that once ran to the end (or the start) of the page: the
// genuine link after them is still found, and such a page is read in one pass.
TEST(UpdatePage, HostilePagesOfTheBodyLimit) {
    // 16 MiB, or 16777216 bytes. The number stands on its own here, so a change to
    // Url::kMaximumBodyBytes does not reach this test.
    const std::size_t limit = std::size_t(16) << 20;
    // At 2.2.3 this is newer than any version in the pieces put before it. In the first row the
    // last piece has no closing quote, so its link text ends only at the opening quote of this
    // href, and the parser must still find the link that starts there.
    const std::string tail = "<a href=\"quellix_223_FX3.dmg\" data-update=\"Found.\">";
    const std::string found = "https://www.korvane.example/quellix_223_FX3.dmg";
    struct Case {
        const char *name;
        // An empty tail and link mark the row in which nothing may be found: its links name 2.2.2,
        // but no tag is ever closed.
        std::string piece, tail, link;
    } cases[] = {
        {"links without slash, suffix or closing quote", "<a href=\"quellix_2", tail, found},
        {"links without the file suffix", "<a href=\"x/quellix_222_FX3.dm\">", tail, found},
        {"older links without attributes", "<a href=\"quellix_220_FX3.dmg\">", tail, found},
        {"links of other products", "<a href=\"other_222_FX3.dmg\">", tail, found},
        {"links whose tags never end", "<a href=\"quellix_222_FX3.dmg\"", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string page;
        page.reserve(limit);
        // Stops while the tail still fits, so the finished page does not exceed the limit.
        while (page.size() + c.piece.size() + c.tail.size() <= limit)
            page += c.piece;
        page += c.tail;
        UpdateResults results;
        // The first row holds over 900,000 links. A search to the end of the page for each would
        // make the work grow with the square of its size. No time is checked here, so such a
        // change would show only as a very slow test.
        ASSERT_TRUE(parseUpdatePage(results, page, kRelease, "quellix", "_FX3"));
        EXPECT_EQ(results.downloadLink, c.link);
        EXPECT_EQ(results.updateMessage, c.link.empty() ? kUpToDate : updateQuestion("2.2.3", "2.2.1", "Found."));
    }
}

// Random pages made of the pieces the parser looks for: it always ends, never offers an
// insecure or older link, and offers upgrades only across a major version.
TEST(UpdatePage, RandomPagesParseSafely) {
    // The fixed seed makes a failure repeatable with the same standard library. The distributions
    // may draw other values from it in another library, so the pages can differ there.
    std::mt19937 random(20261218);
    // Tags, quotes and attributes are separate pieces, so most pages leave some of them open or
    // out of place. The minus and the long number aim at signs and the 32-bit range. The NUL is
    // built by count and character because the literal "\0" would give an empty string.
    const std::vector<std::string> pieces = {
        "<a href=\"",
        "quellix_",
        "_FX3.dmg",
        "\"",
        ">",
        " data-update=\"",
        " data-upgrade=\"",
        " data-active=\"",
        " data-version=\"",
        "yes",
        "no",
        "beta",
        "b",
        "a",
        ".",
        "/",
        "http://",
        "https://",
        "0",
        "1",
        "2",
        "3",
        "9",
        "99999999999",
        "-",
        " ",
        "x",
        "\n",
        std::string(1, '\0'),
        "\xff",
    };
    // A release, a beta, the lowest version and the highest. Nothing is newer than the last, so
    // any link offered to it fails the checks below. The index i % 4 relies on there being four
    // entries.
    const Version currents[] = {{2, 2, 1, 0}, {2, 2, 1, 3}, {0, 0, 0, 0}, {INT32_MAX, INT32_MAX, INT32_MAX, 0}};
    for (int i = 0; i < 20000; ++i) {
        std::string page;
        // A count of 0 gives an empty page, which must also be read without refusal.
        const int count = std::uniform_int_distribution<int>(0, 40)(random);
        for (int k = 0; k < count; ++k)
            page += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
        const Version current = currents[i % 4];
        UpdateResults results;
        ASSERT_TRUE(parseUpdatePage(results, page, current, "quellix", "_FX3"));
        if (!results.downloadLink.empty()) {
            // With a start position of 0, rfind matches only at the very beginning, so this asks
            // whether the link starts with https.
            EXPECT_EQ(results.downloadLink.rfind("https://", 0), 0u) << page;
            EXPECT_GT(compareVersions(results.updateVersion, current), 0) << page;
            // Together with the check above this means the same major version: a newer one must
            // come as an upgrade, without a download link.
            EXPECT_LE(results.updateVersion.major, current.major) << page;
        }
        if (!results.upgradeMessage.empty()) {
            EXPECT_GT(results.upgradeVersion.major, current.major) << page;
        }

        // Patch and beta are 0 in about two of three draws, to exercise the texts that leave them
        // out. Otherwise the beta starts at 1, as 0 would mean a release. Values in braces are
        // evaluated from left to right, which keeps the order of the draws fixed.
        Version v{std::uniform_int_distribution<std::int32_t>(0, INT32_MAX)(random),
                  std::uniform_int_distribution<std::int32_t>(0, 999)(random),
                  std::uniform_int_distribution<std::int32_t>(0, 2)(random)
                      ? 0
                      : std::uniform_int_distribution<std::int32_t>(0, INT32_MAX)(random),
                  std::uniform_int_distribution<std::int32_t>(0, 2)(random)
                      ? 0
                      : std::uniform_int_distribution<std::int32_t>(1, INT32_MAX)(random)};
        // Must start afresh: parsing keeps an earlier beta when the text names none, so a reused
        // variable could turn a release into a beta.
        Version parsed;
        // Writing and reading must undo each other: {5, 7, 0, 0} is written as "5.7" and comes
        // back with patch and beta 0.
        ASSERT_TRUE(parseVersion(parsed, versionText(v)));
        ASSERT_EQ(parsed, v) << versionText(v);
    }
}

} // namespace
