#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Rect.h"
#include "effect/FrameRequest.h"
#include "effect/ParameterRecord.h"
#include "effect/Parameters.h"
#include "fxplug/APIs.h"
#include "graph/HostFrameList.h"
#include "graph/HostInterfaces.h"
#include "host/fxplug/HostApp.h"
#include "host/fxplug/PluginProtocol.h"

namespace Vek::Host::FxPlug {

class HostBuffer;
class Layer;
class Parameters;
struct TextureBitmapBridge;

// One pair of the parameter version table: parameters with host ids above maxId did not
// exist in effect versions up to `version`.
struct ParameterVersion {
    std::uint32_t version;
    std::uint32_t maxId;
};

// The selector of a push-button record.
struct ParameterAction {
    std::uint64_t recordIndex;
    const char *selector;
};

// An input region without a time.
struct RegionRequest {
    std::uint64_t input = 0;
    Vek::IP::Rect region{0, 0, 0, 0};
};

// One progress level: part `index` of `count` equal parts is running, and the inner
// progress is multiplied by `scale` before it is placed in its part. The graph's render
// statistics share the layout: done = index, total = count, weight = scale.
using ProgressRange = Vek::IP::RenderStats::Level;

// The bridge between the effect and the host. The effect's plug-in object derives from it;
// the principal object makes one per host call, binds it, calls one operation and destroys
// it.
class Host : public HostApp {
public:
    using LayerType = Layer;
    using BufferType = HostBuffer;
    using Store = Vek::Host::Param::Parameters;

    // What frameSetup is asked about: the render information and the input's image record.
    struct FrameInfo {
        FrameInfo() = default;
        FrameInfo(const Fx::FxRenderInfo &render, const Fx::FxImageInfo &image)
            : render(render), image(image), time(render.time), width(image.width), height(image.height) {}
        Fx::FxRenderInfo render;
        Fx::FxImageInfo image;
        double time = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };

    Host();
    virtual ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // ---- Virtual operations.
    virtual void showAbout() {}
    virtual bool isSupported(const Vek::Host::Param::ParameterRecord &) { return true; }
    virtual bool addParameters();
    virtual void onParameterChanged(std::uint32_t parameterId);
    virtual bool finishInitialSetup();
    virtual void frameSetup(bool *hardware, bool *software, FrameInfo info);
    virtual void frameSetupDefault(bool *hardware, bool *software);
    virtual bool renderOutput(Fx::FxImage *input, Fx::FxImage *output, const Fx::FxRenderInfo &info);
    virtual std::uint32_t framesToSchedule(double time, std::uint32_t inputId);
    virtual void scheduleFrames(std::uint32_t count, double *times, std::uint32_t inputId, double time);
    virtual Store *newParameters();
    virtual Store *copyParameters(const Store &store);
    // The store of one call, defined, reading the host at `time`: a copy of the one the
    // principal keeps, which the first call that asks builds.
    std::unique_ptr<Store> parameterStore(double time);
    virtual void defineParameters(Store &store) = 0;
    virtual void renderPreparation(Store &, const Vek::IP::Rect &) {}
    virtual void preRenderHook(Store &, const Vek::IP::Rect &) {}
    virtual void renderFrame(Store &store, Layer *input, Layer *output, Layer *extra, Layer **frames) = 0;
    virtual void render(Store &store, Layer *input, Layer *output, Layer *extra, Layer **frames,
                        Vek::IP::HostFrameList *frameList);
    virtual void fetchAndRender(Store &store, Layer *input, Layer *output, Layer *extra, Layer **frames,
                                Vek::IP::HostFrameList *frameList);
    // Reserved slots (here and below): nothing calls them; they hold their places in the table so
    // that a later host bridge can answer a new host call there without moving the slots after it.
    virtual void reservedHook() {}
    virtual void framesNeeded(Store &store, std::vector<FrameRequest> &requests);
    virtual Vek::IP::Rect inputRegions(Store &store, const Vek::IP::Rect &region, const Vek::IP::Rect &request,
                                       const std::vector<FrameRequest> &ignored, std::vector<FrameRequest> &requests);
    // For a subclass that plans by frames: the region its frame requests need, their times set aside.
    virtual Vek::IP::Rect regionForFrames(Store &store, const Vek::IP::Rect &region, const Vek::IP::Rect &request,
                                          const std::vector<FrameRequest> &frames);
    virtual Vek::IP::Rect regionForRequests(Store &, const Vek::IP::Rect &region, const Vek::IP::Rect &,
                                            const std::vector<RegionRequest> &) {
        return region;
    }
    virtual Vek::IP::Rect mainInputRegion(Store &, const Vek::IP::Rect &region, const Vek::IP::Rect &,
                                          std::vector<RegionRequest> &) {
        return region;
    }
    // Reserved: as regionForRequests, for a host that hands its region requests in a second form.
    virtual Vek::IP::Rect reservedRegion(Store &, const Vek::IP::Rect &region, const Vek::IP::Rect &,
                                         const std::vector<RegionRequest> &) {
        return region;
    }
    virtual void appendEntries(Store &store, const std::vector<RegionRequest> &regions,
                               std::vector<FrameRequest> &requests);
    // The maker's reverse-DNS identifier and name, for a host that files its effects by maker.
    virtual const char *vendorId() { return "com.korvane"; }
    virtual const char *vendorName() { return "Korvane"; }
    virtual const char *productName() = 0;
    // A line on what the effect does, for a host's list of effects.
    virtual const char *productDescription() = 0;
    virtual const char *versionString() { return nullptr; }
    virtual void versionNumbers(std::int32_t[4]) {}
    virtual const char *productId() { return nullptr; }
    virtual const char *downloadSuffix() { return "_FX3"; }
    virtual bool usesHostTextures() { return false; }
    virtual bool gpuAvailable() { return false; }
    // Reserved: a host's further yes-or-no questions and a notice, answered as a plain effect would.
    virtual bool reservedQueryA() { return true; }
    virtual bool reservedQueryB() { return false; }
    virtual void reservedHookB() {}
    virtual bool reservedQueryC() { return false; }
    virtual bool parameterChangeGate() { return false; }
    virtual void parameterChanged(Store &, int) {}

