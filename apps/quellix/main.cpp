// quellix: deflickers clips by loading the Quellix plug-in library and driving it as an
// FxPlug host does.
//
//   quellix render INPUT OUTPUT [--preset NAME|NUMBER] [--set KEY=VALUE ...] [--depth 8|16|float]
//                  [--threads N] [--jobs N] [--range A:B] [--scale S]
//   quellix params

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
#include <vector>

#include "ClipWindow.h"
#include "Host.h"
#include "MediaReader.h"
#include "MediaWriter.h"
#include "ParameterKeys.h"
#include "ProgressBar.h"
#include "fxplug/PlugIn.h"

using namespace Vek::App;

namespace {

std::atomic<bool> gInterrupted{false};
std::atomic<Host *> gHost{nullptr};

extern "C" void onInterrupt(int) {
    gInterrupted = true;
    if (Host *h = gHost.load())
        h->cancel();
}

struct RenderOptions {
    std::string input, output;
    std::string preset;
    std::vector<std::pair<std::string, std::string>> sets;
    Depth depth = Depth::U8;
    int threads = 0;
    int jobs = 1;
    std::int64_t first = 0, last = -1;
    double scale = 1.0;
    bool quiet = false;
};

std::string pluginPath() {
    if (const char *p = std::getenv("QUELLIX_PLUGIN"); p && *p)
        return p;
    return QUELLIX_PLUGIN_PATH;
}

long parseInteger(const std::string &text, const std::string &what, long lo, long hi) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || v < lo || v > hi)
        throw UsageError(what + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                         ", not '" + text + "'");
    return v;
}

double parseNumber(const std::string &text, const std::string &what) {
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !std::isfinite(v))
        throw UsageError(what + " must be a number, not '" + text + "'");
    return v;
}

