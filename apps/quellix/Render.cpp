#include "Render.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <pthread.h>

#include "ClipWindow.h"
#include "MediaReader.h"
#include "MediaWriter.h"
#include "PicturePool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ParameterKeys.h"
#include "ProgressBar.h"
#include "TemporaryFiles.h"
#include "fxplug/Runtime.h"

namespace Vek::App {

std::atomic<bool> gInterrupted{false};

namespace {
std::mutex gPluginLogMutex;
std::string gGpuReason;
// How the plug-in's log line that says why the GPU cannot be used begins.
constexpr const char *kGpuNotUsedLog = "Quellix: Use GPU is on, but the GPU cannot be used: ";
// The names VEK_MAX_TIER takes, widest tier first, as the plug-in reads them.
constexpr const char *kTierNames[] = {"avx512", "avx2", "sse41", "sse2", "portable"};
} // namespace

PluginLog::PluginLog() {
    Fx::LogSink *previous = &previous_;
    previous_ = Fx::setLogSink([previous](const std::string &line) {
        const std::string prefix = kGpuNotUsedLog;
        if (line.rfind(prefix, 0) == 0) {
            std::lock_guard lock(gPluginLogMutex);
            gGpuReason = line.substr(prefix.size());
            return;
        }
        if (*previous)
            (*previous)(line);
        else
            std::fprintf(stderr, "%s\n", line.c_str());
    });
}

PluginLog::~PluginLog() {
    Fx::setLogSink(previous_);
}

std::string PluginLog::gpuReason() {
    std::lock_guard lock(gPluginLogMutex);
    return gGpuReason;
}

void warnAboutTierCap() {
    const char *cap = std::getenv("VEK_MAX_TIER");
    if (!cap || !*cap || std::find_if(std::begin(kTierNames), std::end(kTierNames), [cap](const char *name) {
                             return std::strcmp(name, cap) == 0;
                         }) != std::end(kTierNames))
        return;
    const std::size_t count = std::size(kTierNames);
    std::string names;
    for (std::size_t i = 0; i < count; ++i)
        names += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + kTierNames[i];
    std::fprintf(stderr,
                 "quellix: warning: VEK_MAX_TIER '%s' names no tier (give %s); every tier the processor has "
                 "is used\n",
                 cap, names.c_str());
}

namespace {

// The threads of this process, from the kernel's account of it.
int threadsRunning() {
    std::FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    int n = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Threads: %d", &n) == 1)
            break;
    std::fclose(f);
    return n;
}

// Once a render has failed or been cancelled, the frames still in flight are abandoned: the
// plug-in's complaints about them (a neighbour that no longer comes) would bury the one
// line that says what went wrong. Until then its lines pass as they are.
class AbandonedRendersQuiet {
public:
    explicit AbandonedRendersQuiet(const CommandLineHost &host) {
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
    ClipRender(CommandLineHost &host, Instance &instance, const RenderOptions &o, RenderStats *stats)
        : host_(host), instance_(instance), o_(o), stats_(stats), jobs_(o.jobs) {}

    int run() {
        auto reader = MediaReader::open(o_.input, o_.depth, o_.scale);
        if (jobs_ <= 0)
            jobs_ = defaultJobs(host_.threads(), std::int64_t(reader->width()) * reader->height());
        const std::int64_t frameBytes = std::max<std::int64_t>(1, std::int64_t(reader->width()) * reader->height() * 4 *
                                                                      bytesPerChannel(reader->depth()));
        // Frames held beyond those the renders use, decoded ahead or rendered and waiting for
        // the writer, are bounded in bytes: a 4K frame holds four times a 1080p one, and the
        // decoders and encoders already keep a few of their own.
        waiting_ = std::clamp<std::int64_t>(kSpareBytes / frameBytes, 1, kWaiting);
        ahead_ = std::clamp<std::int64_t>(kSpareBytes / frameBytes, jobs_, 2 * jobs_);
        outputs_.setKeep(std::size_t(runAhead() + 1));
        const Rational rate = reader->frameRate();
        const bool ranged = o_.first > 0 || o_.last >= 0;
        const std::int64_t total = rangeLength(*reader);
        if (float(o_.scale) < 0.125f)
            std::fprintf(stderr,
                         "quellix: warning: at --scale %g (below 1/8) the plug-in passes frames through "
                         "unchanged, as for a host's small preview: nothing is deflickered\n",
                         o_.scale);
        depth_ = reader->depth();
        auto writer = openOutput(*reader, rate, total);
        const std::size_t notesTold = writer->notes().size();
        radius_ = scheduleRadius();
        // Use GPU acts only on renders over textures.
        {
            const auto keys = parameterKeys(host_);
            const auto useGpu = keys.find("useGPU");
            gpuAsked_ = host_.texturesOn() && useGpu != keys.end() && host_.value(useGpu->second) != 0;
        }
        // Frames of the clip outside the range still serve as neighbours, so a clip rendered
        // in pieces joins up exactly as the whole. The window holds the neighbours of the
        // frames rendering at once and a frame or two decoded ahead for each, and the frame
        // after each, whose time ends it.
        window_ =
            std::make_unique<ClipWindow>(std::move(reader), o_.first, o_.last, std::size_t(2 * radius_ + 2 + ahead_),
                                         std::max<std::int64_t>(radius_, 1));
        ProgressBar bar(total < 0 ? 0 : total, !o_.quiet);
        const AbandonedRendersQuiet quiet(host_);

        std::vector<std::thread> workers;
        for (int j = 0; j < jobs_; ++j)
            workers.emplace_back([this] {
                pthread_setname_np(pthread_self(), "render");
                workLoop();
            });
        Written done;
        done.shift = double(o_.first) * rate.den / rate.num;
        try {
            writeInOrder(*writer, bar, double(rate.den) / rate.num, done);
        } catch (const WriteError &e) {
            stopAll();
            for (auto &w : workers)
                w.join();
            writer.reset(); // what was written so far goes before the line says so
            std::fprintf(stderr, "%squellix: %s; nothing was written\n", o_.quiet ? "" : "\n", e.what());
            return 1;
        } catch (...) {
            stopAll();
            for (auto &w : workers)
                w.join();
            throw;
        }
        for (auto &w : workers)
            w.join();
        window_->finish();
        const std::int64_t missing = missingFrames(done.count);
        const bool damaged = window_->damaged() > 0;
        keepStats(done.count, missing);
        if (const int status = failedStatus(); status >= 0)
            return status;
        if (done.count == 0) {
            // A range of a sequence's missing or unreadable files only: the input is damaged.
            if (missing > 0 && !holesText().empty())
                return damagedStatus(missing, damaged, ranged, 0);
            if (ranged)
                throw UsageError("the range " + rangeText() + " holds no frame of '" + o_.input + "'");
            throw UsageError("'" + o_.input + "' holds no frame that can be read");
        }
        try {
            for (auto &a : window_->takeAudio())
                pendingAudio_.push_back(std::move(a));
            flushAudio(*writer, done.shift, done.end);
            writer->commit();
        } catch (const WriteError &e) {
            writer.reset();
            std::fprintf(stderr, "%squellix: %s; nothing was written\n", o_.quiet ? "" : "\n", e.what());
            return 1;
        }
        bar.finish();
        for (std::size_t i = notesTold; i < writer->notes().size(); ++i)
            std::fprintf(stderr, "quellix: %s\n", writer->notes()[i].c_str());
        tellGpuNotUsed(done.count);
        return damagedStatus(missing, damaged, ranged, done.count);
    }

private:
    // What the writer has done: frames written, the time of the first frame written (the
    // output's times count from it) and the end of the range's last frame, up to which the
    // sound is kept.
    struct Written {
        std::int64_t count = 0;
        double shift = 0.0;
        double end = 1e300;
    };

    // The frames of the range, when the clip says how many it has; -1 when it does not.
    std::int64_t rangeLength(const MediaReader &reader) const {
        if (!reader.frameCount())
            return -1;
        std::int64_t total = *reader.frameCount() - o_.first;
        if (o_.last >= 0)
            total = std::min<std::int64_t>(total, o_.last - o_.first + 1);
        if (*reader.frameCount() <= 0)
            throw UsageError("'" + o_.input + "' holds no frames");
        if (total <= 0)
            throw UsageError("the range " + rangeText() + " holds no frame of '" + o_.input + "' (it has " +
                             std::to_string(*reader.frameCount()) + " frames, numbered from 0)");
        return total;
    }

    std::unique_ptr<MediaWriter> openOutput(const MediaReader &reader, Rational rate, std::int64_t total) {
        OutputSpec spec{o_.output, reader.width(), reader.height(), reader.depth(), rate, reader.audioTracks()};
        spec.frames = total;
        spec.tags = reader.tags();
        spec.inputs = reader.files();
        spec.overwrite = o_.overwrite;
        spec.codec = o_.codec;
        spec.pixelFormat = o_.pixelFormat;
        spec.codecOptions = o_.codecOptions;
        // An output sequence numbers each frame as the clip does, so that pieces rendered
        // apart land beside one another.
        firstNumber_ = reader.firstNumber() + o_.first;
        spec.firstNumber = firstNumber_;
        auto writer = MediaWriter::create(spec);
        for (const auto &n : writer->notes())
            std::fprintf(stderr, "quellix: %s\n", n.c_str());
        return writer;
    }

    // The neighbours a render asks for, from the plug-in's own schedule.
    std::int64_t scheduleRadius() {
        std::int64_t radius = 0;
        for (double t : instance_.schedule(0))
            radius = std::max<std::int64_t>(radius, std::int64_t(std::ceil(std::fabs(t))));
        return radius;
    }

    // Writes the rendered frames in order as they come, with the sound up to each, until
    // the renders have ended or failed.
    void writeInOrder(MediaWriter &writer, ProgressBar &bar, double frameSeconds, Written &done) {
        std::int64_t position = 0; // the next frame of the range to write or pass over
        for (;;) {
            std::shared_ptr<Picture> out;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock,
                              [&] { return done_.count(position) || failed_ || (finished_ && inFlight_.empty()); });
                if (failed_)
                    return;
                auto it = done_.find(position);
                if (it == done_.end())
                    return;
                out = it->second;
                done_.erase(it);
            }
            const std::int64_t index = position++;
            if (!out) {
                // A frame the reader passed over: nothing to write.
                std::lock_guard lock(mutex_);
                written_ = position;
                changed_.notify_all();
                continue;
            }
            if (done.count == 0 && out->seconds >= 0.0)
                done.shift = out->seconds;
            // Frames without times of their own (image sequences) keep their places: one
            // passed over leaves its time to the frame before it.
            const double seconds = out->seconds >= 0.0 ? out->seconds - done.shift : double(index) * frameSeconds;
            out->seconds = seconds; // the writer counts times from the first frame written
            writer.write(*out);
            TemporaryFiles::keepGuarding();
            ++done.count;
            const double now = seconds + (out->duration > 0.0 ? out->duration : frameSeconds);
            out.reset(); // back to the pool before the renders are told there is room
            {
                std::lock_guard lock(mutex_);
                written_ = position;
            }
            changed_.notify_all();
            if (o_.last >= 0 && o_.first + position > o_.last)
                done.end = now;
            for (auto &a : window_->takeAudio())
                pendingAudio_.push_back(std::move(a));
            flushAudio(writer, done.shift, now);
            bar.frameDone();
        }
    }

