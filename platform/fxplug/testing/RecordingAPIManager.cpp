/*
 * Plays the host in tests: it hands out API objects by protocol name, logs the parameter,
 * resource, progress, window and image calls made on them, and answers from values held in memory.
 * A request goes through apiForProtocol to lookup, which picks a member of Apis; a typical method
 * there records the call, checks it against the failures a test has set, then reads or writes the
 * manager's maps. Tests arrange values, images and failures first and read the log and counters
 * afterwards. The functions record and failing take the manager's mutex themselves, so the API
 * methods lock it only after those calls.
 */
#include "testing/RecordingAPIManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fxplug/Threads.h"

namespace Fx::Testing {

// The text is quoted as it stands, without escapes, so a quote or line break inside it appears
// unchanged in the log.
std::string logArg(const std::string &text) {
    return "\"" + text + "\"";
}
// This overload is needed for literals: a char pointer would otherwise convert to bool before
// std::string and be logged as YES.
std::string logArg(const char *text) {
    return text ? logArg(std::string(text)) : std::string("nil");
}
std::string logArg(double value) {
    char b[64];
    // Seventeen significant digits are enough to read the same double back. 0.5 prints as 0.5, but
    // 0.1 prints as 0.10000000000000001, which an expected log line has to match.
    std::snprintf(b, sizeof b, "%.17g", value);
    return b;
}
std::string logArg(bool value) {
    return value ? "YES" : "NO";
}
std::string logArg(std::int32_t value) {
    return std::to_string(value);
}
std::string logArg(std::uint32_t value) {
    return std::to_string(value);
}
std::string logArg(Selector selector) {
    return selector ? std::string("@selector(") + selector.name() + ")" : std::string("nil");
}
std::string logArg(const std::vector<std::string> &items) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        s += (i ? ", " : "") + logArg(items[i]);
    return s + "]";
}

namespace {
// Builds one log entry: the selector, then each argument after a space, in the order passed. A
// selector "setIntValue:toParm:atTime:" with 5, 7 and 1.5 gives "setIntValue:toParm:atTime: 5 7
// 1.5". The logArg overload is chosen by the argument's type, so a changed type can change the log
// text.
template <class... A> std::string line(const char *selector, const A &...args) {
    std::string s = selector;
    ((s += " " + logArg(args)), ...);
    return s;
}
} // namespace

// Holds one object for each API the manager can offer. They live as long as the manager and keep
// references back to this struct, which is why it cannot be copied: the members of a copy would
// still point at the first one.
struct RecordingAPIManager::Apis {
    explicit Apis(RecordingAPIManager &m) : m(m) {}
    Apis(const Apis &) = delete;
    RecordingAPIManager &m;

    // Answers a call: logs it, then NO when the test made the selector fail.
    bool call(const char *selector, std::string text) {
        // The entry is written before the failure check, so a call that a test makes fail still
        // shows up in the log.
        m.record(std::move(text));
        return !m.failing(selector);
    }

    // Stores a fresh parameter under the lock and returns it, so that the caller can fill in the
    // default for its kind.
    HostParameter &create(const char *kind, const std::string &name, std::uint32_t id, std::uint32_t flags) {
        std::lock_guard lock(m.mutex_);
        HostParameter &p = m.parameters_[id];
        // An id used a second time starts again from the default values, so nothing of the earlier
        // parameter remains. The id is then listed twice in creationOrder_.
        p = HostParameter{};
        p.kind = kind, p.name = name, p.id = id, p.flags = flags;
        m.creationOrder_.push_back(id);
        return p;
    }

    // Runs fn on the stored parameter under the lock; false when there is none.
    template <class F> bool with(std::uint32_t id, F fn) {
        std::lock_guard lock(m.mutex_);
        auto it = m.parameters_.find(id);
        if (it == m.parameters_.end())
            return false;
        // When the id is unknown this is not reached, so the caller's output variables keep the
        // values they had.
        fn(it->second);
        return true;
    }

