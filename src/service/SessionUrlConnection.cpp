// The connection form of the URL session: one session per load, whose outcomes and
// challenges are carried to the delegate on the main loop. A challenge waits for
// useCredential; unanswered within the timeout it is given up.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "UrlConnection.h"
#include "fxplug/Runtime.h"

namespace Vek::Service {
namespace {

// What the session's thread, the expiry thread and the main loop share.
struct Shared : std::enable_shared_from_this<Shared> {
    std::weak_ptr<UrlConnectionDelegate> delegate;
    UrlConnection *owner = nullptr; // main loop only; null once cancelled
    std::chrono::milliseconds timeout{60000};

    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    Url::ChallengeCompletion pending; // the waiting challenge's answer
    std::uint64_t challengeNumber = 0;

    // Runs an event on the main loop unless the load has been cancelled by then (cancel runs
    // on the main loop, so the check there is exact).
    template <class F> void post(F event) {
        Fx::dispatchAsyncMain([self = shared_from_this(), event = std::move(event)]() mutable {
            if (!self->owner)
                return;
            if (auto d = self->delegate.lock())
                event(*d, *self->owner);
        });
    }
};

// One expiry thread per connection, started with the load; it watches each
// challenge in turn and lets the delegate give up one that nobody answered in time.
void watchChallenges(const std::shared_ptr<Shared> &shared) {
    std::unique_lock lock(shared->mutex);
    while (!shared->cancelled) {
        if (!shared->pending) {
            shared->changed.wait(lock);
            continue;
        }
        const std::uint64_t number = shared->challengeNumber;
        const bool ended = shared->changed.wait_for(lock, shared->timeout, [&] {
            return shared->cancelled || !shared->pending || shared->challengeNumber != number;
        });
        if (!ended) {
            shared->pending = nullptr;
            lock.unlock();
            shared->post([](UrlConnectionDelegate &d, UrlConnection &c) { d.connectionDidCancelChallenge(c); });
            lock.lock();
        }
    }
}

class SessionUrlConnection final : public UrlConnection {
public:
    SessionUrlConnection(UrlRequest request, std::weak_ptr<UrlConnectionDelegate> delegate, const UrlSettings &settings)
        : request_(std::move(request)), settings_(settings), shared_(std::make_shared<Shared>()) {
        shared_->delegate = std::move(delegate);
        shared_->owner = this;
        shared_->timeout = settings.timeout;
    }

    ~SessionUrlConnection() override { cancel(); }

    void start() override {
        if (session_)
            return;
        std::weak_ptr<Shared> weak = shared_;
        session_ = std::make_unique<Url::Session>(
            [weak](Url::DataTask &, const Url::Challenge &challenge, Url::ChallengeCompletion completion) {
                if (auto shared = weak.lock())
                    onChallenge(*shared, challenge, std::move(completion));
            });
        Url::Request request;
        request.url = request_.url;
        // An empty token still goes out as "Bearer "; the session sends headers to the load's
        // own origin only.
        if (request_.bearer)
            request.headers.emplace_back("Authorization", "Bearer " + *request_.bearer);
        request.timeout = settings_.timeout;
        request.maxBody = settings_.maxBody;
        request.caFile = settings_.caFile;
        task_ = session_->dataTask(std::move(request), [weak, maxBody = settings_.maxBody](const std::string &data,
                                                                                           const Url::Response *,
                                                                                           const Url::Error *error) {
            auto shared = weak.lock();
            if (!shared)
                return;
            if (error) {
                // The session's text for a body over the limit does not say the limit.
                const std::string reason = error->code == Url::ErrorDataLengthExceedsMaximum
                                               ? "its body is over --max-body, " + std::to_string(maxBody) + " bytes"
                                               : error->description;
                shared->post(
                    [reason](UrlConnectionDelegate &d, UrlConnection &c) { d.connectionDidFailWithError(c, reason); });
                return;
            }
            // The status is the client's business: an error page is data too.
            // The one copy of the body the service makes: the session keeps its own.
            shared->post([bytes = data](UrlConnectionDelegate &d, UrlConnection &c) mutable {
                d.connectionDidReceiveData(c, std::move(bytes));
            });
            shared->post([](UrlConnectionDelegate &d, UrlConnection &c) { d.connectionDidFinishLoading(c); });
        });
        task_->resume();
        expiry_ = std::thread([shared = shared_] { watchChallenges(shared); });
    }

    void cancel() override {
        shared_->owner = nullptr;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->cancelled = true;
            shared_->pending = nullptr;
        }
        shared_->changed.notify_all();
        if (expiry_.joinable())
            expiry_.join();
        // No handler of the session runs once this returns.
        if (session_)
            session_->invalidateAndCancel();
    }

    void useCredential(const std::string &user, const std::string &password) override {
        Url::ChallengeCompletion completion;
        {
            std::lock_guard lock(shared_->mutex);
            completion = std::move(shared_->pending);
            shared_->pending = nullptr;
        }
        shared_->changed.notify_all();
        if (completion)
            completion(Url::ChallengeDisposition::UseCredential,
                       Url::Credential{user, password, Url::CredentialPersistence::None});
    }

private:
    // On the session's thread: keep the answer, start the expiry clock, tell the delegate.
    static void onChallenge(Shared &shared, const Url::Challenge &challenge, Url::ChallengeCompletion completion) {
        ProtectionSpace space;
        space.realm = challenge.protectionSpace.realm;
        space.host = challenge.protectionSpace.host;
        space.origin = Url::Origin{challenge.protectionSpace.protocol, challenge.protectionSpace.host,
                                   challenge.protectionSpace.port};
        space.proxy = challenge.protectionSpace.isProxy;
        {
            // Ready for an answer before the delegate hears of the challenge: it may answer at once.
            std::lock_guard lock(shared.mutex);
            if (shared.cancelled)
                return;
            shared.pending = std::move(completion);
            ++shared.challengeNumber;
        }
        shared.changed.notify_all();
        shared.post([space](UrlConnectionDelegate &d, UrlConnection &c) { d.connectionDidReceiveChallenge(c, space); });
    }

    UrlRequest request_;
    UrlSettings settings_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Url::Session> session_;
    Url::DataTaskPtr task_;
    std::thread expiry_;
};

} // namespace

bool isLoadableUrl(const std::string &url) {
    return Url::originOf(url).has_value();
}

std::shared_ptr<UrlConnection> makeUrlConnection(UrlRequest request, std::weak_ptr<UrlConnectionDelegate> delegate,
                                                 const UrlSettings &settings) {
    return std::make_shared<SessionUrlConnection>(std::move(request), std::move(delegate), settings);
}

} // namespace Vek::Service