    // Frames of the range the clip holds but that could not be read, as far as the reader
    // read it (to the end of the range, or of the clip).
    std::int64_t missingFrames(std::int64_t written) const {
        const std::optional<std::int64_t> clipFrames = window_->reader().frameCount();
        const bool countExact = window_->reader().frameCountExact();
        if (!clipFrames || failed_ || gInterrupted || host_.cancelled())
            return 0;
        std::int64_t expected = *clipFrames - o_.first;
        if (o_.last >= 0)
            expected = std::min(expected, o_.last - o_.first + 1);
        // A count worked out from the duration may be a frame off; one from the container
        // is exact.
        if (expected - written > (countExact ? 0 : 1) || window_->damaged() > 0)
            return std::max<std::int64_t>(0, expected - written);
        return 0;
    }

    void keepStats(std::int64_t written, std::int64_t missing) {
        if (!stats_)
            return;
        stats_->decoded = window_->decodedCount();
        stats_->written = written;
        stats_->missing = missing;
        stats_->depth = depth_;
        stats_->softwareFrames = softwareFrames_;
        stats_->fellBackFrames = fellBackFrames_;
        stats_->outputPictures = std::int64_t(outputs_.made());
    }

    // The exit status of a render that failed or was cancelled, said on a line; -1 when it
    // did neither.
    int failedStatus() {
        // A failure decides the outcome before a cancel: stopping the other renders after
        // a failure cancels them too.
        if (failure_)
            std::rethrow_exception(failure_);
        if (failureText_.empty())
            failureText_ = host_.threadFailure();
        if (failed_ && !failureText_.empty()) {
            std::fprintf(stderr, "%squellix: %s; nothing was written\n", o_.quiet ? "" : "\n", failureText_.c_str());
            return 1;
        }
        if (gInterrupted || host_.cancelled() || failed_) {
            std::fprintf(stderr, "%squellix: cancelled; nothing was written\n", o_.quiet ? "" : "\n");
            return 130;
        }
        return -1;
    }

