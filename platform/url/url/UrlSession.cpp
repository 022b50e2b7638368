/*
 * Loads http and https addresses with GET on one thread per session, with libcurl's multi
 * interface moving the bytes. Public calls from other threads become blocks in a mutex-guarded
 * queue that this thread drains, so the transfer records themselves need no lock. A task goes
 * through one or more attempts, each with a fresh easy handle: startAttempt sets it up, and
 * finishAttempt delivers the outcome, follows a redirect or raises a challenge, whose answer may
 * start another attempt. Completing a task destroys its record, so a Transfer must not be touched
 * after a call that may complete it.
 */
#include "url/UrlSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace Url {

namespace {

std::mutex gConfigurationMutex;
std::optional<TestConfiguration> gConfiguration;

// Returns a copy taken under the lock, so an attempt works with one consistent configuration even
// if setTestConfiguration replaces it meanwhile.
std::optional<TestConfiguration> currentConfiguration() {
    std::lock_guard lock(gConfigurationMutex);
    return gConfiguration;
}

// Works byte by byte and keeps the length, which lets callers search the lowered copy and use the
// positions in the original. The unsigned char parameter matters because tolower is undefined for
// negative values other than EOF.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// An unset variable and one set to nothing both come back empty, so callers treat them alike. The
// null check is needed because a std::string cannot be built from a null pointer.
std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// The proxy the usual variables name for a scheme ("" = none). Like curl, only the
// lower-case http_proxy counts, since HTTP_PROXY can be set by a request in CGI programs.
std::string proxyFromEnvironment(const std::string &scheme) {
    std::string proxy;
    if (scheme == "https") {
        proxy = environment("https_proxy");
        if (proxy.empty())
            proxy = environment("HTTPS_PROXY");
    } else {
        proxy = environment("http_proxy");
    }
    if (proxy.empty())
        proxy = environment("all_proxy");
    if (proxy.empty())
        proxy = environment("ALL_PROXY");
    return proxy;
}

std::string noProxyFromEnvironment() {
    std::string list = environment("no_proxy");
    return list.empty() ? environment("NO_PROXY") : list;
}

// The parameters after the Basic scheme in a WWW-Authenticate or Proxy-Authenticate value,
// or nullopt when the value offers no Basic challenge.
std::optional<std::string> basicChallengeParameters(const std::string &value) {
    const std::string text = lower(value);
    std::size_t at = 0;
    // The search runs on the lowered text but the result is cut from the original, so the realm
    // keeps its case. For Digest realm="x", Basic realm="y" the match follows a space and is
    // followed by one, and the result is the rest from that second space on. In "basically" the
    // next character is a letter, so the search moves on.
    while ((at = text.find("basic", at)) != std::string::npos) {
        const bool startsToken = at == 0 || text[at - 1] == ' ' || text[at - 1] == ',' || text[at - 1] == '\t';
        const std::size_t end = at + 5;
        const bool endsToken = end == text.size() || text[end] == ' ' || text[end] == '\t' || text[end] == ',';
        if (startsToken && endsToken)
            return value.substr(end);
        at = end;
    }
    return std::nullopt;
}

// realm="..." (with backslash escapes) or realm=token among the challenge parameters.
std::optional<std::string> realmOf(const std::string &parameters) {
    const std::string text = lower(parameters);
    std::size_t at = 0;
    while ((at = text.find("realm", at)) != std::string::npos) {
        std::size_t p = at + 5;
        // Rejects names that merely end in these letters: in xrealm=a the preceding x is
        // alphanumeric, so the search continues behind it.
        const bool startsToken = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
            ++p;
        if (!startsToken || p >= text.size() || text[p] != '=') {
            at += 5;
            continue;
        }
        ++p;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
            ++p;
        std::string realm;
        if (p < parameters.size() && parameters[p] == '"') {
            // A backslash is dropped and the character after it is taken literally, so "a\"b"
            // gives a"b and the inner quote does not end the realm. With no closing quote the rest
            // of the text is taken.
            for (++p; p < parameters.size() && parameters[p] != '"'; ++p) {
                if (parameters[p] == '\\' && p + 1 < parameters.size())
                    ++p;
                realm += parameters[p];
            }
        } else {
            while (p < parameters.size() && parameters[p] != ',' && parameters[p] != ' ')
                realm += parameters[p++];
        }
        return realm;
    }
    return std::nullopt;
}

// Why a request's extra headers cannot be sent, or nullopt when they can. A name is a token;
// a value holds no control character but the tab. A line break in either would end the
// header line early and let the rest go out as headers of its own. The value is never
// quoted: it may be a token.
std::optional<std::string> headerProblem(const std::vector<std::pair<std::string, std::string>> &headers) {
    static constexpr std::string_view tokenMarks = "!#$%&'*+-.^_`|~";
    for (const auto &[name, value] : headers) {
        const bool nameIsToken = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            // The cast keeps bytes above 0x7F from reaching isalnum as negative values, for which
            // it is undefined.
            return std::isalnum(static_cast<unsigned char>(c)) || tokenMarks.find(c) != std::string_view::npos;
        });
        if (!nameIsToken)
            return std::string("A request header name holds a character that is not allowed in a header name");
        const bool valueIsText = std::none_of(value.begin(), value.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && byte != '\t') || byte == 0x7F;
        });
        if (!valueIsText)
            return "The value of the request header \"" + name + "\" holds a control character";
    }
    return std::nullopt;
}

