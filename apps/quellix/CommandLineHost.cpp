#include "CommandLineHost.h"

#include "fxplug/Dialogs.h"
#include "fxplug/GLHost.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "LargePages.h"
#include "TemporaryFiles.h"
#include "TextureCache.h"
#include "threads/WorkerPool.h"

namespace Vek::App {

using Fx::Selector;

namespace {

constexpr double kPi = 3.14159265358979323846;

// The render over textures that this thread is running, if any.
thread_local RenderFrames *tTextureRender = nullptr;

struct FanOut {
    Selector selector;
    Fx::NSObject *target;
    std::vector<std::shared_ptr<Fx::NSDictionary>> arguments;
    std::atomic<std::size_t> next{0}; // the next call a worker takes
};

} // namespace

struct CommandLineHost::Apis {
    explicit Apis(CommandLineHost &host)
        : creation(host), retrieval(host), setting(host), resources(host), progress(host), temporal(host),
          capabilities(host), window(host) {}

    struct Creation final : Fx::FxParameterCreationAPI_v4 {
        explicit Creation(CommandLineHost &h) : host(h) {}
        CommandLineHost &host;
        bool add(HostParameter p) {
            std::lock_guard lock(host.mutex_);
            for (const auto &q : host.parameters_)
                if (q.id == p.id && p.kind != HostParameter::Kind::GroupEnd)
                    return false;
            p.value = p.defaultValue;
            if (auto key = host.parameterKeys_.find(p.id); p.id != 0 && key != host.parameterKeys_.end())
                p.key = key->second;
            host.parameters_.push_back(std::move(p));
            return true;
        }
        static HostParameter make(HostParameter::Kind kind, const std::string &name, std::uint32_t id,
                                  std::uint32_t flags) {
            HostParameter p;
            p.kind = kind;
            p.name = name;
            p.id = id;
            p.flags = flags;
            return p;
        }
        bool addFloatSliderWithName(const std::string &name, std::uint32_t id, double def, double pmin, double pmax,
                                    double smin, double smax, double, std::uint32_t flags) override {
            auto p = make(HostParameter::Kind::Float, name, id, flags);
            p.defaultValue = def;
            p.min = pmin, p.max = pmax, p.sliderMin = smin, p.sliderMax = smax;
            return add(std::move(p));
        }
        bool addIntSliderWithName(const std::string &name, std::uint32_t id, std::int32_t def, std::int32_t pmin,
                                  std::int32_t pmax, std::int32_t smin, std::int32_t smax, std::int32_t,
                                  std::uint32_t flags) override {
            auto p = make(HostParameter::Kind::Int, name, id, flags);
            p.defaultValue = def;
            p.min = pmin, p.max = pmax, p.sliderMin = smin, p.sliderMax = smax;
            return add(std::move(p));
        }
        bool addAngleSliderWithName(const std::string &name, std::uint32_t id, double def, double pmin, double pmax,
                                    std::uint32_t flags) override {
            auto p = make(HostParameter::Kind::Angle, name, id, flags);
            p.defaultValue = def;
            p.min = pmin, p.max = pmax, p.sliderMin = pmin, p.sliderMax = pmax;
            return add(std::move(p));
        }
        bool addToggleButtonWithName(const std::string &name, std::uint32_t id, bool def,
                                     std::uint32_t flags) override {
            auto p = make(HostParameter::Kind::Toggle, name, id, flags);
            p.defaultValue = def ? 1 : 0;
            p.max = p.sliderMax = 1;
            return add(std::move(p));
        }
        bool addPopupMenuWithName(const std::string &name, std::uint32_t id, std::uint32_t def,
                                  const std::vector<std::string> &entries, std::uint32_t flags) override {
            auto p = make(HostParameter::Kind::Popup, name, id, flags);
            p.defaultValue = def;
            p.entries = entries;
            p.max = p.sliderMax = entries.empty() ? 0 : double(entries.size() - 1);
            return add(std::move(p));
        }
        bool addColorParameterWithName(const std::string &name, std::uint32_t id, double, double, double,
                                       std::uint32_t flags) override {
            return add(make(HostParameter::Kind::Color, name, id, flags));
        }
        bool addPointParameterWithName(const std::string &name, std::uint32_t id, double, double,
                                       std::uint32_t flags) override {
            return add(make(HostParameter::Kind::Point, name, id, flags));
        }
        bool startParameterSubGroup(const std::string &name, std::uint32_t id, std::uint32_t flags) override {
            return add(make(HostParameter::Kind::Group, name, id, flags));
        }
        bool endParameterSubGroup() override { return add(make(HostParameter::Kind::GroupEnd, "", 0, 0)); }
        bool addImageReferenceWithName(const std::string &name, std::uint32_t id, std::uint32_t flags) override {
            return add(make(HostParameter::Kind::Image, name, id, flags));
        }
        bool addStringParameterWithName(const std::string &name, std::uint32_t id, const std::string &,
                                        std::uint32_t flags) override {
            return add(make(HostParameter::Kind::String, name, id, flags));
        }
        bool addPushButtonWithName(const std::string &name, std::uint32_t id, Selector selector,
                                   std::uint32_t flags) override {
            auto p = make(HostParameter::Kind::Button, name, id, flags);
            p.selector = selector;
            return add(std::move(p));
        }
        bool addHelpButtonWithName(const std::string &name, std::uint32_t id, Selector selector,
                                   std::uint32_t flags) override {
            return addPushButtonWithName(name, id, selector, flags);
        }
    };