    // The exit status of a render whose output is written: kIncompleteStatus, said on a
    // line, when the clip is damaged.
    int damagedStatus(std::int64_t missing, bool damaged, bool ranged, std::int64_t written) const {
        if (missing > 0) {
            const std::string outcome =
                written == 0 ? std::string("nothing was written")
                             : "the " + std::to_string(written) + " that could are written to '" + o_.output + "'";
            std::fprintf(stderr, "%squellix: '%s' is damaged: %lld of its %lld frames%s could not be read%s; %s\n",
                         o_.quiet ? "" : "\n", o_.input.c_str(), static_cast<long long>(missing),
                         static_cast<long long>(missing + written), ranged ? " in the range" : "", holesText().c_str(),
                         outcome.c_str());
            return kIncompleteStatus;
        }
        if (damaged) {
            std::fprintf(stderr,
                         "%squellix: '%s' is damaged: parts of it could not be read; the %lld frames that "
                         "could are written to '%s'\n",
                         o_.quiet ? "" : "\n", o_.input.c_str(), static_cast<long long>(written), o_.output.c_str());
            return kIncompleteStatus;
        }
        return 0;
    }

    std::int64_t runAhead() const { return 2 * jobs_ + waiting_; }
    static constexpr int kWaiting = 2;
    static constexpr std::int64_t kSpareBytes = std::int64_t(64) << 20;