// Maps a libcurl result to the codes callers see. The detail is the text from the attempt's error
// buffer and is appended in parentheses when there is one. bodyTooLarge comes from writeBody and
// replaces the description altogether, since libcurl's own text would only speak of a failed
// write.
Error errorFor(CURLcode code, const char *detail, bool bodyTooLarge) {
    Error error;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        error.code = ErrorTimedOut;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        error.code = ErrorCannotFindHost;
        break;
    case CURLE_COULDNT_CONNECT:
        error.code = ErrorCannotConnectToHost;
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        error.code = ErrorServerCertificateUntrusted;
        break;
    case CURLE_SSL_CONNECT_ERROR:
        error.code = ErrorSecureConnectionFailed;
        break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        error.code = ErrorNetworkConnectionLost;
        break;
    // libcurl reports this by itself when the announced length is over the limit, before writeBody
    // has seen too much.
    case CURLE_FILESIZE_EXCEEDED:
        error.code = ErrorDataLengthExceedsMaximum;
        break;
    // writeBody refuses data by returning 0, which libcurl turns into this code; the flag tells
    // that case from other write errors.
    case CURLE_WRITE_ERROR:
        error.code = bodyTooLarge ? ErrorDataLengthExceedsMaximum : ErrorUnknown;
        break;
    case CURLE_UNSUPPORTED_PROTOCOL:
        error.code = ErrorUnsupportedURL;
        break;
    case CURLE_URL_MALFORMAT:
        error.code = ErrorBadURL;
        break;
    default:
        error.code = ErrorUnknown;
        break;
    }
    error.description = curl_easy_strerror(code);
    if (bodyTooLarge)
        error.description = "The response body is larger than the limit";
    else if (detail && *detail)
        error.description += std::string(" (") + detail + ")";
    return error;
}

// Reached from State, originOf and initialize, possibly on several threads at once; call_once lets
// the first do the work while the others wait for it.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Everything known about one task, across all its attempts. libcurl holds raw pointers to this
// object and to errorText while an attempt runs, so it must not move; the session's map therefore
// stores it through a unique_ptr.
struct Transfer {
    DataTaskPtr task;
    Request request;
    CompletionHandler completion;
    // The origin of the requested address. The request's headers are sent only on attempts whose
    // origin equals it.
    std::optional<Origin> firstOrigin;
    // The address of the current attempt; each followed redirect overwrites it.
    std::string url;
    std::optional<Origin> origin;
    std::string proxy; // the proxy of the running attempt ("" = none)

