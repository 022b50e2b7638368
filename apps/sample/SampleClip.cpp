// quellix-sample: makes the flickering sample clip the demo deflickers, and measures how
// much a clip flickers.
//
//   quellix-sample make OUTPUT [--clean CLEAN] [--frames N] [--size WxH] [--depth 8|16]
//   quellix-sample measure CLIP [--reference CLEAN]
//
// The scene is a smooth procedural texture with a slow pan; the flicker is a global
// exposure pulse plus rolling horizontal bands, both multiplied into the scene.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "FlickerMeasure.h"
#include "MediaReader.h"
#include "MediaWriter.h"

using namespace Vek::App;

namespace {

std::uint32_t hash(std::int32_t x, std::int32_t y, std::uint32_t seed) {
    std::uint32_t h = std::uint32_t(x) * 0x8da6b343u ^ std::uint32_t(y) * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h;
}

double lattice(std::int32_t x, std::int32_t y, std::uint32_t seed) {
    return double(hash(x, y, seed) & 0xffffff) / double(0xffffff);
}

// Smoothly interpolated lattice noise in [0, 1].
double noise(double x, double y, std::uint32_t seed) {
    const double fx = std::floor(x), fy = std::floor(y);
    const auto ix = std::int32_t(fx), iy = std::int32_t(fy);
    double u = x - fx, v = y - fy;
    u = u * u * (3 - 2 * u);
    v = v * v * (3 - 2 * v);
    const double a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed);
    const double c = lattice(ix, iy + 1, seed), d = lattice(ix + 1, iy + 1, seed);
    return (a * (1 - u) + b * u) * (1 - v) + (c * (1 - u) + d * u) * v;
}

// The scene's colour at a point: a few octaves of noise per channel.
void scene(double x, double y, double rgb[3]) {
    for (int c = 0; c < 3; ++c) {
        double sum = 0, amplitude = 0.5, frequency = 1.0 / 48.0;
        for (int octave = 0; octave < 5; ++octave) {
            sum += amplitude * noise(x * frequency, y * frequency, std::uint32_t(17 * c + octave));
            amplitude *= 0.5;
            frequency *= 2.0;
        }
        rgb[c] = 0.15 + 0.7 * sum / 0.97;
    }
}

struct Options {
    int frames = 48;
    int width = 640;
    int height = 360;
    Depth depth = Depth::U8;
    std::string clean;
};

// The pan: how far the scene has moved under frame t, to the left and up.
constexpr double kPanPerFrame = 0.6;
double panX(int t) {
    return kPanPerFrame * t;
}
double panY(int t) {
    return 0.2 * kPanPerFrame * t;
}

// The scene sampled at whole pixels over a window of the pan, which frames interpolate. The
// window covers a run of frames, not the whole clip's pan: its size stays near a frame's
// however many frames there are, and each run samples little more than it uses.
class PanGrid {
public:
    static constexpr int kFramesPerWindow = 480;

    // The values at pixels (x, y) and (x, y + 1), for x from x0 to x0 + width, of frame t:
    // the window is moved on when t's pixels lie outside it.
    std::pair<const float *, const float *> rows(int t, int frames, int width, int height, int x0, int y) {
        if (x0 < x0_ || x0 + width >= x0_ + width_ || y < y0_ || y + 1 >= y0_ + height_)
            cover(t, frames, width, height);
        const float *r0 = &values_[(std::size_t(y - y0_) * std::size_t(width_) + std::size_t(x0 - x0_)) * 3];
        return {r0, r0 + std::size_t(width_) * 3};
    }

private:
    void cover(int t, int frames, int width, int height) {
        const int last = std::min(frames - 1, t + kFramesPerWindow - 1);
        x0_ = int(panX(t));
        y0_ = int(panY(t));
        width_ = int(panX(last)) + width + 1 - x0_;
        height_ = int(panY(last)) + height + 1 - y0_;
        values_.assign(std::size_t(width_) * std::size_t(height_) * 3, 0.0f);
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) {
                double rgb[3];
                scene(x0_ + x, y0_ + y, rgb);
                for (int k = 0; k < 3; ++k)
                    values_[(std::size_t(y) * std::size_t(width_) + std::size_t(x)) * 3 + std::size_t(k)] =
                        float(rgb[k]);
            }
    }

    int x0_ = 0, y0_ = 0, width_ = 0, height_ = 0;
    std::vector<float> values_;
};

