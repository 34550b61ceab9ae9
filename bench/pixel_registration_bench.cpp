// Time per pair of the pixel registration on one core. A textured wall is made in code and
// pairs of tiles (770 x 605 by default) are cut from it at known offsets and small
// rotations, each tile with its own gain, gamma, vignetting and noise; every pair starts
// from a predicted offset wrong by up to the bound (a quarter of the tile). Prints one line
// per pair geometry with its errors and the milliseconds of registration per pair (from
// tiles prepared once), and a last line with those and the milliseconds to prepare a tile.
//
//   unroll_pixel_registration_bench [--tile WxH] [--repeat N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "command_line/command_line.h"
#include "refine/pixel_registration.h"

using namespace unroll;

namespace {

constexpr char kUsage[] = "usage: unroll_pixel_registration_bench [--tile WxH] [--repeat N]\n";

// Texture at three scales with lines and discs drawn over it, about 128 +- 40 grey levels.
cv::Mat wall(cv::Size size, int seed) {
    cv::RNG rng(static_cast<uint64_t>(seed));
    cv::Mat sum = cv::Mat::zeros(size, CV_32F);
    for (const double sigma : {1.5, 4.0, 12.0}) {
        cv::Mat noise(size, CV_32F);
        rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
        cv::GaussianBlur(noise, noise, cv::Size(0, 0), sigma);
        cv::Scalar mean, deviation;
        cv::meanStdDev(noise, mean, deviation);
        sum += (noise - mean[0]) / deviation[0];
    }
    cv::Mat strokes = cv::Mat::zeros(size, CV_32F);
    for (int k = 0; k < 60; ++k) {
        const cv::Point p(rng.uniform(0, size.width), rng.uniform(0, size.height));
        const cv::Point q(rng.uniform(0, size.width), rng.uniform(0, size.height));
        const double grey = rng.uniform(-2.0, 2.0);
        if (k % 2 == 0)
            cv::line(strokes, p, q, cv::Scalar(grey), rng.uniform(1, 4), cv::LINE_AA);
        else
            cv::circle(strokes, p, rng.uniform(3, 30), cv::Scalar(grey), -1, cv::LINE_AA);
    }
    cv::GaussianBlur(strokes, strokes, cv::Size(0, 0), 1.2);
    sum += strokes;
    return sum * (40.0 / 2.0) + 128.0;
}

struct Look {
    double gain = 1.0, gamma = 1.0, vignette = 0.0, noiseGrey = 0.0;
};

// Tile b of the pair: pixel u shows the wall at R(theta)(u - c) + c + offset + at, where
// tile a's pixel v shows it at v + at.
cv::Mat cut(const cv::Mat& source, cv::Size tile, cv::Point2d at, double thetaDeg,
            cv::Point2d offset) {
    const double t = thetaDeg * CV_PI / 180.0, c = std::cos(t), s = std::sin(t);
    const cv::Point2d centre((tile.width - 1) / 2.0, (tile.height - 1) / 2.0);
    const cv::Matx23d map(c, -s, centre.x + offset.x + at.x - (c * centre.x - s * centre.y), s, c,
                          centre.y + offset.y + at.y - (s * centre.x + c * centre.y));
    cv::Mat out;
    cv::warpAffine(source, out, cv::Mat(map), tile, cv::INTER_LANCZOS4 | cv::WARP_INVERSE_MAP);
    return out;
}

cv::Mat photograph(const cv::Mat& scene, const Look& look, cv::RNG& rng) {
    cv::Mat v = cv::max(scene, 0.0) / 255.0;
    cv::pow(v, look.gamma, v);
    const cv::Point2d centre((v.cols - 1) / 2.0, (v.rows - 1) / 2.0);
    const double reach = cv::norm(centre);
    for (int y = 0; y < v.rows; ++y)
        for (int x = 0; x < v.cols; ++x) {
            const double r = cv::norm(cv::Point2d(x, y) - centre) / reach;
            v.at<float>(y, x) *= static_cast<float>(look.gain * 255.0 * (1.0 - look.vignette * r * r));
        }
    cv::Mat noise(v.size(), CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, look.noiseGrey);
    cv::Mat grey;
    cv::Mat(v + noise).convertTo(grey, CV_8U);
    return grey;
}

struct Geometry {
    const char* name;
    double across, down;  // offset of b as a share of the tile, across and down
    double thetaDeg;
};

}  // namespace

