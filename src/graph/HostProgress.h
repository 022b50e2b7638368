#pragma once

#include <cstdint>

#include "core/Progress.h"

namespace Vek::IP {
class Host;
}

namespace Vek::Image {

// Forwards every report to the host with the band context of the band that made it; the
// host throws Vek::Interrupted once the user has cancelled.
class HostProgress : public Progress {
public:
    HostProgress(Vek::IP::Host *host, std::uintptr_t context) : host_(host), context_(context) {}
    void progress(std::int64_t done, std::int64_t total) override;

    Vek::IP::Host *host() const { return host_; }
    std::uintptr_t context() const { return context_; }

private:
    Vek::IP::Host *host_;
    std::uintptr_t context_;
};

} // namespace Vek::Image