    // One object serves the first, second and fourth version of the creation protocol. Each add
    // method uses its selector string both as the start of the log entry and as the key for the
    // failure check, and returns before create when the call is to fail, so a refused parameter is
    // not stored.
    struct Creation final : FxParameterCreationAPI_v4 {
        Apis &a;
        explicit Creation(Apis &a) : a(a) {}
        bool addFloatSliderWithName(const std::string &n, std::uint32_t id, double d, double pmin, double pmax,
                                    double smin, double smax, double delta, std::uint32_t f) override {
            const char *s = "addFloatSliderWithName:parmId:defaultValue:parameterMin:parameterMax:sliderMin:"
                            "sliderMax:delta:parmFlags:";
            if (!a.call(s, line(s, n, id, d, pmin, pmax, smin, smax, delta, f)))
                return false;
            // Only the default is kept; the parameter and slider limits and the delta appear in
            // the log alone, and later values are not clamped to them.
            a.create("float", n, id, f).value[0] = d;
            return true;
        }
        bool addIntSliderWithName(const std::string &n, std::uint32_t id, std::int32_t d, std::int32_t pmin,
                                  std::int32_t pmax, std::int32_t smin, std::int32_t smax, std::int32_t delta,
                                  std::uint32_t f) override {
            const char *s = "addIntSliderWithName:parmId:defaultValue:parameterMin:parameterMax:sliderMin:"
                            "sliderMax:delta:parmFlags:";
            if (!a.call(s, line(s, n, id, d, pmin, pmax, smin, smax, delta, f)))
                return false;
            a.create("int", n, id, f).intValue = d;
            return true;
        }
        bool addAngleSliderWithName(const std::string &n, std::uint32_t id, double d, double pmin, double pmax,
                                    std::uint32_t f) override {
            const char *s = "addAngleSliderWithName:parmId:defaultValue:parameterMin:parameterMax:parmFlags:";
            // The log keeps the degrees as they were passed: a default of 180 is logged as 180 but
            // stored as about 3.14159, which is also what getFloatValue then returns. The limits
            // are logged in degrees and not stored.
            if (!a.call(s, line(s, n, id, d, pmin, pmax, f)))
                return false;
            // The host keeps angles in radians; the default is given in degrees.
            a.create("angle", n, id, f).value[0] = d * 0.017453292519943295;
            return true;
        }
        bool addToggleButtonWithName(const std::string &n, std::uint32_t id, bool d, std::uint32_t f) override {
            const char *s = "addToggleButtonWithName:parmId:defaultValue:parmFlags:";
            if (!a.call(s, line(s, n, id, d, f)))
                return false;
            a.create("toggle", n, id, f).boolValue = d;
            return true;
        }
        bool addPopupMenuWithName(const std::string &n, std::uint32_t id, std::uint32_t d,
                                  const std::vector<std::string> &entries, std::uint32_t f) override {
            const char *s = "addPopupMenuWithName:parmId:defaultValue:menuEntries:parmFlags:";
            if (!a.call(s, line(s, n, id, d, entries, f)))
                return false;
            HostParameter &p = a.create("popup", n, id, f);
            // The chosen entry shares the integer field with int sliders, so getIntValue and
            // setIntValue work on menus too.
            p.intValue = std::int32_t(d);
            p.entries = entries;
            return true;
        }
        bool addColorParameterWithName(const std::string &n, std::uint32_t id, double r, double g, double b,
                                       std::uint32_t f) override {
            const char *s = "addColorParameterWithName:parmId:defaultRed:defaultGreen:defaultBlue:parmFlags:";
            if (!a.call(s, line(s, n, id, r, g, b, f)))
                return false;
            HostParameter &p = a.create("color", n, id, f);
            // Red, green and blue take slots 0 to 2 of the same array that holds a float in slot 0
            // and a point in slots 0 and 1.
            p.value[0] = r, p.value[1] = g, p.value[2] = b;
            return true;
        }
        bool addPointParameterWithName(const std::string &n, std::uint32_t id, double x, double y,
                                       std::uint32_t f) override {
            const char *s = "addPointParameterWithName:parmId:defaultX:defaultY:parmFlags:";
            if (!a.call(s, line(s, n, id, x, y, f)))
                return false;
            HostParameter &p = a.create("point", n, id, f);
            p.value[0] = x, p.value[1] = y;
            return true;
        }
        bool startParameterSubGroup(const std::string &n, std::uint32_t id, std::uint32_t f) override {
            const char *s = "startParameterSubGroup:parmId:parmFlags:";
            if (!a.call(s, line(s, n, id, f)))
                return false;
            // A group is stored like a parameter, with an id and flags of its own. Which
            // parameters lie inside it is not stored; that can be read from the order of the
            // logged calls.
            a.create("group", n, id, f);
            return true;
        }
        // Only logs the end of a group and answers; it is not matched against an earlier start.
        bool endParameterSubGroup() override { return a.call("endParameterSubGroup", "endParameterSubGroup"); }
        bool addImageReferenceWithName(const std::string &n, std::uint32_t id, std::uint32_t f) override {
            const char *s = "addImageReferenceWithName:parmId:parmFlags:";
            if (!a.call(s, line(s, n, id, f)))
                return false;
            a.create("image", n, id, f);
            return true;
        }
        bool addStringParameterWithName(const std::string &n, std::uint32_t id, const std::string &d,
                                        std::uint32_t f) override {
            const char *s = "addStringParameterWithName:parmId:defaultValue:parmFlags:";
            if (!a.call(s, line(s, n, id, d, f)))
                return false;
            a.create("string", n, id, f).stringValue = d;
            return true;
        }
        bool addPushButtonWithName(const std::string &n, std::uint32_t id, Selector sl, std::uint32_t f) override {
            const char *s = "addPushButtonWithName:parmId:selector:parmFlags:";
            if (!a.call(s, line(s, n, id, sl, f)))
                return false;
            // The selector is kept so that a test can find out what the button would send; nothing
            // here sends it.
            a.create("push", n, id, f).selector = sl;
            return true;
        }
        bool addHelpButtonWithName(const std::string &n, std::uint32_t id, Selector sl, std::uint32_t f) override {
            const char *s = "addHelpButtonWithName:parmId:selector:parmFlags:";
            if (!a.call(s, line(s, n, id, sl, f)))
                return false;
            a.create("help", n, id, f).selector = sl;
            return true;
        }
    } creation{*this};

