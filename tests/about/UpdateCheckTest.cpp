/*
 * Presses the buttons of the effect's about box from a script while a loopback server plays the
 * update site, then checks which messages came up, which links were opened and how many requests
 * the server counted. A test writes the page, queues its presses and calls runBox, in that order.
 * The server is shared by the whole suite, while the dialog backend and the client's configuration
 * are set anew for each test. The last test needs neither box nor server: it hands a status and a
 * body straight to the function that receives the page.
 */
#include "about/UpdateCheck.h"

#include "effect/EffectTestHost.h"
#include "fxplug/Dialogs.h"
#include "net/HttpSession.h"
#include "support/NetFixture.h"
#include "support/TerminalUser.h"
#include "url/UrlSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Vek::Test::NetFixture;
using Step = Fx::ScriptedDialogBackend::Step;

const std::string kPage = "/downloads/updates.html";
const std::string kUpdateLink = "https://cdn.korvane.example/quellix_222_FX3.dmg";

// The about box of the effect against the loopback TLS server standing in for the maker's site.
class UpdateCheckTest : public ::testing::Test {
protected:
    // Pages and request counts outlive a single test, since the server does. Tests therefore write
    // the page they need and compare counts with one taken beforehand.
    static void SetUpTestSuite() { fixture_ = new NetFixture(); }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }
    void SetUp() override {
        backend_ = std::make_shared<Fx::ScriptedDialogBackend>();
        Fx::setDialogBackend(backend_);
        // Set before each test, so one that points the client at another port need not put the
        // right one back.
        serve(fixture_->httpsPort());
        // A delay page written by an earlier test would otherwise still hold back the answers in
        // this one.
        fixture_->removePage(kPage + ".delay");
    }
    void TearDown() override {
        // Let a check still running end before the next test.
        settle();
        // Only after settle, so that whatever a late fetch still runs on the main loop meets the
        // backend and configuration of its own test.
        Fx::setDialogBackend(nullptr);
        Url::setTestConfiguration(std::nullopt);
    }
    static void serve(int port) {
        Url::TestConfiguration configuration;
        configuration.caFile = fixture_->caFile();
        configuration.connectTo = {std::string(NetFixture::kHost) + ":443:127.0.0.1:" + std::to_string(port)};
        configuration.proxy = std::string();
        configuration.idleLimit = 10s;
        Url::setTestConfiguration(configuration);
    }
    // Runs the main loop until the client has no request left.
    static void settle() {
        std::atomic<bool> stop{false};
        // Wakes the main loop every 10 ms, so that the condition below is looked at again even
        // when no other event arrives.
        std::thread waker([&] {
            while (!stop) {
                std::this_thread::sleep_for(10ms);
                Fx::MainLoop::main().wake();
            }
        });
        auto &session = Vek::HttpSession::global();
        Fx::MainLoop::main().runModal([&] {
            // The queue is shared with the client's own work, so it is read under the session's
            // lock.
            std::lock_guard lock(session.mutex);
            return session.queue.empty();
        });
        // Must come before the join, which would otherwise wait for ever on a thread that keeps
        // looping.
        stop = true;
        waker.join();
        // An empty queue does not yet mean that the answers were handled. This runs what the
        // finished requests left on the main loop.
        Fx::MainLoop::main().runUntilIdle();
    }
    // A step names a box by its title and the button to press in it. Steps go to the current
    // backend_, so a test that swaps the backend must do so before calling this.
    void script(std::vector<Step> steps) {
        for (auto &step : steps)
            backend_->enqueue(std::move(step));
    }
    void runBox() {
        Vek::Test::TestPlugin plugin;
        plugin.runAboutDialog(plugin.aboutText(0).c_str(), "Quellix");
    }
    // The texts of the message boxes shown, by title.
    std::vector<std::pair<std::string, std::string>> messages() const {
        // The about box itself is left out, so tests compare only the messages raised from it. A
        // box without texts gives an empty string.
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto &shown : backend_->shown())
            if (shown.title != "Quellix")
                out.emplace_back(shown.title, shown.texts.empty() ? "" : shown.texts[0]);
        return out;
    }

    static inline NetFixture *fixture_ = nullptr;
    std::shared_ptr<Fx::ScriptedDialogBackend> backend_;
};

// Fits a page offering 2.2.2 with "Fixes." as its data-update; without that attribute the middle
// paragraph would be missing.
std::string updateQuestion() {
    return "Latest version: 2.2.2\nCurrent version: 2.2.1\n\nFixes.\n\nWould you like to download this update?";
}

