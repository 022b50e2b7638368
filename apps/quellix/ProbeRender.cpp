/*
 * Builds a synthetic clip, renders its middle frame with the instance's current settings and
 * returns the output's bytes. The frames come from fixed formulas, so each call offers the plug-in
 * the same input.
 */
#include "ProbeRender.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "Picture.h"

namespace Vek::App {

namespace {

// A small clip made to show every stage of the effect at work: a textured scene whose
// brightness pulses from frame to frame, with a square that moves across it.
std::shared_ptr<Picture> probeFrame(int t) {
    constexpr int kSize = 48;
    auto p = std::make_shared<Picture>();
    p->allocate(kSize, kSize, Depth::U8);
    // Odd frames are brightened and even ones dimmed, with a smaller step over three frames: t =
    // 0, 1, 2 give 0.88, 1.15, 0.94.
    const double gain = 1.0 + 0.12 * ((t % 2) ? 1 : -1) + 0.03 * (t % 3);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            // 12 pixels wide, moving 3 a frame: at t = 12 it starts at x = 40 and the right edge
            // cuts it off.
            const bool square = x >= 4 + 3 * t && x < 16 + 3 * t && y >= 18 && y < 30;
            const double base = square ? 0.9 : 0.35 + 0.2 * std::sin(x * 0.4) * std::cos(y * 0.3) + 0.004 * y;
            for (int c = 0; c < 3; ++c) {
                const double v = std::clamp(base * gain * (1.0 + 0.05 * c) + 0.02 * std::sin(y * 0.9 + t), 0.0, 1.0);
                p->row(y)[4 * x + c] = std::uint8_t(std::lround(v * 255.0));
            }
            p->row(y)[4 * x + 3] = 255;
        }
    return p;
}

} // namespace

std::vector<std::uint8_t> probeRender(CommandLineHost &host, Instance &instance) {
    constexpr int kFrames = 25;
    // Integer division: 25 / 2 gives 12, which leaves 12 frames on either side.
    const double time = kFrames / 2;
    std::vector<std::shared_ptr<Picture>> clip;
    for (int t = 0; t < kFrames; ++t)
        clip.push_back(probeFrame(t));
    RenderFrames frames;
    const std::vector<double> times = instance.schedule(time);
    frames.scheduled.insert(times.begin(), times.end());
    // Only whole times from 0 to 24 have a frame; -1 or 12.5 gets null. The clip is captured by
    // reference and has to outlive the render.
    frames.fetch = [&clip](double t) -> std::shared_ptr<const Picture> {
        const double r = std::nearbyint(t);
        return r == t && r >= 0 && r < double(clip.size()) ? clip[std::size_t(r)] : nullptr;
    };
    const Picture &input = *clip[std::size_t(time)];
    Picture output;
    output.allocate(input.width, input.height, input.depth);
    Fx::FxRenderInfo info;
    info.time = time;
    const bool ok = host.render(instance.filter(), input, output, info, frames);
    if (!ok)
        return {};
    return output.pixels;
}

} // namespace Vek::App