    // Histograms and gradients get no default from the caller, so create alone is enough and the
    // value fields stay as a new HostParameter has them.
    struct OptionalCreation final : FxOptionalParameterCreationAPI {
        Apis &a;
        explicit OptionalCreation(Apis &a) : a(a) {}
        bool addHistogramWithName(const std::string &n, std::uint32_t id, std::uint32_t f) override {
            const char *s = "addHistogramWithName:parmId:parmFlags:";
            if (!a.call(s, line(s, n, id, f)))
                return false;
            a.create("histogram", n, id, f);
            return true;
        }
        bool addGradientWithName(const std::string &n, std::uint32_t id, std::uint32_t f) override {
            const char *s = "addGradientWithName:parmId:parmFlags:";
            if (!a.call(s, line(s, n, id, f)))
                return false;
            a.create("gradient", n, id, f);
            return true;
        }
    } optionalCreation{*this};

    // Reads stored parameters. The time is logged but does not affect scalar values, since a
    // parameter has one value for all times; only bitmaps and textures are looked up by time. The
    // kind is not checked either: getFloatValue on a color parameter returns its red.
    struct Retrieval final : FxParameterRetrievalAPI {
        Apis &a;
        explicit Retrieval(Apis &a) : a(a) {}
        bool getFloatValue(double *v, std::uint32_t id, double t) override {
            // The && keeps the order: log and failure check first, then the lookup. If either says
            // no, the result is NO and *v is left alone.
            const char *s = "getFloatValue:fromParm:atTime:";
            return a.call(s, line(s, id, t)) && a.with(id, [&](HostParameter &p) { *v = p.value[0]; });
        }
        bool getIntValue(std::int32_t *v, std::uint32_t id, double t) override {
            const char *s = "getIntValue:fromParm:atTime:";
            return a.call(s, line(s, id, t)) && a.with(id, [&](HostParameter &p) { *v = p.intValue; });
        }
        bool getBoolValue(bool *v, std::uint32_t id, double t) override {
            const char *s = "getBoolValue:fromParm:atTime:";
            return a.call(s, line(s, id, t)) && a.with(id, [&](HostParameter &p) { *v = p.boolValue; });
        }
        bool getRedValue(double *r, double *g, double *b, std::uint32_t id, double t) override {
            const char *s = "getRedValue:greenValue:blueValue:fromParm:atTime:";
            return a.call(s, line(s, id, t)) &&
                   a.with(id, [&](HostParameter &p) { *r = p.value[0], *g = p.value[1], *b = p.value[2]; });
        }
        bool getXValue(double *x, double *y, std::uint32_t id, double t) override {
            const char *s = "getXValue:YValue:fromParm:atTime:";
            return a.call(s, line(s, id, t)) && a.with(id, [&](HostParameter &p) { *x = p.value[0], *y = p.value[1]; });
        }
        bool getParameterFlags(std::uint32_t *f, std::uint32_t id) override {
            const char *s = "getParameterFlags:fromParm:";
            return a.call(s, line(s, id)) && a.with(id, [&](HostParameter &p) { *f = p.flags; });
        }
        // Looks for an image set with setParameterBitmap for this id and time. The parameter
        // itself need not exist, the request info is ignored, and the two layer offsets are not
        // written.
        bool getBitmap(std::shared_ptr<FxBitmap> *out, double *, double *, FxRenderInfo, std::uint32_t id,
                       double t) override {
            const char *s = "getBitmap:layerOffsetX:layerOffsetY:requestInfo:fromParm:atTime:";
            if (!a.call(s, line(s, id, t)))
                return false;
            std::lock_guard lock(a.m.mutex_);
            // The time must be equal to the one the test used: an image set for 1.0 is not found
            // at 1.001. A missing image sets *out to null and answers NO, whereas a call made to
            // fail leaves *out as it was.
            auto it = a.m.parameterBitmaps_.find({id, t});
            *out = it == a.m.parameterBitmaps_.end() ? nullptr : it->second;
            return *out != nullptr;
        }
        // Works as getBitmap does, but on the separate map of textures, so a bitmap set for the
        // same id and time is not found here.
        bool getTexture(std::shared_ptr<FxTexture> *out, double *, double *, FxRenderInfo, std::uint32_t id,
                        double t) override {
            const char *s = "getTexture:layerOffsetX:layerOffsetY:requestInfo:fromParm:atTime:";
            if (!a.call(s, line(s, id, t)))
                return false;
            std::lock_guard lock(a.m.mutex_);
            auto it = a.m.parameterTextures_.find({id, t});
            *out = it == a.m.parameterTextures_.end() ? nullptr : it->second;
            return *out != nullptr;
        }
    } retrieval{*this};

