#pragma once

// Rendering a whole clip through a plug-in instance, as a host renders one.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CommandLineHost.h"
#include "Instance.h"
#include "Picture.h"
#include "fxplug/Runtime.h"

namespace Vek::App {

// Set by the interrupt handler; a render in progress stops at its next progress report.
extern std::atomic<bool> gInterrupted;

struct RenderOptions {
    std::string input, output;
    std::string preset;
    std::vector<std::pair<std::string, std::string>> sets;
    std::optional<Depth> depth; // none: follows the input
    int threads = 0;            // workers; 0: one per processor
    int bands = 0;              // bands per frame; 0: kDefaultBands
    int jobs = 0;               // frames rendered at once; 0: defaultJobs(threads, frame pixels)
    std::int64_t first = 0, last = -1;
    double scale = 1.0;
    bool quiet = false;
    bool help = false;      // --help: the options are explained, nothing is rendered
    bool overwrite = false; // an output that exists is replaced, not refused
    // The output's encoder, pixel format and encoder options; empty for the default choice.
    std::string codec, pixelFormat;
    std::vector<std::pair<std::string, std::string>> codecOptions;
    // Host textures for renders whose frame setup answers hardware.
    bool textures = false;
    std::string plugin; // the plug-in library
};

// What a clip render did, for tests of the host's side.
struct RenderStats {
    std::int64_t decoded = 0; // frames the decoder produced
    std::int64_t written = 0;
    std::int64_t missing = 0; // frames of the range that could not be read
    Depth depth = Depth::U8;  // the working depth
    int peakThreads = 0;      // the most threads the process ran while rendering
    // With Use GPU on in texture mode: frames whose set-up answered software, and frames
    // rendered over textures whose work in part ran on the host's threads.
    std::int64_t softwareFrames = 0, fellBackFrames = 0;
    // Output pictures made anew rather than reused from frames already written.
    std::int64_t outputPictures = 0;
    // Per rendered frame, each time the plug-in asked for and whether it got a frame.
    std::map<std::int64_t, std::vector<std::pair<double, bool>>> asked;
};

// Keeps the plug-in's log line that says why the GPU cannot be used, for the render's own
// line about it, while it lives; the plug-in's other lines pass on as they are.
class PluginLog {
public:
    PluginLog();
    ~PluginLog();
    PluginLog(const PluginLog &) = delete;
    PluginLog &operator=(const PluginLog &) = delete;
    // What the plug-in said, or empty.
    static std::string gpuReason();

private:
    Fx::LogSink previous_;
};

// A warning when VEK_MAX_TIER is set to a name that is no tier's, with the names it takes.
void warnAboutTierCap();

// Renders the clip; answers the exit status: 0, kIncompleteStatus when frames of the clip
// could not be read (the others are written), 130 when cancelled. Throws UsageError for bad
// input or output.
constexpr int kIncompleteStatus = 3;
// The frames rendered at once when --jobs is not given, for `threads` workers.
// The most pixels of frames rendering at once by default, and the most frames.
constexpr std::int64_t kJobPixels = 18'000'000;
constexpr int kMostJobs = 7;
int defaultJobs(int threads, std::int64_t framePixels = 0);
int renderClip(CommandLineHost &host, Instance &instance, const RenderOptions &options, RenderStats *stats = nullptr);

} // namespace Vek::App