    // The files of the range that an image sequence passed over, for the damaged-clip line:
    // " (f_0020.png is missing, f_0031.png cannot be read)".
    std::string holesText() const {
        constexpr std::int64_t kNamed = 10;
        std::string text;
        std::int64_t count = 0;
        const MediaReader &reader = window_->reader();
        for (const Hole &h : reader.holes()) {
            // A run of missing numbers may reach past either end of the range.
            const std::int64_t from = std::max(h.position, o_.first);
            const std::int64_t to = o_.last >= 0 ? std::min(h.position + h.count, o_.last + 1) : h.position + h.count;
            for (std::int64_t p = from; p < to && count + (p - from) < kNamed; ++p)
                text += (text.empty() ? " (" : ", ") + (p == h.position ? h.name : reader.fileAt(p)) + " " + h.why;
            count += std::max<std::int64_t>(0, to - from);
        }
        if (count > kNamed)
            text += " and " + std::to_string(count - kNamed) + " more";
        return text.empty() ? text : text + ")";
    }

    // One line when Use GPU was asked for over textures and frames rendered on the CPU.
    void tellGpuNotUsed(std::int64_t written) const {
        const std::int64_t cpu = softwareFrames_ + fellBackFrames_;
        if (cpu == 0)
            return;
        std::string why;
        if (softwareFrames_ > 0) {
            const std::string reason = PluginLog::gpuReason();
            why = reason.empty() ? "the plug-in's frame set-up answered software" : "the plug-in says: " + reason;
        }
        if (fellBackFrames_ > 0) {
            if (!why.empty())
                why += "; " + std::to_string(fellBackFrames_) + " of them started on the GPU, but ";
            why += "a step of the GPU render failed and ran on the CPU";
        }
        const std::string frames = cpu < written
                                       ? std::to_string(cpu) + " of the " + std::to_string(written) + " frames"
                                   : written == 1 ? std::string("the frame")
                                                  : "all " + std::to_string(written) + " frames";
        std::fprintf(stderr, "quellix: warning: Use GPU is on, but %s rendered on the CPU: %s\n", frames.c_str(),
                     why.c_str());
    }