    struct Retrieval final : Fx::FxParameterRetrievalAPI {
        explicit Retrieval(CommandLineHost &h) : host(h) {}
        CommandLineHost &host;
        template <class T> bool get(T *out, std::uint32_t id, double scale = 1.0) {
            std::lock_guard lock(host.mutex_);
            for (const auto &p : host.parameters_)
                if (p.id == id && p.kind != HostParameter::Kind::GroupEnd) {
                    if (out)
                        *out = T(p.value * scale);
                    return true;
                }
            return false;
        }
        bool getFloatValue(double *v, std::uint32_t id, double) override {
            const HostParameter *p = host.parameter(id);
            return get(v, id, p && p->kind == HostParameter::Kind::Angle ? kPi / 180.0 : 1.0);
        }
        bool getIntValue(std::int32_t *v, std::uint32_t id, double) override { return get(v, id); }
        bool getBoolValue(bool *v, std::uint32_t id, double) override {
            double d = 0;
            if (!get(&d, id))
                return false;
            if (v)
                *v = d != 0;
            return true;
        }
        bool getRedValue(double *, double *, double *, std::uint32_t, double) override { return false; }
        bool getXValue(double *, double *, std::uint32_t, double) override { return false; }
        bool getParameterFlags(std::uint32_t *flags, std::uint32_t id) override {
            std::lock_guard lock(host.mutex_);
            for (const auto &p : host.parameters_)
                if (p.id == id && p.kind != HostParameter::Kind::GroupEnd) {
                    if (flags)
                        *flags = p.flags;
                    return true;
                }
            return false;
        }
        bool getBitmap(std::shared_ptr<Fx::FxBitmap> *, double *, double *, Fx::FxRenderInfo, std::uint32_t,
                       double) override {
            return false;
        }
        bool getTexture(std::shared_ptr<Fx::FxTexture> *, double *, double *, Fx::FxRenderInfo, std::uint32_t,
                        double) override {
            return false;
        }
    };

    struct Setting final : Fx::FxParameterSettingAPI {
        explicit Setting(CommandLineHost &h) : host(h) {}
        CommandLineHost &host;
        bool setFloatValue(double v, std::uint32_t id, double) override {
            const HostParameter *p = host.parameter(id);
            return host.setValue(id, p && p->kind == HostParameter::Kind::Angle ? v * 180.0 / kPi : v);
        }
        bool setIntValue(std::int32_t v, std::uint32_t id, double) override { return host.setValue(id, v); }
        bool setBoolValue(bool v, std::uint32_t id, double) override { return host.setValue(id, v ? 1 : 0); }
        bool setRedValue(double, double, double, std::uint32_t, double) override { return false; }
        bool setXValue(double, double, std::uint32_t, double) override { return false; }
        bool setParameterFlags(std::uint32_t flags, std::uint32_t id) override {
            std::lock_guard lock(host.mutex_);
            for (auto &p : host.parameters_)
                if (p.id == id && p.kind != HostParameter::Kind::GroupEnd) {
                    p.flags = flags;
                    return true;
                }
            return false;
        }
    };

