#pragma once

// The object that answers one client connection. A load or resume posts its work to the
// main loop and waits there until the loader has an outcome; the outcome is handed to the
// reply block and the call woken in one step, only while that call waits, once per call.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Quellix_VekHttp_NSURLLoader.h"
#include "xpc/QuellixServiceProtocol.h"

namespace Vek::Service {

class QuellixXPC final : public Xpc::QuellixServiceProtocol,
                         public Quellix_VekHttp_NSURLLoader_Client,
                         public std::enable_shared_from_this<QuellixXPC> {
public:
    // A new object, released on the main loop, where its loader lives.
    static std::shared_ptr<QuellixXPC> make(const UrlSettings &settings);
    explicit QuellixXPC(const UrlSettings &settings);

    void loadURL(const Xpc::OptionalString &url, const Xpc::OptionalString &bearer, const Xpc::OptionalString &username,
                 const Xpc::OptionalString &password, Xpc::ReplyBlock result) override;
    // Stops the load and ends a waiting call with code 1, "Cancelled".
    void cancelLoad() override;
    // With no challenge waiting: code 1, "No challenge", at once.
    void resumeWithCredentials(const Xpc::OptionalString &username, const Xpc::OptionalString &password,
                               const Xpc::OptionalString &domain, bool save, Xpc::ReplyBlock result) override;

    void setData(std::string data) override;
    void errorOccurredLoading(const std::string &diagnostic) override;
    void authorizationNeededForRealm(const std::string &realm, const std::string &host, bool isProxy) override;

private:
    void waitFor(Xpc::ReplyBlock result, std::function<void(QuellixXPC &)> work);
    void finish(Xpc::Reply reply);

    std::shared_ptr<Quellix_VekHttp_NSURLLoader> nsurlLoader;
    std::mutex mutex;
    std::condition_variable woken;
    struct Waiting {
        std::uint64_t call;
        Xpc::ReplyBlock result;
        bool replied = false;
    };
    std::optional<Waiting> waiting;
    std::uint64_t lastCall = 0;
};

} // namespace Vek::Service