    std::string rangeText() const {
        return std::to_string(o_.first) + ":" + (o_.last >= 0 ? std::to_string(o_.last) : std::string());
    }

    // Writes the sound up to `upTo` seconds from the first frame; packets past the end of
    // the range are dropped, and so are those before a range that starts within the clip.
    // From the clip's first frame on, the packets before it are kept as they are: a sound
    // encoder's priming packet comes before the first frame, and the sound's first samples
    // decode from it.
    void flushAudio(MediaWriter &writer, double shift, double upTo) {
        std::size_t i = 0;
        for (; i < pendingAudio_.size() && pendingAudio_[i].seconds - shift <= upTo; ++i)
            if (o_.first == 0 || pendingAudio_[i].seconds >= shift)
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
                    // Never run far ahead of the writer: finished frames wait in memory. A few
                    // may wait, so that a slow write (the encoder sets up its buffers on the
                    // first frame) does not hold up the renders.
                    // Nor far ahead of the lowest frame still rendering: the window holds the
                    // neighbours of frames at most `ahead_` beyond it, and a render that starts
                    // further on would find its last neighbours outside the window, as if the
                    // clip had no such frames.
                    changed_.wait(lock, [&] {
                        const std::int64_t lowest = inFlight_.empty() ? next_ : *inFlight_.begin();
                        return failed_ || finished_ || (next_ < written_ + runAhead() && next_ - lowest <= ahead_);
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
                bool rendered = true;
                auto out = window_->passedOver(index) ? nullptr : renderFrame(index, rendered);
                std::lock_guard lock(mutex_);
                inFlight_.erase(index);
                if (!rendered) {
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

    // How long frame `index` is shown: until the clip's next frame (beyond the range too, so
    // that a piece ends where the next begins), the clip's last frame until its stream ends;
    // as the source's packet says where neither is known.
    double durationOf(std::int64_t index, const Picture &frame) {
        if (frame.seconds < 0.0)
            return frame.duration;
        std::shared_ptr<const Picture> next;
        try {
            next = window_->frame(index + 1);
        } catch (const std::exception &) {
            return frame.duration; // the next frame's failure is its own render's to report
        }
        if (next && next->seconds > frame.seconds)
            return next->seconds - frame.seconds;
        const std::optional<double> end = window_->reader().streamEnd();
        if (!next && end && *end > frame.seconds)
            return *end - frame.seconds;
        return frame.duration;
    }

    // The plug-in sees each frame at its time in the whole clip, whatever the range.
    // `rendered` turns false when the plug-in could not render the frame.
    std::shared_ptr<Picture> renderFrame(std::int64_t index, bool &rendered) {
        const double time = double(o_.first + index);
        Fx::FxFilter &filter = instance_.filter();
        RenderFrames frames;
        const std::vector<double> times = instance_.schedule(time);
        frames.scheduled.insert(times.begin(), times.end());
        frames.fetch = [this](double t) {
            const double r = std::nearbyint(t);
            return r == t ? window_->frame(std::int64_t(r) - o_.first) : nullptr;
        };
        auto input = window_->frame(index);
        if (!input)
            throw std::runtime_error("frame " + std::to_string(index) + " could not be read");
        // The plug-in writes every pixel of its output.
        auto output = outputs_.take();
        output->reshape(input->width, input->height, input->depth);
        output->seconds = input->seconds;
        output->number = firstNumber_ + index;
        Fx::FxRenderInfo info;
        info.time = time;
        info.scaleX = info.scaleY = o_.scale;
        const bool ok = host_.render(filter, *input, *output, info, frames);
        if (ok && gpuAsked_) {
            std::lock_guard lock(mutex_);
            softwareFrames_ += frames.textures ? 0 : 1;
            fellBackFrames_ += frames.textures && frames.cpuFanOuts > 0 ? 1 : 0;
        }
        if (stats_) {
            const int threads = threadsRunning();
            std::lock_guard lock(mutex_);
            stats_->asked[index] = frames.asked;
            stats_->peakThreads = std::max(stats_->peakThreads, threads);
        }
        if (frames.failure)
            std::rethrow_exception(frames.failure);
        if (!ok) {
            std::lock_guard lock(mutex_);
            const std::string threads = host_.threadFailure();
            if (!threads.empty() && failureText_.empty())
                failureText_ = threads;
            else if (!host_.cancelled() && failureText_.empty())
                failureText_ = "the plug-in could not render frame " + std::to_string(o_.first + index);
            rendered = false;
            return nullptr;
        }
        // Asked once the frame is rendered, which has had the next frame as a neighbour by then.
        output->duration = durationOf(index, *input);
        return output;
    }

    CommandLineHost &host_;
    Instance &instance_;
    const RenderOptions &o_;
    RenderStats *stats_;
    int jobs_; // 0 until the clip's frame size gives the default
    std::unique_ptr<ClipWindow> window_;
    std::int64_t waiting_ = kWaiting; // rendered frames that may wait for the writer
    std::int64_t ahead_ = 0;          // frames a render may start beyond the lowest one rendering
    PicturePool outputs_{std::size_t(runAhead() + 1)};
    std::int64_t radius_ = 0;
    std::int64_t firstNumber_ = 0;
    Depth depth_ = Depth::U8;
    bool gpuAsked_ = false;
    std::int64_t softwareFrames_ = 0, fellBackFrames_ = 0; // guarded by mutex_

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

int defaultJobs(int threads, std::int64_t framePixels) {
    // A frame's render runs its serial steps on its own thread between fan-outs of a fixed
    // number of bands, and a fan-out's last bands leave most threads idle: with 16 bands on
    // 15 threads one thread runs two while the others wait, whatever the frame's size. Other
    // frames rendering at the same time fill those gaps. Up to a frame for every two threads
    // the render keeps getting faster on this kind of machine (at 1080p on 15 threads, seven
    // frames at once took 5 to 15 % less time than three in paired runs; at 4K two took 17 %
    // less than one, and three no less than two); each one more holds its own images and a
    // few frames more (0.5 GB a job at 4K), so at most kJobPixels render at once.
    const std::int64_t byPixels = framePixels > 0 ? kJobPixels / framePixels : kMostJobs;
    return std::clamp(int(std::min<std::int64_t>(threads / 2, byPixels)), 1, kMostJobs);
}

int renderClip(CommandLineHost &host, Instance &instance, const RenderOptions &options, RenderStats *stats) {
    ClipRender job(host, instance, options, stats);
    return job.run();
}

} // namespace Vek::App