    // ---- Binding to the host.
    void bind(Fx::FxAPIManager *apiManager, PluginProtocol *principal);
    void bindRender(Fx::FxAPIManager *apiManager, PluginProtocol *principal, const Fx::FxRenderInfo &renderInfo,
                    const Fx::FxImageInfo &imageInfo);

    // Lets an effect that does not use host textures render a texture output on the CPU.
    void texturesToBitmaps(TextureBitmapBridge &bridge, Fx::FxImage *&input, Fx::FxImage *&output);
    // Reads a neighbour frame's texture into a bitmap whose memory has the pixel layout
    // given, in the render thread's context; false when it cannot.
    bool readTextureIntoBitmap(Fx::FxTexture &texture, Fx::FxBitmap &bitmap, std::uint32_t layout);
    // Logs, once per render, that a frame the host hands out only as a texture is missing.
    void noteUnreadableTextureFrame();
    // The input number of a host image parameter id (0 for the effect's own input).
    std::uint64_t inputNumberOfParameter(Store &store, std::uint32_t parameterId);

    void renderScale(float &x, float &y) const;
    // The host's GPU device of the current render; 0 when there is none.
    std::uint64_t gpuDeviceWord() const { return renderInfo.deviceWord; }

    // ---- Threads, cancel, progress, messages.
    void runOnThreads(Vek::IP::ParallelFunction function, void *context, int threads);
    static void threadEntry(Fx::NSDictionary *dictionary);
    int threadCount();
    void setThreadCount(int count);
    int coreCount();
    void checkCancelled(std::uintptr_t context);
    void progress(std::uintptr_t context, std::int64_t done, std::int64_t total);
    void applyProgressRanges(std::uint64_t &done, std::uint64_t &total) const;
    Vek::IP::RenderStats *renderStats() { return &progressRanges; }
    void appendMessage(const std::string &text);
    void showPendingMessage();
    void closeMessageWindow();

    // ---- State of the current call.
    std::string message;
    Fx::FxAPIManager *apiManager = nullptr;
    PluginProtocol *principal = nullptr;
    Fx::FxProgressAPI *progressHandle = nullptr;
    Fx::FxHostResourcesAPI *resources = nullptr;
    Fx::FxRenderInfo renderInfo{};
    Fx::FxImageInfo imageInfo{};
    std::uint64_t threadOverride = 0;
    // Written by the thread that reports for the render, read by every worker.
    std::atomic<bool> cancelled{false};
    bool progressLookupPending = true;
    Fx::FxImage *currentInput = nullptr;
    Fx::FxImage *currentOutput = nullptr;
    const std::uint32_t *idTable = nullptr;
    const ParameterVersion *versionTable = nullptr;
    const ParameterAction *actionTable = nullptr;
    bool temporalBitmapsUsable = false;
    bool textureFrameNoted = false;
    Vek::IP::RenderStats progressRanges{};
    Vek::IP::HostFrameList *frameList = nullptr;

private:
    bool queryCancel(std::uintptr_t context);
};

// The message window's block, run on the main thread.
void showMessageWindow(PluginProtocol *principal, Fx::FxWindowAPI *windows, const std::string &text);

} // namespace Vek::Host::FxPlug
