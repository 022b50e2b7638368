/*
 * Loads a plug-in's shared library, keeps the descriptors that fit this host's interface version,
 * and makes filter objects from them by class name. The constructor does the checking, so find and
 * instantiate work from a list that is never empty. Descriptors and filters depend on the loaded
 * library and must be gone before the PlugInLibrary is destroyed.
 */
#include "fxplug/PlugIn.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

namespace Fx {

FxFilter::~FxFilter() = default;

PlugInLibrary::PlugInLibrary(const std::string &path) {
    // RTLD_LOCAL keeps the plug-in's own symbols out of the host's namespace; the
    // runtime library both link is shared, so objects cross the boundary intact.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char *text = ::dlerror();
        throw std::runtime_error(std::string("cannot load plug-in: ") + (text ? text : path));
    }
    auto entry = reinterpret_cast<FxPlugInEntry>(::dlsym(handle_, kFxPlugInEntrySymbol));
    std::size_t count = 0;
    const FxPlugInDescriptor *list = entry ? entry(&count) : nullptr;
    // The version is tested first, since the other members can be relied on only in a descriptor
    // of this version.
    for (std::size_t i = 0; list && i < count; ++i)
        if (list[i].interfaceVersion == kFxPlugInInterfaceVersion && list[i].principalClass && list[i].create &&
            list[i].destroy)
            descriptors_.push_back(&list[i]);
    // A constructor that throws gets no destructor call, so the handle is closed here.
    if (descriptors_.empty()) {
        ::dlclose(handle_);
        handle_ = nullptr;
        throw std::runtime_error("cannot load plug-in: no principal class of this interface version in " + path);
    }
    bundleInfo_ = reinterpret_cast<FxPlugInBundleInfoEntry>(::dlsym(handle_, kFxPlugInBundleInfoSymbol));
}

std::string PlugInLibrary::infoObjectForKey(const std::string &key) const {
    const char *value = bundleInfo_ ? bundleInfo_(key.c_str()) : nullptr;
    return value ? value : "";
}

PlugInLibrary::~PlugInLibrary() {
    if (handle_)
        ::dlclose(handle_);
}

const FxPlugInDescriptor *PlugInLibrary::find(const std::string &principalClass) const {
    for (const FxPlugInDescriptor *d : descriptors_)
        if (principalClass == d->principalClass)
            return d;
    return nullptr;
}

std::shared_ptr<FxFilter> PlugInLibrary::instantiate(const std::string &principalClass, FxAPIManager *manager) const {
    const FxPlugInDescriptor *d = find(principalClass);
    if (!d)
        throw std::invalid_argument("no principal class " + principalClass);
    FxFilter *filter = d->create(manager);
    if (!filter)
        return nullptr;
    // The deleter captures just the function pointer; destruction goes back to the plug-in code
    // that made the object.
    auto destroy = d->destroy;
    return std::shared_ptr<FxFilter>(filter, [destroy](FxFilter *f) { destroy(f); });
}

} // namespace Fx
