#include "Quellix_VekHttp_NSURLLoader.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>

namespace Vek::Service {
namespace {

// Why a URL is not loaded, for the log. Only a scheme that stands before "://" is named:
// the text after a lone colon may be a user name and password.
std::string refusal(const std::optional<std::string> &url) {
    if (!url)
        return "a load was refused: no URL was given";
    const std::size_t end = url->find("://");
    const bool named = end != std::string::npos && end > 0 && std::isalpha(static_cast<unsigned char>((*url)[0])) &&
                       std::all_of(url->begin(), url->begin() + std::ptrdiff_t(end), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                       });
    if (!named)
        return "a load was refused: not an http or https URL";
    std::string scheme = url->substr(0, end);
    for (char &c : scheme)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http" || scheme == "https")
        return "a load was refused: a malformed " + scheme + " URL";
    return "a load was refused: the scheme \"" + scheme + "\" is not http or https";
}

} // namespace

Quellix_VekHttp_NSURLLoader::Quellix_VekHttp_NSURLLoader(Quellix_VekHttp_NSURLLoader_Client *client,
                                                         UrlSettings settings)
    : client(client), settings(std::move(settings)) {}

Quellix_VekHttp_NSURLLoader::~Quellix_VekHttp_NSURLLoader() {
    cancelLoad();
}

void Quellix_VekHttp_NSURLLoader::loadURL(const std::optional<std::string> &url,
                                          const std::optional<std::string> &bearer,
                                          const std::optional<std::string> &username,
                                          const std::optional<std::string> &password) {
    cancelLoad();
    data.emplace();
    this->url = url;
    this->username = username;
    this->password = password;
    authorized = false;
    if (!url || !isLoadableUrl(*url)) {
        // A file, ftp or other URL is never opened: the load fails as a network error would.
        cancelLoad();
        client->errorOccurredLoading(refusal(url));
        return;
    }
    try {
        connection = makeUrlConnection(UrlRequest{*url, bearer}, weak_from_this(), settings);
        connection->start();
    } catch (const std::exception &e) {
        // No thread for the transfer (the user's limit is reached): this load fails, the
        // service goes on.
        cancelLoad();
        client->errorOccurredLoading(failed(std::string("cannot start the transfer: ") + e.what()));
    }
}

std::string Quellix_VekHttp_NSURLLoader::failed(const std::string &reason) const {
    // The origin alone: a path or query may carry a token, and the URL a user name and password.
    const auto origin = url ? Url::originOf(*url) : std::nullopt;
    if (!origin)
        return "a load failed: " + reason;
    return "a load of " + origin->scheme + "://" + origin->host + ":" + std::to_string(origin->port) +
           " failed: " + reason;
}

void Quellix_VekHttp_NSURLLoader::cancelLoad() {
    if (connection)
        connection->cancel();
    connection.reset();
    data.reset();
    challenge.reset();
}

void Quellix_VekHttp_NSURLLoader::resumeWithCredentials(const std::optional<std::string> &username,
                                                        const std::optional<std::string> &password,
                                                        const std::optional<std::string> &, bool) {
    if (!challenge || !connection)
        return;
    connection->useCredential(username.value_or(""), password.value_or(""));
    challenge.reset();
}

Quellix_VekHttp_NSURLLoader::State Quellix_VekHttp_NSURLLoader::state() const {
    if (!connection)
        return State::Idle;
    return challenge ? State::WaitingForCredentials : State::Loading;
}

void Quellix_VekHttp_NSURLLoader::connectionDidReceiveData(UrlConnection &, std::string bytes) {
    // The first piece is kept as it came, not copied.
    if (data && data->empty())
        *data = std::move(bytes);
    else if (data)
        data->append(bytes);
}

void Quellix_VekHttp_NSURLLoader::connectionDidFinishLoading(UrlConnection &) {
    // The status is not looked at: an error page arrives as data.
    std::string bytes = data ? std::move(*data) : std::string();
    cancelLoad();
    client->setData(std::move(bytes));
}

void Quellix_VekHttp_NSURLLoader::connectionDidFailWithError(UrlConnection &, const std::string &reason) {
    cancelLoad();
    client->errorOccurredLoading(failed(reason));
}

void Quellix_VekHttp_NSURLLoader::connectionDidReceiveChallenge(UrlConnection &c, const ProtectionSpace &space) {
    challenge = space;
    // The pair given with the load answers its own origin only, and only once per load.
    const auto loadOrigin = url ? Url::originOf(*url) : std::nullopt;
    if (!space.proxy && username && password && loadOrigin && *loadOrigin == space.origin) {
        if (authorized) {
            giveUp("the server refused the user name and password given with the load");
            return;
        }
        authorized = true;
        challenge.reset();
        c.useCredential(*username, *password);
        return;
    }
    client->authorizationNeededForRealm(space.realm, space.host, space.proxy);
}

void Quellix_VekHttp_NSURLLoader::connectionDidCancelChallenge(UrlConnection &) {
    const auto seconds = std::chrono::duration<double>(settings.timeout).count();
    char text[96];
    std::snprintf(text, sizeof text, "nobody answered the request for credentials within --timeout, %g s", seconds);
    giveUp(text);
}

void Quellix_VekHttp_NSURLLoader::giveUp(const std::string &reason) {
    std::string diagnostic = failed(reason);
    cancelLoad();
    client->errorOccurredLoading(diagnostic);
}

} // namespace Vek::Service
