/*
 * Gives the API classes their out-of-line destructors and builds the host's capabilities object
 * through its factory protocol. Under the common Itanium C++ ABI, such a destructor anchors its
 * class's vtable and type information here, which the dynamic_cast in apiFor relies on when host
 * and plug-in are separate binaries.
 */
#include "fxplug/APIs.h"

namespace Fx {

FxAPI::~FxAPI() = default;
FxAPIManager::~FxAPIManager() = default;
FxHostCapabilities::~FxHostCapabilities() = default;
FxParameterCreationAPI::~FxParameterCreationAPI() = default;
FxParameterCreationAPI_v2::~FxParameterCreationAPI_v2() = default;
FxParameterCreationAPI_v4::~FxParameterCreationAPI_v4() = default;
FxOptionalParameterCreationAPI::~FxOptionalParameterCreationAPI() = default;
FxParameterRetrievalAPI::~FxParameterRetrievalAPI() = default;
FxParameterRetrievalAPI_v2::~FxParameterRetrievalAPI_v2() = default;
FxParameterSettingAPI::~FxParameterSettingAPI() = default;
FxParameterSettingAPI_v2::~FxParameterSettingAPI_v2() = default;
FxOptionalParameterRetrievalAPI::~FxOptionalParameterRetrievalAPI() = default;
FxOptionalParameterSettingAPI::~FxOptionalParameterSettingAPI() = default;
FxVersioningAPI::~FxVersioningAPI() = default;
FxHostResourcesAPI::~FxHostResourcesAPI() = default;
FxProgressAPI::~FxProgressAPI() = default;
FxWindowAPI::~FxWindowAPI() = default;
FxTemporalImageAPI::~FxTemporalImageAPI() = default;
FxHostCapabilitiesFactory::~FxHostCapabilitiesFactory() = default;

// A null manager, an unoffered protocol or an object of another type all make apiFor answer null,
// and so this too.
std::shared_ptr<FxHostCapabilities> FxHostCapabilities::initWithAPIManager(FxAPIManager *manager) {
    auto *factory = apiFor<FxHostCapabilitiesFactory>(manager);
    return factory ? factory->newHostCapabilities() : nullptr;
}

} // namespace Fx
