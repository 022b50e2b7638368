/*
 * Runs queued HTTP requests one at a time per session. submit appends a request and posts a pump
 * to the main loop; the pump starts the front request, and the completion block marks it done and
 * posts the next pump, which removes it. Authentication challenges arrive on the URL session's
 * thread and are answered from the stored user and password, by a prompt on the main thread, or by
 * default handling. Posted blocks reach the session through a shared anchor, so they may outlast
 * it.
 */
#include "net/HttpSession.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fxplug/Dialogs.h"
#include "fxplug/Runtime.h"
#include "net/CredentialPrompt.h"
#include "url/UrlSession.h"

namespace Vek {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

class HttpRequestDataTask;

// What a prompt's answer reaches: it goes with the task, so a late press does nothing.
struct PromptBinding {
    // The task keeps the lasting strong reference to this binding and the prompt's callback a weak
    // one, so the pointer is only followed while the task exists.
    HttpRequestDataTask *task;
};

class HttpRequestDataTask final : public HttpRequest::Implementation {
public:
    HttpRequestDataTask() : binding(std::make_shared<PromptBinding>(PromptBinding{this})) {}
    ~HttpRequestDataTask() override;

    void onPromptAnswered(bool ok);

    Fx::NSWindow *parent = nullptr;
    // Not owning: points either at the window the caller supplied or at ownedPrompt below.
    CredentialPrompt *prompt = nullptr;
    Url::ChallengeCompletion challengeCompletion; // main thread
    bool ownsPrompt = false;
    Url::DataTaskPtr dataTask;
    // Set once the stored pair has been sent, so a server that refuses it and asks again gets
    // default handling instead of the same pair.
    bool credentialsTried = false; // callback thread
    std::unique_ptr<CredentialPrompt> ownedPrompt;
    std::shared_ptr<PromptBinding> binding;
};

HttpRequestDataTask::~HttpRequestDataTask() {
    // Null when the request failed before a transfer was made for it.
    if (dataTask)
        dataTask->cancel();
    binding.reset();
    if (ownedPrompt) {
        if (Fx::MainLoop::main().isMainThread()) {
            ownedPrompt.reset();
        } else {
            // Windows belong to the main thread: the prompt is closed there.
            std::shared_ptr<CredentialPrompt> closing(std::move(ownedPrompt));
            Fx::MainLoop::main().post([closing] {});
            Fx::MainLoop::main().wake();
        }
    }
}

void HttpRequestDataTask::onPromptAnswered(bool ok) {
    // One answer per challenge: the binding goes at the first press.
    Url::ChallengeCompletion completion = std::move(challengeCompletion);
    challengeCompletion = nullptr;
    // press runs its own copy of the binding, so clearing the stored one here does not destroy the
    // function that is running.
    if (prompt)
        prompt->clearAnswer();
    if (!completion)
        return;
    if (ok && prompt) {
        Url::Credential credential{prompt->name(), prompt->password(), Url::CredentialPersistence::ForSession};
        // The credential already holds its own copy, so the password need not stay in the window.
        prompt->clearPassword();
        completion(Url::ChallengeDisposition::UseCredential, std::move(credential));
    } else {
        completion(Url::ChallengeDisposition::RejectProtectionSpace, std::nullopt);
    }
    // Hides the window without closing it, so the same prompt can be shown for a further
    // challenge.
    if (prompt)
        prompt->window().orderOut(nullptr);
}

// Runs on the main thread. The request is held weakly so that a prompt still waiting in the loop
// does not keep a finished request alive, which waitForRequest would see as unfinished.
void showCredentialPrompt(const std::weak_ptr<HttpRequest> &weak, const Url::ProtectionSpace &space,
                          Url::ChallengeCompletion answer) {
    auto request = weak.lock();
    auto *task = request ? dynamic_cast<HttpRequestDataTask *>(request->task.get()) : nullptr;
    if (!task)
        return; // the request and its transfer are gone
    if (!Fx::NSApplicationLoad()) {
        answer(Url::ChallengeDisposition::RejectProtectionSpace, std::nullopt);
        return;
    }
    // For a proxy named "gate" this gives "Connect to proxy gate as", for a server of that name
    // "Connect to gate as".
    const std::string title = std::string("Connect to ") + (space.isProxy ? "proxy " : "") + space.host + " as";
    if (!task->prompt) {
        task->ownedPrompt = std::make_unique<CredentialPrompt>(task->parent);
        task->prompt = task->ownedPrompt.get();
        task->ownsPrompt = true;
    }
    fillCredentialPrompt(*task->prompt, title, space.hasRealm ? "Realm" : "Domain", space.realm);
    task->challengeCompletion = std::move(answer);
    std::weak_ptr<PromptBinding> binding = task->binding;
    task->prompt->setAnswer([binding](bool ok) {
        if (auto bound = binding.lock())
            bound->task->onPromptAnswered(ok);
    });
    task->prompt->window().makeKeyAndOrderFront(nullptr);
}

// Gives the port a challenge is compared with: a request without one (-1) counts as 443 for https
// and 80 for any other scheme.
int effectivePort(const HttpRequest &request) {
    if (request.port >= 1)
        return request.port;
    return lower(request.scheme) == "https" ? 443 : 80;
}

class HttpSessionUrl;

// Blocks posted to the main loop reach the session through this; it is cleared when the
// session goes.
struct Anchor {
    // Held for the whole of a pump, so the session's destructor waits for a running one. Where
    // both are needed, this mutex is taken before the session's own; keep that order to avoid a
    // deadlock.
    std::mutex mutex;
    HttpSessionUrl *session = nullptr;
};

class HttpSessionUrl final : public HttpSession {
public:
    HttpSessionUrl() : anchor_(std::make_shared<Anchor>()) {
        Url::initialize();
        anchor_->session = this;
    }