    struct RetrievalV2 final : FxParameterRetrievalAPI_v2 {
        Apis &a;
        explicit RetrievalV2(Apis &a) : a(a) {}
        bool getStringParameterValue(std::string *v, std::uint32_t id) override {
            const char *s = "getStringParameterValue:fromParm:";
            return a.call(s, line(s, id)) && a.with(id, [&](HostParameter &p) { *v = p.stringValue; });
        }
    } retrievalV2{*this};

    // Writes to stored parameters. An id that was not created is not added: the call is logged and
    // answers NO. The time is only logged, so a value set for one time is read back at all times.
    struct Setting final : FxParameterSettingAPI {
        Apis &a;
        explicit Setting(Apis &a) : a(a) {}
        bool setFloatValue(double v, std::uint32_t id, double t) override {
            const char *s = "setFloatValue:toParm:atTime:";
            return a.call(s, line(s, v, id, t)) && a.with(id, [&](HostParameter &p) { p.value[0] = v; });
        }
        bool setIntValue(std::int32_t v, std::uint32_t id, double t) override {
            const char *s = "setIntValue:toParm:atTime:";
            return a.call(s, line(s, v, id, t)) && a.with(id, [&](HostParameter &p) { p.intValue = v; });
        }
        bool setBoolValue(bool v, std::uint32_t id, double t) override {
            const char *s = "setBoolValue:toParm:atTime:";
            return a.call(s, line(s, v, id, t)) && a.with(id, [&](HostParameter &p) { p.boolValue = v; });
        }
        bool setRedValue(double r, double g, double b, std::uint32_t id, double t) override {
            const char *s = "setRedValue:greenValue:blueValue:toParm:atTime:";
            return a.call(s, line(s, r, g, b, id, t)) &&
                   a.with(id, [&](HostParameter &p) { p.value[0] = r, p.value[1] = g, p.value[2] = b; });
        }
        bool setXValue(double x, double y, std::uint32_t id, double t) override {
            const char *s = "setXValue:YValue:toParm:atTime:";
            return a.call(s, line(s, x, y, id, t)) &&
                   a.with(id, [&](HostParameter &p) { p.value[0] = x, p.value[1] = y; });
        }
        bool setParameterFlags(std::uint32_t f, std::uint32_t id) override {
            const char *s = "setParameterFlags:toParm:";
            // The new flags replace the old ones as a whole; to change one bit a caller has to
            // read the flags first.
            return a.call(s, line(s, f, id)) && a.with(id, [&](HostParameter &p) { p.flags = f; });
        }
    } setting{*this};

    struct SettingV2 final : FxParameterSettingAPI_v2 {
        Apis &a;
        explicit SettingV2(Apis &a) : a(a) {}
        bool setStringParameterValue(const std::string &v, std::uint32_t id) override {
            const char *s = "setStringParameterValue:toParm:";
            return a.call(s, line(s, v, id)) && a.with(id, [&](HostParameter &p) { p.stringValue = v; });
        }
    } settingV2{*this};

