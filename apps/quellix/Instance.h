#pragma once

// A plug-in instance as a host makes one, from the plug-in library a host would load.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CommandLineHost.h"
#include "ParameterKeys.h"
#include "fxplug/PlugIn.h"
#include "fxplug/Runtime.h"

namespace Vek::App {

// The default plug-in library: $QUELLIX_PLUGIN, else the one built with this program.
std::string pluginPath();

// A plug-in instance set up as a host sets one up: parameters created, then the initial
// values, then the final setup on the main thread.
class Instance {
public:
    Instance(CommandLineHost &host, const std::string &library) : library_(library) {
        if (const Fx::FxPlugInDescriptor *d = library_.find("QuellixFxFilter"))
            host.setParameterKeys(parameterKeysOf(*d));
        filter_ = library_.instantiate("QuellixFxFilter", &host);
        if (!filter_)
            throw std::runtime_error("the plug-in refused to start");
        if (!filter_->addParameters())
            throw std::runtime_error("the plug-in could not create its parameters");
        Fx::MainLoop::main().runUntilIdle();
    }
    Fx::FxFilter &filter() { return *filter_; }
    void finishSetup() {
        if (!filter_->finishInitialSetup(nullptr))
            throw std::runtime_error("the plug-in could not finish its setup");
        Fx::MainLoop::main().runUntilIdle();
    }
    void changed(std::uint32_t id) {
        filter_->parameterChanged(id);
        Fx::MainLoop::main().runUntilIdle();
    }
    // The times of the frames the plug-in asks for to render the frame at `time`, as a host
    // asks it before each render.
    std::vector<double> schedule(double time);

private:
    Fx::PlugInLibrary library_;
    std::shared_ptr<Fx::FxFilter> filter_;
};

} // namespace Vek::App