TEST_F(UpdateCheckTest, OffersAnUpdateAndOpensItsLinkAfterYes) {
    fixture_->writePage(kPage, "<a href=\"" + kUpdateLink + "\" data-update=\"Fixes.\">2.2.2</a>");
    script({{"Quellix", "Check for Update"}, {"Update", "Yes"}, {"Quellix", "OK"}});
    runBox();
    EXPECT_EQ(messages(), (std::vector<std::pair<std::string, std::string>>{{"Update", updateQuestion()}}));
    EXPECT_EQ(backend_->openedUrls(), std::vector<std::string>{kUpdateLink});
    // A step left over would mean that an expected box never came up.
    EXPECT_EQ(backend_->stepsLeft(), 0u);
}

// Going from 2.2.1 to 3.0 crosses a major version, so the page yields an upgrade and no update:
// first the upgrade question, then the up-to-date message. Yes opens the maker's site, not the
// .dmg the page links to.
TEST_F(UpdateCheckTest, OffersAnUpgradeThenSaysUpToDate) {
    fixture_->writePage(kPage, "<a href=\"downloads/quellix_300_FX3.dmg\">3.0</a>");
    script({{"Quellix", "Check for Update"}, {"Upgrade", "Yes"}, {"Update", "OK"}, {"Quellix", "OK"}});
    runBox();
    const auto shown = messages();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, "Upgrade");
    EXPECT_EQ(shown[1], (std::pair<std::string, std::string>{"Update", "Already up-to-date.\nCurrent version: 2.2.1"}));
    EXPECT_EQ(backend_->openedUrls(), std::vector<std::string>{"https://www.korvane.example"});
}

TEST_F(UpdateCheckTest, AFailedCheckSaysSoEvenAfterAGoodOne) {
    // The server is down.
    serve(1);
    script({{"Quellix", "Check for Update"}, {"Update", "OK"}, {"Quellix", "OK"}});
    runBox();
    EXPECT_EQ(messages(),
              (std::vector<std::pair<std::string, std::string>>{{"Update", "Unable to contact korvane.example"}}));

    // A good check, then one that fails, in the same box: the old page does not count.
    serve(fixture_->httpsPort());
    // A new backend starts with no boxes shown and no links opened, so the checks below see the
    // second box alone.
    backend_ = std::make_shared<Fx::ScriptedDialogBackend>();
    Fx::setDialogBackend(backend_);
    fixture_->writePage(kPage, "<a href=\"" + kUpdateLink + "\" data-update=\"Fixes.\">2.2.2</a>");
    // The second check finds the page gone.
    script({{"Quellix", "Check for Update"},
            {"Update", "No"},
            {"Quellix", "Check for Update", {}, [] { fixture_->removePage(kPage); }},
            {"Update", "OK"},
            {"Quellix", "OK"}});
    // The function in the third step removes the page while the box is open, between a check that
    // succeeded and one that must fail.
    runBox();
    EXPECT_EQ(messages(), (std::vector<std::pair<std::string, std::string>>{
                              {"Update", updateQuestion()}, {"Update", "Unable to contact korvane.example"}}));
    EXPECT_TRUE(backend_->openedUrls().empty());
}

TEST_F(UpdateCheckTest, ABoxClosedDuringTheCheckGetsNoLateMessage) {
    fixture_->writePage(kPage, "<a href=\"" + kUpdateLink + "\">2.2.2</a>");
    fixture_->writePage(kPage + ".delay", "1");
    // Compared as a difference below, because the shared server has counted the requests of
    // earlier tests too.
    const int before = fixture_->countRequests(kPage);
    script({{"Quellix", "Check for Update"}, {"Quellix", "OK"}});
    runBox();
    settle(); // the fetch ends after the box has gone
    // Shows that the fetch really took place; without it, the empty message list would prove
    // nothing.
    EXPECT_EQ(fixture_->countRequests(kPage), before + 1);
    EXPECT_TRUE(messages().empty());
}