void putSample(Picture &p, int x, int y, int c, double v) {
    v = v < 0 ? 0 : v > 1 ? 1 : v;
    if (p.depth == Depth::U8)
        p.row(y)[4 * x + c] = std::uint8_t(std::lround(v * 255.0));
    else
        reinterpret_cast<std::uint16_t *>(p.row(y))[4 * x + c] = std::uint16_t(std::lround(v * 65535.0));
}

int make(const std::string &output, const Options &o) {
    OutputSpec spec{output, o.width, o.height, o.depth, Rational{25, 1}, {}};
    auto flickered = MediaWriter::create(spec);
    std::unique_ptr<MediaWriter> clean;
    if (!o.clean.empty()) {
        spec.path = o.clean;
        clean = MediaWriter::create(spec);
    }
    Picture f, c;
    f.allocate(o.width, o.height, o.depth);
    c.allocate(o.width, o.height, o.depth);
    PanGrid grid;
    for (int t = 0; t < o.frames; ++t) {
        // Exposure pulsing at an unsteady rate, and bands that roll down the frame.
        const double gain = 1.0 + 0.03 * std::sin(2 * M_PI * t / 6.3) + 0.015 * std::sin(2 * M_PI * t / 2.7 + 1.0);
        const double px = panX(t), py = panY(t);
        const int ix = int(px), iy = int(py);
        const double fx = px - ix, fy = py - iy;
        for (int y = 0; y < o.height; ++y) {
            const double band = 1.0 + 0.025 * std::sin(2 * M_PI * (3.0 * y / o.height - 0.23 * t));
            const auto [r0, r1] = grid.rows(t, o.frames, o.width, o.height, ix, y + iy);
            for (int x = 0; x < o.width; ++x) {
                for (int k = 0; k < 3; ++k) {
                    const double top = r0[3 * x + k] * (1 - fx) + r0[3 * x + 3 + k] * fx;
                    const double bottom = r1[3 * x + k] * (1 - fx) + r1[3 * x + 3 + k] * fx;
                    const double v = top * (1 - fy) + bottom * fy;
                    putSample(c, x, y, k, v);
                    putSample(f, x, y, k, v * gain * band);
                }
                putSample(c, x, y, 3, 1.0);
                putSample(f, x, y, 3, 1.0);
            }
        }
        flickered->write(f);
        if (clean)
            clean->write(c);
    }
    flickered->commit();
    if (clean)
        clean->commit();
    return 0;
}

int measure(const std::string &clip, const std::string &reference) {
    auto reader = MediaReader::open(clip, Depth::Float);
    std::unique_ptr<MediaReader> ref;
    if (!reference.empty())
        ref = MediaReader::open(reference, Depth::Float);
    FlickerMeasure m;
    Picture p, r;
    double squared = 0, samples = 0;
    while (reader->read(p)) {
        m.add(p);
        if (ref) {
            if (!ref->read(r) || r.width != p.width || r.height != p.height)
                throw UsageError("the reference does not match the clip");
            for (int y = 0; y < p.height; ++y) {
                const auto *a = reinterpret_cast<const float *>(p.row(y));
                const auto *b = reinterpret_cast<const float *>(r.row(y));
                for (int i = 0; i < 4 * p.width; ++i) {
                    if (i % 4 == 3)
                        continue;
                    const double d = double(a[i]) - b[i];
                    squared += d * d;
                    samples += 1;
                }
            }
        }
    }
    const FlickerFigures f = m.figures();
    std::printf("frames: %d\nflicker: %.6f\nmean luminance deviation: %.6f\nband energy: %.8f\n", f.frames, f.flicker,
                f.meanDeviation, f.bandEnergy);
    if (ref && samples > 0) {
        const double mse = squared / samples;
        std::printf("psnr: %.3f\n", mse > 0 ? 10.0 * std::log10(1.0 / mse) : 99.0);
    }
    return 0;
}

