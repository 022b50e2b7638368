/*
 * Loads http and https URLs with libcurl, each started load on a detached thread of its own, and
 * reports the outcome to a delegate on the main loop. The connection object is a thin handle: it
 * shares a Transfer with the thread, so the caller may drop the handle while the thread is still
 * winding down. The thread sends one request per pass and goes round again after a redirect or an
 * answered Basic challenge. Cancelling and answering reach it through one mutex and condition
 * variable. Events travel back as closures that check for a cancel just before they run, so cancel
 * belongs on the main loop.
 */
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "UrlConnection.h"
#include "fxplug/Runtime.h"

namespace Vek::Service {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Takes three bytes at a time as one 24-bit number and cuts it into four 6-bit table indexes; a
// remainder of one or two bytes is padded with "=". For "ab" the number is 0x616200, the indexes
// are 24, 22 and 8, and the result is "YWI=".
std::string base64(const std::string &in) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = unsigned((unsigned char)in[i]) << 16 | unsigned((unsigned char)in[i + 1]) << 8 |
                           unsigned((unsigned char)in[i + 2]);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (i + 1 == in.size()) {
        const unsigned v = unsigned((unsigned char)in[i]) << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = unsigned((unsigned char)in[i]) << 16 | unsigned((unsigned char)in[i + 1]) << 8;
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

// The realm of the first Basic challenge among a response's header lines named header;
// empty when the response asks for no Basic credentials.
std::optional<std::string> basicRealm(const std::vector<std::string> &lines, const std::string &header) {
    // The colon is part of the prefix, so a longer header name that merely begins the same way
    // does not match.
    const std::string prefix = lower(header) + ":";
    for (const std::string &line : lines) {
        if (lower(line.substr(0, prefix.size())) != prefix)
            continue;
        std::string value = line.substr(prefix.size());
        const auto first = value.find_first_not_of(" \t");
        if (first == std::string::npos)
            continue;
        value.erase(0, first);
        // The scheme must end after five letters: "Basic" alone or followed by a blank passes,
        // "Basically" does not.
        if (lower(value.substr(0, 5)) != "basic" || (value.size() > 5 && value[5] != ' ' && value[5] != '\t'))
            continue;
        std::string realm;
        // The search runs on a lowered copy, which has the same length, so the position also holds
        // in value, where the realm keeps its case.
        const auto at = lower(value).find("realm=");
        if (at != std::string::npos) {
            std::size_t p = at + 6;
            if (p < value.size() && value[p] == '"') {
                ++p;
                while (p < value.size() && value[p] != '"') {
                    // A backslash inside the quotes is dropped and the character after it taken as
                    // it stands, so "a\"b" yields a"b and does not end at the inner quote.
                    if (value[p] == '\\' && p + 1 < value.size())
                        ++p;
                    realm += value[p++];
                }
            } else {
                while (p < value.size() && value[p] != ',' && value[p] != ' ' && value[p] != '\r' && value[p] != '\n')
                    realm += value[p++];
            }
        }
        // A Basic challenge without a realm gives an empty string, which still counts as a
        // challenge; nullopt means there was none.
        return realm;
    }
    return std::nullopt;
}

// Counts the transfer threads still running, so that the process does not tear down the TLS
// library under a cancelled transfer that has not yet noticed its cancel.
class TransferThreads {
public:
    // Waits at most five seconds for the count to reach zero, then lets the process exit go on
    // regardless.
    ~TransferThreads() {
        std::unique_lock lock(mutex_);
        ended_.wait_for(lock, std::chrono::seconds(5), [&] { return running_ == 0; });
    }
    void begin() {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    void end() {
        std::lock_guard lock(mutex_);
        --running_;
        // Notified with the lock held, so the waiting destructor cannot return and destroy the
        // condition variable during this call.
        ended_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    int running_ = 0;
};

TransferThreads &transferThreads() {
    // Made after the library's global set-up, so that it is destroyed before the library's
    // own clean-up at exit.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    static TransferThreads threads;
    return threads;
}

struct Credential {
    // Left empty by useCredential; run() fills it with the origin of the challenge that was
    // answered.
    Origin origin;
    std::string user, password;
};

// The state shared by a connection and its thread, kept alive by whichever lets go last. The mutex
// guards answer and waitingForAnswer; request and settings are filled in before the thread starts
// and only read after that.
struct Transfer : std::enable_shared_from_this<Transfer> {
    UrlRequest request;
    UrlSettings settings;
    std::weak_ptr<UrlConnectionDelegate> delegate;
    UrlConnection *owner = nullptr; // valid while not cancelled; read on the main loop only

    // Atomic because the progress callback and posted events read it without the mutex. It is
    // still set under the mutex, for the sake of awaitAnswer.
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Credential> answer; // set by useCredential
    bool waitingForAnswer = false;

    // Per attempt, on the transfer thread.
    std::string body;
    bool bodyTooLong = false;
    std::vector<std::string> headerLines;

    // Posts an event to the main loop; it runs only if the load has not been cancelled by
    // then (cancel() runs on the main loop, so the check there is exact).
    template <class F> void post(F event) {
        // The closure owns a reference, so the transfer outlives its thread for as long as an
        // event is queued.
        auto self = shared_from_this();
        Fx::dispatchAsyncMain([self, event = std::move(event)]() mutable {
            if (self->cancelled)
                return;
            auto d = self->delegate.lock();
            // The event may destroy the connection, as the loader does when a load ends, so owner
            // must not be used after this call.
            if (d && self->owner)
                event(*d, *self->owner);
        });
    }

    void fail(const std::string &reason) {
        post([reason](UrlConnectionDelegate &d, UrlConnection &c) { d.connectionDidFailWithError(c, reason); });
    }

    static std::size_t onBody(char *data, std::size_t size, std::size_t count, void *self) {
        auto *t = static_cast<Transfer *>(self);
        const std::size_t n = size * count;
        // Checked before appending, so body never exceeds maxBody; a body of exactly maxBody bytes
        // is accepted. Returning 0 makes libcurl abort with a write error, and the flag lets run()
        // name the real reason.
        if (t->body.size() + n > t->settings.maxBody) {
            t->bodyTooLong = true;
            return 0;
        }
        t->body.append(data, n);
        return n;
    }

    static std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *self) {
        auto *t = static_cast<Transfer *>(self);
        std::string line(data, size * count);
        // A status line starts a new response (after a proxy's CONNECT answer or a 100).
        if (line.rfind("HTTP/", 0) == 0)
            t->headerLines.clear();
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        t->headerLines.push_back(std::move(line));
        // libcurl expects the full count it passed in, not the length of the trimmed line; another
        // number would abort the transfer.
        return size * count;
    }

    static int onProgress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        // A non-zero answer aborts the transfer. libcurl also calls this while no data moves, so a
        // stalled transfer notices a cancel too.
        return static_cast<Transfer *>(self)->cancelled ? 1 : 0;
    }

    // Waits for an answer to a challenge; false when cancelled or timed out.
    bool awaitAnswer(Credential &credential) {
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping, so an answer or a cancel that came before this
        // point is not missed.
        const bool got = answered.wait_for(lock, settings.timeout, [&] { return cancelled || answer.has_value(); });
        // Closed under the same lock whatever the outcome, so that an answer arriving after the
        // timeout is dropped by useCredential.
        waitingForAnswer = false;
        if (!got || cancelled || !answer)
            return false;
        credential = std::move(*answer);
        answer.reset();
        return true;
    }

    // Each pass of the loop is one request. A redirect changes url and an answered challenge fills
    // server or proxy, then continue sends again; the other outcomes break to the shared clean-up.
    // With a 401, an answer, a 302 and a 200, four events are avoided: the delegate hears of the
    // challenge, the data and the finish, not of the redirect.
    void run() {
        const auto loadOrigin = originOf(request.url);
        std::string url = request.url;
        int redirects = 0;
        std::optional<Credential> server, proxy;
        CURL *curl = curl_easy_init();
        if (!curl) {
            fail("cannot start a transfer");
            return;
        }
        for (;;) {
            const auto origin = originOf(url);
            // Tested on each pass, so a redirect target has to meet the same condition as the
            // first URL.
            if (!origin || !isLoadableUrl(url)) {
                fail("not an http or https URL");
                break;
            }
            // Emptied for each request, or the page sent with a 401 or a redirect would end up in
            // front of the final body.
            body.clear();
            bodyTooLong = false;
            headerLines.clear();
            // Clears the options of the previous pass, among them the pointer to its header list,
            // which has been freed, while the handle keeps its open connections for reuse.
            curl_easy_reset(curl);
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
            // Redirects are followed by this loop instead, so that the origin is worked out afresh
            // and credentials are chosen anew for each hop.
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
            // Keeps libcurl from using signals for its timeouts, which does not work in a process
            // with several threads.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
            curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
            if (!settings.caFile.empty())
                curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
            // Milliseconds rounded up to whole seconds: 1500 gives 2 and 200 gives 1. The minimum
            // of 1 matters because libcurl takes 0 as its default connect timeout and as no
            // low-speed check.
            const long seconds = std::max<long>(1, long((settings.timeout.count() + 999) / 1000));
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, seconds);
            // Together with the next option this ends a transfer that stays below one byte per
            // second for that long; the total duration has no limit.
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
            // Progress calls are off by default, and without them a cancel would not interrupt a
            // running transfer.
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
            curl_slist *headers = nullptr;
            // Credentials go only where they belong: the bearer to the load's origin, a
            // server pair to the origin that asked for it.
            if (server && server->origin == *origin)
                headers = curl_slist_append(
                    headers, ("Authorization: Basic " + base64(server->user + ":" + server->password)).c_str());
            else if (request.bearer && loadOrigin && *loadOrigin == *origin)
                headers = curl_slist_append(headers, ("Authorization: Bearer " + *request.bearer).c_str());
            if (headers)
                curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            if (proxy) {
                curl_easy_setopt(curl, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
                curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
                curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
            }
            const CURLcode rc = curl_easy_perform(curl);
            // libcurl uses the list without copying it, so it may be freed only once the transfer
            // has returned.
            curl_slist_free_all(headers);
            if (cancelled)
                break;
            long status = 0, connectStatus = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
            // A plain http request gets the proxy's 407 as its own status. For https the proxy
            // refuses the CONNECT, which makes the transfer itself fail, so the 407 is looked for
            // before rc is treated as an error.
            const bool proxyChallenge = status == 407 || connectStatus == 407;
            if (rc != CURLE_OK && !proxyChallenge) {
                fail(bodyTooLong ? "body too long" : curl_easy_strerror(rc));
                break;
            }
            std::optional<std::string> realm;
            ProtectionSpace space;
            if (proxyChallenge) {
                realm = basicRealm(headerLines, "Proxy-Authenticate");
                char *ip = nullptr;
                curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip);
                long port = 0;
                curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &port);
                space.host = ip ? ip : "";
                space.origin = Origin{"http", space.host, port};
                space.proxy = true;
            } else if (status == 401) {
                realm = basicRealm(headerLines, "WWW-Authenticate");
                space.host = origin->host;
                space.origin = *origin;
            }
            if (realm) {
                space.realm = *realm;
                // Open for an answer before the delegate hears of the challenge: it may answer
                // at once.
                {
                    std::lock_guard lock(mutex);
                    waitingForAnswer = true;
                    answer.reset();
                }
                post([space](UrlConnectionDelegate &d, UrlConnection &c) { d.connectionDidReceiveChallenge(c, space); });
                Credential credential;
                if (!awaitAnswer(credential)) {
                    if (!cancelled)
                        post([](UrlConnectionDelegate &d, UrlConnection &c) { d.connectionDidCancelChallenge(c); });
                    break;
                }
                credential.origin = space.origin;
                (space.proxy ? proxy : server) = std::move(credential);
                // A refused pair brings the same challenge again. This loop does not count
                // attempts; the delegate decides when to stop, as the loader does for the pair
                // given with the load.
                continue;
            }
            if (proxyChallenge) {
                fail("proxy refused the request");
                break;
            }
            char *location = nullptr;
            // libcurl gives the target as an absolute URL even when the Location header is
            // relative. A 3xx without a target, such as a 304, falls through and is delivered like
            // other responses.
            if (status >= 300 && status < 400 && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
                location) {
                // Ten redirects are followed and the eleventh fails; passes repeated for
                // credentials do not count.
                if (++redirects > 10) {
                    fail("too many redirects");
                    break;
                }
                // The string belongs to the handle, so it is copied before the handle is used
                // again.
                url = location;
                continue;
            }
            // The whole body goes out in one piece and without its status, so a 404 page, or a 401
            // without a Basic challenge, arrives as data.
            post([bytes = std::move(body)](UrlConnectionDelegate &d, UrlConnection &c) {
                d.connectionDidReceiveData(c, bytes);
            });
            post([](UrlConnectionDelegate &d, UrlConnection &c) { d.connectionDidFinishLoading(c); });
            break;
        }
        curl_easy_cleanup(curl);
    }
};

