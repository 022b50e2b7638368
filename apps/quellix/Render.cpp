#include "Render.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "ClipWindow.h"
#include "MediaReader.h"
#include "MediaWriter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ParameterKeys.h"
#include "ProgressBar.h"
#include "fxplug/Runtime.h"

namespace Vek::App {

std::atomic<bool> gInterrupted{false};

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

namespace {

std::string lower(std::string s) {
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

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

} // namespace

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

namespace {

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

} // namespace

int params(const std::string &plugin) {
    Host host(1, Depth::U8);
    Instance instance(host, plugin);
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

namespace {

// Once a render has failed or been cancelled, the frames still in flight are abandoned: the
// plug-in's complaints about them (a neighbour that no longer comes) would bury the one
// line that says what went wrong. Until then its lines pass as they are.
class AbandonedRendersQuiet {
public:
    explicit AbandonedRendersQuiet(const Host &host) {
        auto previous = std::make_shared<Fx::LogSink>();
        *previous = Fx::setLogSink([&host, previous](const std::string &line) {
            if (host.cancelled() || gInterrupted)
                return;
            if (*previous)
                (*previous)(line);
            else
                std::fprintf(stderr, "%s\n", line.c_str());
        });
        previous_ = previous;
    }
    ~AbandonedRendersQuiet() { Fx::setLogSink(*previous_); }
    AbandonedRendersQuiet(const AbandonedRendersQuiet &) = delete;
    AbandonedRendersQuiet &operator=(const AbandonedRendersQuiet &) = delete;

private:
    std::shared_ptr<Fx::LogSink> previous_;
};

// The render of a whole clip: `jobs` frames at once, each with its neighbours from the
// decoder's window, written in order.
class ClipRender {
public:
    ClipRender(Host &host, Instance &instance, const RenderOptions &o, RenderStats *stats)
        : host_(host), instance_(instance), o_(o), stats_(stats) {}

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
        const AbandonedRendersQuiet quiet(host_);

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
        if (stats_) {
            stats_->decoded = window_->decodedCount();
            stats_->written = written;
        }
        // A failure decides the outcome before a cancel: stopping the other renders after
        // a failure cancels them too.
        if (failure_)
            std::rethrow_exception(failure_);
        if (failed_ && !failureText_.empty()) {
            std::fprintf(stderr, "%squellix: %s; nothing was written\n", o_.quiet ? "" : "\n", failureText_.c_str());
            return 1;
        }
        if (gInterrupted || host_.cancelled() || failed_) {
            std::fprintf(stderr, "%squellix: cancelled; nothing was written\n", o_.quiet ? "" : "\n");
            return 130;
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
        if (stats_) {
            std::lock_guard lock(mutex_);
            stats_->asked[index] = frames.asked;
        }
        if (frames.failure)
            std::rethrow_exception(frames.failure);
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
    RenderStats *stats_;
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
} // namespace

int renderClip(Host &host, Instance &instance, const RenderOptions &options, RenderStats *stats) {
    ClipRender job(host, instance, options, stats);
    return job.run();
}

} // namespace Vek::App
