#include "fxplug/APIs.h"

namespace Fx {

FxAPI::~FxAPI() = default;
FxAPIManager::~FxAPIManager() = default;
FxHostCapabilities::~FxHostCapabilities() = default;

std::shared_ptr<FxHostCapabilities> FxHostCapabilities::initWithAPIManager(FxAPIManager *manager) {
    auto *factory = apiFor<FxHostCapabilitiesFactory>(manager);
    return factory ? factory->newHostCapabilities() : nullptr;
}

} // namespace Fx