    // Answers for histograms from the stored values and for gradients with a computed ramp.
    struct OptionalRetrieval final : FxOptionalParameterRetrievalAPI {
        Apis &a;
        explicit OptionalRetrieval(Apis &a) : a(a) {}
        bool getHistogramBlackIn(double *bi, double *bo, double *wi, double *wo, double *g, std::uint32_t ch,
                                 std::uint32_t id, double t) override {
            const char *s = "getHistogramBlackIn:BlackOut:WhiteIn:WhiteOut:Gamma:forChannel:fromParm:atTime:";
            // The five numbers are kept in the order black in, black out, white in, white out,
            // gamma, and setHistogramBlackIn uses the same order. The channel is only logged, so
            // all channels share one set.
            return a.call(s, line(s, ch, id, t)) && a.with(id, [&](HostParameter &p) {
                *bi = p.histogram[0], *bo = p.histogram[1], *wi = p.histogram[2], *wo = p.histogram[3],
                *g = p.histogram[4];
            });
        }
        bool getGradientSamples(void *samples, std::uint32_t n, std::uint32_t depth, std::uint32_t id,
                                double t) override {
            const char *s = "getGradientSamples:numSamples:depth:fromParm:atTime:";
            if (!a.call(s, line(s, n, depth, id, t)))
                return false;
            // The parameter is used just for the check that the id exists; its contents do not
            // affect the samples.
            return a.with(id, [&](HostParameter &) {
                // A grey ramp of RGBA float samples.
                auto *f = static_cast<float *>(samples);
                // The caller's buffer must hold four floats for each sample. With a depth other
                // than 32 nothing is written, though the answer is still YES.
                for (std::uint32_t i = 0; i < n && depth == 32; ++i) {
                    // Five samples give 0, 0.25, 0.5, 0.75 and 1. A single sample would divide by
                    // zero, so it is set to 0.
                    const float v = n > 1 ? float(i) / float(n - 1) : 0.0f;
                    f[4 * i] = f[4 * i + 1] = f[4 * i + 2] = v;
                    f[4 * i + 3] = 1.0f;
                }
            });
        }
    } optionalRetrieval{*this};

    struct OptionalSetting final : FxOptionalParameterSettingAPI {
        Apis &a;
        explicit OptionalSetting(Apis &a) : a(a) {}
        bool setHistogramBlackIn(double bi, double bo, double wi, double wo, double g, std::uint32_t ch,
                                 std::uint32_t id, double t) override {
            const char *s = "setHistogramBlackIn:BlackOut:WhiteIn:WhiteOut:Gamma:forChannel:fromParm:atTime:";
            return a.call(s, line(s, bi, bo, wi, wo, g, ch, id, t)) && a.with(id, [&](HostParameter &p) {
                p.histogram[0] = bi, p.histogram[1] = bo, p.histogram[2] = wi, p.histogram[3] = wo, p.histogram[4] = g;
            });
        }
    } optionalSetting{*this};

    // Records the question but does not go through call, so failSelector has no effect on it; the
    // answer is the manager's own versionAtCreation field.
    struct Versioning final : FxVersioningAPI {
        Apis &a;
        explicit Versioning(Apis &a) : a(a) {}
        std::uint32_t versionAtCreation() override {
            a.m.record("versionAtCreation");
            return a.m.versionAtCreation;
        }
    } versioning{*this};

    struct Resources final : FxHostResourcesAPI {
        Apis &a;
        explicit Resources(Apis &a) : a(a) {}
        std::uint32_t numberOfCores() override {
            a.m.record("numberOfCores");
            return a.m.cores;
        }
        // Runs the selector on real threads. The log shows the selector, thread count and wait
        // flag, but not the target or object. The wait flag has no other use:
        // performSelectorOnThreads joins its threads, so this returns after they are done either
        // way.
        bool performSelector(Selector sl, NSObject *target, NSObjectPtr object, std::uint32_t threads, bool wait,
                             std::shared_ptr<NSError> *) override {
            const char *s = "performSelector:onTarget:withObject:onThreads:waitUntilDone:error:";
            if (!a.call(s, line(s, sl, threads, wait)))
                return false;
            // Set before the threads start, so the code they run can already see the new counts.
            // No lock is held during the run, which lets those threads call back into the manager.
            a.m.lastThreadCount = threads;
            ++a.m.fanOuts;
            performSelectorOnThreads(sl, target, std::move(object), threads);
            return true;
        }
        void *allocateMemory(std::size_t size, bool clear, std::uint8_t clearWith,
                             std::shared_ptr<NSError> *) override {
            const char *s = "allocateMemory:clear:clearWith:error:";
            // The log shows the size as a 32-bit number; allocationSizes_ keeps it whole.
            a.m.record(line(s, std::uint32_t(size), clear, std::uint32_t(clearWith)));
            if (a.m.failing(s))
                return nullptr;
            // With failAllocations at 2, the next two allocations return null and the third goes
            // through. The load keeps ordinary calls from counting below zero, and the fetch_sub
            // settles a race: of two threads that both see 1, only the one that gets 1 back fails.
            if (a.m.failAllocations.load() > 0 && a.m.failAllocations.fetch_sub(1) > 0)
                return nullptr;
            // malloc(0) may return null, which would look like a failed allocation, so an empty
            // request gets one byte. It is still listed with size 0.
            void *block = std::malloc(size ? size : 1);
            if (block && clear)
                std::memset(block, clearWith, size);
            if (block) {
                std::lock_guard lock(a.m.mutex_);
                // Remembering the block lets freeMemory recognize it and lets the destructor
                // release what was not freed. Failed allocations are not listed.
                a.m.blocks_.insert(block);
                a.m.allocationSizes_.push_back(size);
            }
            return block;
        }
        bool freeMemory(void *block, std::shared_ptr<NSError> *error) override {
            a.m.record("freeMemory:error:");
            {
                std::lock_guard lock(a.m.mutex_);
                // A block not on the list, be it null, foreign or already freed, is refused with
                // an error and does not reach free. The entry is removed before the memory is
                // released; otherwise another thread could be given the same address and lose its
                // new entry.
                if (a.m.blocks_.erase(block) == 0) {
                    if (error)
                        *error = std::make_shared<NSError>(22, "not a block of this host");
                    return false;
                }
            }
            ++a.m.frees;
            std::free(block);
            return true;
        }
    } resources{*this};