    struct Resources final : Fx::FxHostResourcesAPI {
        explicit Resources(CommandLineHost &h) : host(h) {}
        CommandLineHost &host;
        std::uint32_t numberOfCores() override { return std::uint32_t(host.bands_); }
        bool performSelector(Selector selector, Fx::NSObject *target, Fx::NSObjectPtr object, std::uint32_t threads,
                             bool, std::shared_ptr<Fx::NSError> *) override {
            if (!target || threads == 0)
                return false;
            // The GPU path of a render over textures runs nothing on the host's threads: a
            // fan-out there is work that fell back to the CPU.
            if (tTextureRender)
                ++tTextureRender->cpuFanOuts;
            FanOut job{selector, target, {}};
            for (std::uint32_t i = 0; i < threads; ++i) {
                auto d = std::make_shared<Fx::NSDictionary>();
                d->setObject(Fx::NSNumber::numberWithUnsignedInt(i), "FxThreadNumber");
                d->setObject(object, "FxThreadObject");
                job.arguments.push_back(std::move(d));
            }
            // One pool for all the frames rendered at once: the renders take turns with it, so
            // the program never runs more threads than it was given. The calls asked for are
            // shared out among at most that many workers, each taking the next call until
            // none is left.
            const int workers = int(std::min<std::uint32_t>(threads, std::uint32_t(host.threads_)));
            try {
                host.pool_->run(
                    [](int, int, std::uintptr_t, void *data) {
                        auto *j = static_cast<FanOut *>(data);
                        for (std::size_t i = j->next++; i < j->arguments.size(); i = j->next++)
                            j->target->performSelector(j->selector, j->arguments[i].get());
                    },
                    &job, workers);
            } catch (const std::system_error &e) {
                {
                    std::lock_guard lock(host.mutex_);
                    if (host.threadFailure_.empty())
                        host.threadFailure_ = "cannot start " + std::to_string(workers) + " threads (" +
                                              e.code().message() + "); give a smaller --threads";
                }
                // The plug-in's own complaints about the failed fan-out would bury that line.
                host.cancel();
                return false;
            }
            return true;
        }
        void *allocateMemory(std::size_t size, bool clear, std::uint8_t clearWith,
                             std::shared_ptr<Fx::NSError> *) override {
            void *p = std::malloc(size ? size : 1);
            preferLargePages(p, size);
            if (p && clear)
                std::memset(p, clearWith, size);
            return p;
        }
        bool freeMemory(void *block, std::shared_ptr<Fx::NSError> *) override {
            std::free(block);
            return true;
        }
    };

    struct Progress final : Fx::FxProgressAPI {
        explicit Progress(CommandLineHost &h) : host(h) {}
        CommandLineHost &host;
        bool userHasCancelled() override { return host.cancelled_; }
        bool updateProgress(float) override { return host.cancelled_; }
    };

    struct Temporal final : Fx::FxTemporalImageAPI {
        explicit Temporal(CommandLineHost &h) : host(h) {}
        CommandLineHost &host;
        // The clip's frame at `time` for the render at info's time, or null; `render` is
        // that render's frames, when it is one of those in progress.
        std::shared_ptr<const Picture> frameFor(const Fx::FxRenderInfo &info, double time,
                                                RenderFrames **render = nullptr) {
            RenderFrames *frames = nullptr;
            {
                std::lock_guard lock(host.mutex_);
                auto it = host.renders_.find(info.time);
                if (it != host.renders_.end())
                    frames = it->second;
            }
            if (!frames)
                return nullptr;
            if (render)
                *render = frames;
            // Only what was scheduled for this render; outside the clip the answer is no
            // image, as for any time the host cannot deliver.
            std::shared_ptr<const Picture> picture;
            if (frames->scheduled.count(time)) {
                try {
                    picture = frames->fetch(time);
                } catch (...) {
                    std::lock_guard lock(host.mutex_);
                    if (!frames->failure)
                        frames->failure = std::current_exception();
                }
            }
            {
                std::lock_guard lock(host.mutex_);
                frames->asked.emplace_back(time, picture != nullptr);
            }
            return picture;
        }
        bool getInputBitmap(std::shared_ptr<Fx::FxBitmap> *bitmap, Fx::FxRenderInfo info, double time) override {
            if (!bitmap)
                return false;
            auto picture = frameFor(info, time);
            if (!picture)
                return false;
            auto b = host.bitmapOf(*picture);
            // The bitmap borrows the picture's memory: keep the picture alive with it.
            auto keep = std::shared_ptr<Fx::FxBitmap>(b.get(), [b, picture](Fx::FxBitmap *) {});
            *bitmap = keep;
            return true;
        }
        // Textures only to renders that take them (the plug-in answered hardware).
        bool getInputTexture(std::shared_ptr<Fx::FxTexture> *texture, Fx::FxRenderInfo info, double time) override {
            if (!texture || !host.gl_)
                return false;
            RenderFrames *frames = nullptr;
            auto picture = frameFor(info, time, &frames);
            if (!picture || !frames->textures)
                return false;
            try {
                *texture = host.textures_->frame(picture);
            } catch (const std::exception &) {
                return false;
            }
            std::lock_guard lock(host.mutex_);
            ++frames->texturesHanded;
            return true;
        }
    };