    CURL *easy = nullptr;
    // libcurl does not copy the lists set on a handle, so this one and connectTo must live until
    // the handle is cleaned up.
    curl_slist *headerList = nullptr;
    curl_slist *connectTo = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    std::string body;
    bool bodyTooLarge = false;
    Response response;

    int redirects = 0;
    std::optional<Credential> serverCredential;
    // The origin that asked for serverCredential. The credential outlives a redirect but is sent
    // only where the origin matches.
    std::optional<Origin> serverCredentialOrigin;
    std::optional<Credential> proxyCredential;
    // Counts server and proxy challenges together and is handed out as previousFailureCount.
    int challengesAnswered = 0;
    // Numbers the challenges of this task, so that an answer can be matched to the one it was
    // given for.
    std::uint64_t challengeGeneration = 0;
    bool waitingForChallenge = false;
    // What the default handling of the waiting challenge delivers.
    std::optional<Error> challengeError;

    // Time spent in finished attempts. Waiting for a challenge answer is not counted, because the
    // attempt has ended by then.
    std::chrono::steady_clock::duration used{};
    std::chrono::steady_clock::time_point attemptStart;
    bool started = false;

    ~Transfer() {
        if (headerList)
            curl_slist_free_all(headerList);
        if (connectTo)
            curl_slist_free_all(connectTo);
    }
};

