/*
 * Stores the outcome of a request in its fields, then leads success and failure alike into
 * completed, which a subclass overrides to pass them on.
 */
#include "net/HttpRequest.h"

#include <cstdlib>

namespace Vek {

HttpRequest::Implementation::~Implementation() = default;

HttpRequest::HttpRequest(const HttpRequestInfo &info)
    : host(info.host), path(info.path), scheme(info.scheme.empty() ? "https" : info.scheme), port(info.port) {}

HttpRequest::~HttpRequest() {
    std::free(data);
    task.reset();
}

void HttpRequest::onError() {
    status = -1;
    data = nullptr;
    length = 0;
    onFailed();
}

void HttpRequest::onResponse(int status_, void *data_, std::size_t length_) {
    status = status_;
    data = data_;
    length = length_;
    completed();
}

void HttpRequest::onFailed() {
    completed();
}

void HttpRequest::completed() {}

void HttpRequestCallback::completed() {
    if (!function_)
        return;
    void *body = data;
    // Cleared before the call because the function now owns the body; otherwise the destructor
    // would free it a second time.
    data = nullptr;
    function_(status, body, length, user_);
}

} // namespace Vek