class CurlUrlConnection final : public UrlConnection {
public:
    CurlUrlConnection(UrlRequest request, std::weak_ptr<UrlConnectionDelegate> delegate, const UrlSettings &settings)
        : transfer_(std::make_shared<Transfer>()) {
        transfer_->request = std::move(request);
        transfer_->delegate = std::move(delegate);
        transfer_->settings = settings;
        // A plain pointer back, valid because the destructor calls cancel(), which clears it.
        transfer_->owner = this;
    }

    ~CurlUrlConnection() override { cancel(); }

    void start() override {
        if (started_)
            return;
        started_ = true;
        // The thread keeps the transfer alive; a cancelled transfer ends at its next progress
        // call and sends nothing.
        TransferThreads &threads = transferThreads();
        // Counted before the thread exists, so that an exit cannot overlook one that has not begun
        // to run.
        threads.begin();
        std::thread([t = transfer_, &threads] {
            t->run();
            threads.end();
        }).detach();
    }

    void cancel() override {
        transfer_->owner = nullptr;
        {
            // Without the lock, the flag could be set and the notice sent between awaitAnswer's
            // test and its sleep, and the thread would wait out the whole timeout.
            std::lock_guard lock(transfer_->mutex);
            transfer_->cancelled = true;
        }
        transfer_->answered.notify_all();
    }

