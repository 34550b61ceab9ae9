#include "refine/resampling.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

namespace unroll {

namespace {

constexpr int kBits = 5, kSteps = 1 << kBits;
// The farthest a tile is grown by its reflection for the patch's rim (pixels); a map that
// reaches farther out reads those samples one at a time.
constexpr int kMostGrownPx = 64;

// floor(v) as an int, for v within an int's range: the truncation, one less where that
// rounded a negative fraction up. The same as std::floor, without the library call the
// baseline instruction set needs for it, so that a row of the maps is a vector loop.
inline int floorToInt(double v) {
    const int t = static_cast<int>(v);
    return t - (static_cast<double>(t) > v ? 1 : 0);
}

// Patch pixel x of one row in 1/32 tile pixels, from its own coordinates: the row's terms
// (b) and the step across (a), each the map's times 32 (b with the half for rounding).
struct RowMap {
    double ax, bx, ay, by;
    RowMap(const cv::Matx23d& m, int py)
        : ax(m(0, 0) * kSteps), bx((m(0, 1) * py + m(0, 2)) * kSteps + 0.5), ay(m(1, 0) * kSteps),
          by((m(1, 1) * py + m(1, 2)) * kSteps + 0.5) {}
    int x(int px) const { return floorToInt(ax * px + bx); }
    int y(int px) const { return floorToInt(ay * px + by); }
};

constexpr int kLanes = 8;
#pragma GCC diagnostic ignored "-Wpsabi"
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// The library's bicubic weights of the four samples around a point a fraction t past the
// second (its kernel, A = -0.75, at t = k / 32).
template <typename F>
inline void cubicWeights(F t, F w[4]) {
    const float a = -0.75f;
    const F t1 = t + 1.0f, u = 1.0f - t;
    w[0] = ((a * t1 - 5 * a) * t1 + 8 * a) * t1 - 4 * a;
    w[1] = ((a + 2) * t - (a + 3)) * t * t + 1;
    w[2] = ((a + 2) * u - (a + 3)) * u * u + 1;
    w[3] = 1.0f - w[0] - w[1] - w[2];
}

inline Lanes load(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Pixel (ix, iy) (1/32 tile pixels; iy counted from the first row of `tile`) of a grey
// tile, the tile continued by reflection.
float cubicAt(const cv::Mat& tile, int ix, int iy) {
    float wx[4], wy[4];
    cubicWeights(static_cast<float>(ix & (kSteps - 1)) * (1.0f / kSteps), wx);
    cubicWeights(static_cast<float>(iy & (kSteps - 1)) * (1.0f / kSteps), wy);
    const int sx = (ix >> kBits) - 1, sy = (iy >> kBits) - 1;
    int columns[4];
    for (int i = 0; i < 4; ++i) columns[i] = cv::borderInterpolate(sx + i, tile.cols, cv::BORDER_REFLECT);
    float sum = 0.0f;
    for (int j = 0; j < 4; ++j) {
        const float* row = tile.ptr<float>(cv::borderInterpolate(sy + j, tile.rows, cv::BORDER_REFLECT));
        sum += wy[j] * (wx[0] * row[columns[0]] + wx[1] * row[columns[1]] + wx[2] * row[columns[2]] +
                        wx[3] * row[columns[3]]);
    }
    return sum;
}

// The grey bicubic case: eight pixels at a time where they lie on eight neighbouring
// pixels of one row of the tile, well inside it (nearly everywhere: the map turns by a
// degree or so), one at a time elsewhere.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void resampleGreyCubic(const cv::Mat& tile, int sourceTop, int sourceLeft, const cv::Matx23d& m, cv::Range rows,
                       cv::Mat& out) {
    for (int y = 0; y < out.rows; ++y) {
        const RowMap map(m, rows.start + y);
        float* o = out.ptr<float>(y);
        int x = 0;
        for (; x + kLanes <= out.cols; x += kLanes) {
            int ix[kLanes], iy[kLanes];
            for (int k = 0; k < kLanes; ++k) {
                ix[k] = map.x(x + k) - sourceLeft * kSteps;
                iy[k] = map.y(x + k) - sourceTop * kSteps;
            }
            const int sx = ix[0] >> kBits, sy = iy[0] >> kBits;
            bool together = sx >= 1 && sx + kLanes + 1 < tile.cols && sy >= 1 && sy + 2 < tile.rows;
            for (int k = 1; together && k < kLanes; ++k)
                together = (ix[k] >> kBits) == sx + k && (iy[k] >> kBits) == sy;
            if (!together) {
                for (int k = 0; k < kLanes; ++k) o[x + k] = cubicAt(tile, ix[k], iy[k]);
                continue;
            }
            float fx[kLanes], fy[kLanes];
            for (int k = 0; k < kLanes; ++k) {
                fx[k] = static_cast<float>(ix[k] & (kSteps - 1)) * (1.0f / kSteps);
                fy[k] = static_cast<float>(iy[k] & (kSteps - 1)) * (1.0f / kSteps);
            }
            Lanes wx[4], wy[4];
            cubicWeights(load(fx), wx);
            cubicWeights(load(fy), wy);
            Lanes sum{};
            for (int j = 0; j < 4; ++j) {
                const float* p = tile.ptr<float>(sy - 1 + j) + (sx - 1);
                sum += wy[j] * (wx[0] * load(p) + wx[1] * load(p + 1) + wx[2] * load(p + 2) + wx[3] * load(p + 3));
            }
            std::memcpy(o + x, &sum, sizeof sum);
        }
        for (; x < out.cols; ++x)
            o[x] = cubicAt(tile, map.x(x) - sourceLeft * kSteps, map.y(x) - sourceTop * kSteps);
    }
}

}  // namespace

void affineMaps(const cv::Matx23d& m, int cols, cv::Range rows, int sourceTop, cv::Mat& whole,
                cv::Mat& fractions) {
    whole.create(rows.size(), cols, CV_16SC2);
    fractions.create(rows.size(), cols, CV_16UC1);
    for (int y = 0; y < whole.rows; ++y) {
        const RowMap map(m, rows.start + y);
        short* xy = whole.ptr<short>(y);
        unsigned short* a = fractions.ptr<unsigned short>(y);
        for (int x = 0; x < cols; ++x) {
            const int ix = map.x(x), iy = map.y(x);
            xy[2 * x] = static_cast<short>(ix >> kBits);
            xy[2 * x + 1] = static_cast<short>((iy >> kBits) - sourceTop);
            a[x] = static_cast<unsigned short>((iy & (kSteps - 1)) * kSteps + (ix & (kSteps - 1)));
        }
    }
}

cv::Mat resampleAffineRows(const cv::Mat& tile, int sourceTop, const cv::Matx23d& m, int cols,
                           cv::Range rows, int interpolation) {
    cv::Mat out;
    if (tile.type() == CV_32FC1 && interpolation == cv::INTER_CUBIC) {
        out.create(rows.size(), cols, CV_32FC1);
        // The samples of the patch's rim fall beyond the tile: on a copy of the tile grown
        // by its reflection as far as they reach (a few pixels), they are read as those
        // inside it are, eight at a time, with the same figures.
        double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        for (int corner = 0; corner < 4; ++corner) {
            const double px = (corner & 1) ? cols - 1 : 0, py = (corner & 2) ? rows.end - 1 : rows.start;
            const double x = m(0, 0) * px + m(0, 1) * py + m(0, 2);
            const double y = m(1, 0) * px + m(1, 1) * py + m(1, 2) - sourceTop;
            x0 = corner ? std::min(x0, x) : x;
            x1 = corner ? std::max(x1, x) : x;
            y0 = corner ? std::min(y0, y) : y;
            y1 = corner ? std::max(y1, y) : y;
        }
        // Four taps from a pixel before the sample's, a group of eight lanes past it.
        const auto reach = [](double beyond) {
            return std::isfinite(beyond) && beyond < kMostGrownPx
                       ? static_cast<int>(std::ceil(std::max(beyond, 0.0)))
                       : kMostGrownPx + 1;
        };
        const int left = reach(1 - x0) + 1, right = reach(x1 + kLanes + 2 - tile.cols) + 1;
        const int top = reach(1 - y0) + 1, bottom = reach(y1 + 3 - tile.rows) + 1;
        if (std::max({left, right, top, bottom}) <= kMostGrownPx) {
            cv::Mat grown;
            cv::copyMakeBorder(tile, grown, top, bottom, left, right, cv::BORDER_REFLECT);
            resampleGreyCubic(grown, sourceTop - top, -left, m, rows, out);
        } else {
            resampleGreyCubic(tile, sourceTop, 0, m, rows, out);
        }
        return out;
    }
    cv::Mat whole, fractions;
    affineMaps(m, cols, rows, sourceTop, whole, fractions);
    cv::remap(tile, out, whole, fractions, interpolation, cv::BORDER_REFLECT);
    return out;
}

}  // namespace unroll
