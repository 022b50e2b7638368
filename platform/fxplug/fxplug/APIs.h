#pragma once

// The host's APIs as the plug-in sees them. A host program implements the protocols it
// offers and answers them from its API manager; a protocol it does not offer is answered
// with null. Methods are named after the messages' first keyword; their arguments follow
// the message's keywords in order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fxplug/Images.h"
#include "fxplug/Runtime.h"
#include "fxplug/Window.h"

namespace Fx {

// Host parameter flags.
enum : std::uint32_t {
    kFxParameterFlag_NOT_ANIMATABLE = 0x1,
    kFxParameterFlag_HIDDEN = 0x2,
    kFxParameterFlag_DISABLED = 0x4,
    kFxParameterFlag_COLLAPSED = 0x8,
    kFxParameterFlag_DONT_SAVE = 0x10,
    kFxParameterFlag_DONT_DISPLAY_IN_DASHBOARD = 0x20,
    kFxParameterFlag_IS_ANGLE = 0x100,
};

// Base of every API object; the manager hands them out by protocol name.
class FxAPI : public NSObject {
public:
    ~FxAPI() override;
};

class FxAPIManager : public NSObject {
public:
    ~FxAPIManager() override;
    // The object that implements the protocol, or null when the host does not offer it.
    // The host keeps the object alive for as long as the plug-in instance lives.
    virtual FxAPI *apiForProtocol(Protocol protocol) = 0;
};

// apiForProtocol typed by the protocol class.
template <class Api> Api *apiFor(FxAPIManager *manager) {
    if (!manager)
        return nullptr;
    return dynamic_cast<Api *>(manager->apiForProtocol(sel(Api::kProtocol)));
}

class FxParameterCreationAPI : public FxAPI {
public:
    ~FxParameterCreationAPI() override;
    static constexpr const char *kProtocol = "FxParameterCreationAPI";
    virtual bool addFloatSliderWithName(const std::string &name, std::uint32_t parmId, double defaultValue,
                                        double parameterMin, double parameterMax, double sliderMin, double sliderMax,
                                        double delta, std::uint32_t parmFlags) = 0;
    virtual bool addIntSliderWithName(const std::string &name, std::uint32_t parmId, std::int32_t defaultValue,
                                      std::int32_t parameterMin, std::int32_t parameterMax, std::int32_t sliderMin,
                                      std::int32_t sliderMax, std::int32_t delta, std::uint32_t parmFlags) = 0;
    virtual bool addAngleSliderWithName(const std::string &name, std::uint32_t parmId, double defaultDegrees,
                                        double parameterMin, double parameterMax, std::uint32_t parmFlags) = 0;
    virtual bool addToggleButtonWithName(const std::string &name, std::uint32_t parmId, bool defaultValue,
                                         std::uint32_t parmFlags) = 0;
    virtual bool addPopupMenuWithName(const std::string &name, std::uint32_t parmId, std::uint32_t defaultValue,
                                      const std::vector<std::string> &menuEntries, std::uint32_t parmFlags) = 0;
    virtual bool addColorParameterWithName(const std::string &name, std::uint32_t parmId, double defaultRed,
                                           double defaultGreen, double defaultBlue, std::uint32_t parmFlags) = 0;
    virtual bool addPointParameterWithName(const std::string &name, std::uint32_t parmId, double defaultX,
                                           double defaultY, std::uint32_t parmFlags) = 0;
    virtual bool startParameterSubGroup(const std::string &name, std::uint32_t parmId, std::uint32_t parmFlags) = 0;
    virtual bool endParameterSubGroup() = 0;
    virtual bool addImageReferenceWithName(const std::string &name, std::uint32_t parmId, std::uint32_t parmFlags) = 0;
};

class FxParameterCreationAPI_v2 : public FxParameterCreationAPI {
public:
    ~FxParameterCreationAPI_v2() override;
    static constexpr const char *kProtocol = "FxParameterCreationAPI_v2";
    virtual bool addStringParameterWithName(const std::string &name, std::uint32_t parmId,
                                            const std::string &defaultValue, std::uint32_t parmFlags) = 0;
    // When the user presses the button the host sends the selector to the plug-in.
    virtual bool addPushButtonWithName(const std::string &name, std::uint32_t parmId, Selector selector,
                                       std::uint32_t parmFlags) = 0;
};

class FxParameterCreationAPI_v4 : public FxParameterCreationAPI_v2 {
public:
    ~FxParameterCreationAPI_v4() override;
    static constexpr const char *kProtocol = "FxParameterCreationAPI_v4";
    virtual bool addHelpButtonWithName(const std::string &name, std::uint32_t parmId, Selector selector,
                                       std::uint32_t parmFlags) = 0;
};

class FxOptionalParameterCreationAPI : public FxAPI {
public:
    ~FxOptionalParameterCreationAPI() override;
    static constexpr const char *kProtocol = "FxOptionalParameterCreationAPI";
    virtual bool addHistogramWithName(const std::string &name, std::uint32_t parmId, std::uint32_t parmFlags) = 0;
    virtual bool addGradientWithName(const std::string &name, std::uint32_t parmId, std::uint32_t parmFlags) = 0;
};

class FxParameterRetrievalAPI : public FxAPI {
public:
    ~FxParameterRetrievalAPI() override;
    static constexpr const char *kProtocol = "FxParameterRetrievalAPI";
    virtual bool getFloatValue(double *value, std::uint32_t parmId, double time) = 0;
    virtual bool getIntValue(std::int32_t *value, std::uint32_t parmId, double time) = 0;
    virtual bool getBoolValue(bool *value, std::uint32_t parmId, double time) = 0;
    virtual bool getRedValue(double *red, double *green, double *blue, std::uint32_t parmId, double time) = 0;
    virtual bool getXValue(double *x, double *y, std::uint32_t parmId, double time) = 0;
    virtual bool getParameterFlags(std::uint32_t *flags, std::uint32_t parmId) = 0;
    // The image of an image-reference parameter at a time; the offsets may be null.
    virtual bool getBitmap(std::shared_ptr<FxBitmap> *bitmap, double *layerOffsetX, double *layerOffsetY,
                           FxRenderInfo requestInfo, std::uint32_t parmId, double time) = 0;
    virtual bool getTexture(std::shared_ptr<FxTexture> *texture, double *layerOffsetX, double *layerOffsetY,
                            FxRenderInfo requestInfo, std::uint32_t parmId, double time) = 0;
};

class FxParameterRetrievalAPI_v2 : public FxAPI {
public:
    ~FxParameterRetrievalAPI_v2() override;
    static constexpr const char *kProtocol = "FxParameterRetrievalAPI_v2";
    virtual bool getStringParameterValue(std::string *value, std::uint32_t parmId) = 0;
};

class FxParameterSettingAPI : public FxAPI {
public:
    ~FxParameterSettingAPI() override;
    static constexpr const char *kProtocol = "FxParameterSettingAPI";
    virtual bool setFloatValue(double value, std::uint32_t parmId, double time) = 0;
    virtual bool setIntValue(std::int32_t value, std::uint32_t parmId, double time) = 0;
    virtual bool setBoolValue(bool value, std::uint32_t parmId, double time) = 0;
    virtual bool setRedValue(double red, double green, double blue, std::uint32_t parmId, double time) = 0;
    virtual bool setXValue(double x, double y, std::uint32_t parmId, double time) = 0;
    virtual bool setParameterFlags(std::uint32_t flags, std::uint32_t parmId) = 0;
};

class FxParameterSettingAPI_v2 : public FxAPI {
public:
    ~FxParameterSettingAPI_v2() override;
    static constexpr const char *kProtocol = "FxParameterSettingAPI_v2";
    virtual bool setStringParameterValue(const std::string &value, std::uint32_t parmId) = 0;
};

// A histogram: black in, black out, white in, white out, gamma.
class FxOptionalParameterRetrievalAPI : public FxAPI {
public:
    ~FxOptionalParameterRetrievalAPI() override;
    static constexpr const char *kProtocol = "FxOptionalParameterRetrievalAPI";
    virtual bool getHistogramBlackIn(double *blackIn, double *blackOut, double *whiteIn, double *whiteOut,
                                     double *gamma, std::uint32_t channel, std::uint32_t parmId, double time) = 0;
    // Fills numSamples samples of `depth` bits (32: floats, four per sample).
    virtual bool getGradientSamples(void *samples, std::uint32_t numSamples, std::uint32_t depth, std::uint32_t parmId,
                                    double time) = 0;
};

class FxOptionalParameterSettingAPI : public FxAPI {
public:
    ~FxOptionalParameterSettingAPI() override;
    static constexpr const char *kProtocol = "FxOptionalParameterSettingAPI";
    virtual bool setHistogramBlackIn(double blackIn, double blackOut, double whiteIn, double whiteOut, double gamma,
                                     std::uint32_t channel, std::uint32_t parmId, double time) = 0;
};

class FxVersioningAPI : public FxAPI {
public:
    ~FxVersioningAPI() override;
    static constexpr const char *kProtocol = "FxVersioningAPI";
    // The plug-in version that created this effect instance; 0 when the host does not
    // know it.
    virtual std::uint32_t versionAtCreation() = 0;
};

class FxHostResourcesAPI : public FxAPI {
public:
    ~FxHostResourcesAPI() override;
    static constexpr const char *kProtocol = "FxHostResourcesAPI";
    virtual std::uint32_t numberOfCores() = 0;
    // Sends selector to target on `threads` threads at once; each call's argument is an
    // NSDictionary with "FxThreadNumber" (NSNumber, 0 .. threads - 1) and
    // "FxThreadObject" (the object). With wait, returns when every call has returned.
    virtual bool performSelector(Selector selector, NSObject *target, NSObjectPtr object, std::uint32_t threads,
                                 bool waitUntilDone, std::shared_ptr<NSError> *error) = 0;
    virtual void *allocateMemory(std::size_t size, bool clear, std::uint8_t clearWith,
                                 std::shared_ptr<NSError> *error) = 0;
    virtual bool freeMemory(void *block, std::shared_ptr<NSError> *error) = 0;
};

class FxProgressAPI : public FxAPI {
public:
    ~FxProgressAPI() override;
    static constexpr const char *kProtocol = "FxProgressAPI";
    virtual bool userHasCancelled() = 0;
    // percent in 0..100; answers whether the user has cancelled.
    virtual bool updateProgress(float percent) = 0;
};

class FxWindowAPI : public FxAPI {
public:
    ~FxWindowAPI() override;
    static constexpr const char *kProtocol = "FxWindowAPI";
    // The host owns the window until destroyWindow. Main thread only.
    virtual NSWindow *createWindowWithContentRect(const NSRect &contentRect) = 0;
    virtual void destroyWindow(NSWindow *window) = 0;
};

class FxTemporalImageAPI : public FxAPI {
public:
    ~FxTemporalImageAPI() override;
    static constexpr const char *kProtocol = "FxTemporalImageAPI";
    virtual bool getInputBitmap(std::shared_ptr<FxBitmap> *bitmap, FxRenderInfo info, double time) = 0;
    virtual bool getInputTexture(std::shared_ptr<FxTexture> *texture, FxRenderInfo info, double time) = 0;
};

// What the host application is. A host that has no such class answers null from its
// manager's hostCapabilities.
class FxHostCapabilities : public NSObject {
public:
    ~FxHostCapabilities() override;
    // [[FxHostCapabilities alloc] initWithAPIManager:manager], or null when the host
    // offers no capabilities class.
    static std::shared_ptr<FxHostCapabilities> initWithAPIManager(FxAPIManager *manager);

    virtual bool hostIsFCP() = 0;
    // Only answered when respondsToSelector(sel("hostIsFCE")) is true.
    virtual bool hostIsFCE() = 0;
    virtual bool hostIsMotion() = 0;
    virtual std::uint32_t hostVersionNumber() = 0;
    virtual bool supportsTemporalBitmaps() = 0;
    virtual bool formatsFloatRGBABitmapsAsARGB() = 0;
};

// The protocol a host answers so that FxHostCapabilities can be made; its manager offers
// it under this name.
class FxHostCapabilitiesFactory : public FxAPI {
public:
    ~FxHostCapabilitiesFactory() override;
    static constexpr const char *kProtocol = "FxHostCapabilitiesFactory";
    virtual std::shared_ptr<FxHostCapabilities> newHostCapabilities() = 0;
};

} // namespace Fx
