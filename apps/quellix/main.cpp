// quellix: deflickers clips by loading the Quellix plug-in library and driving it as an
// FxPlug host does.
//
//   quellix render INPUT OUTPUT [options]   (quellix render --help explains them)
//   quellix params
//   quellix about
//   quellix --version

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "Help.h"
#include "Params.h"
#include "Render.h"
#include "Settings.h"
#include "TemporaryFiles.h"
#include "fxplug/Dialogs.h"

using namespace Vek::App;

namespace {

std::atomic<CommandLineHost *> gHost{nullptr};

extern "C" void onInterrupt(int signal) {
    // The first interrupt cancels the render, which then cleans up; one more ends the
    // process at once, with nothing left of the output.
    if (gInterrupted.exchange(true)) {
        TemporaryFiles::removeAll();
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    if (CommandLineHost *h = gHost.load())
        h->cancel();
}

// KEY=VALUE as `option` takes it: the key is never empty, the value may be.
std::pair<std::string, std::string> keyAndValue(const std::string &option, const std::string &text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        throw UsageError(option + " takes KEY=VALUE, not '" + text + "'");
    return {text.substr(0, eq), text.substr(eq + 1)};
}

RenderOptions parseRender(int argc, char **argv) {
    RenderOptions o;
    o.plugin = pluginPath();
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw UsageError(a + " needs a value");
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            o.help = true;
            return o;
        }
        if (a == "--preset")
            o.preset = value();
        else if (a == "--set")
            o.sets.push_back(keyAndValue(a, value()));
        else if (a == "--depth") {
            const std::string d = value();
            if (d == "8")
                o.depth = Depth::U8;
            else if (d == "16")
                o.depth = Depth::U16;
            else if (d == "float" || d == "32")
                o.depth = Depth::Float;
            else
                throw UsageError("--depth takes 8, 16 or float, not '" + d + "'");
        } else if (a == "--threads")
            o.threads = int(parseInteger(value(), "--threads", 1, 256));
        else if (a == "--bands")
            o.bands = int(parseInteger(value(), "--bands", 1, 256));
        else if (a == "--jobs")
            o.jobs = int(parseInteger(value(), "--jobs", 1, 64));
        else if (a == "--range") {
            const std::string r = value();
            const auto colon = r.find(':');
            if (colon == std::string::npos)
                throw UsageError("--range takes FIRST:LAST (frame numbers from 0; LAST may be left out)");
            o.first = parseInteger(r.substr(0, colon), "the first frame of --range", 0, 1L << 40);
            if (colon + 1 < r.size())
                o.last = parseInteger(r.substr(colon + 1), "the last frame of --range", o.first, 1L << 40);
        } else if (a == "--scale") {
            o.scale = parseNumber(value(), "--scale");
            if (!(o.scale > 0.0 && o.scale <= 1.0))
                throw UsageError("--scale must lie above 0 and at most 1");
        } else if (a == "--codec")
            o.codec = value();
        else if (a == "--pix-fmt")
            o.pixelFormat = value();
        else if (a == "--codec-option")
            o.codecOptions.push_back(keyAndValue(a, value()));
        else if (a == "-y" || a == "--overwrite")
            o.overwrite = true;
        else if (a == "--quiet")
            o.quiet = true;
        else if (a == "--textures")
            o.textures = true;
        else if (!a.empty() && a[0] == '-' && a.size() > 1)
            throw UsageError("unknown option '" + a + "'");
        else
            positional.push_back(a);
    }
    if (positional.size() != 2)
        throw UsageError("render takes an INPUT and an OUTPUT");
    o.input = positional[0];
    o.output = positional[1];
    return o;
}

int render(int argc, char **argv) {
    const RenderOptions o = parseRender(argc, argv);
    if (o.help) {
        printRenderHelp(stdout);
        return 0;
    }
    CommandLineHost host(o.threads, o.depth.value_or(Depth::U8), o.bands);
    // The interrupt handler reaches the host through gHost: it must let go of it before the
    // host is gone, also when the render ends with an error.
    struct Published {
        explicit Published(CommandLineHost &h) { gHost = &h; }
        ~Published() { gHost = nullptr; }
    } published(host);
    if (gInterrupted)
        host.cancel();
    if (o.textures)
        host.useTextures();
    const PluginLog pluginLog;
    Instance instance(host, o.plugin);
    applySettings(host, instance, o);
    return renderClip(host, instance, o);
}

// Shows the plug-in's about box in the terminal: the about button's action is sent as the
// host sends it, and the main loop runs until the box has closed.
int about(const std::string &plugin) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        throw UsageError("about needs a terminal");
    CommandLineHost host(1, Depth::U8);
    Instance instance(host, plugin);
    instance.finishSetup();
    const HostParameter *button = host.parameter(1000);
    if (!button || !button->selector)
        throw std::runtime_error("the plug-in has no about button");
    const Fx::Selector action = button->selector;
    struct Backend {
        Backend() {
            Fx::setDialogBackend(
                std::make_shared<Fx::TerminalDialogBackend>(STDIN_FILENO, stdout, [] { return gInterrupted.load(); }));
        }
        ~Backend() { Fx::setDialogBackend(nullptr); }
    } backend;
    instance.filter().performSelector(action, nullptr);
    Fx::MainLoop::main().runUntilIdle();
    // An interrupt closes the boxes as the end of input does, but the status says it.
    return gInterrupted ? 130 : 0;
}

void usage(FILE *to) {
    printUsage(to);
}

} // namespace

int main(int argc, char **argv) {
    Fx::MainLoop::main().makeCurrentThreadMain();
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A file size limit fails the write that meets it (EFBIG), which the render reports, in
    // place of ending the process with the output half made.
    std::signal(SIGXFSZ, SIG_IGN);
    TemporaryFiles::guardFatalSignals();
    try {
        if (argc < 2) {
            usage(stderr);
            return 2;
        }
        const std::string command = argv[1];
        if (command == "render" || command == "params" || command == "about")
            warnAboutTierCap();
        if (command == "render")
            return render(argc, argv);
        if (command == "params")
            return params(pluginPath());
        if (command == "about")
            return about(pluginPath());
        if (command == "-h" || command == "--help" || command == "help") {
            usage(stdout);
            return 0;
        }
        if (command == "--version" || command == "version")
            return printVersion(stdout) ? 0 : 1;
        usage(stderr);
        return 2;
    } catch (const UsageError &e) {
        std::fprintf(stderr, "quellix: %s\n", e.what());
        return 2;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "quellix: out of memory\n");
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quellix: %s\n", e.what());
        return 1;
    }
}
