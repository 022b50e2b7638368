/*
 * Builds the prompt window from fixed frames and turns button presses into calls of one bound
 * answer function. Both buttons send their action to a single Target, which reads the sender's tag
 * and passes it to press. The caller sets an answer, shows the window, and reads the name and
 * password from the fields when the answer runs. Filling in the texts is separate from
 * construction, so one prompt can serve several challenges in turn.
 */
#include "net/CredentialPrompt.h"

namespace Vek {

// Holds a plain pointer back to the prompt, which the prompt's destructor clears, so an action
// that arrives later finds null and is dropped.
class CredentialPrompt::Target final : public Fx::NSObject {
public:
    explicit Target(CredentialPrompt *prompt) : prompt_(prompt) {}
    bool respondsToSelector(Fx::Selector selector) const override { return selector == Fx::sel("onButton:"); }
    void performSelector(Fx::Selector selector, Fx::NSObject *argument) override {
        if (selector != Fx::sel("onButton:"))
            return NSObject::performSelector(selector, argument);
        if (auto *button = dynamic_cast<Fx::NSButton *>(argument); button && prompt_)
            prompt_->press(int(button->tag()));
    }
    CredentialPrompt *prompt_;
};

namespace {

std::shared_ptr<Fx::NSTextField> label(const Fx::NSRect &frame, const std::string &text) {
    auto field = std::make_shared<Fx::NSTextField>(frame);
    field->setBezeled(false);
    field->setEditable(false);
    field->setSelectable(false);
    field->setStringValue(text);
    return field;
}

} // namespace

// The fields and the right button end on one edge: 158 + 268 and 331 + 95 both give 426, which
// leaves 20 of the 446 width.
CredentialPrompt::CredentialPrompt(Fx::NSWindow *parent) : parent_(parent) {
    window_ = std::make_shared<Fx::NSWindow>(Fx::NSRect{0, 0, kWidth, kHeight});
    window_->setStyleMask(Fx::NSWindowStyleMaskTitled);
    target_ = std::make_shared<Target>(this);
    heading_ = label({24, 156, 402, 73}, "Authorization");
    realmLabel_ = label({24, 128, 126, 17}, "Realm");
    // Made as a label because the realm comes from the challenge and is there to be read, not
    // edited.
    realmField_ = label({158, 128, 268, 22}, "");
    nameLabel_ = label({24, 100, 126, 17}, "Name");
    nameField_ = std::make_shared<Fx::NSTextField>(Fx::NSRect{158, 100, 268, 22});
    passwordLabel_ = label({24, 72, 126, 17}, "Password");
    passwordField_ = std::make_shared<Fx::NSSecureTextField>(Fx::NSRect{158, 72, 268, 22});
    authorize_ = std::make_shared<Fx::NSButton>(Fx::NSRect{331, 12, 95, 32});
    authorize_->setTitle("Authorize");
    authorize_->setTag(kAuthorize);
    authorize_->setKeyEquivalent("\r");
    cancel_ = std::make_shared<Fx::NSButton>(Fx::NSRect{230, 12, 95, 32});
    cancel_->setTitle("Cancel");
    cancel_->setTag(kCancel);
    for (auto *button : {authorize_.get(), cancel_.get()}) {
        button->setBezelStyle(1);
        button->setTarget(target_.get());
        button->setAction(Fx::sel("onButton:"));
    }
    Fx::NSView *content = window_->contentView();
    for (std::shared_ptr<Fx::NSView> view :
         std::initializer_list<std::shared_ptr<Fx::NSView>>{heading_, realmLabel_, realmField_, nameLabel_, nameField_,
                                                            passwordLabel_, passwordField_, authorize_, cancel_})
        content->addSubview(view);
}

CredentialPrompt::~CredentialPrompt() {
    target_->prompt_ = nullptr;
    authorize_->setTarget(nullptr);
    cancel_->setTarget(nullptr);
    window_->close();
}

void CredentialPrompt::press(int tag) {
    if (tag == kAuthorize) {
        // Authorize leaves the binding in place, so a second press calls it again unless the
        // answer has cleared it.
        if (answer_) {
            auto answer = answer_; // the binding may be replaced while it runs
            answer(true);
        }
    } else if (tag == kCancel) {
        // The binding is emptied before the call, so an answer set from inside it survives and a
        // second Cancel finds nothing to call.
        auto answer = std::move(answer_);
        answer_ = nullptr;
        if (answer)
            answer(false);
    }
}

std::string CredentialPrompt::name() const {
    return nameField_->stringValue();
}

std::string CredentialPrompt::password() const {
    return passwordField_->stringValue();
}

void CredentialPrompt::clearPassword() {
    passwordField_->setStringValue("");
}

// Text typed in the name and password fields stays as it was, so a name entered for an earlier
// challenge is offered again.
void fillCredentialPrompt(CredentialPrompt &prompt, const std::string &title, const std::string &realmLabel,
                          const std::string &realm) {
    prompt.window().setTitle(title);
    prompt.heading().setStringValue("Authorization");
    prompt.realmLabel().setStringValue(realmLabel);
    prompt.realmField().setStringValue(realm);
    for (Fx::NSView *view :
         {static_cast<Fx::NSView *>(&prompt.heading()), static_cast<Fx::NSView *>(&prompt.realmLabel()),
          static_cast<Fx::NSView *>(&prompt.realmField()), static_cast<Fx::NSView *>(&prompt.nameField()),
          static_cast<Fx::NSView *>(&prompt.passwordField()), static_cast<Fx::NSView *>(&prompt.authorizeButton()),
          static_cast<Fx::NSView *>(&prompt.cancelButton())}) {
        view->setHidden(false);
        view->setEnabled(true);
    }
}

} // namespace Vek
