/*
 * Reduces each picture to one mean luminance per row as it arrives, then derives the flicker
 * figures from those stored rows on request. Pictures must be added in display order and share one
 * height, because figures() sets each row against the same row of the frames before and after.
 */
#include "FlickerMeasure.h"

#include <cmath>
#include <cstdint>

namespace Vek::App {

namespace {

// `i` counts samples, not pixels: channel c of pixel x is at 4 * x + c. Float samples pass through
// unclamped.
double sampleAt(const Picture &p, const std::uint8_t *row, int i) {
    switch (p.depth) {
    case Depth::U8:
        return row[i] / 255.0;
    case Depth::U16:
        return reinterpret_cast<const std::uint16_t *>(row)[i] / 65535.0;
    case Depth::Float:
        return reinterpret_cast<const float *>(row)[i];
    }
    return 0;
}

} // namespace

void FlickerMeasure::add(const Picture &p) {
    std::vector<double> rows(std::size_t(p.height));
    for (int y = 0; y < p.height; ++y) {
        const std::uint8_t *row = p.row(y);
        double sum = 0;
        for (int x = 0; x < p.width; ++x)
            sum += 0.2126 * sampleAt(p, row, 4 * x) + 0.7152 * sampleAt(p, row, 4 * x + 1) +
                   0.0722 * sampleAt(p, row, 4 * x + 2);
        rows[std::size_t(y)] = p.width ? sum / p.width : 0;
    }
    rows_.push_back(std::move(rows));
}

FlickerFigures FlickerMeasure::figures() const {
    FlickerFigures f;
    f.frames = int(rows_.size());
    if (rows_.empty())
        return f;
    std::vector<double> means;
    for (const auto &r : rows_) {
        double s = 0;
        for (double v : r)
            s += v;
        means.push_back(r.empty() ? 0 : s / double(r.size()));
    }
    double mean = 0;
    for (double m : means)
        mean += m;
    mean /= double(means.size());
    double var = 0;
    for (double m : means)
        var += (m - mean) * (m - mean);
    f.meanDeviation = std::sqrt(var / double(means.size()));

    double all = 0, bands = 0, n = 0;
    for (std::size_t t = 1; t + 1 < rows_.size(); ++t) {
        // The frame-wide part of the change. Means of 0.5, 0.6, 0.5 give 0.1, while a steady 0.1,
        // 0.2, 0.3 gives 0.
        const double dm = means[t] - 0.5 * (means[t - 1] + means[t + 1]);
        for (std::size_t y = 0; y < rows_[t].size(); ++y) {
            const double d = rows_[t][y] - 0.5 * (rows_[t - 1][y] + rows_[t + 1][y]);
            all += d * d;
            // A pulse that lifts every row equally has d == dm and adds nothing here, though it
            // counts in `all`.
            bands += (d - dm) * (d - dm);
            n += 1;
        }
    }
    // With fewer than three frames nothing was compared, so both figures stay 0.
    if (n > 0) {
        f.flicker = std::sqrt(all / n);
        f.bandEnergy = bands / n;
    }
    return f;
}

} // namespace Vek::App
