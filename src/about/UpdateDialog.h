#pragma once

// The about box with the maker's feedback page and the update check, over a plug-in type P
// that answers productId, downloadSuffix and versionNumbers.

#include <cstdint>
#include <memory>
#include <string>

#include "about/AboutDialog.h"
#include "about/MessageBox.h"
#include "about/UpdateCheck.h"

namespace Vek::About {

template <class P> class UpdateDialog : public Dialog {
public:
    explicit UpdateDialog(P *plugin) : plugin(plugin), state(std::make_shared<UpdateCheckState>()) {
        showFeedback = true;
        showUpdate = plugin && plugin->productId() != nullptr;
        if (plugin) {
            std::int32_t v[4] = {1, 0, 0, 0};
            plugin->versionNumbers(v);
            state->currentVersion = Version{v[0], v[1], v[2], v[3]};
        }
    }
    ~UpdateDialog() override { detach(); }

    void openFeedback() override { openUrl(std::string("https://") + kMakerDomain + "/support/feedback.php"); }

    // Starts a check unless one is running; its outcome comes back to this box only while
    // the box is open.
    void checkForUpdate() override {
        std::weak_ptr<Dialog *> weak = liveness();
        startUpdateCheck(state, window, [weak](bool ok) {
            Fx::MainLoop::main().post([weak, ok] {
                if (auto self = weak.lock(); self && *self)
                    static_cast<UpdateDialog *>(*self)->onCheckDone(ok);
            });
            Fx::MainLoop::main().wake();
        });
    }

    void onCheckDone(bool ok) {
        if (isClosed())
            return;
        resultReady = true;
        success = ok;
        postResults();
    }

    void showResults() override {
        if (!resultReady || isClosed())
            return;
        resultReady = false;
        if (!success) {
            messageBox(window, std::string("Unable to contact ") + kMakerDomain, "Update", 0x1);
            return;
        }
        // Parsed from a copy: no lock is held while a message box is up.
        std::string page;
        Version current;
        {
            std::lock_guard lock(state->mutex);
            page = state->page;
            current = state->currentVersion;
        }
        UpdateResults results;
        const bool readable = parseUpdatePage(results, page, current, plugin ? plugin->productId() : nullptr,
                                              plugin ? plugin->downloadSuffix() : nullptr);
        {
            std::lock_guard lock(state->mutex);
            state->results = results;
        }
        if (!readable) {
            messageBox(window, std::string("Error reading from ") + kMakerDomain, "Update", 0x1);
            return;
        }
        if (!results.upgradeMessage.empty() && messageBox(window, results.upgradeMessage, "Upgrade", 0x2) == 1)
            openUrl(std::string("https://") + kUpdateHost);
        if (!results.downloadLink.empty()) {
            if (messageBox(window, results.updateMessage, "Update", 0x2) == 1)
                openUrl(results.downloadLink);
        } else {
            messageBox(window, results.updateMessage, "Update", 0x1);
        }
    }

    P *plugin;
    std::shared_ptr<UpdateCheckState> state;
    bool resultReady = false;
    bool success = false;

protected:
    // A check still running keeps the state but has no callback left to call.
    void detach() override {
        std::lock_guard lock(state->mutex);
        state->callback = nullptr;
    }
};

} // namespace Vek::About