    ~HttpSessionUrl() override {
        // No hook or challenge of this session runs once the URL session is invalidated.
        if (urlSession_)
            urlSession_->invalidateAndCancel();
        {
            std::lock_guard lock(anchor_->mutex);
            anchor_->session = nullptr;
        }
        // Swapped out under the lock, so the requests are destroyed after it has been released.
        std::deque<std::shared_ptr<HttpRequest>> pending;
        {
            std::lock_guard lock(mutex);
            pending.swap(queue);
        }
        // The completion block of a transfer also holds its request, so the task is dropped here
        // explicitly; waiting for the request's destructor could leave the transfer running.
        for (auto &request : pending)
            request->task.reset();
        pending.clear();
        urlSession_.reset();
    }

    bool submit(std::shared_ptr<HttpRequest> request) override {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(request));
        }
        // A request that later fails to start reports through its own hooks, not through this
        // return value.
        schedulePump(anchor_);
        return true;
    }

private:
    static void schedulePump(const std::shared_ptr<Anchor> &anchor) {
        Fx::MainLoop::main().post([anchor] {
            std::lock_guard lock(anchor->mutex);
            if (anchor->session)
                anchor->session->pump();
        });
        Fx::MainLoop::main().wake();
    }

    // A request that cannot be started fails, so that the ones behind it still run.
    void fail(const std::shared_ptr<HttpRequest> &request) {
        // An exception from the hook is swallowed, since the request must still be marked done or
        // it would block the queue.
        try {
            request->onError();
        } catch (...) {
        }
        request->done = true;
        // Posted, not called directly: fail runs inside a pump that already holds the anchor's
        // mutex.
        schedulePump(anchor_);
    }

    // With A done and B and C waiting, this removes A and starts B; further pumps return at once
    // until B is done, and then C starts.
    void pump() {
        std::shared_ptr<HttpRequest> head;
        {
            std::lock_guard lock(mutex);
            while (!queue.empty() && queue.front()->done)
                queue.pop_front();
            if (queue.empty())
                return;
            head = queue.front();
        }
        if (head->task)
            return; // in flight
        auto owned = std::make_unique<HttpRequestDataTask>();
        HttpRequestDataTask *task = owned.get();
        task->parent = promptParent;
        task->prompt = promptWindow;
        // A task marks the request as started, even if one of the steps below fails.
        head->task = std::move(owned);

        std::string url = head->scheme;
        url += "://";
        url += head->host;
        // Port 8080 is written as ":8080"; 0 and -1 write nothing.
        if (head->port >= 1) {
            url += ':';
            url += std::to_string(head->port);
        }
        url += head->path;
        Url::Request request{url};
        // A bearer token is sent with the first request, while a user and password wait for a
        // challenge.
        if (!head->bearer.empty())
            request.headers.emplace_back("Authorization", "Bearer " + head->bearer);
        request.timeout = std::chrono::seconds(60);

        if (!Fx::NSApplicationLoad()) {
            fail(head);
            return;
        }
        // Created by the first request that gets this far and reused by later ones.
        if (!urlSession_) {
            try {
                std::weak_ptr<Anchor> anchor = anchor_;
                urlSession_ =
                    std::make_unique<Url::Session>([anchor](Url::DataTask &dataTask, const Url::Challenge &challenge,
                                                            Url::ChallengeCompletion answer) {
                        onChallenge(anchor, dataTask, challenge, std::move(answer));
                    });
            } catch (...) {
                fail(head);
                return;
            }
        }
        std::shared_ptr<Anchor> anchor = anchor_;
        task->dataTask = urlSession_->dataTask(
            request, [head, anchor](const std::string &data, const Url::Response *response, const Url::Error *error) {
                // The order matters: done is set after the hooks return, so a pump cannot remove
                // this request and start the next while its callback still runs.
                onTaskCompleted(*head, data, response, error);
                head->done = true;
                schedulePump(anchor);
            });
        // Started only after dataTask is stored, because onChallenge compares that pointer to
        // recognise the transfer.
        task->dataTask->resume();
    }

    static void onTaskCompleted(HttpRequest &request, const std::string &data, const Url::Response *response,
                                const Url::Error *error) {
        if (error || !response) {
            Fx::NSLog("ERROR: %s", error ? error->description.c_str() : "no response");
            request.onError();
            return;
        }
        // Allocated with malloc because the receiver releases it with free. An empty body stays
        // null, and a failed allocation is reported like a transport failure.
        void *block = nullptr;
        if (!data.empty()) {
            block = std::malloc(data.size());
            if (!block) {
                request.onError();
                return;
            }
            std::memcpy(block, data.data(), data.size());
        }
        request.onResponse(int(response->status), block, data.size());
    }

    // On the URL session's thread.
    static void onChallenge(const std::weak_ptr<Anchor> &weakAnchor, Url::DataTask &dataTask,
                            const Url::Challenge &challenge, Url::ChallengeCompletion answer) {
        const auto useDefault = [&] { answer(Url::ChallengeDisposition::PerformDefaultHandling, std::nullopt); };
        auto anchor = weakAnchor.lock();
        if (!anchor)
            return useDefault();
        std::shared_ptr<HttpRequest> head;
        {
            std::lock_guard anchorLock(anchor->mutex);
            if (!anchor->session)
                return useDefault();
            std::lock_guard lock(anchor->session->mutex);
            if (!anchor->session->queue.empty())
                head = anchor->session->queue.front();
        }
        auto *task = head ? dynamic_cast<HttpRequestDataTask *>(head->task.get()) : nullptr;
        const Url::ProtectionSpace &space = challenge.protectionSpace;
        // A challenge is handled here only if it belongs to the front request's own transfer; a
        // late one from an earlier transfer gets default handling.
        if (!task || task->dataTask.get() != &dataTask || space.authenticationMethod != "Basic")
            return useDefault();
        const bool hasCredentials = !head->bearer.empty() || !head->user.empty() || !head->password.empty();
        // A proxy always leads to a prompt, as the stored pair is meant for the server. A server
        // prompts only if the request has no credentials at all, so one with just a bearer token
        // falls through to default handling.
        if (space.isProxy || !hasCredentials) {
            std::weak_ptr<HttpRequest> weak = head;
            // The protection space is copied and the answer moved into the block, since both are
            // used after this function has returned. The challenge stays open until a button is
            // pressed.
            Fx::MainLoop::main().post([weak, space, answer = std::move(answer)]() mutable {
                showCredentialPrompt(weak, space, std::move(answer));
            });
            Fx::MainLoop::main().wake();
            return;
        }
        // The stored pair goes only to the address the request was made for, and only once.
        const bool sameOrigin = space.protocol == lower(head->scheme) && space.host == lower(head->host) &&
                                space.port == effectivePort(*head);
        if (sameOrigin && !head->user.empty() && !head->password.empty() && !task->credentialsTried) {
            task->credentialsTried = true;
            answer(Url::ChallengeDisposition::UseCredential,
                   Url::Credential{head->user, head->password, Url::CredentialPersistence::None});
            return;
        }
        useDefault();
    }

    std::shared_ptr<Anchor> anchor_;
    std::unique_ptr<Url::Session> urlSession_;
};

} // namespace

