#include "refine/ring_composition.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace unroll {

namespace {

// 1 at the middle of `n` samples, 1/n at both ends.
cv::Mat tent(int n) {
    cv::Mat t(1, n, CV_32F);
    for (int i = 0; i < n; ++i)
        t.at<float>(0, i) = static_cast<float>(1.0 - std::fabs(2.0 * (i + 0.5) / n - 1.0));
    return t;
}

// Adds `patch` into `canvas` with its top-left corner at (x, y); columns wrap around the
// canvas width, rows outside the canvas are cut.
void addWrapped(cv::Mat& canvas, const cv::Mat& patch, int x, int y) {
    const int r0 = std::max(0, -y);
    const int r1 = std::min(patch.rows, canvas.rows - y);
    if (r1 <= r0) return;
    const int cols = canvas.cols;
    for (int start = 0; start < patch.cols;) {
        const int target = ((x + start) % cols + cols) % cols;
        const int length = std::min(patch.cols - start, cols - target);
        cv::Mat destination = canvas(cv::Range(y + r0, y + r1), cv::Range(target, target + length));
        destination += patch(cv::Range(r0, r1), cv::Range(start, start + length));
        start += length;
    }
}

}  // namespace

cv::Mat featherWeights(cv::Size size) {
    cv::Mat across = tent(size.width);
    cv::Mat down = tent(size.height).t();
    return down * across;  // outer product, rows x cols
}

cv::Mat estimateShading(const std::vector<cv::Mat>& tiles) {
    if (tiles.empty()) return cv::Mat();
    const cv::Size size = tiles.front().size();
    cv::Mat mean = cv::Mat::zeros(size, CV_64F);
    int count = 0;
    for (const cv::Mat& tile : tiles) {
        if (tile.size() != size) continue;
        cv::accumulate(tile, mean);
        ++count;
    }
    mean /= count;
    return shadingOfMean(mean);
}

cv::Mat shadingOfMean(const cv::Mat& mean) {
    if (mean.empty()) return cv::Mat();
    const cv::Size size = mean.size();
    // The fit runs on a coarse copy: the shading is smooth and the copy averages texture.
    const cv::Size coarse(std::min(size.width, 64), std::min(size.height, 48));
    cv::Mat samples;
    cv::resize(mean, samples, coarse, 0, 0, cv::INTER_AREA);
    constexpr int kTerms = 4;
    auto basis = [](double x, double y, double* row) {
        row[0] = 1.0;
        row[1] = x * x;
        row[2] = y * y;
        row[3] = x * x * y * y;
    };
    cv::Mat design(coarse.area(), kTerms, CV_64F), values(coarse.area(), 1, CV_64F);
    for (int r = 0; r < coarse.height; ++r)
        for (int c = 0; c < coarse.width; ++c) {
            const int k = r * coarse.width + c;
            basis(2.0 * (c + 0.5) / coarse.width - 1.0, 2.0 * (r + 0.5) / coarse.height - 1.0,
                  design.ptr<double>(k));
            values.at<double>(k) = samples.at<double>(r, c);
        }
    cv::Mat coefficients;
    if (!cv::solve(design, values, coefficients, cv::DECOMP_SVD)) return cv::Mat();
    // The fit at every pixel, each term as basis() makes it and added in its order: the
    // columns' x and x * x once, not once a pixel.
    cv::Mat shading(size, CV_32F);
    std::vector<double> xSquared(static_cast<size_t>(size.width));
    for (int c = 0; c < size.width; ++c) {
        const double x = 2.0 * (c + 0.5) / size.width - 1.0;
        xSquared[static_cast<size_t>(c)] = x * x;
    }
    const double* k = coefficients.ptr<double>();
    for (int r = 0; r < size.height; ++r) {
        const double y = 2.0 * (r + 0.5) / size.height - 1.0;
        float* out = shading.ptr<float>(r);
        for (int c = 0; c < size.width; ++c) {
            const double xx = xSquared[static_cast<size_t>(c)];
            double v = 0;
            v += k[0] * 1.0;
            v += k[1] * xx;
            v += k[2] * (y * y);
            v += k[3] * (xx * y * y);
            out[c] = static_cast<float>(v);
        }
    }
    const double level = cv::mean(shading)[0];
    double lowest = 0;
    cv::minMaxLoc(shading, &lowest);
    // A fit that is not a brightness falloff (dark or negative somewhere) is not used.
    if (!(level > 0) || !(lowest > 0.25 * level)) return cv::Mat();
    shading /= level;
    return shading;
}

RingCanvas composeRing(const std::vector<PlacedTile>& tiles, int cols, int rows,
                       const cv::Mat& shading) {
    cv::Mat sum = cv::Mat::zeros(rows, cols, CV_32F);
    cv::Mat weightSum = cv::Mat::zeros(rows, cols, CV_32F);
    cv::Mat weights;
    for (const PlacedTile& placed : tiles) {
        if (placed.tile.empty()) continue;
        if (weights.size() != placed.tile.size()) weights = featherWeights(placed.tile.size());
        const double x = std::fmod(placed.topLeft.x, static_cast<double>(cols));
        const double wrappedX = x < 0 ? x + cols : x;
        const double ix = std::floor(wrappedX), iy = std::floor(placed.topLeft.y);
        // The fractional part moves the tile inside a patch one pixel larger each way.
        const cv::Matx23d shift(1, 0, wrappedX - ix, 0, 1, placed.topLeft.y - iy);
        const cv::Size patchSize(placed.tile.cols + 1, placed.tile.rows + 1);
        cv::Mat tileF, weighted, patch, weightPatch;
        placed.tile.convertTo(tileF, CV_32F);
        if (shading.size() == tileF.size()) cv::divide(tileF, shading, tileF);
        cv::multiply(tileF, weights, weighted);
        cv::warpAffine(weighted, patch, shift, patchSize, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        cv::warpAffine(weights, weightPatch, shift, patchSize, cv::INTER_LINEAR,
                       cv::BORDER_CONSTANT, 0);
        addWrapped(sum, patch, static_cast<int>(ix), static_cast<int>(iy));
        addWrapped(weightSum, weightPatch, static_cast<int>(ix), static_cast<int>(iy));
    }
    RingCanvas canvas;
    // Pixels with some weight get the weighted average; the others stay 0.
    constexpr float kMinWeight = 1e-12f;
    canvas.coverage = weightSum > kMinWeight;
    cv::Mat average;
    cv::divide(sum, cv::max(weightSum, kMinWeight), average);
    average.convertTo(canvas.image, CV_8U);
    canvas.image.setTo(0, ~canvas.coverage);
    return canvas;
}

}  // namespace unroll