std::string lower(std::string s) {
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A plug-in instance set up as a host sets one up: parameters created, then the initial
// values, then the final setup on the main thread.
class Instance {
public:
    Instance(Host &host, const std::string &library) : library_(library) {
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

private:
    Fx::PlugInLibrary library_;
    std::shared_ptr<Fx::FxFilter> filter_;
};

const HostParameter &parameterForKey(Host &host, const std::string &key) {
    const auto ids = parameterKeys();
    auto it = ids.find(key);
    const HostParameter *p = it == ids.end() ? nullptr : host.parameter(it->second);
    if (!p) {
        std::string known;
        for (const auto &[k, id] : ids)
            if (const HostParameter *q = host.parameter(id); q && q->kind != HostParameter::Kind::Group)
                known += (known.empty() ? "" : ", ") + k;
        throw UsageError("unknown parameter '" + key + "' (known: " + known + ")");
    }
    return *p;
}

// A value as the user wrote it, for a parameter of the host.
double parseValue(const HostParameter &p, const std::string &key, const std::string &text) {
    switch (p.kind) {
    case HostParameter::Kind::Toggle: {
        const std::string t = lower(text);
        if (t == "1" || t == "true" || t == "on" || t == "yes")
            return 1;
        if (t == "0" || t == "false" || t == "off" || t == "no")
            return 0;
        throw UsageError(key + " takes on or off, not '" + text + "'");
    }
    case HostParameter::Kind::Popup: {
        for (std::size_t i = 0; i < p.entries.size(); ++i)
            if (lower(p.entries[i]) == lower(text))
                return double(i);
        return double(parseInteger(text, key, long(p.min), long(p.max)));
    }
    case HostParameter::Kind::Int:
        return double(parseInteger(text, key, long(p.min), long(p.max)));
    case HostParameter::Kind::Float:
    case HostParameter::Kind::Angle: {
        const double v = parseNumber(text, key);
        if (v < p.min || v > p.max) {
            char range[96];
            std::snprintf(range, sizeof range, " must lie from %g to %g, not '", p.min, p.max);
            throw UsageError(key + range + text + "'");
        }
        return v;
    }
    default:
        throw UsageError(key + " cannot be set from the command line");
    }
}

void applySettings(Host &host, Instance &instance, const RenderOptions &o) {
    if (!o.preset.empty()) {
        const HostParameter &preset = parameterForKey(host, "preset");
        int item = -1;
        int matches = 0;
        for (std::size_t i = 0; i < preset.entries.size(); ++i)
            if (lower(preset.entries[i]) == lower(o.preset) ||
                lower(preset.entries[i]).rfind(lower(o.preset) + " (", 0) == 0) {
                if (item < 0)
                    item = int(i);
                ++matches;
            }
        if (matches > 1)
            throw UsageError("the preset name '" + o.preset + "' is not unique: give its number (quellix params)");
        if (item < 0) {
            char *end = nullptr;
            const long n = std::strtol(o.preset.c_str(), &end, 10);
            if (o.preset.empty() || *end || n < 0 || n >= long(preset.entries.size()))
                throw UsageError("unknown preset '" + o.preset + "' (quellix params lists them)");
            item = int(n);
        }
        host.setValue(preset.id, item);
        instance.changed(preset.id);
    }
    for (const auto &[key, text] : o.sets) {
        const HostParameter &p = parameterForKey(host, key);
        host.setValue(p.id, parseValue(p, key, text));
        instance.changed(p.id);
    }
    instance.finishSetup();
    for (const auto &[key, text] : o.sets)
        if (!host.enabled(parameterForKey(host, key).id))
            std::fprintf(stderr, "quellix: warning: %s has no effect with these settings\n", key.c_str());
}

const char *kindName(HostParameter::Kind k) {
    switch (k) {
    case HostParameter::Kind::Float:
        return "float";
    case HostParameter::Kind::Int:
        return "integer";
    case HostParameter::Kind::Angle:
        return "angle";
    case HostParameter::Kind::Toggle:
        return "on/off";
    case HostParameter::Kind::Popup:
        return "choice";
    default:
        return "";
    }
}

int params() {
    Host host(1, Depth::U8);
    Instance instance(host, pluginPath());
    instance.finishSetup();
    const auto keys = parameterKeys();
    std::map<std::uint32_t, std::string> keyOf;
    for (const auto &[k, id] : keys)
        keyOf[id] = k;
    std::printf("%-16s %-22s %-8s %-14s %-10s %s\n", "key", "label", "type", "range", "default", "enabled");
    const HostParameter *preset = nullptr;
    for (const auto &p : host.parameters()) {
        if (!keyOf.count(p.id) || !*kindName(p.kind))
            continue;
        if (keyOf[p.id] == "preset")
            preset = host.parameter(p.id);
        char range[48], def[32];
        if (p.kind == HostParameter::Kind::Toggle)
            std::snprintf(range, sizeof range, "off/on");
        else
            std::snprintf(range, sizeof range, "%g..%g", p.min, p.max);
        if (p.kind == HostParameter::Kind::Toggle)
            std::snprintf(def, sizeof def, "%s", p.defaultValue != 0 ? "on" : "off");
        else
            std::snprintf(def, sizeof def, "%g", p.defaultValue);
        std::printf("%-16s %-22s %-8s %-14s %-10s %s\n", keyOf[p.id].c_str(), p.name.c_str(), kindName(p.kind), range,
                    def, host.enabled(p.id) ? "yes" : "no");
        if (p.kind == HostParameter::Kind::Popup && keyOf[p.id] != "preset")
            for (std::size_t i = 0; i < p.entries.size(); ++i)
                std::printf("%-16s   %zu: %s\n", "", i, p.entries[i].c_str());
    }
    if (preset) {
        std::printf("\npresets (--preset NAME or NUMBER):\n");
        for (std::size_t i = 0; i < preset->entries.size(); ++i)
            std::printf("  %2zu  %s\n", i, preset->entries[i].c_str());
    }
    return 0;
}

// The render of a whole clip: `jobs` frames at once, each with its neighbours from the
// decoder's window, written in order.
class ClipRender {
public:
    ClipRender(Host &host, Instance &instance, const RenderOptions &o) : host_(host), instance_(instance), o_(o) {}

    int run() {
        auto reader = MediaReader::open(o_.input, o_.depth, o_.scale);
        const Rational rate = reader->frameRate();
        std::int64_t total = -1;
        if (reader->frameCount()) {
            total = *reader->frameCount() - o_.first;
            if (o_.last >= 0)
                total = std::min<std::int64_t>(total, o_.last - o_.first + 1);
            if (total <= 0)
                throw UsageError("the range holds no frame of the clip");
        }
        OutputSpec spec{o_.output, reader->width(), reader->height(), o_.depth, rate, reader->audioTracks()};
        auto writer = MediaWriter::create(spec);
        for (const auto &n : writer->notes())
            std::fprintf(stderr, "quellix: %s\n", n.c_str());

        // The neighbours a render asks for, from the plug-in's own schedule.
        radius_ = 0;
        {
            const std::uint32_t n = instance_.filter().numberOfFramesToScheduleAtRenderTime(0);
            std::vector<double> times(n);
            if (n)
                instance_.filter().schedule(n, times.data(), 0);
            for (double t : times)
                radius_ = std::max<std::int64_t>(radius_, std::int64_t(std::ceil(std::fabs(t))));
        }
        const int jobs = std::max(1, o_.jobs);
        window_ = std::make_unique<ClipWindow>(std::move(reader), o_.first, o_.last,
                                               std::size_t(2 * radius_ + 1 + 2 * jobs));
        ProgressBar bar(total < 0 ? 0 : total, !o_.quiet);

        std::vector<std::thread> workers;
        for (int j = 0; j < jobs; ++j)
            workers.emplace_back([this] { workLoop(); });

        const double shift = double(o_.first) * rate.den / rate.num;
        const double end = o_.last >= 0 ? double(o_.last + 1) * rate.den / rate.num - shift : 1e300;
        std::int64_t written = 0;
        try {
            for (;;) {
                std::shared_ptr<Picture> out;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] {
                        return done_.count(written) || failed_ || (finished_ && inFlight_.empty());
                    });
                    if (failed_)
                        break;
                    auto it = done_.find(written);
                    if (it == done_.end())
                        break;
                    out = it->second;
                    done_.erase(it);
                }
                writer->write(*out);
                ++written;
                {
                    std::lock_guard lock(mutex_);
                    written_ = written;
                }
                changed_.notify_all();
                const double now = double(written) * rate.den / rate.num;
                for (auto &a : window_->takeAudio())
                    if (a.seconds - shift < end)
                        pendingAudio_.push_back(std::move(a));
                flushAudio(*writer, shift, now);
                bar.frameDone();
            }
        } catch (...) {
            stopAll();
            for (auto &w : workers)
                w.join();
            throw;
        }
        for (auto &w : workers)
            w.join();
        window_->stop();
        if (gInterrupted || host_.cancelled()) {
            std::fprintf(stderr, "\nquellix: cancelled; nothing was written\n");
            return 130;
        }
        if (failed_) {
            if (failure_)
                std::rethrow_exception(failure_);
            std::fprintf(stderr, "\nquellix: %s; nothing was written\n", failureText_.c_str());
            return 1;
        }
        if (written == 0)
            throw UsageError("the range holds no frame of the clip");
        for (auto &a : window_->takeAudio())
            if (a.seconds - shift < end)
                pendingAudio_.push_back(std::move(a));
        flushAudio(*writer, shift, 1e300);
        writer->commit();
        bar.finish();
        return 0;
    }

    // Times delivered per render, for the host's own tests of scheduling.
    std::int64_t decoded() const { return window_ ? window_->decodedCount() : 0; }