    // Reports and cancellation. Both methods answer with the same cancelled flag, which a test can
    // set directly or through cancelAtReport.
    struct Progress final : FxProgressAPI {
        Apis &a;
        explicit Progress(Apis &a) : a(a) {}
        bool userHasCancelled() override {
            a.m.record("userHasCancelled");
            ++a.m.cancelQueries;
            return a.m.cancelled.load();
        }
        bool updateProgress(float percent) override {
            a.m.record(line("updateProgress:", double(percent)));
            std::size_t k;
            {
                std::lock_guard lock(a.m.mutex_);
                a.m.reports_.push_back(percent);
                // The count is taken under the same lock as the append, so reports from several
                // threads each get their own number.
                k = a.m.reports_.size();
            }
            const int at = a.m.cancelAtReport.load();
            // With cancelAtReport at 3, the first two reports leave the flag alone and the third
            // sets it and answers YES at once. Later reports set it again, even if a test has
            // cleared it. Zero or less turns this off.
            if (at > 0 && k >= std::size_t(at))
                a.m.cancelled = true;
            return a.m.cancelled.load();
        }
    } progress{*this};

    // Creates and destroys windows that the manager owns. The caller gets a plain pointer, valid
    // until destroyWindow or the end of the manager.
    struct Window final : FxWindowAPI {
        Apis &a;
        explicit Window(Apis &a) : a(a) {}
        NSWindow *createWindowWithContentRect(const NSRect &r) override {
            a.m.record(line("createWindowWithContentRect:", r.x, r.y, r.width, r.height));
            auto w = std::make_unique<NSWindow>(r);
            NSWindow *p = w.get();
            std::lock_guard lock(a.m.mutex_);
            a.m.windows_.push_back(std::move(w));
            ++a.m.windowsCreated;
            return p;
        }
        void destroyWindow(NSWindow *w) override {
            a.m.record("destroyWindow:");
            std::lock_guard lock(a.m.mutex_);
            // A pointer that is not in the list is logged but changes nothing, so windowsDestroyed
            // counts real removals. The loop has to end after the erase, which invalidates its
            // iterator.
            for (auto it = a.m.windows_.begin(); it != a.m.windows_.end(); ++it)
                if (it->get() == w) {
                    a.m.windows_.erase(it);
                    ++a.m.windowsDestroyed;
                    return;
                }
        }
    } window{*this};

    // Serves the input images a test has set by time, with the same exact match on the time as the
    // parameter images.
    struct Temporal final : FxTemporalImageAPI {
        Apis &a;
        explicit Temporal(Apis &a) : a(a) {}
        bool getInputBitmap(std::shared_ptr<FxBitmap> *out, FxRenderInfo, double t) override {
            const char *s = "getInputBitmap:withInfo:atTime:";
            if (!a.call(s, line(s, t)))
                return false;
            std::lock_guard lock(a.m.mutex_);
            // A time without a bitmap gives null and NO, and so does a time for which a test has
            // stored a null bitmap.
            auto it = a.m.inputBitmaps_.find(t);
            *out = it == a.m.inputBitmaps_.end() ? nullptr : it->second;
            return *out != nullptr;
        }
        bool getInputTexture(std::shared_ptr<FxTexture> *out, FxRenderInfo, double t) override {
            const char *s = "getInputTexture:withInfo:atTime:";
            if (!a.call(s, line(s, t)))
                return false;
            std::lock_guard lock(a.m.mutex_);
            auto it = a.m.inputTextures_.find(t);
            *out = it == a.m.inputTextures_.end() ? nullptr : it->second;
            return *out != nullptr;
        }
    } temporal{*this};