    struct Capabilities final : Fx::FxHostCapabilitiesFactory {
        explicit Capabilities(CommandLineHost &) {}
        struct Answers final : Fx::FxHostCapabilities {
            bool hostIsFCP() override { return false; }
            bool hostIsFCE() override { return false; }
            bool hostIsMotion() override { return false; }
            std::uint32_t hostVersionNumber() override { return 0x01000000; }
            bool supportsTemporalBitmaps() override { return true; }
            bool formatsFloatRGBABitmapsAsARGB() override { return false; }
        };
        std::shared_ptr<Fx::FxHostCapabilities> newHostCapabilities() override { return std::make_shared<Answers>(); }
    };

    // Message windows have no screen here: their text goes to stderr when shown.
    struct Window final : Fx::FxWindowAPI {
        explicit Window(CommandLineHost &) {}
        std::vector<std::shared_ptr<Fx::NSWindow>> windows;
        Fx::NSWindow *createWindowWithContentRect(const Fx::NSRect &rect) override {
            windows.push_back(std::make_shared<Fx::NSWindow>(rect));
            return windows.back().get();
        }
        void destroyWindow(Fx::NSWindow *window) override {
            if (!window)
                return;
            // A dialog backend has shown the window already; its texts are not echoed again.
            if (!Fx::dialogBackend())
                printTexts(window->contentView());
            for (auto it = windows.begin(); it != windows.end(); ++it)
                if (it->get() == window) {
                    windows.erase(it);
                    break;
                }
        }
        static void printTexts(const Fx::NSView *view) {
            if (!view)
                return;
            if (const auto *t = dynamic_cast<const Fx::NSTextField *>(view))
                if (!t->stringValue().empty())
                    std::fprintf(stderr, "quellix: %s\n", t->stringValue().c_str());
            for (const auto &v : view->subviews())
                printTexts(v.get());
        }
    };

    Creation creation;
    Retrieval retrieval;
    Setting setting;
    Resources resources;
    Progress progress;
    Temporal temporal;
    Capabilities capabilities;
    Window window;
};

CommandLineHost::CommandLineHost(int threads, Depth depth, int bands)
    : threads_(threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()))),
      bands_(bands > 0 ? bands : kDefaultBands), depth_(depth), apis_(std::make_unique<Apis>(*this)) {
    try {
        pool_ = std::make_unique<Vek::Platform::WorkerPool>(threads_);
    } catch (const std::system_error &e) {
        throw std::runtime_error("cannot start " + std::to_string(threads_) + " threads (" + e.code().message() +
                                 "); give a smaller --threads");
    }
}

std::string CommandLineHost::threadFailure() const {
    std::lock_guard lock(mutex_);
    return threadFailure_;
}

CommandLineHost::~CommandLineHost() = default;

Fx::FxAPI *CommandLineHost::apiForProtocol(Fx::Protocol protocol) {
    const std::string name = protocol.name();
    if (name == "FxParameterCreationAPI" || name == "FxParameterCreationAPI_v2" || name == "FxParameterCreationAPI_v4")
        return &apis_->creation;
    if (name == "FxParameterRetrievalAPI")
        return &apis_->retrieval;
    if (name == "FxParameterSettingAPI")
        return &apis_->setting;
    if (name == "FxHostResourcesAPI")
        return &apis_->resources;
    if (name == "FxProgressAPI")
        return &apis_->progress;
    if (name == "FxTemporalImageAPI")
        return &apis_->temporal;
    if (name == "FxHostCapabilitiesFactory")
        return &apis_->capabilities;
    if (name == "FxWindowAPI")
        return &apis_->window;
    return nullptr;
}

