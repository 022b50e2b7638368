#pragma once

// The plug-in side of the interface: the filter protocol a principal class answers, the
// descriptor a plug-in library exports, and the loader a host uses.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fxplug/APIs.h"

namespace Fx {

// FxFilter (with FxBaseEffect), FxWindowHost and FxCustomParameterViewHost.
class FxFilter : public NSObject {
public:
    ~FxFilter() override;

    virtual bool variesOverTime() = 0;
    virtual bool addParameters() = 0;
    virtual bool getOutputWidth(std::uint32_t *width, std::uint32_t *height, const FxImageInfo &inputInfo,
                                const FxRenderInfo &info) = 0;
    virtual bool frameSetup(const FxRenderInfo &info, const FxImageInfo &inputInfo, bool *hardware, bool *software) = 0;
    virtual bool frameCleanup() = 0;
    virtual NSObject *createViewForParm(std::uint32_t parmId) = 0;
    virtual bool parameterChanged(std::uint32_t parmId) = 0;
    virtual bool finishInitialSetup(std::shared_ptr<NSError> *error) = 0;
    // "IsThreadSafe" (bool) and "DesiredProcessingColorInfo" (int).
    virtual std::shared_ptr<NSDictionary> properties() = 0;
    virtual std::uint32_t numberOfFramesToScheduleAtRenderTime(double time) = 0;
    // schedule:frames:forRenderAtTime:
    virtual void schedule(std::uint32_t count, double *frames, double time) = 0;
    // renderOutput:withInput:withInfo:; either image may be null.
    virtual bool renderOutput(FxImage *output, FxImage *input, const FxRenderInfo &info) = 0;
    // FxWindowHost
    virtual void destroyAllWindows() = 0;
};

// A parameter's key: the plug-in's stable name for it, which stays when the label the user
// sees changes (or is translated).
struct FxParameterKey {
    std::uint32_t parmId;
    const char *key;
};

// What a plug-in library exports: one descriptor per principal class.
struct FxPlugInDescriptor {
    std::uint32_t interfaceVersion; // kFxPlugInInterfaceVersion
    const char *principalClass;     // "QuellixFxFilter"
    const char *displayName;
    const char *protocol; // "FxFilter"
    const char *bundleIdentifier;
    // [[Class alloc] initWithAPIManager:manager]: a new object, or null when it refused.
    FxFilter *(*create)(FxAPIManager *manager);
    // dealloc
    void (*destroy)(FxFilter *filter);
    // The key of each parameter the class creates, by the host id it creates it under;
    // `count` rows. Null, or no rows, when the class names no keys. Answered without an
    // instance, so a host reads it as it reads the rest of the description.
    const FxParameterKey *(*parameterKeys)(std::size_t *count);
};

// Version 2 added the parameters' keys to the descriptor.
constexpr std::uint32_t kFxPlugInInterfaceVersion = 2;
// extern "C" const Fx::FxPlugInDescriptor *FxPlugInDescriptors(std::size_t *count)
constexpr const char *kFxPlugInEntrySymbol = "FxPlugInDescriptors";
using FxPlugInEntry = const FxPlugInDescriptor *(*)(std::size_t *count);
// What a library may export besides: an entry of its bundle's information, by the key its
// Info.plist would give it ("CFBundleShortVersionString"), or null when it has none.
// extern "C" const char *FxPlugInBundleInfo(const char *key)
constexpr const char *kFxPlugInBundleInfoSymbol = "FxPlugInBundleInfo";
using FxPlugInBundleInfoEntry = const char *(*)(const char *key);

// A loaded plug-in library. Throws std::runtime_error with the loader's text when the
// library cannot be loaded or exports no descriptors of this interface version.
class PlugInLibrary {
public:
    explicit PlugInLibrary(const std::string &path);
    ~PlugInLibrary();
    PlugInLibrary(const PlugInLibrary &) = delete;
    PlugInLibrary &operator=(const PlugInLibrary &) = delete;

    const std::vector<const FxPlugInDescriptor *> &descriptors() const { return descriptors_; }
    // The descriptor of a principal class, or null.
    const FxPlugInDescriptor *find(const std::string &principalClass) const;
    // A new instance; the deleter calls the descriptor's destroy. Null when the class
    // refused to initialise. Throws std::invalid_argument for an unknown class.
    std::shared_ptr<FxFilter> instantiate(const std::string &principalClass, FxAPIManager *manager) const;
    // An entry of the library's bundle information (as a host reads a bundle's Info.plist);
    // empty when the library exports none or has no such entry.
    std::string infoObjectForKey(const std::string &key) const;

private:
    void *handle_ = nullptr;
    FxPlugInBundleInfoEntry bundleInfo_ = nullptr;
    std::vector<const FxPlugInDescriptor *> descriptors_;
};

} // namespace Fx
