#pragma once

// The service's protocol as the object that answers a connection implements it. Each
// call that loads waits until the load has an outcome and hands it to its reply block at
// most once, before it returns; cancelLoad returns at once.

#include <functional>

#include "xpc/Wire.h"

namespace Vek::Xpc {

// Takes the reply; called at most once per call.
using ReplyBlock = std::function<void(Reply)>;

class QuellixServiceProtocol {
public:
    virtual ~QuellixServiceProtocol() = default;
    virtual void loadURL(const OptionalString &url, const OptionalString &bearer, const OptionalString &username,
                         const OptionalString &password, ReplyBlock result) = 0;
    virtual void cancelLoad() = 0;
    virtual void resumeWithCredentials(const OptionalString &username, const OptionalString &password,
                                       const OptionalString &domain, bool save, ReplyBlock result) = 0;
};

} // namespace Vek::Xpc