void CommandLineHost::setParameterKeys(std::map<std::uint32_t, std::string> keys) {
    std::lock_guard lock(mutex_);
    parameterKeys_ = std::move(keys);
}

std::vector<HostParameter> CommandLineHost::parameters() const {
    std::lock_guard lock(mutex_);
    return parameters_;
}

const HostParameter *CommandLineHost::parameter(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    for (const auto &p : parameters_)
        if (p.id == id && p.kind != HostParameter::Kind::GroupEnd)
            return &p;
    return nullptr;
}

bool CommandLineHost::setValue(std::uint32_t id, double value) {
    std::lock_guard lock(mutex_);
    for (auto &p : parameters_)
        if (p.id == id && p.kind != HostParameter::Kind::GroupEnd) {
            p.value = value;
            return true;
        }
    return false;
}

double CommandLineHost::value(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    for (const auto &p : parameters_)
        if (p.id == id && p.kind != HostParameter::Kind::GroupEnd)
            return p.value;
    return 0;
}

bool CommandLineHost::enabled(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    for (const auto &p : parameters_)
        if (p.id == id && p.kind != HostParameter::Kind::GroupEnd)
            return !(p.flags & Fx::kFxParameterFlag_DISABLED);
    return false;
}

void CommandLineHost::beginRender(double time, RenderFrames *frames) {
    std::lock_guard lock(mutex_);
    renders_[time] = frames;
}

void CommandLineHost::endRender(double time) {
    std::lock_guard lock(mutex_);
    renders_.erase(time);
}

std::shared_ptr<Fx::FxBitmap> CommandLineHost::bitmapOf(const Picture &picture) const {
    const Fx::FxImageInfo info = imageInfoOf(picture);
    auto bitmap = Fx::FxBitmap::initWithInfo(info, picture.rowBytes, const_cast<std::uint8_t *>(picture.pixels.data()));
    bitmap->setOrigin(Fx::kFxImageOrigin_TopLeft);
    return bitmap;
}

void CommandLineHost::useTextures() {
    if (gl_)
        return;
    gl_ = Fx::FxGLHost::create();
    textures_ = std::make_unique<TextureCache>(gl_);
}

bool CommandLineHost::render(Fx::FxFilter &filter, const Picture &input, Picture &output, Fx::FxRenderInfo info,
                  RenderFrames &frames) {
    auto inBitmap = bitmapOf(input);
    // A host's drawing context is current when it asks the plug-in how it renders: the
    // plug-in can only offer hardware rendering when it can share images with it.
    if (gl_)
        info.glContext = gl_->makeCurrent();
    bool hardware = false, software = false;
    filter.frameSetup(info, inBitmap->imageInfo(), &hardware, &software);
    // The set-up may start the plug-in's OpenCL, whose compiler puts its own signal handlers
    // in place.
    TemporaryFiles::keepGuarding();
    frames.textures = gl_ && hardware;
    bool ok = false;
    if (!frames.textures) {
        // A render over bitmaps draws nothing: the thread holds the context only for
        // renders over textures.
        if (gl_)
            Fx::FxGLHost::clearCurrent();
        info.glContext = nullptr;
        auto outBitmap = bitmapOf(output);
        beginRender(info.time, &frames);
        ok = filter.renderOutput(outBitmap.get(), inBitmap.get(), info);
        endRender(info.time);
    } else {
        // The render thread's context of the host's share group draws into the output.
        // The input is a frame of the clip like its neighbours: the texture it gets here is
        // the one it gets as a neighbour of the renders before and after.
        std::shared_ptr<const Picture> own;
        if (frames.fetch) {
            try {
                own = frames.fetch(info.time);
            } catch (...) {
            }
        }
        auto inTexture = own.get() == &input ? textures_->frame(own) : textures_->texture(input);
        auto outTexture = textures_->output(output);
        {
            Fx::FxGLHost::Target target(*gl_, *outTexture);
            beginRender(info.time, &frames);
            tTextureRender = &frames;
            ok = filter.renderOutput(outTexture.get(), inTexture.get(), info);
            tTextureRender = nullptr;
            endRender(info.time);
        }
        if (ok)
            textures_->read(*outTexture, output);
        inTexture.reset();
        outTexture.reset();
        Fx::FxGLHost::clearCurrent();
    }
    filter.frameCleanup();
    return ok;
}

} // namespace Vek::App