private:
    void flushAudio(MediaWriter &writer, double shift, double upTo) {
        std::size_t i = 0;
        for (; i < pendingAudio_.size() && pendingAudio_[i].seconds - shift <= upTo; ++i)
            writer.writeAudio(std::move(pendingAudio_[i]), shift);
        pendingAudio_.erase(pendingAudio_.begin(), pendingAudio_.begin() + std::ptrdiff_t(i));
    }

    void stopAll() {
        std::lock_guard lock(mutex_);
        failed_ = true;
        host_.cancel();
        window_->stop();
        changed_.notify_all();
    }

    void workLoop() {
        try {
            for (;;) {
                std::int64_t index;
                {
                    std::unique_lock lock(mutex_);
                    // Never run far ahead of the writer: finished frames wait in memory.
                    changed_.wait(lock, [&] {
                        return failed_ || finished_ || next_ < written_ + 2 * std::max(1, o_.jobs);
                    });
                    if (failed_ || finished_)
                        return;
                    index = next_++;
                    inFlight_.insert(index);
                }
                if (gInterrupted || !window_->exists(index)) {
                    std::lock_guard lock(mutex_);
                    inFlight_.erase(index);
                    finished_ = true;
                    changed_.notify_all();
                    return;
                }
                auto out = renderFrame(index);
                std::lock_guard lock(mutex_);
                inFlight_.erase(index);
                if (!out) {
                    failed_ = true;
                    changed_.notify_all();
                    return;
                }
                done_[index] = std::move(out);
                const std::int64_t lowest = inFlight_.empty() ? next_ : *inFlight_.begin();
                window_->releaseBelow(lowest - radius_);
                changed_.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!failure_)
                failure_ = std::current_exception();
            failed_ = true;
            host_.cancel();
            window_->stop();
            changed_.notify_all();
        }
    }

    std::shared_ptr<Picture> renderFrame(std::int64_t index) {
        const double time = double(index);
        Fx::FxFilter &filter = instance_.filter();
        RenderFrames frames;
        const std::uint32_t n = filter.numberOfFramesToScheduleAtRenderTime(time);
        std::vector<double> times(n);
        if (n)
            filter.schedule(n, times.data(), time);
        frames.scheduled.insert(times.begin(), times.end());
        frames.fetch = [this](double t) {
            const double r = std::nearbyint(t);
            return r == t ? window_->frame(std::int64_t(r)) : nullptr;
        };
        auto input = window_->frame(index);
        if (!input)
            throw std::runtime_error("frame " + std::to_string(index) + " could not be read");
        auto output = std::make_shared<Picture>();
        output->allocate(input->width, input->height, input->depth);
        Fx::FxRenderInfo info;
        info.time = time;
        info.scaleX = info.scaleY = o_.scale;
        auto inBitmap = host_.bitmapOf(*input);
        auto outBitmap = host_.bitmapOf(*output);
        bool hardware = false, software = false;
        filter.frameSetup(info, inBitmap->imageInfo(), &hardware, &software);
        host_.beginRender(time, &frames);
        const bool ok = filter.renderOutput(outBitmap.get(), inBitmap.get(), info);
        host_.endRender(time);
        filter.frameCleanup();
        if (!ok) {
            std::lock_guard lock(mutex_);
            if (!host_.cancelled() && failureText_.empty())
                failureText_ = "the plug-in could not render frame " + std::to_string(index);
            return nullptr;
        }
        return output;
    }

    Host &host_;
    Instance &instance_;
    const RenderOptions &o_;
    std::unique_ptr<ClipWindow> window_;
    std::int64_t radius_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t next_ = 0;
    std::int64_t written_ = 0;
    std::set<std::int64_t> inFlight_;
    std::map<std::int64_t, std::shared_ptr<Picture>> done_;
    bool finished_ = false;
    bool failed_ = false;
    std::exception_ptr failure_;
    std::string failureText_;
    std::vector<AudioPacket> pendingAudio_;
};