    // Describes the host from the manager's capabilities field. The field is read at each call, so
    // a change a test makes later shows in objects already handed out. They refer to the manager
    // and must not be used after it is gone. These questions are not logged.
    struct Caps final : FxHostCapabilities {
        RecordingAPIManager &m;
        explicit Caps(RecordingAPIManager &m) : m(m) {}
        bool respondsToSelector(Selector s) const override {
            // With answersFce set, the object claims hostIsFCE whatever the base class says;
            // without it, the base class decides.
            return (s == sel("hostIsFCE") && m.capabilities.answersFce) || FxHostCapabilities::respondsToSelector(s);
        }
        bool hostIsFCP() override { return m.capabilities.fcp; }
        bool hostIsFCE() override { return m.capabilities.fce; }
        bool hostIsMotion() override { return m.capabilities.motion; }
        std::uint32_t hostVersionNumber() override { return m.capabilities.version; }
        bool supportsTemporalBitmaps() override { return m.capabilities.temporalBitmaps; }
        bool formatsFloatRGBABitmapsAsARGB() override { return m.capabilities.floatARGB; }
    };

    // Makes a new capabilities object for each request, shared with nobody else; the requests are
    // not logged.
    struct CapsFactory final : FxHostCapabilitiesFactory {
        Apis &a;
        explicit CapsFactory(Apis &a) : a(a) {}
        std::shared_ptr<FxHostCapabilities> newHostCapabilities() override { return std::make_shared<Caps>(a.m); }
    } capsFactory{*this};

    // Matches the exact protocol name and returns a member, so asking twice gives the same object.
    // An unknown name gives null. A new API needs a member above and a line here.
    FxAPI *lookup(const std::string &name) {
        if (name == FxParameterCreationAPI::kProtocol || name == FxParameterCreationAPI_v2::kProtocol ||
            name == FxParameterCreationAPI_v4::kProtocol)
            return &creation;
        if (name == FxOptionalParameterCreationAPI::kProtocol)
            return &optionalCreation;
        if (name == FxParameterRetrievalAPI::kProtocol)
            return &retrieval;
        if (name == FxParameterRetrievalAPI_v2::kProtocol)
            return &retrievalV2;
        if (name == FxParameterSettingAPI::kProtocol)
            return &setting;
        if (name == FxParameterSettingAPI_v2::kProtocol)
            return &settingV2;
        if (name == FxOptionalParameterRetrievalAPI::kProtocol)
            return &optionalRetrieval;
        if (name == FxOptionalParameterSettingAPI::kProtocol)
            return &optionalSetting;
        if (name == FxVersioningAPI::kProtocol)
            return &versioning;
        if (name == FxHostResourcesAPI::kProtocol)
            return &resources;
        if (name == FxProgressAPI::kProtocol)
            return &progress;
        if (name == FxWindowAPI::kProtocol)
            return &window;
        if (name == FxTemporalImageAPI::kProtocol)
            return &temporal;
        if (name == FxHostCapabilitiesFactory::kProtocol)
            return &capsFactory;
        return nullptr;
    }
};

// Apis and its members only store references while they are built, so it does not matter that the
// manager is still under construction.
RecordingAPIManager::RecordingAPIManager() : apis_(std::make_unique<Apis>(*this)) {}

// Frees the blocks that were not given back, so pointers from allocateMemory end with the manager.
RecordingAPIManager::~RecordingAPIManager() {
    for (void *b : blocks_)
        std::free(b);
}

FxAPI *RecordingAPIManager::apiForProtocol(Protocol protocol) {
    const std::string name = protocol.name();
    {
        std::lock_guard lock(mutex_);
        // Requests go to a list of their own, not to the call log, and are noted before the check,
        // so a test also sees requests for withheld protocols.
        protocolRequests_.push_back("apiForProtocol: " + name);
        if (withheld_.count(name))
            return nullptr;
    }
    // The lookup needs no lock, because the set of API objects does not change after construction.
    return apis_->lookup(name);
}

// Affects later requests only; a pointer already handed out keeps working.
void RecordingAPIManager::withhold(const std::string &protocol) {
    std::lock_guard lock(mutex_);
    withheld_.insert(protocol);
}

