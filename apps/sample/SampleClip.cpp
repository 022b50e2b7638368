// quellix-sample: makes the flickering sample clip the demo deflickers, and measures how
// much a clip flickers.
//
//   quellix-sample make OUTPUT [--clean CLEAN] [--frames N] [--size WxH] [--depth 8|16]
//   quellix-sample measure CLIP [--reference CLEAN]
//
// The scene is a smooth procedural texture with a slow pan; the flicker is a global
// exposure pulse plus rolling horizontal bands, both multiplied into the scene.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
    // The scene sampled once on a grid that covers the whole pan; frames interpolate it.
    const double panPerFrame = 0.6;
    const int gw = o.width + int(std::ceil(panPerFrame * o.frames)) + 2;
    const int gh = o.height + int(std::ceil(0.2 * panPerFrame * o.frames)) + 2;
    std::vector<float> grid(std::size_t(gw) * std::size_t(gh) * 3);
    for (int y = 0; y < gh; ++y)
        for (int x = 0; x < gw; ++x) {
            double rgb[3];
            scene(x, y, rgb);
            for (int k = 0; k < 3; ++k)
                grid[(std::size_t(y) * gw + x) * 3 + k] = float(rgb[k]);
        }
    for (int t = 0; t < o.frames; ++t) {
        // Exposure pulsing at an unsteady rate, and bands that roll down the frame.
        const double gain = 1.0 + 0.03 * std::sin(2 * M_PI * t / 6.3) + 0.015 * std::sin(2 * M_PI * t / 2.7 + 1.0);
        const double px = panPerFrame * t, py = 0.2 * panPerFrame * t;
        const int ix = int(px), iy = int(py);
        const double fx = px - ix, fy = py - iy;
        for (int y = 0; y < o.height; ++y) {
            const double band = 1.0 + 0.025 * std::sin(2 * M_PI * (3.0 * y / o.height - 0.23 * t));
            const float *r0 = &grid[(std::size_t(y + iy) * gw + ix) * 3];
            const float *r1 = r0 + std::size_t(gw) * 3;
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
                     "  --size WxH      frame size, up to 16384x16384 (default 640x360)\n"
                     "  --depth 8|16    bits per sample (default 8)\n"
                     "measure  prints how much CLIP flickers (lower is steadier)\n"
                     "  --reference CLEAN   also its PSNR against the clean clip\n");
    return 0;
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
        Options o;
        std::string reference;
        for (int i = 3; i < argc; ++i) {
            const std::string a = argv[i];
            if (i + 1 >= argc)
                return usage();
            const std::string v = argv[++i];
            if (a == "--clean")
                o.clean = v;
            else if (a == "--reference")
                reference = v;
            else if (a == "--frames")
                o.frames = std::atoi(v.c_str());
            else if (a == "--size") {
                if (std::sscanf(v.c_str(), "%dx%d", &o.width, &o.height) != 2)
                    return usage();
            } else if (a == "--depth")
                o.depth = v == "16" ? Depth::U16 : Depth::U8;
            else
                return usage();
        }
        if (o.frames < 1 || o.frames > 100000 || o.width < 1 || o.height < 1 || o.width > 16384 || o.height > 16384)
            return usage();
        if (command == "make")
            return make(path, o);
        if (command == "measure")
            return measure(path, reference);
        return usage();
    } catch (const UsageError &e) {
        std::fprintf(stderr, "quellix-sample: %s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quellix-sample: %s\n", e.what());
        return 1;
    }
}
