#include "ParameterKeys.h"

#include "effect/DeflickerParameters.h"
#include "effect/Parameters.h"

namespace Vek::App {

std::map<std::string, std::uint32_t> parameterKeys() {
    Host::Param::Parameters store;
    Effect::defineDeflickerParameters(store, false);
    std::map<std::string, std::uint32_t> keys;
    for (std::size_t i = 0; i < store.records.size() && Effect::kParameterIds[i] != 0; ++i)
        keys[store.records[i].key] = std::uint32_t(Effect::kParameterIds[i]);
    return keys;
}

} // namespace Vek::App
