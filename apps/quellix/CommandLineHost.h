#pragma once

// The host side of the command-line program: the FxPlug APIs a plug-in instance asks its
// host for. The host keeps the parameters the plug-in creates and their values, runs the
// plug-in's thread fan-out on worker threads, answers progress and cancel, and hands out
// the frames of the clip through the temporal image API, only for the times the plug-in
// scheduled for the render in progress.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Picture.h"
#include "fxplug/APIs.h"
#include "fxplug/GLHost.h"
#include "fxplug/PlugIn.h"

namespace Vek::Platform {
class WorkerPool;
}

namespace Vek::App {

class TextureCache;

struct HostParameter {
    enum class Kind { Float, Int, Angle, Toggle, Popup, Color, Point, Group, GroupEnd, Image, String, Button };
    Kind kind = Kind::Float;
    std::string name;
    std::string key; // the plug-in's stable name for it (ParameterKeys.h); empty when it names none
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    double value = 0, defaultValue = 0;
    double min = 0, max = 0, sliderMin = 0, sliderMax = 0;
    std::vector<std::string> entries;
    Fx::Selector selector;
};

// The frames one render may ask for: the times the plug-in scheduled and where their
// pictures come from.
struct RenderFrames {
    std::set<double> scheduled;
    std::function<std::shared_ptr<const Picture>(double time)> fetch;
    // Every time the plug-in asked for, in order, and whether it was given a frame.
    std::vector<std::pair<double, bool>> asked;
    // A failure to read a frame: kept here, never thrown into the plug-in's code.
    std::exception_ptr failure;
    // The render takes textures of the host's OpenGL contexts.
    bool textures = false;
    // Frames of other times handed out as textures.
    std::size_t texturesHanded = 0;
    // Fan-outs of work onto the host's threads that the render made: a render over
    // textures that makes any ran work of the GPU's on the CPU.
    std::size_t cpuFanOuts = 0;
};

// The bands a frame's work is cut into when none is asked for. The pictures depend on the
// band count (the optical flow's search and the motion mask start afresh in each band),
// so it is fixed, not taken from the machine: a clip comes out bit for bit the same
// whatever the number of threads that run the bands.
constexpr int kDefaultBands = 16;

class CommandLineHost : public Fx::FxAPIManager {
public:
    // `threads` workers (0: one per processor) run the plug-in's fan-outs; the plug-in is
    // told of `bands` processors (0: kDefaultBands), so that is how many bands it makes.
    CommandLineHost(int threads, Depth depth, int bands = 0);
    ~CommandLineHost() override;

    Fx::FxAPI *apiForProtocol(Fx::Protocol protocol) override;

    // The keys the plug-in's description names its parameters by, by host id: each
    // parameter the plug-in creates afterwards keeps its key.
    void setParameterKeys(std::map<std::uint32_t, std::string> keys);
    // Parameters in creation order.
    std::vector<HostParameter> parameters() const;
    const HostParameter *parameter(std::uint32_t id) const; // not thread safe against creation
    bool setValue(std::uint32_t id, double value);
    double value(std::uint32_t id) const;
    bool enabled(std::uint32_t id) const;

    // The render at `time` may fetch these frames until endRender.
    void beginRender(double time, RenderFrames *frames);
    void endRender(double time);

    void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }
    Depth depth() const { return depth_; }
    int threads() const { return threads_; }
    int bands() const { return bands_; }
    // Why the plug-in's threads could not be started, once that has happened.
    std::string threadFailure() const;

    // Wraps a picture as a host bitmap (rows top-down, RGBA, premultiplied).
    std::shared_ptr<Fx::FxBitmap> bitmapOf(const Picture &picture) const;

    // Texture mode: renders whose frame setup answers hardware get textures of the host's
    // OpenGL contexts (one share group, a context current on each render thread) for
    // their input, output and frames. Throws std::runtime_error without OpenGL.
    void useTextures();
    bool texturesOn() const { return gl_ != nullptr; }
    // The host's textures of the clip's frames (texture mode only).
    TextureCache *textures() const { return textures_.get(); }
    // Renders one frame as a host does: frame setup, then the render over bitmaps, or over
    // textures when texture mode is on and the setup answered hardware; then the cleanup.
    bool render(Fx::FxFilter &filter, const Picture &input, Picture &output, Fx::FxRenderInfo info,
                RenderFrames &frames);

    struct Apis;

private:
    friend struct Apis;
    int threads_;
    int bands_;
    Depth depth_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    std::vector<HostParameter> parameters_;
    std::map<std::uint32_t, std::string> parameterKeys_;
    std::map<double, RenderFrames *> renders_;
    std::unique_ptr<Apis> apis_;
    std::string threadFailure_;
    std::unique_ptr<Vek::Platform::WorkerPool> pool_; // shared by every render at once
    std::shared_ptr<Fx::FxGLHost> gl_;                // texture mode
    std::unique_ptr<TextureCache> textures_;          // texture mode
};

} // namespace Vek::App