int usage(std::FILE *to = stderr) {
    std::fprintf(to, "usage: quellix-sample make OUTPUT [--clean CLEAN] [--frames N] [--size WxH] [--depth 8|16]\n"
                     "       quellix-sample measure CLIP [--reference CLEAN]\n");
    if (to == stderr)
        return 2;
    std::fprintf(to, "\n"
                     "make     writes a flickering sample clip (a textured scene with a slow pan, exposure\n"
                     "         pulsing and rolling bands) to OUTPUT, a video file or an image sequence pattern\n"
                     "  --clean CLEAN   also writes the same clip without the flicker\n"
                     "  --frames N      frames, 1 to 100000 (default 48)\n"
                     "  --size WxH      frame size, each side 1 to 16384 (default 640x360)\n"
                     "  --depth 8|16    bits per sample (default 8)\n"
                     "measure  prints how much CLIP flickers (lower is steadier)\n"
                     "  --reference CLEAN   also its PSNR against the clean clip\n");
    return 0;
}

// A whole number from lo to hi written in decimal digits alone, or -1.
long wholeNumber(const std::string &text, long lo, long hi) {
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    const long v = std::stol(text);
    return v >= lo && v <= hi ? v : -1;
}

// Takes one option with its value; refuses a bad value by name, with what is allowed.
void takeOption(const std::string &option, const std::string &value, Options &o, std::string &reference) {
    if (option == "--clean") {
        o.clean = value;
    } else if (option == "--reference") {
        reference = value;
    } else if (option == "--frames") {
        const long n = wholeNumber(value, 1, 100000);
        if (n < 0)
            throw UsageError("--frames takes a whole number from 1 to 100000, not '" + value + "'");
        o.frames = int(n);
    } else if (option == "--size") {
        const std::size_t x = value.find('x');
        const long w = x == std::string::npos ? -1 : wholeNumber(value.substr(0, x), 1, 16384);
        const long h = x == std::string::npos ? -1 : wholeNumber(value.substr(x + 1), 1, 16384);
        if (w < 0 || h < 0)
            throw UsageError("--size takes WIDTHxHEIGHT, each 1 to 16384, not '" + value + "'");
        o.width = int(w);
        o.height = int(h);
    } else if (option == "--depth") {
        if (value != "8" && value != "16")
            throw UsageError("--depth takes 8 or 16, not '" + value + "'");
        o.depth = value == "16" ? Depth::U16 : Depth::U8;
    } else {
        throw UsageError("unknown option '" + option + "'");
    }
}

} // namespace

int main(int argc, char **argv) {
    try {
        if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 ||
                          std::strcmp(argv[1], "help") == 0))
            return usage(stdout);
        if (argc < 3)
            return usage();
        const std::string command = argv[1];
        const std::string path = argv[2];
        if (command != "make" && command != "measure")
            throw UsageError("unknown command '" + command + "' (make or measure)");
        Options o;
        std::string reference;
        for (int i = 3; i < argc; ++i) {
            const std::string a = argv[i];
            if (i + 1 >= argc)
                throw UsageError(a + " needs a value");
            takeOption(a, argv[++i], o, reference);
        }
        if (command == "make")
            return make(path, o);
        return measure(path, reference);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "quellix-sample: %s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quellix-sample: %s\n", e.what());
        return 1;
    }
}
