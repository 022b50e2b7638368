#pragma once

// The service side of the plug-in API: a service program hands its process to the
// principal, which listens for this user's clients, makes one exported object per
// connection and runs the main loop as the main operation queue.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "xpc/QuellixServiceProtocol.h"

namespace Fx {

// What a service program registers (from a static initialiser) before it starts the
// principal.
struct FxServiceClass {
    std::string name;    // the program name that starts its error lines
    std::string version; // what --version prints after the name
    std::string usage;   // what --help prints
    // Takes one option of the service's own with its value; answers an error text, or an
    // empty one when the option is accepted.
    std::function<std::string(const std::string &option, const std::string &value)> option;
    // The object that answers one connection's calls.
    std::function<std::shared_ptr<Vek::Xpc::QuellixServiceProtocol>()> exportedObject;
    // The names of the service's own options ("--timeout"), so that any other is refused
    // as unknown, also when no value follows it.
    std::vector<std::string> options;
};

class FxPrincipal {
public:
    static void registerServiceClass(FxServiceClass serviceClass);

    // Reads the options from the process's own arguments ("--idle S" and the service's
    // options, each with a value), serves until no connection has been open for the idle
    // time (60 seconds by default) or SIGTERM or SIGINT arrives, removes its socket and
    // returns. Returns at once when a service already listens. "--help" and "--version"
    // print the usage or the name and version on stdout and exit with status 0. An unknown
    // or bad option, no runtime folder or an unsafe one: one line "<name>: <reason>" on
    // stderr and the process exits with status 2.
    static void startServicePrincipal();
};

} // namespace Fx