int main(int argc, char** argv) {
    CommandLine commandLine;
    commandLine.option("tile", 0, "WxH", "tile size in pixels (770x605)")
        .option("repeat", 0, "N", "pairs per geometry (10)")
        .helpFlag('h', "print this help and exit");
    const ParsedCommandLine parsed = commandLine.parse(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.status == ParsedCommandLine::Status::Help) {
        std::cout << kUsage << commandLine.optionsHelp();
        return 0;
    }
    if (parsed.status != ParsedCommandLine::Status::Ok) {
        std::cerr << "unroll_pixel_registration_bench: " << parsed.problem << "\n" << kUsage;
        return 2;
    }
    int tileW = 770, tileH = 605, repeat = 10;
    for (const FoundOption& found : parsed.options) {
        const std::string& value = found.values[0];
        const bool ok = found.name == "tile" ? readSize(value, tileW, tileH) : readPositiveInt(value, repeat);
        if (!ok) {
            std::cerr << "unroll_pixel_registration_bench: bad " << found.shown << " value '" << value
                      << "'\n" << kUsage;
            return 2;
        }
    }
    cv::setNumThreads(1);
    const cv::Size tile(tileW, tileH);
    const cv::Mat source = wall({tileW * 2 + 300, tileH * 2 + 300}, 7);
    const cv::Point2d bound(tileW / 4.0, tileH / 4.0);
    const Geometry geometries[] = {
        {"across, 30% step", 0.30, 0.0, 0.4},
        {"across, 60% step", 0.60, 0.0, -0.8},
        {"across, 90% step", 0.90, 0.0, 0.3},
        {"down, 40% step", 0.0, 0.40, 1.0},
        {"diagonal, 90% and 60% steps", 0.90, 0.60, -0.5},
    };
    cv::RNG rng(11);
    std::cout.setf(std::ios::fixed);
    std::cout.precision(3);
    double seconds = 0, prepareSeconds = 0;
    int pairs = 0, accepted = 0;
    for (const Geometry& g : geometries) {
        double worstPx = 0, worstOverlapPx = 0, worstDeg = 0, worstSigma = 0, geometrySeconds = 0;
        int kept = 0;
        for (int k = 0; k < repeat; ++k) {
            const cv::Point2d truth(g.across * tileW + rng.uniform(-10.0, 10.0),
                                    g.down * tileH + rng.uniform(-10.0, 10.0));
            const cv::Point2d at(100.0, 100.0);
            const Look lookA{rng.uniform(0.75, 1.25), rng.uniform(0.9, 1.1), 0.3, 2.0};
            const Look lookB{rng.uniform(0.75, 1.25), rng.uniform(0.9, 1.1), 0.15, 2.0};
            const cv::Mat a = photograph(cut(source, tile, at, 0.0, {0, 0}), lookA, rng);
            const cv::Mat b = photograph(cut(source, tile, at, g.thetaDeg, truth), lookB, rng);
            const cv::Point2d expected =
                truth + cv::Point2d(rng.uniform(-0.9, 0.9) * bound.x, rng.uniform(-0.9, 0.9) * bound.y);
            // Each tile prepared once (the refined method prepares a tile for all its pairs),
            // then the pair registered from the two prepared values.
            const auto start = std::chrono::steady_clock::now();
            const PreparedPixels pa = preparePixels(a), pb = preparePixels(b);
            const auto prepared = std::chrono::steady_clock::now();
            const PixelPairRegistration r = registerPixels(pa, pb, expected, bound);
            const auto end = std::chrono::steady_clock::now();
            const double spent = std::chrono::duration<double>(end - prepared).count();
            prepareSeconds += std::chrono::duration<double>(prepared - start).count() / 2;
            seconds += spent;
            geometrySeconds += spent;
            ++pairs;
            if (!r.accepted) continue;
            ++kept;
            worstPx = std::max(worstPx, cv::norm(r.offset - truth));
            const cv::Point2d u = r.overlapCentre, c((tileW - 1) / 2.0, (tileH - 1) / 2.0);
            const double t = g.thetaDeg * CV_PI / 180.0;
            const cv::Point2d atOverlap(std::cos(t) * (u.x - c.x) - std::sin(t) * (u.y - c.y) + c.x + truth.x - u.x,
                                        std::sin(t) * (u.x - c.x) + std::cos(t) * (u.y - c.y) + c.y + truth.y - u.y);
            worstOverlapPx = std::max(worstOverlapPx, cv::norm(r.overlapOffset - atOverlap));
            worstDeg = std::max(worstDeg, std::fabs(r.rotationDeg - g.thetaDeg));
            worstSigma = std::max({worstSigma, r.overlapSigma.x, r.overlapSigma.y});
        }
        accepted += kept;
        std::cout << "geometry=\"" << g.name << "\" accepted=" << kept << "/" << repeat
                  << " worst_offset_error_px=" << worstPx << " worst_overlap_offset_error_px=" << worstOverlapPx
                  << " worst_rotation_error_deg=" << worstDeg
                  << " worst_overlap_sigma_px=" << worstSigma
                  << " ms_register_per_pair=" << 1000.0 * geometrySeconds / repeat << "\n";
    }
    std::cout << "tile=" << tileW << "x" << tileH << " pairs=" << pairs << " accepted=" << accepted
              << " ms_prepare_per_tile=" << 1000.0 * prepareSeconds / pairs
              << " ms_register_per_pair=" << 1000.0 * seconds / pairs << std::endl;
    return 0;
}