RenderOptions parseRender(int argc, char **argv) {
    RenderOptions o;
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw UsageError(a + " needs a value");
            return argv[++i];
        };
        if (a == "--preset")
            o.preset = value();
        else if (a == "--set") {
            const std::string kv = value();
            const auto eq = kv.find('=');
            if (eq == std::string::npos || eq == 0)
                throw UsageError("--set takes KEY=VALUE, not '" + kv + "'");
            o.sets.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (a == "--depth") {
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
        } else if (a == "--quiet")
            o.quiet = true;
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
    Host host(o.threads, o.depth);
    gHost = &host;
    if (gInterrupted)
        host.cancel();
    Instance instance(host, pluginPath());
    applySettings(host, instance, o);
    ClipRender job(host, instance, o);
    const int status = job.run();
    gHost = nullptr;
    return status;
}

void usage(FILE *to) {
    std::fprintf(to, "usage: quellix render INPUT OUTPUT [--preset NAME|NUMBER] [--set KEY=VALUE ...]\n"
                     "                      [--depth 8|16|float] [--threads N] [--jobs N] [--range A:B] [--scale S]\n"
                     "       quellix params\n");
}

} // namespace

int main(int argc, char **argv) {
    Fx::MainLoop::main().makeCurrentThreadMain();
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    try {
        if (argc < 2) {
            usage(stderr);
            return 2;
        }
        const std::string command = argv[1];
        if (command == "render")
            return render(argc, argv);
        if (command == "params")
            return params();
        if (command == "-h" || command == "--help" || command == "help") {
            usage(stdout);
            return 0;
        }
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