void RecordingAPIManager::offer(const std::string &protocol) {
    std::lock_guard lock(mutex_);
    withheld_.erase(protocol);
}

// Tells whether a name is free of a withhold; it does not ask lookup whether there is an object
// for it.
bool RecordingAPIManager::offers(const std::string &protocol) const {
    std::lock_guard lock(mutex_);
    return !withheld_.count(protocol);
}

void RecordingAPIManager::record(std::string text) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(text));
}

bool RecordingAPIManager::failing(const std::string &selector) const {
    std::lock_guard lock(mutex_);
    // Compares the start of the selector. "addFloat" makes addFloatSliderWithName fail but not
    // addIntSliderWithName, and an empty string would match everything. A selector shorter than
    // the prefix does not match.
    for (const auto &f : failures_)
        if (selector.compare(0, f.size(), f) == 0)
            return true;
    return false;
}

std::vector<std::string> RecordingAPIManager::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> RecordingAPIManager::callsOf(const std::string &prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // Entries begin with the selector, so a prefix can name a selector or go on into the
    // arguments. In the second case "setIntValue:toParm:atTime: 5" also finds a value of 50. The
    // order of the calls is kept.
    for (const auto &c : calls_)
        if (c.compare(0, prefix.size(), prefix) == 0)
            out.push_back(c);
    return out;
}

// Empties the two logs but leaves parameters, counters, progress reports and failures, so a test
// can drop the setup calls and look only at what follows.
void RecordingAPIManager::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    protocolRequests_.clear();
}

std::vector<std::string> RecordingAPIManager::protocolRequests() const {
    std::lock_guard lock(mutex_);
    return protocolRequests_;
}

// Prefixes add up until clearFailures; giving one twice has the same effect as giving it once.
void RecordingAPIManager::failSelector(const std::string &prefix) {
    std::lock_guard lock(mutex_);
    failures_.push_back(prefix);
}

// Withheld protocols and the failAllocations counter are separate and stay as they are.
void RecordingAPIManager::clearFailures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

// Returns a copy, so changes made to it do not reach the host; parameter gives access to the
// stored entry.
std::map<std::uint32_t, HostParameter> RecordingAPIManager::parameters() const {
    std::lock_guard lock(mutex_);
    return parameters_;
}

std::vector<std::uint32_t> RecordingAPIManager::creationOrder() const {
    std::lock_guard lock(mutex_);
    return creationOrder_;
}

HostParameter &RecordingAPIManager::parameter(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    // Adds the entry if there is none, so a test can prepare a value without a creation call. Such
    // an id does not appear in creationOrder.
    HostParameter &p = parameters_[id];
    p.id = id;
    return p;
}

bool RecordingAPIManager::hasParameter(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    // Uses count, because indexing the map would add the parameter being asked about.
    return parameters_.count(id) != 0;
}

// Blocks allocated and not yet freed; zero at the end of a test means that all were given back.
std::size_t RecordingAPIManager::outstandingBlocks() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

// The sizes of successful allocations in order; freeing a block does not remove its size.
std::vector<std::size_t> RecordingAPIManager::allocationSizes() const {
    std::lock_guard lock(mutex_);
    return allocationSizes_;
}

std::vector<float> RecordingAPIManager::progressReports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

// The pointers are for looking only: the manager still owns the windows, and one destroyed later
// leaves its pointer here invalid.
std::vector<NSWindow *> RecordingAPIManager::windows() const {
    std::lock_guard lock(mutex_);
    std::vector<NSWindow *> out;
    for (const auto &w : windows_)
        out.push_back(w.get());
    return out;
}

// A second bitmap for the same time replaces the first.
void RecordingAPIManager::setInputBitmap(double time, std::shared_ptr<FxBitmap> bitmap) {
    std::lock_guard lock(mutex_);
    inputBitmaps_[time] = std::move(bitmap);
}

void RecordingAPIManager::setInputTexture(double time, std::shared_ptr<FxTexture> texture) {
    std::lock_guard lock(mutex_);
    inputTextures_[time] = std::move(texture);
}

// The key is the pair of id and time, so one parameter can have a different image at each time.
void RecordingAPIManager::setParameterBitmap(std::uint32_t id, double time, std::shared_ptr<FxBitmap> bitmap) {
    std::lock_guard lock(mutex_);
    parameterBitmaps_[{id, time}] = std::move(bitmap);
}

void RecordingAPIManager::setParameterTexture(std::uint32_t id, double time, std::shared_ptr<FxTexture> texture) {
    std::lock_guard lock(mutex_);
    parameterTextures_[{id, time}] = std::move(texture);
}

} // namespace Fx::Testing