// Collects the body up to and including maxBody bytes. With a limit of 100 and 90 bytes held, a
// chunk of 10 is kept and one of 11 is refused whole; returning less than was offered makes
// libcurl abort the transfer. This check also covers bodies that arrive without an announced
// length.
std::size_t writeBody(char *data, std::size_t size, std::size_t count, void *user) {
    auto *transfer = static_cast<Transfer *>(user);
    const std::size_t bytes = size * count;
    if (transfer->body.size() + bytes > transfer->request.maxBody) {
        transfer->bodyTooLarge = true;
        return 0;
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// Called by libcurl once per header line. It must return the full byte count even for lines it
// ignores, such as the blank one at the end, or the transfer would be aborted.
std::size_t readHeader(char *data, std::size_t size, std::size_t count, void *user) {
    auto *transfer = static_cast<Transfer *>(user);
    const std::size_t bytes = size * count;
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    // Each status line (an interim, a proxy's CONNECT answer, the final one) starts a new set.
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->response.headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        // Cuts the blanks before the value: "Location:  /a" is stored as Location and /a. Names
        // keep their case, so lookups lower them.
        std::string value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? "" : value.substr(first);
        transfer->response.headers.emplace_back(line.substr(0, colon), value);
    }
    return bytes;
}

// The session's shared core. The mutex guards commands and stopping; the handler is set before the
// thread starts, and the transfers and easy handles are used by the session thread alone. The
// thread holds a shared_ptr to this object, so it outlives the loop even when the Session is
// already gone.
struct State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    std::deque<std::function<void()>> commands;
    bool stopping = false;
    CURLM *multi = nullptr;
    std::thread thread;
    std::atomic<std::thread::id> threadId;
    ChallengeHandler challengeHandler;
    std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers; // session thread only
    std::atomic<std::uint64_t> nextIdentifier{1};

    State() {
        globalInit();
        multi = curl_multi_init();
    }
    // Easy handles are detached and cleaned up before the records go, since they point into them.
    // Completions of the remaining tasks are destroyed without being run.
    ~State() {
        for (auto &[id, transfer] : transfers)
            if (transfer->easy) {
                curl_multi_remove_handle(multi, transfer->easy);
                curl_easy_cleanup(transfer->easy);
            }
        transfers.clear();
        curl_multi_cleanup(multi);
    }

    // Queues a block for the session thread, from any thread. Once stopping is set the block is
    // dropped and the result is false.
    bool post(std::function<void()> block) {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return false;
            commands.push_back(std::move(block));
        }
        // Ends a running curl_multi_poll at once, or makes the next one return immediately, so a
        // block does not wait out the poll's second. Unlike the other multi functions, libcurl
        // allows this one to be called from another thread.
        curl_multi_wakeup(multi);
        return true;
    }

    bool isStopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // The thread's loop: run the queued blocks, let libcurl work, handle finished attempts, then
    // sleep until there is network activity, a wake-up or a second has passed. Stopping is checked
    // before each block and each finished attempt, because the previous one may itself have
    // invalidated the session.
    void run() {
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    break;
                // Taking the whole queue lets the blocks run without the mutex held, so a block
                // can post further ones without a deadlock. Those run in the next round, in order.
                batch.swap(commands);
            }
            for (auto &block : batch) {
                if (isStopping())
                    return;
                try {
                    block();
                } catch (...) {
                    // A throwing handler must not take the session's thread down.
                }
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                Transfer *transfer = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                // Copied now because the message is no longer valid once finishAttempt has removed
                // the handle.
                const CURLcode result = message->data.result;
                if (transfer) {
                    if (isStopping())
                        return;
                    try {
                        finishAttempt(*transfer, result);
                    } catch (...) {
                    }
                }
            }
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    break;
                // Handlers that just ran may have queued work; it is run before sleeping.
                if (!commands.empty())
                    continue;
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }

    Transfer *find(std::uint64_t identifier) {
        auto it = transfers.find(identifier);
        return it == transfers.end() ? nullptr : it->second.get();
    }

    // Releases the attempt's libcurl resources and adds its duration to the time used. The handle
    // goes first, since it still refers to both lists. Body, response and credentials stay for the
    // caller to use.
    void endAttempt(Transfer &transfer) {
        if (transfer.easy) {
            curl_multi_remove_handle(multi, transfer.easy);
            curl_easy_cleanup(transfer.easy);
            transfer.easy = nullptr;
        }
        if (transfer.headerList) {
            curl_slist_free_all(transfer.headerList);
            transfer.headerList = nullptr;
        }
        if (transfer.connectTo) {
            curl_slist_free_all(transfer.connectTo);
            transfer.connectTo = nullptr;
        }
        transfer.used += std::chrono::steady_clock::now() - transfer.attemptStart;
    }

    // Ends the task: its record goes, then its completion runs.
    void complete(Transfer &transfer, const Response *response, const Error *error) {
        // A handle is still present when the task is cancelled while loading or could not be added
        // to the multi handle; finishAttempt has already released it.
        if (transfer.easy)
            endAttempt(transfer);
        // Taking the record out of the map first means that a cancel issued from the completion
        // finds nothing, and the completion cannot run twice. The local owner keeps the body and
        // the response alive during the call and frees them afterwards, even if the completion
        // throws.
        auto record = std::move(transfers[transfer.task->identifier()]);
        transfers.erase(record->task->identifier());
        if (record->completion) {
            static const std::string empty;
            // A failed task hands over an empty body, so data received before the failure is never
            // seen.
            record->completion(response ? record->body : empty, response, error);
        }
    }

    void fail(Transfer &transfer, int code, std::string description) {
        Error error{code, std::move(description)};
        complete(transfer, nullptr, &error);
    }

    // Begins one attempt for transfer.url: the first load, a redirect hop or a retry with
    // credentials. What the last attempt left is cleared, while credentials, the redirect count
    // and the time used carry over. It can fail and thereby destroy the transfer, so callers
    // return right after it.
    void startAttempt(Transfer &transfer) {
        transfer.origin = originOf(transfer.url);
        if (!transfer.origin) {
            fail(transfer, ErrorUnsupportedURL, "Only http and https addresses are loaded");
            return;
        }
        const auto configuration = currentConfiguration();
        transfer.body.clear();
        transfer.bodyTooLarge = false;
        transfer.response = Response{};
        transfer.errorText[0] = 0;
        transfer.attemptStart = std::chrono::steady_clock::now();

        CURL *easy = curl_easy_init();
        if (!easy) {
            fail(transfer, ErrorUnknown, "Unable to start a transfer");
            return;
        }
        transfer.easy = easy;
        // Lets the loop in run get from a finished easy handle back to its record.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
        curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        // Keeps libcurl from using signals for timeouts, which would not work in a program with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are left to finishAttempt, which checks the target and decides anew which
        // headers and credentials may go there.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
        // This value sets the lowest accepted version, so newer ones can still be negotiated.
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, readHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(transfer.request.maxBody));

        // One file serves both the server's and the proxy's certificates. libcurl copies string
        // options, so the local configuration may go out of scope afterwards.
        if (configuration && !configuration->caFile.empty()) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, configuration->caFile.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, configuration->caFile.c_str());
        } else if (!transfer.request.caFile.empty()) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, transfer.request.caFile.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, transfer.request.caFile.c_str());
        }
        if (configuration)
            for (const auto &entry : configuration->connectTo)
                transfer.connectTo = curl_slist_append(transfer.connectTo, entry.c_str());
        if (transfer.connectTo)
            curl_easy_setopt(easy, CURLOPT_CONNECT_TO, transfer.connectTo);

        if (configuration && configuration->proxy) {
            transfer.proxy = *configuration->proxy;
            curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        } else {
            // Looked up for each attempt, since a redirect from http to https can change which
            // variable applies.
            transfer.proxy = proxyFromEnvironment(transfer.origin->scheme);
            const std::string noProxy = noProxyFromEnvironment();
            curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
        }
        // The proxy and the exception list are both set explicitly, so libcurl does not read the
        // environment for them on its own.
        curl_easy_setopt(easy, CURLOPT_PROXY, transfer.proxy.c_str());

        // Headers (a bearer token among them) go only to the origin they were meant for.
        if (transfer.origin == transfer.firstOrigin)
            for (const auto &[name, value] : transfer.request.headers)
                transfer.headerList = curl_slist_append(transfer.headerList, (name + ": " + value).c_str());
        if (transfer.headerList)
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);

        // A server credential goes only to the origin that asked for it; a redirect elsewhere
        // loads without it.
        if (transfer.serverCredential && transfer.serverCredentialOrigin == transfer.origin) {
            curl_easy_setopt(easy, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
            curl_easy_setopt(easy, CURLOPT_USERNAME, transfer.serverCredential->user.c_str());
            curl_easy_setopt(easy, CURLOPT_PASSWORD, transfer.serverCredential->password.c_str());
        }
        if (transfer.proxyCredential && !transfer.proxy.empty()) {
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, transfer.proxyCredential->user.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, transfer.proxyCredential->password.c_str());
        }

        using namespace std::chrono;
        const milliseconds idle =
            configuration && configuration->idleLimit ? *configuration->idleLimit : transfer.request.timeout;
        const milliseconds cap = configuration && configuration->totalLimit ? *configuration->totalLimit
                                                                            : duration_cast<milliseconds>(kTransferCap);
        // The cap covers the whole task, not one attempt: with 300000 ms allowed and 120000 ms
        // used by earlier hops, this attempt gets 180000 ms.
        const auto left = cap - duration_cast<milliseconds>(transfer.used);
        // The floor of 1 here and below matters because libcurl reads 0 as its default or as no
        // limit, so a used-up budget would otherwise remove the limit.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<milliseconds::rep>(1, idle.count())));
        // Less than one byte per second over the given time counts as idle. That time is in whole
        // seconds and is rounded up: 1500 ms becomes (1500 + 999) / 1000 = 2.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         long(std::max<milliseconds::rep>(1, (idle.count() + 999) / 1000)));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::max<milliseconds::rep>(1, left.count())));

        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            fail(transfer, ErrorUnknown, "Unable to start a transfer");
        }
    }

    // Finds the index-th header of that name, counting from 0. The name must be given in lower
    // case. The index is only decremented on a matching name, so index 1 skips the first match and
    // returns the second. The pointer is valid until the response is reset or destroyed.
    const std::string *header(const Transfer &transfer, const char *name, std::size_t index = 0) const {
        for (const auto &[key, value] : transfer.response.headers)
            if (lower(key) == name && index-- == 0)
                return &value;
        return nullptr;
    }

    // The Basic challenge parameters of a 401 (server) or 407 (proxy) answer, if any.
    std::optional<std::string> basicChallenge(const Transfer &transfer, bool proxy) const {
        const char *name = proxy ? "proxy-authenticate" : "www-authenticate";
        // A server may send several of these headers, one per scheme, so each is tried until one
        // offers Basic.
        for (std::size_t i = 0; const std::string *value = header(transfer, name, i); ++i)
            if (auto parameters = basicChallengeParameters(*value))
                return parameters;
        return std::nullopt;
    }

    // Decides what a finished attempt leads to. The order counts: a proxy's refusal of the tunnel,
    // then transport errors, then redirects, then challenges, and otherwise the response is
    // delivered. A redirect status without a Location header and a 401 without a Basic challenge
    // are delivered as ordinary responses.
    void finishAttempt(Transfer &transfer, CURLcode result) {
        long status = 0, connectStatus = 0;
        char *redirect = nullptr;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
        curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_URL, &redirect);
        // The redirect text belongs to the easy handle, so it is copied before endAttempt frees
        // it. libcurl has already resolved a relative Location against the current address.
        const std::string location = redirect ? redirect : "";
        const std::string detail = transfer.errorText;
        endAttempt(transfer);

        // Tested before the result, because a refused CONNECT also makes the transfer fail. No
        // server has answered at this point, so an error is passed as the default outcome rather
        // than a response.
        if (connectStatus == 407 && !transfer.proxy.empty()) {
            if (auto parameters = basicChallenge(transfer, true)) {
                transfer.response.status = 407;
                challenge(transfer, *parameters, true,
                          Error{ErrorUserCancelledAuthentication, "The proxy asked for authentication"});
                return;
            }
        }
        if (result != CURLE_OK) {
            const Error error = errorFor(result, detail.c_str(), transfer.bodyTooLarge);
            complete(transfer, nullptr, &error);
            return;
        }
        transfer.response.status = status;
        transfer.response.url = transfer.url;

        const bool redirectStatus = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (redirectStatus && header(transfer, "location")) {
            // Counts before comparing: with a limit of 10 the tenth redirect is followed and the
            // eleventh fails.
            if (++transfer.redirects > kMaximumRedirects) {
                fail(transfer, ErrorTooManyRedirects, "Too many redirects");
                return;
            }
            const auto target = originOf(location);
            if (!target) {
                fail(transfer, ErrorUnsupportedURL, "A redirect leads to an address that is not http or https");
                return;
            }
            // Compared with the hop just loaded, so a chain may go from http to https but not
            // back.
            if (transfer.origin->scheme == "https" && target->scheme != "https") {
                fail(transfer, ErrorUnsupportedURL, "A secure page redirects to an insecure address");
                return;
            }
            transfer.url = location;
            startAttempt(transfer);
            return;
        }
        if (status == 401 || (status == 407 && !transfer.proxy.empty())) {
            const bool proxy = status == 407;
            if (auto parameters = basicChallenge(transfer, proxy)) {
                challenge(transfer, *parameters, proxy, std::nullopt);
                return;
            }
        }
        complete(transfer, &transfer.response, nullptr);
    }

    // Describes the challenge to the handler and leaves the transfer waiting, with no attempt
    // running. defaultError is what default handling reports; without it, the 401 or 407 response
    // is delivered.
    void challenge(Transfer &transfer, const std::string &parameters, bool proxy, std::optional<Error> defaultError) {
        Challenge challenge;
        ProtectionSpace &space = challenge.protectionSpace;
        std::optional<Origin> where = transfer.origin;
        if (proxy) {
            const std::string address =
                transfer.proxy.find("://") == std::string::npos ? "http://" + transfer.proxy : transfer.proxy;
            where = originOf(address);
        }
        if (where) {
            space.host = where->host;
            space.port = where->port;
            space.protocol = where->scheme;
        }
        if (auto realm = realmOf(parameters)) {
            space.realm = *realm;
            space.hasRealm = true;
        }
        space.isProxy = proxy;
        challenge.previousFailureCount = transfer.challengesAnswered;
        challenge.failureResponse = transfer.response;
        transfer.challengeError = std::move(defaultError);
        transfer.waitingForChallenge = true;
        const std::uint64_t generation = ++transfer.challengeGeneration;

        if (!challengeHandler) {
            answer(transfer, generation, ChallengeDisposition::PerformDefaultHandling, std::nullopt);
            return;
        }
        // Shared by all copies of the completion, so that just one call among them gets through,
        // whichever thread it comes from.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        // The handler may keep the completion for longer than the session lives. The weak pointer
        // neither keeps the session alive nor dangles, and the identifier is looked up again
        // because the task may have been cancelled in the meantime.
        std::weak_ptr<State> weak = weak_from_this();
        const std::uint64_t identifier = transfer.task->identifier();
        ChallengeCompletion completion = [weak, identifier, generation, answered](
                                             ChallengeDisposition disposition, std::optional<Credential> credential) {
            if (answered->exchange(true))
                return;
            if (auto state = weak.lock())
                state->post([state = state.get(), identifier, generation, disposition, credential] {
                    if (Transfer *transfer = state->find(identifier))
                        state->answer(*transfer, generation, disposition, credential);
                });
        };
        challengeHandler(*transfer.task, challenge, std::move(completion));
    }

    void answer(Transfer &transfer, std::uint64_t generation, ChallengeDisposition disposition,
                const std::optional<Credential> &credential) {
        // Ignores an answer that no longer fits: after a second challenge the generation is 2, and
        // an answer carrying 1 does nothing.
        if (!transfer.waitingForChallenge || generation != transfer.challengeGeneration)
            return;
        transfer.waitingForChallenge = false;
        ++transfer.challengesAnswered;
        // Read before startAttempt, which resets the response.
        const bool proxy = transfer.response.status == 407;
        switch (disposition) {
        case ChallengeDisposition::UseCredential:
            if (credential) {
                if (proxy) {
                    transfer.proxyCredential = credential;
                } else {
                    transfer.serverCredential = credential;
                    transfer.serverCredentialOrigin = transfer.origin;
                }
                startAttempt(transfer);
                return;
            }
            // UseCredential without a credential has nothing to retry with and is treated as
            // default handling.
            [[fallthrough]];
        case ChallengeDisposition::PerformDefaultHandling:
            if (transfer.challengeError) {
                const Error error = *transfer.challengeError;
                complete(transfer, nullptr, &error);
            } else {
                complete(transfer, &transfer.response, nullptr);
            }
            return;
        case ChallengeDisposition::CancelChallenge:
        case ChallengeDisposition::RejectProtectionSpace:
            fail(transfer, ErrorUserCancelledAuthentication, "The authentication was cancelled");
            return;
        }
    }

    void resume(std::uint64_t identifier) {
        Transfer *transfer = find(identifier);
        if (!transfer || transfer->started)
            return;
        // Set before anything can fail and never reset, so a repeated resume does nothing.
        transfer->started = true;
        if (auto problem = headerProblem(transfer->request.headers)) {
            fail(*transfer, ErrorBadURL, std::move(*problem));
            return;
        }
        startAttempt(*transfer);
    }

    // Also works on a task that was never resumed. Once the completion has been started the record
    // is gone, and nothing happens.
    void cancel(std::uint64_t identifier) {
        if (Transfer *transfer = find(identifier))
            fail(*transfer, ErrorCancelled, "cancelled");
    }
};

} // namespace

