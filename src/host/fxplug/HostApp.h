#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fxplug/APIs.h"

namespace Vek::Host::FxPlug {

// Which host application the plug-in runs in.
class HostApp {
public:
    enum Kind : std::int32_t { kMotion = 0, kFinalCut = 1, kOtherHost = 2 };
    enum AppCode : std::int32_t { kAppMotion = 0, kAppFinalCutPro = 1, kAppFinalCutExpress = 2, kAppOther = 3 };

    std::shared_ptr<Fx::NSBundle> bundle; // the host process's main bundle, once looked up
    std::int32_t kind = kOtherHost;
    std::int32_t appCode = kAppOther;
    std::uint32_t version = 0; // major << 24 | minor << 20 | patch << 16 | build << 8
    std::shared_ptr<Fx::FxHostCapabilities> capabilities;

    // Identifies the host application; answers the kind.
    std::int32_t identify();
    // Whether the host hands out bitmaps of other times than the render's.
    bool supportsTemporalBitmaps();

    // A short version text packed as above; fallback when no pattern matches.
    static std::uint32_t parseVersion(const std::string *text, std::uint32_t fallback);

private:
    void identifyByBundle();
    bool bundleIdentified_ = false;
};

} // namespace Vek::Host::FxPlug
