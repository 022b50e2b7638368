// The plug-in library: the effect's plug-in object on the FxPlug host object, the
// principal class "QuellixFxFilter", and the descriptor a host loads.

#include <dlfcn.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effect/DeflickerParameters.h"
#include "effect/DeflickerPlugin.h"
#include "fxplug/PlugIn.h"
#include "gpu/gl/OpenGLDriver.h"
#include "host/fxplug/Host.h"
#include "host/fxplug/HostBuffer.h"
#include "host/fxplug/Layer.h"
#include "host/fxplug/Parameters.h"
#include "host/fxplug/PrincipalFilter.h"
#include "host/fxplug/QuellixFxFilter.h"

namespace Vek::Host::FxPlug {

namespace {

// The effect's id and version tables in the host object's types, made once.
const std::uint32_t *parameterIds() {
    static const std::vector<std::uint32_t> table = [] {
        std::vector<std::uint32_t> t;
        for (std::size_t i = 0;; ++i) {
            t.push_back(std::uint32_t(Vek::Effect::kParameterIds[i]));
            if (Vek::Effect::kParameterIds[i] == 0)
                return t;
        }
    }();
    return table.data();
}

const ParameterVersion *parameterVersions() {
    static const std::vector<ParameterVersion> table = [] {
        std::vector<ParameterVersion> t;
        for (std::size_t i = 0;; ++i) {
            const auto &p = Vek::Effect::kParameterVersions[i];
            t.push_back(ParameterVersion{std::uint32_t(p[0]), std::uint32_t(p[1])});
            if (p[0] == 0 && p[1] == 0 && i > 0)
                return t;
        }
    }();
    return table.data();
}

} // namespace

DeflickerPluginFxPlug::DeflickerPluginFxPlug(bool rebind) : DeflickerPlugin(rebind) {
    idTable = parameterIds();
    versionTable = parameterVersions();
}

DeflickerPluginFxPlug::~DeflickerPluginFxPlug() = default;

namespace {

struct QuellixTraits {
    using Object = DeflickerPluginFxPlug;
    using Globals = typename DeflickerPluginFxPlug::Globals;
    using Cache = typename DeflickerPluginFxPlug::Cache;
    // OpenCL devices are counted by the rules of share kind 0: the host hands out no
    // OpenGL context to share with, so requiring OpenGL sharing would count none. The
    // OpenGL driver serves requests for driver type 1, among them the host's own OpenGL
    // queue of texture renders.
    static void prepareCache(Cache &cache) {
        cache.lock();
        cache.deviceSelector = 0;
        cache.openGlDriver = &Vek::GPGPU::openGLDriver();
        cache.unlock();
    }
    // Contexts released with the cache call back through a host that outlives the cache:
    // the plug-in object's own GPU host.
    static void retireCache(Cache &cache, Object &object) { cache.setHost(&object.gpuHost); }
    static const char *aboutLabel() { return "About Quellix"; }
};

using QuellixFxFilter = PrincipalFilter<QuellixTraits>;

// The information entries of this library's bundle, as its Info.plist would hold them; a
// host reads them through FxPlugInBundleInfo.
const std::map<std::string, std::string> &bundleInfo() {
    static const std::map<std::string, std::string> info{{"CFBundleShortVersionString", "2.2.1"}};
    return info;
}

// The bundle of this library: its path, found from one of its own addresses.
std::shared_ptr<Fx::NSBundle> ownBundle() {
    Dl_info info{};
    static const int anchor = 0;
    const char *path = ::dladdr(&anchor, &info) && info.dli_fname ? info.dli_fname : "";
    return std::make_shared<Fx::NSBundle>("com.korvane.quellix", path, bundleInfo());
}

Fx::FxFilter *createFilter(Fx::FxAPIManager *manager) {
    try {
        return QuellixFxFilter::initWithAPIManager(manager, ownBundle());
    } catch (...) {
        return nullptr;
    }
}

void destroyFilter(Fx::FxFilter *filter) {
    delete filter;
}

// The key of each parameter an instance creates in its host, with the id it is created
// under: the effect's own records, numbered by the rule addParameters numbers them with. A
// host that names parameters (a command line, a script) uses these; labels are for people.
const Fx::FxParameterKey *parameterKeys(std::size_t *count) {
    struct Table {
        std::vector<std::string> keys;
        std::vector<Fx::FxParameterKey> rows;
    };
    try {
        static const Table table = [] {
            Table t;
            std::vector<std::uint32_t> ids;
            DeflickerPluginFxPlug object(false);
            std::unique_ptr<Host::Store> store(object.newParameters());
            object.defineParameters(*store);
            auto &hostStore = dynamic_cast<Parameters &>(*store);
            hostStore.creationVersion = Parameters::kUnknownVersion;
            std::uint32_t nextId = 1;
            for (std::size_t i = 0; i < store->records.size(); ++i) {
                const auto &r = store->records[i];
                if (!object.isSupported(r))
                    continue;
                const std::uint32_t id = object.idTable ? hostStore.hostId(int(i)) : nextId++;
                if (id != 0 && r.type != Vek::Host::Param::kGroupEnd && !r.key.empty()) {
                    t.keys.push_back(r.key);
                    ids.push_back(id);
                }
            }
            for (std::size_t i = 0; i < ids.size(); ++i)
                t.rows.push_back(Fx::FxParameterKey{ids[i], t.keys[i].c_str()});
            return t;
        }();
        if (count)
            *count = table.rows.size();
        return table.rows.data();
    } catch (...) {
        if (count)
            *count = 0;
        return nullptr;
    }
}

const Fx::FxPlugInDescriptor kDescriptors[] = {{
    Fx::kFxPlugInInterfaceVersion,
    "QuellixFxFilter",
    "Quellix",
    "FxFilter",
    "com.korvane.quellix",
    createFilter,
    destroyFilter,
    parameterKeys,
}};

} // namespace

} // namespace Vek::Host::FxPlug

extern "C" __attribute__((visibility("default"))) const Fx::FxPlugInDescriptor *
FxPlugInDescriptors(std::size_t *count) {
    if (count)
        *count = std::size(Vek::Host::FxPlug::kDescriptors);
    return Vek::Host::FxPlug::kDescriptors;
}

extern "C" __attribute__((visibility("default"))) const char *FxPlugInBundleInfo(const char *key) {
    const auto &info = Vek::Host::FxPlug::bundleInfo();
    const auto it = key ? info.find(key) : info.end();
    return it == info.end() ? nullptr : it->second.c_str();
}
