#pragma once

// The window that asks the user for a name and a password when a server or a proxy asks
// for HTTP Basic credentials. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "fxplug/Window.h"

namespace Vek {

class CredentialPrompt {
public:
    static constexpr double kWidth = 446, kHeight = 250;
    enum Tag { kAuthorize = 1, kCancel = 2 };

    // parent: the window the prompt belongs to (not used to place it here); may be null.
    explicit CredentialPrompt(Fx::NSWindow *parent);
    // Closes the window.
    ~CredentialPrompt();
    CredentialPrompt(const CredentialPrompt &) = delete;
    CredentialPrompt &operator=(const CredentialPrompt &) = delete;

    // The answer binding: "Authorize" calls it with true, "Cancel" with false and then drops it.
    void setAnswer(std::function<void(bool)> answer) { answer_ = std::move(answer); }
    void clearAnswer() { answer_ = nullptr; }
    bool hasAnswer() const { return bool(answer_); }
    // What a press of the button with this tag does.
    void press(int tag);

    std::string name() const;
    std::string password() const;
    // Forgets the typed password (it lives on only in the transfer that uses it).
    void clearPassword();

    Fx::NSWindow &window() { return *window_; }
    Fx::NSTextField &heading() { return *heading_; }
    Fx::NSTextField &realmLabel() { return *realmLabel_; }
    Fx::NSTextField &realmField() { return *realmField_; }
    Fx::NSTextField &nameField() { return *nameField_; }
    Fx::NSSecureTextField &passwordField() { return *passwordField_; }
    Fx::NSButton &authorizeButton() { return *authorize_; }
    Fx::NSButton &cancelButton() { return *cancel_; }

private:
    class Target;
    Fx::NSWindow *parent_;
    std::shared_ptr<Fx::NSWindow> window_;
    std::shared_ptr<Target> target_;
    std::shared_ptr<Fx::NSTextField> heading_, realmLabel_, realmField_, nameLabel_, nameField_, passwordLabel_;
    std::shared_ptr<Fx::NSSecureTextField> passwordField_;
    std::shared_ptr<Fx::NSButton> authorize_, cancel_;
    std::function<void(bool)> answer_;
};

// Puts the prompt in credential mode: the window title, "Realm" or "Domain", the realm.
void fillCredentialPrompt(CredentialPrompt &prompt, const std::string &title, const std::string &realmLabel,
                          const std::string &realm);

} // namespace Vek