HttpSession::~HttpSession() = default;

HttpSession &HttpSession::global() {
    static HttpSessionUrl session;
    return session;
}

// Each session has its own queue, so its requests do not wait for those of the global one.
std::unique_ptr<HttpSession> HttpSession::create() {
    return std::make_unique<HttpSessionUrl>();
}

int startHttpRequest(Fx::NSWindow *parent, HttpRequestCallback::Function function, void *user, const char *host,
                     const char *path, int port, const char *scheme, CredentialPrompt *promptWindow,
                     const HttpCredentials *credentials, HttpSession &session) {
    session.promptParent = parent;
    session.promptWindow = promptWindow;
    HttpRequestInfo info;
    // The strings are copied, so the caller's pointers need not outlive this call.
    info.host = host ? host : "";
    info.path = path ? path : "";
    info.scheme = scheme && *scheme ? scheme : "https";
    // 80 is the default port of http only; for https it must stay in the address.
    info.port = port == 80 && lower(info.scheme) == "http" ? -1 : port;
    auto request = std::make_shared<HttpRequestCallback>(info, function, user);
    if (credentials) {
        if (credentials->bearer)
            request->bearer = credentials->bearer;
        if (credentials->user)
            request->user = credentials->user;
        if (credentials->password)
            request->password = credentials->password;
    }
    // 0 means queued, not succeeded; the outcome goes to the function.
    return session.submit(std::move(request)) ? 0 : -1;
}

// Treats the request as finished when its last owner has let go of it, which comes after its hooks
// have run.
bool waitForRequest(const std::weak_ptr<HttpRequest> &request, int timeoutMs) {
    if (request.expired())
        return true;
    // The pump that removes finished requests runs on the main thread, so waiting there would hold
    // up the very thing waited for.
    if (Fx::isMainThread())
        return false;
    using namespace std::chrono;
    // Counts in whole seconds: 2500 ms becomes 2, and 999 ms becomes 0, which gives up at the
    // first check. The start is cut down too, so a 2 second wait begun at 10.9 ends at 12, after
    // 1.1 seconds.
    const auto deadline = duration_cast<seconds>(system_clock::now().time_since_epoch()) + seconds(timeoutMs / 1000);
    for (;;) {
        if (request.expired())
            return true;
        if (duration_cast<seconds>(system_clock::now().time_since_epoch()) >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

} // namespace Vek