void initialize() {
    globalInit();
}

void setTestConfiguration(std::optional<TestConfiguration> configuration) {
    std::lock_guard lock(gConfigurationMutex);
    gConfiguration = std::move(configuration);
}

std::optional<Origin> originOf(const std::string &url) {
    globalInit();
    CURLU *handle = curl_url();
    if (!handle)
        return std::nullopt;
    std::optional<Origin> origin;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            Origin parsed{lower(scheme), lower(host), std::atoi(port)};
            if ((parsed.scheme == "http" || parsed.scheme == "https") && !parsed.host.empty())
                origin = parsed;
        }
        // Reached also when one of the reads failed; the pointers not filled in are still null,
        // which curl_free accepts.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(handle);
    return origin;
}

DataTask::DataTask(std::weak_ptr<void> state, std::uint64_t identifier, Request request)
    : state_(std::move(state)), identifier_(identifier), request_(std::move(request)) {}

DataTask::~DataTask() = default;

void DataTask::resume() {
    // The block carries a plain pointer, because a shared_ptr in the state's own queue would keep
    // the state alive through itself. It is valid whenever the block runs, since the running
    // thread owns the state.
    if (auto state = std::static_pointer_cast<State>(state_.lock()))
        state->post([state = state.get(), id = identifier_] { state->resume(id); });
}

