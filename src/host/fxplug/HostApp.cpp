/*
 * Works out which application hosts the plug-in and stores its kind, code and packed version in
 * the object. The host's capabilities object is asked when there is one; otherwise the main
 * bundle's identifier decides, and that lookup runs once. The temporal bitmap question goes
 * straight to the capabilities, or identifies the host first and judges by its code and version.
 */
#include "host/fxplug/HostApp.h"

#include <strings.h>

#include <cstdio>

namespace Vek::Host::FxPlug {

namespace {
bool sameText(const std::string &a, const char *b) {
    return ::strcasecmp(a.c_str(), b) == 0;
}
} // namespace

std::uint32_t HostApp::parseVersion(const std::string *text, std::uint32_t fallback) {
    if (!text)
        return fallback;
    // Fields are shifted and or-ed as they are: a minor number above 15 spills into the
    // major byte, as the packing has always done.
    int a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    const char *s = text->c_str();
    // Longest pattern first, since a shorter one would also match a longer text and drop its last
    // fields. "10.4.1" fills three fields here, falls through and packs to 0x0A410000; a lone "10"
    // matches nothing and gives the fallback.
    if (std::sscanf(s, "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail) >= 4)
        return std::uint32_t(a) << 24 | std::uint32_t(b) << 20 | std::uint32_t(c) << 16 | std::uint32_t(d) << 8;
    if (std::sscanf(s, "%d.%d.%d", &a, &b, &c) == 3)
        return std::uint32_t(a) << 24 | std::uint32_t(b) << 20 | std::uint32_t(c) << 16;
    if (std::sscanf(s, "%d.%d", &a, &b) == 2)
        return std::uint32_t(a) << 24 | std::uint32_t(b) << 20;
    return fallback;
}

std::int32_t HostApp::identify() {
    if (!capabilities) {
        if (!bundleIdentified_)
            identifyByBundle();
        return kind;
    }
    Fx::FxHostCapabilities &caps = *capabilities;
    if (caps.hostIsFCP()) {
        kind = kFinalCut, appCode = kAppFinalCutPro;
    } else if (caps.respondsToSelector(Fx::sel("hostIsFCE")) && caps.hostIsFCE()) {
        kind = kFinalCut, appCode = kAppFinalCutExpress;
    } else if (caps.hostIsMotion()) {
        if (!bundle)
            bundle = Fx::NSBundle::mainBundle();
        if (bundle && (sameText(bundle->bundleIdentifier(), "com.apple.finalcut") ||
                       sameText(bundle->bundleIdentifier(), "com.apple.finalcuttrial"))) {
            // Final Cut Pro running on the Motion engine.
            kind = kFinalCut, appCode = kAppFinalCutPro;
            // Set before the version test below, which then keeps it instead of taking the
            // capabilities' number.
            version = parseVersion(bundle->infoObjectForKey("CFBundleShortVersionString"), 0x0A000000);
        }
        if (kind == kOtherHost)
            kind = kMotion, appCode = kAppMotion;
    } else {
        kind = kOtherHost, appCode = kAppOther;
    }
    if (version == 0)
        version = caps.hostVersionNumber();
    return kind;
}

void HostApp::identifyByBundle() {
    // Set before the lookup, so a missing bundle is not retried and kind keeps its value.
    bundleIdentified_ = true;
    bundle = Fx::NSBundle::mainBundle();
    version = 0;
    if (!bundle)
        return;
    const std::string &id = bundle->bundleIdentifier();
    if (sameText(id, "com.apple.motionapp") || sameText(id, "com.apple.motion"))
        kind = kMotion, appCode = kAppMotion;
    else if (sameText(id, "com.apple.finalcut") || sameText(id, "com.apple.finalcuttrial") ||
             sameText(id, "com.apple.finalcutpro"))
        kind = kFinalCut, appCode = kAppFinalCutPro;
    else if (sameText(id, "com.apple.finalcutexpress"))
        kind = kFinalCut, appCode = kAppFinalCutExpress;
    else
        kind = kOtherHost, appCode = kAppOther;
}

bool HostApp::supportsTemporalBitmaps() {
    if (capabilities)
        return capabilities->supportsTemporalBitmaps();
    identify();
    // Only Motion is held to a version: 3.0 packs to 0x03000000, just above the limit.
    return appCode != kAppMotion || version > 0x2FFFFFF;
}

} // namespace Vek::Host::FxPlug