    void useCredential(const std::string &user, const std::string &password) override {
        {
            std::lock_guard lock(transfer_->mutex);
            // An answer with no challenge open is ignored, so it cannot be taken for the answer to
            // a later one.
            if (!transfer_->waitingForAnswer)
                return;
            transfer_->answer = Credential{Origin{}, user, password};
        }
        transfer_->answered.notify_all();
    }

private:
    std::shared_ptr<Transfer> transfer_;
    bool started_ = false;
};

} // namespace

std::optional<Origin> originOf(const std::string &url) {
    transferThreads();
    CURLU *u = curl_url();
    if (!u)
        return std::nullopt;
    std::optional<Origin> result;
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        result = Origin{lower(scheme), lower(host), std::strtol(port, nullptr, 10)};
    }
    // The pointers start as null and curl_free accepts null, so this also holds when the chain
    // above stopped early.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return result;
}

bool isLoadableUrl(const std::string &url) {
    const auto origin = originOf(url);
    // An origin alone is not enough, since a scheme such as ftp has a default port and yields one
    // too.
    return origin && (origin->scheme == "http" || origin->scheme == "https");
}

std::shared_ptr<UrlConnection> makeUrlConnection(UrlRequest request, std::weak_ptr<UrlConnectionDelegate> delegate,
                                                 const UrlSettings &settings) {
    transferThreads();
    return std::make_shared<CurlUrlConnection>(std::move(request), std::move(delegate), settings);
}

} // namespace Vek::Service
