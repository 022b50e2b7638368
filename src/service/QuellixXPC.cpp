#include "QuellixXPC.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fxplug/FxPrincipal.h"
#include "fxplug/Runtime.h"

namespace Vek::Service {
namespace {

Xpc::Reply failure(const char *text) {
    Xpc::Reply r;
    r.code = 1;
    r.error = text;
    return r;
}

} // namespace

std::shared_ptr<QuellixXPC> QuellixXPC::make(const UrlSettings &settings) {
    auto owned = std::make_unique<QuellixXPC>(settings);
    QuellixXPC *raw = owned.release();
    // The loader and its connection belong to the main loop, so the object ends there too.
    auto object = std::shared_ptr<QuellixXPC>(raw, [](QuellixXPC *p) {
        auto doomed = std::make_shared<std::unique_ptr<QuellixXPC>>(p);
        Fx::dispatchAsyncMain([doomed] { doomed->reset(); });
    });
    return object;
}

QuellixXPC::QuellixXPC(const UrlSettings &settings)
    : nsurlLoader(std::make_shared<Quellix_VekHttp_NSURLLoader>(this, settings)) {}

void QuellixXPC::waitFor(Xpc::ReplyBlock result, std::function<void(QuellixXPC &)> work) {
    std::uint64_t call;
    {
        std::lock_guard lock(mutex);
        call = ++lastCall;
        waiting = Waiting{call, std::move(result)};
    }
    Fx::dispatchAsyncMain([self = shared_from_this(), work = std::move(work)] { work(*self); });
    std::unique_lock lock(mutex);
    woken.wait(lock, [&] { return !waiting || waiting->call != call || waiting->replied; });
    if (waiting && waiting->call == call)
        waiting.reset();
}

void QuellixXPC::finish(Xpc::Reply reply) {
    std::lock_guard lock(mutex);
    if (!waiting || waiting->replied)
        return; // no call waits: the loader has moved on, nothing is sent
    waiting->replied = true;
    waiting->result(std::move(reply));
    woken.notify_all();
}

void QuellixXPC::loadURL(const Xpc::OptionalString &url, const Xpc::OptionalString &bearer,
                         const Xpc::OptionalString &username, const Xpc::OptionalString &password,
                         Xpc::ReplyBlock result) {
    waitFor(std::move(result), [url, bearer, username, password](QuellixXPC &self) {
        self.nsurlLoader->loadURL(url, bearer, username, password);
    });
}

void QuellixXPC::cancelLoad() {
    // The loader stops on the main loop before any later call's work is posted there.
    Fx::dispatchAsyncMain([self = shared_from_this()] { self->nsurlLoader->cancelLoad(); });
    finish(failure("Cancelled"));
}

void QuellixXPC::resumeWithCredentials(const Xpc::OptionalString &username, const Xpc::OptionalString &password,
                                       const Xpc::OptionalString &domain, bool save, Xpc::ReplyBlock result) {
    waitFor(std::move(result), [username, password, domain, save](QuellixXPC &self) {
        if (self.nsurlLoader->state() != Quellix_VekHttp_NSURLLoader::State::WaitingForCredentials) {
            self.finish(failure("No challenge"));
            return;
        }
        self.nsurlLoader->resumeWithCredentials(username, password, domain, save);
    });
}

void QuellixXPC::setData(std::string data) {
    Xpc::Reply r;
    r.code = 0;
    r.data = std::move(data);
    finish(std::move(r));
}

void QuellixXPC::errorOccurredLoading(const std::string &diagnostic) {
    // Clients are told only "Error"; whoever runs the service reads why in its log.
    Fx::NSLog("QuellixService: %s", diagnostic.c_str());
    finish(failure("Error"));
}

void QuellixXPC::authorizationNeededForRealm(const std::string &realm, const std::string &host, bool isProxy) {
    Xpc::Reply r;
    r.code = 2;
    r.realm = realm;
    r.host = host;
    r.proxy = isProxy;
    finish(std::move(r));
}

namespace {

// The product's version, which the service ships with.
constexpr const char *kVersion = "2.2.1";

constexpr const char *kUsage =
    "usage: QuellixService [--idle S] [--timeout S] [--max-body N] [--ca-file PATH]\n"
    "Loads http and https URLs for this user's processes, which connect to\n"
    "$XDG_RUNTIME_DIR/quellix/service.sock and start the service when nothing listens there.\n"
    "  --idle S        leave after S seconds without connections (60)\n"
    "  --timeout S     give up a transfer after S seconds without progress, and a challenge\n"
    "                  nobody answers after S seconds (60)\n"
    "  --max-body N    refuse a body over N bytes (33554432)\n"
    "  --ca-file PATH  trust the certificate authorities in the PEM file PATH instead of the\n"
    "                  system's\n"
    "  --help, --version\n";

UrlSettings &serviceSettings() {
    static UrlSettings s;
    return s;
}

bool parseNumber(const std::string &text, double max, double &out) {
    char *end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && !*end && !errno && std::isfinite(out) && out >= 0 && out <= max;
}

// Read as the TLS library reads the file for each https transfer, all of it: one block it
// cannot decode fails the whole file there, and a file of no certificate (only revocation
// lists or keys) trusts no server.
std::string certificateProblem(int fd) {
    BIO *bio = BIO_new_fd(fd, BIO_NOCLOSE);
    if (!bio)
        return "cannot be read";
    ERR_clear_error();
    // No pass phrase is ever asked for on the terminal.
    auto noPassword = [](char *, int, int, void *) { return 0; };
    STACK_OF(X509_INFO) *blocks = PEM_X509_INFO_read_bio(bio, nullptr, noPassword, nullptr);
    BIO_free(bio);
    if (!blocks) {
        const char *reason = ERR_reason_error_string(ERR_get_error());
        ERR_clear_error();
        return std::string("holds a PEM block that cannot be read (") + (reason ? reason : "unknown error") + ")";
    }
    int certificates = 0;
    for (int i = 0; i < sk_X509_INFO_num(blocks); ++i)
        if (sk_X509_INFO_value(blocks, i)->x509)
            ++certificates;
    sk_X509_INFO_pop_free(blocks, X509_INFO_free);
    return certificates > 0 ? std::string() : "holds no PEM certificate";
}

// Why a file cannot serve as the certificate authorities, or nothing: checked at start, so
// that a wrong path is not found out as every https load failing. Opened without blocking,
// so that a FIFO there cannot hold the start up.
std::string unusableCaFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::string("cannot be read: ") + std::strerror(errno);
    struct stat st;
    const std::string why = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ? "is not a file" : certificateProblem(fd);
    ::close(fd);
    return why;
}

std::string takeOption(const std::string &option, const std::string &value) {
    double v;
    if (option == "--timeout") {
        if (!parseNumber(value, 1e6, v) || v <= 0)
            return "--timeout needs a positive number of seconds, not \"" + value + "\"";
        serviceSettings().timeout = std::chrono::milliseconds(std::llround(v * 1000));
        return {};
    }
    if (option == "--max-body") {
        if (!parseNumber(value, 1e15, v) || v != std::floor(v))
            return "--max-body needs a number of bytes, not \"" + value + "\"";
        serviceSettings().maxBody = std::size_t(v);
        return {};
    }
    if (option == "--ca-file") {
        if (value.empty())
            return "--ca-file needs a path";
        if (std::string why = unusableCaFile(value); !why.empty())
            return "--ca-file \"" + value + "\" " + why;
        serviceSettings().caFile = value;
        return {};
    }
    return "unknown option " + option;
}

// The service registers itself when the program loads, so that main is one call.
const bool registered = [] {
    Fx::FxPrincipal::registerServiceClass(Fx::FxServiceClass{"QuellixService",
                                                             kVersion,
                                                             kUsage,
                                                             &takeOption,
                                                             [] { return QuellixXPC::make(serviceSettings()); },
                                                             {"--timeout", "--max-body", "--ca-file"}});
    return true;
}();

} // namespace

} // namespace Vek::Service