void DataTask::cancel() {
    if (auto state = std::static_pointer_cast<State>(state_.lock()))
        state->post([state = state.get(), id = identifier_] { state->cancel(id); });
}

Session::Session(ChallengeHandler challengeHandler) {
    auto state = std::make_shared<State>();
    // Must be in place before the thread starts, as the thread reads it without a lock.
    state->challengeHandler = std::move(challengeHandler);
    state->thread = std::thread([state] {
        state->threadId = std::this_thread::get_id();
        state->run();
    });
    state_ = state;
}

Session::~Session() {
    invalidateAndCancel();
}

// Can be called repeatedly: a second call finds the thread no longer joinable. Tasks still open
// get no completion.
void Session::invalidateAndCancel() {
    auto state = std::static_pointer_cast<State>(state_);
    if (!state)
        return;
    {
        std::lock_guard lock(state->mutex);
        state->stopping = true;
    }
    curl_multi_wakeup(state->multi);
    if (state->thread.joinable()) {
        // A thread cannot join itself, so a call from a handler detaches it. The loop then ends
        // after the current block, and the thread drops its reference to the state.
        if (std::this_thread::get_id() == state->thread.get_id())
            state->thread.detach();
        else
            state->thread.join();
    }
}

bool Session::isSessionThread() const {
    auto state = std::static_pointer_cast<State>(state_);
    return state && std::this_thread::get_id() == state->threadId;
}

DataTaskPtr Session::dataTask(Request request, CompletionHandler completion) {
    auto state = std::static_pointer_cast<State>(state_);
    const std::uint64_t identifier = state->nextIdentifier++;
    // Uses new because the constructor is private, open to Session but not to make_shared.
    DataTaskPtr task(new DataTask(state_, identifier, request));
    // A std::function must be copyable, which a lambda holding a unique_ptr is not; the shared
    // wrapper gets round that, and the block moves the record out.
    auto transfer = std::make_shared<std::unique_ptr<Transfer>>(std::make_unique<Transfer>());
    (*transfer)->task = task;
    (*transfer)->request = request;
    (*transfer)->completion = std::move(completion);
    (*transfer)->url = request.url;
    (*transfer)->firstOrigin = originOf(request.url);
    // Queued before the task is returned, so the record is in the map before any resume or cancel
    // block of this task runs. The record also holds the task, so the caller may let go of its own
    // pointer while the load goes on.
    state->post(
        [state = state.get(), identifier, transfer] { state->transfers.emplace(identifier, std::move(*transfer)); });
    return task;
}

void Session::performOnQueue(std::function<void()> block) {
    std::static_pointer_cast<State>(state_)->post(std::move(block));
}

} // namespace Url