TEST_F(UpdateCheckTest, APressWhileACheckRunsStartsNone) {
    fixture_->writePage(kPage, "<a href=\"" + kUpdateLink + "\" data-update=\"Fixes.\">2.2.2</a>");
    fixture_->writePage(kPage + ".delay", "1");
    const int before = fixture_->countRequests(kPage);
    // The delayed answer keeps the first check running during the second press. One request and
    // one question must come of the two presses.
    script({{"Quellix", "Check for Update"}, {"Quellix", "Check for Update"}, {"Update", "No"}, {"Quellix", "OK"}});
    runBox();
    EXPECT_EQ(fixture_->countRequests(kPage), before + 1);
    EXPECT_EQ(messages().size(), 1u);
}

// A page of the client's body limit whose links lead nowhere before the update: the box
// answers as soon as the page has come.
TEST_F(UpdateCheckTest, AHostilePageOfTheBodyLimitIsReadInOnePass) {
    // The href has no closing quote, so each link text runs on into the next piece. The loop below
    // leaves room for the tail, which keeps the whole page within the limit.
    const std::string piece = "<a href=\"quellix_2";
    const std::string tail = "<a href=\"" + kUpdateLink + "\" data-update=\"Fixes.\">2.2.2</a>";
    std::string page;
    while (page.size() + piece.size() + tail.size() <= Url::kMaximumBodyBytes)
        page += piece;
    fixture_->writePage(kPage, page + tail);
    script({{"Quellix", "Check for Update"}, {"Update", "No"}, {"Quellix", "OK"}});
    runBox();
    EXPECT_EQ(messages(), (std::vector<std::pair<std::string, std::string>>{{"Update", updateQuestion()}}));
    EXPECT_EQ(backend_->stepsLeft(), 0u);
}

// In the terminal, the page's texts show their control characters as escapes: they neither
// clear the screen, retitle the window nor draw a coloured alert above the question.
TEST_F(UpdateCheckTest, TheTerminalShowsThePagesControlCharactersEscaped) {
    const std::string hostile = "\x1b[2J\x1b]0;pwned\x07\x1b[31mALERT\x1b[0m\r\x9b"
                                "2K\xc2\x9b"
                                "1m\x7f";
    fixture_->writePage(kPage, "<a href=\"" + kUpdateLink + "\" data-update=\"" + hostile +
                                   "\" data-version=\"2.2.2\x1b[8m\">2.2.2</a>");
    // Each pair is a prompt to wait for and the answer to type. The first starts the check and the
    // last closes the about box.
    Vek::Test::TerminalUser user({{"Choose 1-3: ", "2\n"}, {"Choose 1-2: ", "2\n"}, {"Choose 1-3: ", "3\n"}});
    ASSERT_TRUE(user.ok());
    runBox();
    const std::string output = user.finish();
    EXPECT_EQ(user.answersLeft(), 0u) << output;
    EXPECT_EQ(Vek::Test::unprintable(output), "") << output;
    // Line breaks of the box itself arrive as \r\n, whereas the carriage return that came from the
    // page shows as \x0D. The version is shown as data-version spells it, so it needs escaping as
    // well.
    EXPECT_NE(output.find("== Update ==\r\nLatest version: 2.2.2\\x1B[8m\r\nCurrent version: 2.2.1\r\n\r\n"
                          "\\x1B[2J\\x1B]0;pwned\\x07\\x1B[31mALERT\\x1B[0m\\x0D\\x9B2K\\u009B1m\\x7F\r\n\r\n"
                          "Would you like to download this update?\r\n"),
              std::string::npos)
        << output;
}

TEST(UpdateCheckState, AFetchOutlivingItsBoxCallsNothing) {
    auto state = std::make_shared<Vek::About::UpdateCheckState>();
    int calls = 0;
    state->callback = [&](bool) { ++calls; };
    state->callback = nullptr; // the box closed
    Vek::About::onUpdatePageReceived(*state, 200, nullptr, 0);
    EXPECT_EQ(calls, 0);
    // A 200 with an empty body is a page; any other status is not.
    bool answer = false;
    state->callback = [&](bool ok) { answer = ok; };
    Vek::About::onUpdatePageReceived(*state, 200, nullptr, 0);
    EXPECT_TRUE(answer);
    state->callback = [&](bool ok) { answer = ok; };
    // The body is handed over with the call and not freed here. Its bytes are left unset, as a 404
    // must be turned down by its status alone.
    void *body = std::malloc(3);
    Vek::About::onUpdatePageReceived(*state, 404, body, 3);
    EXPECT_FALSE(answer);
    // The same state took a 200 just before, so this also shows that a failed fetch leaves no
    // earlier page standing.
    EXPECT_FALSE(state->hasPage);
}

} // namespace
