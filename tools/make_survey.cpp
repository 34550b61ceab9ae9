// make_survey: writes a synthetic survey of a textured cylinder wall.
//
// A virtual camera looks at the inside of a cylinder. Each snapshot shows the
// wall region [x, x + fov_w) in angle (degrees, to the right) and
// [y, y + fov_h) in depth (depth units, downward), where (x, y) is the
// snapshot's top-left corner. The wall is periodic in angle (a == a + 360).
//
// For every snapshot the program writes NAME.png (8-bit grey, or BGR with
// --colour) and NAME.json
//   { "depthPos": { "x": <recorded angle>, "y": <recorded depth> },
//     "rectangle": { "w": <fov_w>, "h": <fov_h> } }
// where the recorded position is the true position plus a random error, and
// DIR/truth.csv with the true and recorded position of every snapshot (and,
// when a camera-fault or texture flag is given, each snapshot's roll, gain,
// gamma and blur).
//
// Everything is deterministic from --seed: no global random state is used.
// Each kind of random draw has a stream of its own, so a survey made without
// the fault flags is the same, byte for byte, as before they existed.

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "command_line/command_line.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

struct Options {
    std::string out;
    uint64_t seed = 1;
    double fovW = 40.0;
    double fovH = 100.0;
    double stepX = 20.0;
    double stepY = 60.0;
    double xMin = 166.0, xMax = 246.0;
    double yMin = 991.0, yMax = 1111.0;
    bool fullRing = false;
    int width = 800, height = 600;
    double posErrX = 2.0, posErrY = 4.0;
    double noise = 3.0;
    double vignette = 0.25;
    double exposure = 0.08;
    double rollDeg = 0.0;      // per-snapshot roll uniform in [-rollDeg, rollDeg]
    double gammaSpread = 0.0;  // per-snapshot gamma uniform in [1-S, 1+S]
    double blurMin = 0.0, blurMax = 0.0;  // per-snapshot Gaussian sigma, px
    double lowTexture = 0.0;   // share of the wall whose detail is faded
    bool colour = false;       // BGR snapshots of a coloured wall
    bool photoTexture = false;  // multi-scale noise with edges and blobs instead of painted features
    bool faultColumns = false;  // truth.csv gets roll_deg,gain,gamma,blur_sigma
    bool truthWall = false;     // also write the wall itself (truth_wall.csv, truth_wall_K.png)
    std::vector<cv::Point2d> singletons;
    bool useAnchor = true;
    cv::Point2d anchor{206.0, 1051.0};
};

struct UsageError {
    std::string message;
};

// Every flag, with its help as --help lists it.
unroll::CommandLine surveyCommandLine() {
    unroll::CommandLine line;
    line.option("out", 0, "DIR", "output directory, created with parents if missing (required)")
        .option("seed", 0, "N", "random seed, non-negative integer [1]")
        .option("fov-w", 0, "DEG", "field-of-view width in degrees [40]")
        .option("fov-h", 0, "UNITS", "field-of-view height in depth units [100]")
        .option("step-x", 0, "DEG", "angle grid step [20]")
        .option("step-y", 0, "UNITS", "depth grid step [60]")
        .option("x-min", 0, "DEG", "first grid angle [166]")
        .option("x-max", 0, "DEG", "last grid angle, inclusive [246]")
        .option("y-min", 0, "UNITS", "first grid depth [991]")
        .option("y-max", 0, "UNITS", "last grid depth, inclusive [1111]")
        .flag("full-ring", 0, "angles 0, step-x, 2*step-x, ... < 360 (ignores --x-min/--x-max)")
        .option("width", 0, "PX", "snapshot width in pixels [800]")
        .option("height", 0, "PX", "snapshot height in pixels [600]")
        .option("pos-error", 0, "E", "sets both --pos-error-x and --pos-error-y to E")
        .option("pos-error-x", 0, "DEG", "recorded-minus-true angle error, uniform in [-E,E] [2]")
        .option("pos-error-y", 0, "UNITS", "recorded-minus-true depth error, uniform in [-E,E] [4]")
        .option("noise", 0, "SIGMA", "additive Gaussian sensor noise, grey levels [3]")
        .option("vignette", 0, "S", "brightness at the corners falls to (1-S), 0 <= S < 1 [0.25]")
        .option("exposure", 0, "SPREAD",
                "per-snapshot gain uniform in [1-SPREAD,1+SPREAD], 0 <= SPREAD < 1 [0.08]")
        .option("roll", 0, "DEG",
                "per-snapshot camera roll uniform in [-DEG,DEG], 0 <= DEG <= 45; positive\n"
                "turns the picture counter-clockwise about its centre pixel [0]")
        .option("gamma", 0, "SPREAD",
                "per-snapshot gamma uniform in [1-SPREAD,1+SPREAD], 0 <= SPREAD < 1 [0]")
        .option("blur", 0, "MIN,MAX",
                "per-snapshot Gaussian blur, sigma in px uniform in [MIN,MAX],\n"
                "0 <= MIN <= MAX <= 20 [0,0]")
        .option("low-texture", 0, "FRACTION",
                "fade the detail of that share of the wall, in patches a few\n"
                "snapshots wide, 0 <= FRACTION <= 1 [0]")
        .flag("colour", 0, "8-bit BGR snapshots of a coloured wall")
        .option("texture", 0, "KIND",
                "wall texture: painted (shading and painted features) or photo\n"
                "(multi-scale noise, grain edges, blobs) [painted]")
        .option("singleton", 0, "X,Y", "extra snapshot at recorded position (X,Y); repeatable")
        .option("anchor", 0, "X,Y",
                "the grid point within 0.5 of (X,Y) in both coordinates gets a\n"
                "recorded position that rounds to (X,Y) [206,1051]")
        .flag("no-anchor", 0, "no anchor snapshot")
        .flag("truth-wall", 0,
              "also write the wall as a camera without faults sees it (gain 1, gamma 1,\n"
              "no vignette, blur, noise or roll): truth_wall.csv and truth_wall_K.png")
        .helpFlag('h', "show this help and exit");
    return line;
}

void printHelp(std::ostream& os) {
    os << "Usage: make_survey --out DIR [options]\n"
          "\n"
          "Writes a synthetic survey of a textured cylinder wall: for each snapshot\n"
          "DIR/snap_NNNN.png (8-bit grey, BGR with --colour) and DIR/snap_NNNN.json\n"
          "(recorded position and field of view), plus DIR/truth.csv\n"
          "(name,true_x,true_y,recorded_x,recorded_y; with any of --roll, --gamma, --blur,\n"
          "--low-texture, --colour, --texture also roll_deg,gain,gamma,blur_sigma).\n"
          "With --truth-wall also the wall without camera faults: DIR/truth_wall_K.png, one\n"
          "per piece of wall, and DIR/truth_wall.csv (file,first_angle_deg,first_depth,\n"
          "px_per_deg,px_per_unit,cols,rows,full_turn: the centre of column j and row i of\n"
          "the piece shows angle first_angle_deg + j / px_per_deg, depth first_depth +\n"
          "i / px_per_unit, as the centre of a snapshot's pixel (c, r) shows x + (c + 0.5) /\n"
          "px_per_deg, y + (r + 0.5) / px_per_unit).\n"
          "\n"
          "Options (defaults in brackets):\n"
       << surveyCommandLine().optionsHelp()
       << "\n"
          "Geometry: px_per_deg = width / fov_w, px_per_unit = height / fov_h. A snapshot at\n"
          "true position (x,y) shows angles [x, x+fov_w) left to right and depths [y, y+fov_h)\n"
          "top to bottom. Recorded angles are wrapped into [0,360); so are the true angles in\n"
          "truth.csv (compare angles modulo 360).\n"
          "\n"
          "Camera: with c = ((width-1)/2, (height-1)/2) the centre pixel, a snapshot of roll\n"
          "r degrees shows at pixel c + R(-r)(q - c) what the snapshot without roll shows at\n"
          "pixel q, where R(a) = [cos a, -sin a; sin a, cos a] (x right, y down): positive r\n"
          "turns the picture counter-clockwise on screen, as cv::getRotationMatrix2D(c, r, 1)\n"
          "does; warping with getRotationMatrix2D(c, -r, 1) undoes it. The grey level is\n"
          "255 * (L / 255)^gamma with L = gain * vignette * (the wall blurred by blur_sigma),\n"
          "then sensor noise is added and the result rounded to 0..255.\n";
}

double parseDouble(const std::string& flag, const std::string& text) {
    double v = 0;
    if (!unroll::readFiniteNumber(text, v)) throw UsageError{flag + ": not a number: '" + text + "'"};
    return v;
}

long long parseInt(const std::string& flag, const std::string& text) {
    long long v = 0;
    if (!unroll::readInteger(text, v)) throw UsageError{flag + ": not an integer: '" + text + "'"};
    return v;
}

cv::Point2d parsePair(const std::string& flag, const std::string& text) {
    cv::Point2d p;
    if (!unroll::readPair(text, p.x, p.y)) throw UsageError{flag + ": expected X,Y but got '" + text + "'"};
    return p;
}

// Returns false when --help was given.
bool parseArgs(int argc, char** argv, Options& o) {
    const unroll::ParsedCommandLine parsed =
        surveyCommandLine().parse(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.status == unroll::ParsedCommandLine::Status::Help) return false;
    if (parsed.status == unroll::ParsedCommandLine::Status::Error)
        throw UsageError{parsed.problem + " (see --help)"};
    // In the order given: a later flag overrides an earlier one.
    for (const unroll::FoundOption& found : parsed.options) {
        const std::string flag = "--" + found.name;
        const std::string value = found.values.empty() ? "" : found.values[0];
        if (flag == "--out") {
            o.out = value;
            if (o.out.empty()) throw UsageError{"--out: empty directory name"};
        } else if (flag == "--seed") {
            long long v = parseInt(flag, value);
            if (v < 0) throw UsageError{"--seed: must be >= 0"};
            o.seed = static_cast<uint64_t>(v);
        } else if (flag == "--fov-w") {
            o.fovW = parseDouble(flag, value);
            if (!(o.fovW > 0.0 && o.fovW <= 360.0)) throw UsageError{"--fov-w: must be in (0, 360]"};
        } else if (flag == "--fov-h") {
            o.fovH = parseDouble(flag, value);
            if (!(o.fovH > 0.0)) throw UsageError{"--fov-h: must be > 0"};
        } else if (flag == "--step-x") {
            o.stepX = parseDouble(flag, value);
            if (!(o.stepX > 0.0)) throw UsageError{"--step-x: must be > 0"};
        } else if (flag == "--step-y") {
            o.stepY = parseDouble(flag, value);
            if (!(o.stepY > 0.0)) throw UsageError{"--step-y: must be > 0"};
        } else if (flag == "--x-min") {
            o.xMin = parseDouble(flag, value);
        } else if (flag == "--x-max") {
            o.xMax = parseDouble(flag, value);
        } else if (flag == "--y-min") {
            o.yMin = parseDouble(flag, value);
        } else if (flag == "--y-max") {
            o.yMax = parseDouble(flag, value);
        } else if (flag == "--full-ring") {
            o.fullRing = true;
        } else if (flag == "--width" || flag == "--height") {
            long long v = parseInt(flag, value);
            if (v < 16 || v > 16384) throw UsageError{flag + ": must be in [16, 16384]"};
            (flag == "--width" ? o.width : o.height) = static_cast<int>(v);
        } else if (flag == "--pos-error") {
            double v = parseDouble(flag, value);
            if (v < 0.0) throw UsageError{"--pos-error: must be >= 0"};
            o.posErrX = o.posErrY = v;
        } else if (flag == "--pos-error-x") {
            o.posErrX = parseDouble(flag, value);
            if (o.posErrX < 0.0) throw UsageError{"--pos-error-x: must be >= 0"};
        } else if (flag == "--pos-error-y") {
            o.posErrY = parseDouble(flag, value);
            if (o.posErrY < 0.0) throw UsageError{"--pos-error-y: must be >= 0"};
        } else if (flag == "--noise") {
            o.noise = parseDouble(flag, value);
            if (o.noise < 0.0) throw UsageError{"--noise: must be >= 0"};
        } else if (flag == "--vignette") {
            o.vignette = parseDouble(flag, value);
            if (!(o.vignette >= 0.0 && o.vignette < 1.0)) throw UsageError{"--vignette: must be in [0, 1)"};
        } else if (flag == "--exposure") {
            o.exposure = parseDouble(flag, value);
            if (!(o.exposure >= 0.0 && o.exposure < 1.0)) throw UsageError{"--exposure: must be in [0, 1)"};
        } else if (flag == "--roll") {
            o.rollDeg = parseDouble(flag, value);
            if (!(o.rollDeg >= 0.0 && o.rollDeg <= 45.0)) throw UsageError{"--roll: must be in [0, 45]"};
            o.faultColumns = true;
        } else if (flag == "--gamma") {
            o.gammaSpread = parseDouble(flag, value);
            if (!(o.gammaSpread >= 0.0 && o.gammaSpread < 1.0)) throw UsageError{"--gamma: must be in [0, 1)"};
            o.faultColumns = true;
        } else if (flag == "--blur") {
            const cv::Point2d range = parsePair(flag, value);
            if (!(range.x >= 0.0 && range.x <= range.y && range.y <= 20.0))
                throw UsageError{"--blur: needs 0 <= MIN <= MAX <= 20"};
            o.blurMin = range.x;
            o.blurMax = range.y;
            o.faultColumns = true;
        } else if (flag == "--low-texture") {
            o.lowTexture = parseDouble(flag, value);
            if (!(o.lowTexture >= 0.0 && o.lowTexture <= 1.0)) throw UsageError{"--low-texture: must be in [0, 1]"};
            o.faultColumns = true;
        } else if (flag == "--colour") {
            o.colour = true;
            o.faultColumns = true;
        } else if (flag == "--texture") {
            if (value != "painted" && value != "photo")
                throw UsageError{"--texture: expected painted or photo but got '" + value + "'"};
            o.photoTexture = value == "photo";
            o.faultColumns = true;
        } else if (flag == "--singleton") {
            o.singletons.push_back(parsePair(flag, value));
        } else if (flag == "--anchor") {
            o.anchor = parsePair(flag, value);
            o.useAnchor = true;
        } else if (flag == "--no-anchor") {
            o.useAnchor = false;
        } else if (flag == "--truth-wall") {
            o.truthWall = true;
        }
    }
    if (o.out.empty()) throw UsageError{"--out DIR is required (see --help)"};
    if (!o.fullRing && o.xMin > o.xMax) throw UsageError{"--x-min must be <= --x-max"};
    if (o.yMin > o.yMax) throw UsageError{"--y-min must be <= --y-max"};
    return true;
}

// ---------------------------------------------------------------------------
// Deterministic random streams
// ---------------------------------------------------------------------------

uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// An independent generator for (seed, purpose, index); changing one stream
// (e.g. adding a singleton) leaves the others untouched.
cv::RNG makeRng(uint64_t seed, uint64_t purpose, uint64_t index) {
    uint64_t s = splitmix64(splitmix64(splitmix64(seed) ^ purpose) ^ index);
    if (s == 0) s = 1;  // cv::RNG treats 0 specially
    return cv::RNG(s);
}

enum Purpose : uint64_t {
    kPosError = 11,
    kAnchor = 12,
    kCamera = 13,      // gain, then sensor noise
    kWall = 14,
    kFaults = 15,      // roll, gamma, blur: drawn whatever their ranges
    kLowTexture = 16,  // the faded patches of a wall piece
    kColour = 17,      // the tint of a wall piece
};

double wrap360(double a) {
    double r = std::fmod(a, 360.0);
    if (r < 0) r += 360.0;
    if (r >= 360.0) r -= 360.0;  // fmod of a tiny negative number plus 360
    return r;
}

// ---------------------------------------------------------------------------
// Survey layout
// ---------------------------------------------------------------------------

// What the camera did to one snapshot (the truth.csv columns after the positions).
struct CameraFaults {
    double rollDeg = 0;    // positive turns the picture counter-clockwise about its centre pixel
    double gain = 1;       // multiplies the linear grey level
    double gamma = 1;      // output = 255 * (linear / 255)^gamma
    double blurSigma = 0;  // Gaussian blur of the view, px
};

struct Snapshot {
    std::string name;
    double trueX = 0, trueY = 0;  // true top-left corner; trueX is not wrapped
    double recX = 0, recY = 0;    // recorded position, recX in [0,360)
    int segment = -1;             // wall segment the pixels are cut from
    CameraFaults camera;
};

// The gain is the first draw of a snapshot's camera stream; its noise follows.
double drawGain(cv::RNG& camera, const Options& o) { return 1.0 + camera.uniform(-1.0, 1.0) * o.exposure; }

CameraFaults cameraFaults(const Options& o, size_t index) {
    CameraFaults f;
    cv::RNG camera = makeRng(o.seed, kCamera, index);
    f.gain = drawGain(camera, o);
    // All three are drawn whatever the ranges, so that one flag does not move another's draws.
    cv::RNG faults = makeRng(o.seed, kFaults, index);
    f.rollDeg = faults.uniform(-1.0, 1.0) * o.rollDeg + 0.0;  // + 0.0: no "-0" in truth.csv
    f.gamma = 1.0 + faults.uniform(-1.0, 1.0) * o.gammaSpread;
    f.blurSigma = o.blurMin + faults.uniform(0.0, 1.0) * (o.blurMax - o.blurMin);
    return f;
}

std::vector<double> gridValues(double lo, double hi, double step) {
    std::vector<double> v;
    const double n = std::floor((hi - lo) / step + 1e-9);
    for (long long i = 0; i <= static_cast<long long>(n); ++i) v.push_back(lo + step * static_cast<double>(i));
    return v;
}

std::vector<double> ringValues(double step) {
    std::vector<double> v;
    for (long long i = 0; step * static_cast<double>(i) < 360.0 - 1e-9; ++i) v.push_back(step * static_cast<double>(i));
    return v;
}

std::vector<Snapshot> layoutSurvey(const Options& o) {
    const std::vector<double> xs = o.fullRing ? ringValues(o.stepX) : gridValues(o.xMin, o.xMax, o.stepX);
    const std::vector<double> ys = gridValues(o.yMin, o.yMax, o.stepY);
    const size_t total = xs.size() * ys.size() + o.singletons.size();
    if (total > 100000) throw UsageError{"survey would have " + std::to_string(total) + " snapshots (limit 100000)"};

    // The grid point that rounds to the anchor, if any (angles compared modulo 360).
    long anchorIndex = -1;
    if (o.useAnchor) {
        double best = std::numeric_limits<double>::infinity();
        for (size_t iy = 0; iy < ys.size(); ++iy)
            for (size_t ix = 0; ix < xs.size(); ++ix) {
                double dx = wrap360(xs[ix] - o.anchor.x + 180.0) - 180.0;
                double dy = ys[iy] - o.anchor.y;
                if (std::fabs(dx) < 0.5 && std::fabs(dy) < 0.5 && std::hypot(dx, dy) < best) {
                    best = std::hypot(dx, dy);
                    anchorIndex = static_cast<long>(iy * xs.size() + ix);
                }
            }
    }

    const int digits = std::max<int>(4, static_cast<int>(std::to_string(total - 1).size()));
    auto nameOf = [&](size_t i) {
        std::string n = std::to_string(i);
        return "snap_" + std::string(static_cast<size_t>(digits) - std::min<size_t>(n.size(), digits), '0') + n;
    };
    auto drawError = [&](size_t i) {
        cv::RNG rng = makeRng(o.seed, kPosError, i);
        double ex = rng.uniform(-1.0, 1.0) * o.posErrX;
        double ey = rng.uniform(-1.0, 1.0) * o.posErrY;
        return cv::Point2d(ex, ey);
    };

    std::vector<Snapshot> snaps;
    snaps.reserve(total);
    // Grid: depth-major, angle-minor order.
    for (size_t iy = 0; iy < ys.size(); ++iy)
        for (size_t ix = 0; ix < xs.size(); ++ix) {
            const size_t i = snaps.size();
            Snapshot s;
            s.name = nameOf(i);
            const cv::Point2d err = drawError(i);
            if (static_cast<long>(i) == anchorIndex) {
                // Recorded position within 0.3 of the anchor in both coordinates,
                // so it rounds to the anchor; the true position carries the usual error.
                cv::RNG rng = makeRng(o.seed, kAnchor, 0);
                s.recX = o.anchor.x + rng.uniform(-0.3, 0.3);
                s.recY = o.anchor.y + rng.uniform(-0.3, 0.3);
                s.trueX = s.recX - err.x;
                s.trueY = s.recY - err.y;
            } else {
                s.trueX = xs[ix];
                s.trueY = ys[iy];
                s.recX = s.trueX + err.x;
                s.recY = s.trueY + err.y;
            }
            s.recX = wrap360(s.recX);
            snaps.push_back(s);
        }
    // Singletons: recorded exactly where requested, true position off by the error.
    for (const cv::Point2d& p : o.singletons) {
        const size_t i = snaps.size();
        Snapshot s;
        s.name = nameOf(i);
        const cv::Point2d err = drawError(i);
        s.recX = wrap360(p.x);
        s.recY = p.y;
        s.trueX = p.x - err.x;
        s.trueY = p.y - err.y;
        snaps.push_back(s);
    }
    for (size_t i = 0; i < snaps.size(); ++i) snaps[i].camera = cameraFaults(o, i);
    return snaps;
}

// ---------------------------------------------------------------------------
// Wall texture
// ---------------------------------------------------------------------------

// A piece of wall: pixels cover angles [a0, a0 + cols/ppd) (periodic when the
// piece is the full ring) and depths [d0, d0 + rows/ppu).
struct WallSegment {
    double a0 = 0, d0 = 0;
    double colsPerDeg = 1;  // equals px_per_deg, except rounded so a full ring has whole pixels
    bool periodic = false;
    uint64_t rngIndex = 0;  // lowest snapshot index in the piece: a stable random stream per piece
    cv::Mat img;  // CV_32F grey levels, or CV_32FC3 (BGR) for a coloured wall
};

// Pads horizontally by wrapping (periodic) or reflecting, vertically by reflecting.
cv::Mat padWall(const cv::Mat& m, int p, bool periodic) {
    cv::Mat tmp, out;
    cv::copyMakeBorder(m, tmp, 0, 0, p, p, periodic ? cv::BORDER_WRAP : cv::BORDER_REFLECT_101);
    cv::copyMakeBorder(tmp, out, p, p, 0, 0, cv::BORDER_REFLECT_101);
    return out;
}

void blurWall(cv::Mat& m, double sigma, bool periodic) {
    const int p = static_cast<int>(std::ceil(sigma * 4)) + 1;
    cv::Mat padded = padWall(m, p, periodic), blurred;
    cv::GaussianBlur(padded, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT_101);
    blurred(cv::Rect(p, p, m.cols, m.rows)).copyTo(m);
}

// The random grid of one noise field over W x H pixels at about `cell` px spacing, values
// uniform in [-1, 1]; `cellX` gets the spacing across (in the periodic case a whole number
// of cells spans the width, which the grid then wraps around).
cv::Mat noiseGrid(int W, int H, double cell, bool periodic, cv::RNG& rng, double& cellX) {
    int gw;
    if (periodic) {
        gw = std::max(3, static_cast<int>(std::lround(W / cell)));
        cellX = static_cast<double>(W) / gw;
    } else {
        gw = static_cast<int>(std::floor((W - 1) / cell)) + 2;
        cellX = cell;
    }
    const int gh = static_cast<int>(std::floor((H - 1) / cell)) + 2;
    cv::Mat grid(gh, gw, CV_32F);
    rng.fill(grid, cv::RNG::UNIFORM, -1.0, 1.0);
    return grid;
}

// Adds one octave of smooth value noise: a random grid of about `cell` px
// spacing, upsampled with bicubic interpolation. In the periodic case the
// grid has a whole number of cells across the width and wraps around.
void addNoiseOctave(cv::Mat& wall, double cell, double amplitude, bool periodic, cv::RNG& rng) {
    const int W = wall.cols, H = wall.rows;
    double cellX;
    const cv::Mat grid = noiseGrid(W, H, cell, periodic, rng, cellX);
    const int p = 3;
    cv::Mat padded = padWall(grid, p, periodic);

    // Coordinates are separable; remap in row strips keeps the maps small.
    const int strip = 256;
    cv::Mat mapX(1, W, CV_32F);
    for (int c = 0; c < W; ++c) mapX.at<float>(0, c) = static_cast<float>(c / cellX + p);
    for (int r0 = 0; r0 < H; r0 += strip) {
        const int rows = std::min(strip, H - r0);
        cv::Mat mx = cv::repeat(mapX, rows, 1);
        cv::Mat my(rows, W, CV_32F);
        for (int r = 0; r < rows; ++r) my.row(r).setTo(static_cast<float>((r0 + r) / cell + p));
        cv::Mat up;
        cv::remap(padded, up, mx, my, cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
        cv::Mat dst = wall.rowRange(r0, r0 + rows);
        cv::scaleAdd(up, amplitude, dst, dst);
    }
}

// Smooth value noise in [-1, 1]-ish like addNoiseOctave's, interpolated with
// exact weights (Catmull-Rom, separable) instead of remap's 1/32-pixel table,
// so that a field that is cut at a level gives smooth outlines even when its
// cells are hundreds of pixels wide.
cv::Mat smoothNoise(cv::Size size, double cell, bool periodic, cv::RNG& rng) {
    const int W = size.width, H = size.height;
    double cellX;
    const cv::Mat grid = noiseGrid(W, H, cell, periodic, rng, cellX);
    const int p = 2;
    cv::Mat padded = padWall(grid, p, periodic);

    // Taps and weights of one axis: position t / step in grid cells, offset by the pad.
    struct Taps {
        int i0;
        double w[4];
    };
    auto taps = [&](int n, double step) {
        std::vector<Taps> out(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k) {
            const double x = k / step + p;
            const int i = static_cast<int>(std::floor(x));
            const double t = x - i;
            out[static_cast<size_t>(k)] = {i - 1,
                                           {t * ((2 - t) * t - 1) * 0.5, (t * t * (3 * t - 5) + 2) * 0.5,
                                            t * ((4 - 3 * t) * t + 1) * 0.5, (t - 1) * t * t * 0.5}};
        }
        return out;
    };
    const std::vector<Taps> tx = taps(W, cellX), ty = taps(H, cell);
    cv::Mat rows(padded.rows, W, CV_32F);
    for (int r = 0; r < padded.rows; ++r) {
        const float* g = padded.ptr<float>(r);
        float* o = rows.ptr<float>(r);
        for (int c = 0; c < W; ++c) {
            const Taps& k = tx[static_cast<size_t>(c)];
            o[c] = static_cast<float>(k.w[0] * g[k.i0] + k.w[1] * g[k.i0 + 1] + k.w[2] * g[k.i0 + 2] + k.w[3] * g[k.i0 + 3]);
        }
    }
    cv::Mat out(H, W, CV_32F);
    for (int r = 0; r < H; ++r) {
        const Taps& k = ty[static_cast<size_t>(r)];
        const float* a = rows.ptr<float>(k.i0);
        const float* b = rows.ptr<float>(k.i0 + 1);
        const float* c2 = rows.ptr<float>(k.i0 + 2);
        const float* d = rows.ptr<float>(k.i0 + 3);
        float* o = out.ptr<float>(r);
        for (int c = 0; c < W; ++c)
            o[c] = static_cast<float>(k.w[0] * a[c] + k.w[1] * b[c] + k.w[2] * c2[c] + k.w[3] * d[c]);
    }
    return out;
}

// Draws features into `layer` (grey-level offsets added to the wall later).
// Shapes near the left/right edge of a periodic wall are drawn again shifted
// by the wall width so they continue across the seam.
class FeaturePainter {
public:
    FeaturePainter(cv::Mat& layer, bool periodic, cv::RNG& rng) : layer_(layer), periodic_(periodic), rng_(rng) {}

    // Large, faint patches (to be blurred strongly afterwards).
    void paintStains() {
        for (int i = 0, n = count(25); i < n; ++i) stain();
    }

    // Round features only: blobs, pits and specks.
    void paintBlobs() {
        for (int i = 0, n = count(200); i < n; ++i) blob();
        for (int i = 0, n = count(120); i < n; ++i) pit();
        for (int i = 0, n = count(300); i < n; ++i) speck();
    }

    // Sharp features: blobs, pits, cracks, scratches, rectangles, specks, marks.
    void paint() {
        for (int i = 0, n = count(140); i < n; ++i) blob();
        for (int i = 0, n = count(90); i < n; ++i) pit();
        for (int i = 0, n = count(22); i < n; ++i) crack();
        for (int i = 0, n = count(8); i < n; ++i) scratch();
        for (int i = 0, n = count(70); i < n; ++i) rect();
        for (int i = 0, n = count(400); i < n; ++i) speck();
        for (int i = 0, n = count(10); i < n; ++i) text();
    }

private:
    cv::Mat& layer_;
    bool periodic_;
    cv::RNG& rng_;

    int count(double perMpx) const {
        return static_cast<int>(std::lround(perMpx * static_cast<double>(layer_.cols) * layer_.rows / 1e6));
    }
    double sign() { return rng_.uniform(0, 2) ? 1.0 : -1.0; }
    double delta(double lo, double hi) { return sign() * rng_.uniform(lo, hi); }
    cv::Point2d anywhere() { return {rng_.uniform(0.0, double(layer_.cols)), rng_.uniform(0.0, double(layer_.rows))}; }

    // Runs `draw(offset)` for each horizontal copy that can touch the image.
    template <typename F>
    void withCopies(double xLo, double xHi, F draw) {
        draw(0.0);
        if (!periodic_) return;
        const double W = layer_.cols;
        if (xLo < 0) draw(W);
        if (xHi >= W) draw(-W);
    }

    static constexpr int kShift = 4;  // sub-pixel bits for drawing
    static cv::Point fx(cv::Point2d p, double dx) {
        return {static_cast<int>(std::lround((p.x + dx) * (1 << kShift))), static_cast<int>(std::lround(p.y * (1 << kShift)))};
    }

    void ellipse(cv::Point2d c, cv::Size2d axes, double angle, double value, int thickness) {
        const double r = std::max(axes.width, axes.height) + thickness + 1;
        withCopies(c.x - r, c.x + r, [&](double dx) {
            cv::ellipse(layer_, fx(c, dx),
                        cv::Size(static_cast<int>(axes.width * (1 << kShift)), static_cast<int>(axes.height * (1 << kShift))),
                        angle, 0, 360, cv::Scalar(value), thickness, cv::LINE_8, kShift);
        });
    }

    void polyline(const std::vector<cv::Point2d>& pts, double value, int thickness, bool filled) {
        double lo = 1e30, hi = -1e30;
        for (auto& p : pts) lo = std::min(lo, p.x), hi = std::max(hi, p.x);
        withCopies(lo - thickness, hi + thickness, [&](double dx) {
            std::vector<cv::Point> q;
            for (auto& p : pts) q.push_back(fx(p, dx));
            if (filled) {
                cv::fillPoly(layer_, std::vector<std::vector<cv::Point>>{q}, cv::Scalar(value), cv::LINE_8, kShift);
            } else {
                cv::polylines(layer_, q, false, cv::Scalar(value), thickness, cv::LINE_8, kShift);
            }
        });
    }

    // Large faint discoloured patch with an irregular outline.
    void stain() {
        cv::Point2d c = anywhere();
        const double r = rng_.uniform(40.0, 160.0);
        std::vector<cv::Point2d> pts;
        const int n = rng_.uniform(7, 14);
        for (int k = 0; k < n; ++k) {
            double a = 2 * CV_PI * k / n + rng_.uniform(-0.2, 0.2);
            double rr = r * rng_.uniform(0.55, 1.0);
            pts.push_back({c.x + rr * std::cos(a), c.y + rr * std::sin(a)});
        }
        polyline(pts, delta(8, 22), 1, true);
    }

    // Dark or bright ellipse, sometimes with a rim of the opposite tone.
    void blob() {
        cv::Point2d c = anywhere();
        const double a = std::exp(rng_.uniform(std::log(2.5), std::log(30.0)));
        const double b = a * rng_.uniform(0.4, 1.0);
        const double ang = rng_.uniform(0.0, 180.0);
        const double v = delta(25, 75);
        ellipse(c, {a, b}, ang, v, cv::FILLED);
        if (rng_.uniform(0.0, 1.0) < 0.3) ellipse(c, {a, b}, ang, -0.6 * v, std::max(1, static_cast<int>(a / 6)));
    }

    // Small dark hole with a bright lip below it (as if lit from above).
    void pit() {
        cv::Point2d c = anywhere();
        const double r = rng_.uniform(1.5, 6.0);
        ellipse({c.x, c.y + r * 0.35}, {r * 1.1, r * 1.1}, 0, rng_.uniform(25.0, 50.0), cv::FILLED);
        ellipse(c, {r, r}, 0, -rng_.uniform(50.0, 90.0), cv::FILLED);
    }

    // Dark random-walk polyline, occasionally branching.
    void crack() {
        cv::Point2d p = anywhere();
        double dir = rng_.uniform(0.0, 2 * CV_PI);
        const double v = -rng_.uniform(40.0, 90.0);
        const int thick = rng_.uniform(1, 4);
        const int segs = rng_.uniform(6, 30);
        std::vector<cv::Point2d> pts{p};
        for (int k = 0; k < segs; ++k) {
            dir += rng_.uniform(-0.7, 0.7);
            const double len = rng_.uniform(5.0, 25.0);
            p += cv::Point2d(len * std::cos(dir), len * std::sin(dir));
            pts.push_back(p);
            if (rng_.uniform(0.0, 1.0) < 0.08) {
                std::vector<cv::Point2d> branch{p};
                cv::Point2d q = p;
                double d2 = dir + sign() * rng_.uniform(0.5, 1.2);
                for (int j = 0, m = rng_.uniform(2, 8); j < m; ++j) {
                    d2 += rng_.uniform(-0.5, 0.5);
                    const double l2 = rng_.uniform(4.0, 15.0);
                    q += cv::Point2d(l2 * std::cos(d2), l2 * std::sin(d2));
                    branch.push_back(q);
                }
                polyline(branch, v * 0.8, 1, false);
            }
        }
        polyline(pts, v, thick, false);
    }

    // Long, faint, nearly straight line.
    void scratch() {
        cv::Point2d a = anywhere();
        const double dir = rng_.uniform(0.0, 2 * CV_PI);
        const double len = rng_.uniform(80.0, 400.0);
        cv::Point2d b = a + cv::Point2d(len * std::cos(dir), len * std::sin(dir));
        cv::Point2d m = (a + b) * 0.5 + cv::Point2d(rng_.uniform(-10.0, 10.0), rng_.uniform(-10.0, 10.0));
        polyline({a, m, b}, delta(12, 30), 1, false);
    }

    // Small filled or outlined, possibly rotated, rectangle.
    void rect() {
        cv::Point2d c = anywhere();
        const double w = rng_.uniform(3.0, 22.0), h = rng_.uniform(3.0, 22.0);
        const double ang = rng_.uniform(0, 4) == 0 ? rng_.uniform(0.0, CV_PI) : 0.0;
        std::vector<cv::Point2d> pts;
        const double ca = std::cos(ang), sa = std::sin(ang);
        const int corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (const auto& k : corners) {
            const double u = k[0], v = k[1];
            pts.push_back({c.x + 0.5 * (u * w * ca - v * h * sa), c.y + 0.5 * (u * w * sa + v * h * ca)});
        }
        const bool filled = rng_.uniform(0.0, 1.0) < 0.6;
        if (!filled) pts.push_back(pts.front());
        polyline(pts, delta(30, 80), rng_.uniform(1, 3), filled);
    }

    // Tiny dot.
    void speck() {
        cv::Point2d c = anywhere();
        const double r = rng_.uniform(0.6, 2.2);
        ellipse(c, {r, r}, 0, delta(30, 90), cv::FILLED);
    }

    // Short run of painted characters (survey markings, stencils).
    void text() {
        static const char kChars[] = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789-/";
        std::string s;
        for (int k = 0, n = rng_.uniform(2, 7); k < n; ++k) s += kChars[rng_.uniform(0, int(sizeof(kChars) - 1))];
        const int fonts[] = {cv::FONT_HERSHEY_SIMPLEX, cv::FONT_HERSHEY_PLAIN, cv::FONT_HERSHEY_DUPLEX,
                             cv::FONT_HERSHEY_COMPLEX};
        const int font = fonts[rng_.uniform(0, 4)];
        const double scale = rng_.uniform(0.6, 2.0);
        const int thick = rng_.uniform(1, 4);
        int base = 0;
        const cv::Size sz = cv::getTextSize(s, font, scale, thick, &base);
        const cv::Point2d org = anywhere();
        const double v = delta(45, 90);
        withCopies(org.x, org.x + sz.width, [&](double dx) {
            cv::putText(layer_, s, cv::Point(static_cast<int>(std::lround(org.x + dx)), static_cast<int>(std::lround(org.y))),
                        font, scale, cv::Scalar(v), thick, cv::LINE_8);
        });
    }
};

void paintWall(WallSegment& seg, cv::RNG& rng) {
    cv::Mat& wall = seg.img;
    wall.setTo(cv::Scalar(118.0));
    // Octaves from coarse shading to fine grain (cell size px, amplitude).
    const std::pair<double, double> octaves[] = {{600, 28}, {220, 20}, {80, 16}, {28, 12}, {10, 10}, {4, 9}, {2, 6}};
    for (auto [cell, amp] : octaves) addNoiseOctave(wall, cell, amp, seg.periodic, rng);

    cv::Mat stains(wall.size(), CV_32F, cv::Scalar(0));
    FeaturePainter(stains, seg.periodic, rng).paintStains();
    blurWall(stains, 6.0, seg.periodic);
    wall += stains;

    cv::Mat layer(wall.size(), CV_32F, cv::Scalar(0));
    FeaturePainter(layer, seg.periodic, rng).paint();
    blurWall(layer, 0.9, seg.periodic);
    wall += layer;
    blurWall(wall, 0.6, seg.periodic);
}

// A texture nearer to a photograph of rock or concrete: value noise at every
// scale from 512 px down to 2 px with amplitude growing as cell^0.45, grain
// boundaries (a medium-scale field cut into bands, each band a tone of its
// own, so that tones step sharply where the field crosses a band's edge), and
// blobs, pits and specks.
void paintPhotoWall(WallSegment& seg, cv::RNG& rng) {
    cv::Mat& wall = seg.img;
    wall.setTo(cv::Scalar(118.0));
    for (double cell = 512; cell >= 2; cell /= 2) addNoiseOctave(wall, cell, 2.2 * std::pow(cell, 0.45), seg.periodic, rng);

    const cv::Mat field = smoothNoise(wall.size(), 90, seg.periodic, rng) + 0.4 * smoothNoise(wall.size(), 30, seg.periodic, rng);
    constexpr int kBands = 24;  // the field spans about [-1.4, 1.4]: about 3 bands per unit
    float tone[kBands];
    for (float& t : tone) t = static_cast<float>(rng.uniform(-18.0, 18.0));
    cv::Mat grains(wall.size(), CV_32F);
    for (int r = 0; r < wall.rows; ++r) {
        const float* f = field.ptr<float>(r);
        float* g = grains.ptr<float>(r);
        for (int c = 0; c < wall.cols; ++c) {
            const int band = static_cast<int>(std::floor(f[c] * 3.0f)) + kBands / 2;
            g[c] = tone[std::clamp(band, 0, kBands - 1)];
        }
    }
    blurWall(grains, 0.7, seg.periodic);
    wall += grains;

    cv::Mat layer(wall.size(), CV_32F, cv::Scalar(0));
    FeaturePainter(layer, seg.periodic, rng).paintBlobs();
    blurWall(layer, 0.9, seg.periodic);
    wall += layer;
    blurWall(wall, 0.6, seg.periodic);
}

// The wall's smooth level: a Gaussian blur of `sigma` px, done at a reduced
// scale when sigma is large.
cv::Mat smoothLevel(const cv::Mat& wall, double sigma, bool periodic) {
    const int shrink = std::max(1, static_cast<int>(sigma / 4));
    cv::Mat small;
    cv::resize(wall, small, cv::Size(std::max(1, wall.cols / shrink), std::max(1, wall.rows / shrink)), 0, 0, cv::INTER_AREA);
    blurWall(small, sigma * small.cols / wall.cols, periodic);
    cv::Mat smooth;
    cv::resize(small, smooth, wall.size(), 0, 0, cv::INTER_LINEAR);
    return smooth;
}

// Fades the detail of `fraction` of the piece's area. A smooth random field of
// patches about `patchPx` across is cut at the level that leaves that share of
// the piece above it; there the wall keeps its smooth level and 5% of its
// detail (the wall minus its smooth level), with a soft edge around.
void fadeDetail(WallSegment& seg, double fraction, double patchPx, double smoothSigma, cv::RNG& rng) {
    constexpr double kKept = 0.05;
    constexpr float kEdge = 0.08f;  // width of the soft edge, in field units
    cv::Mat& wall = seg.img;
    const cv::Mat field =
        smoothNoise(wall.size(), patchPx, seg.periodic, rng) + 0.3 * smoothNoise(wall.size(), patchPx / 3, seg.periodic, rng);

    // The level with `fraction` of the field above it, from an even subsample.
    const int stride = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(field.total()) / 250000.0)));
    std::vector<float> sample;
    for (int r = 0; r < field.rows; r += stride)
        for (int c = 0; c < field.cols; c += stride) sample.push_back(field.at<float>(r, c));
    const size_t at = std::min(sample.size() - 1, static_cast<size_t>((1.0 - fraction) * static_cast<double>(sample.size())));
    std::nth_element(sample.begin(), sample.begin() + static_cast<long>(at), sample.end());
    const float level = sample[at];

    const cv::Mat smooth = smoothLevel(wall, smoothSigma, seg.periodic);
    for (int r = 0; r < wall.rows; ++r) {
        const float* f = field.ptr<float>(r);
        const float* s = smooth.ptr<float>(r);
        float* w = wall.ptr<float>(r);
        for (int c = 0; c < wall.cols; ++c) {
            float m = 1.0f;
            if (fraction < 1.0) {
                const float t = std::clamp((f[c] - level) / kEdge + 0.5f, 0.0f, 1.0f);
                m = t * t * (3.0f - 2.0f * t);
            }
            w[c] = s[c] + static_cast<float>(1.0 - (1.0 - kKept) * m) * (w[c] - s[c]);
        }
    }
}

// Gives the grey wall L colour without changing its luma: B = L + cb, R = L + cr
// and G = L - (0.299 cr + 0.114 cb) / 0.587, so 0.299 R + 0.587 G + 0.114 B = L.
// The tints cr and cb are smooth fields over three scales plus a share of the
// grey level's departure from the base, so that features are tinted too.
void tintWall(WallSegment& seg, cv::RNG& rng) {
    const cv::Mat& grey = seg.img;
    cv::Mat cr(grey.size(), CV_32F, cv::Scalar(0)), cb(grey.size(), CV_32F, cv::Scalar(0));
    const std::pair<double, double> octaves[] = {{500, 14}, {150, 9}, {40, 5}};
    for (auto [cell, amp] : octaves) {
        addNoiseOctave(cr, cell, amp, seg.periodic, rng);
        addNoiseOctave(cb, cell, amp, seg.periodic, rng);
    }
    cv::scaleAdd(grey - 118.0, 0.15, cr, cr);
    cv::scaleAdd(grey - 118.0, -0.12, cb, cb);
    cv::Mat g;
    cv::addWeighted(cr, -0.299 / 0.587, cb, -0.114 / 0.587, 0.0, g);
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{grey + cb, grey + g, grey + cr}, bgr);
    seg.img = bgr;
}

// How far, in snapshot pixels, the camera samples the wall outside a
// snapshot's rectangle: the corners of the largest roll, the blur kernel, and
// a little for interpolation.
cv::Size2d cameraReachPx(const Options& o) {
    const double a = o.rollDeg * CV_PI / 180.0;
    const double hw = (o.width - 1) * 0.5, hh = (o.height - 1) * 0.5;
    const double blur = o.blurMax > 0 ? std::ceil(4.0 * o.blurMax) + 1.0 : 0.0;
    return {hw * std::cos(a) + hh * std::sin(a) - hw + blur + 2.0, hw * std::sin(a) + hh * std::cos(a) - hh + blur + 2.0};
}

// Groups snapshots into wall segments: snapshots whose depth ranges overlap
// (with a margin) share one segment; within a segment the angular extent is
// the smallest arc covering all of them, or the full ring when that arc
// leaves no gap.
std::vector<WallSegment> buildWall(const Options& o, std::vector<Snapshot>& snaps, double ppd, double ppu) {
    const cv::Size2d reach = cameraReachPx(o);
    const double marginY = std::max(0.05 * o.fovH + 4.0 / ppu, reach.height / ppu);
    const double marginX = std::max(0.05 * o.fovW + 4.0 / ppd, reach.width / ppd);

    std::vector<size_t> order(snaps.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return snaps[a].trueY < snaps[b].trueY; });

    std::vector<std::vector<size_t>> groups;
    double groupEnd = -std::numeric_limits<double>::infinity();
    for (size_t i : order) {
        const double lo = snaps[i].trueY - marginY, hi = snaps[i].trueY + o.fovH + marginY;
        if (groups.empty() || lo > groupEnd) groups.emplace_back();
        groups.back().push_back(i);
        groupEnd = std::max(groupEnd, hi);
    }

    std::vector<WallSegment> segs;
    double totalPx = 0;  // the wall is held as float images; keep it to a few hundred MB
    for (size_t g = 0; g < groups.size(); ++g) {
        const auto& members = groups[g];
        double d0 = std::numeric_limits<double>::infinity(), d1 = -d0;
        // Arcs [start, start + len) on the circle.
        std::vector<std::pair<double, double>> arcs;
        for (size_t i : members) {
            d0 = std::min(d0, snaps[i].trueY - marginY);
            d1 = std::max(d1, snaps[i].trueY + o.fovH + marginY);
            arcs.push_back({wrap360(snaps[i].trueX - marginX), o.fovW + 2 * marginX});
        }
        std::sort(arcs.begin(), arcs.end());
        // Largest uncovered gap on the circle.
        double bestGap = 0, bestStart = 0;
        // Arcs that run past 360 also cover the start of the circle.
        double reach = arcs[0].first + arcs[0].second;
        for (auto& a : arcs) reach = std::max(reach, a.first + a.second - 360.0);
        for (size_t k = 1; k <= arcs.size(); ++k) {
            const double nextStart = k < arcs.size() ? arcs[k].first : arcs[0].first + 360.0;
            if (nextStart - reach > bestGap) {
                bestGap = nextStart - reach;
                bestStart = wrap360(nextStart);
            }
            if (k < arcs.size()) reach = std::max(reach, arcs[k].first + arcs[k].second);
        }

        WallSegment seg;
        seg.d0 = d0;
        const double spanDeg = 360.0 - bestGap;
        seg.periodic = bestGap * ppd < 8.0;
        seg.a0 = seg.periodic ? 0.0 : bestStart;
        const double cols = seg.periodic ? std::round(360.0 * ppd) : std::ceil(spanDeg * ppd) + 2;
        seg.colsPerDeg = seg.periodic ? cols / 360.0 : ppd;
        const double rows = std::ceil((d1 - d0) * ppu) + 2;
        const double channels = o.colour ? 3.0 : 1.0;
        totalPx += cols * rows * channels;
        if (cols * rows * channels > 60e6 || totalPx > 120e6)
            throw UsageError{"wall piece of " + std::to_string(static_cast<long long>(cols)) + "x" +
                             std::to_string(static_cast<long long>(rows)) + " px makes the wall too large; lower the pixel scale or the depth range"};
        seg.img.create(static_cast<int>(rows), static_cast<int>(cols), CV_32F);
        seg.rngIndex = *std::min_element(members.begin(), members.end());
        for (size_t i : members) snaps[i].segment = static_cast<int>(g);
        segs.push_back(std::move(seg));
    }

    // Painting dominates the run time; pieces are independent.
    cv::parallel_for_(cv::Range(0, static_cast<int>(segs.size())), [&](const cv::Range& r) {
        for (int g = r.start; g < r.end; ++g) {
            WallSegment& seg = segs[g];
            cv::RNG rng = makeRng(o.seed, kWall, seg.rngIndex);
            if (o.photoTexture)
                paintPhotoWall(seg, rng);
            else
                paintWall(seg, rng);
            if (o.lowTexture > 0) {
                cv::RNG patches = makeRng(o.seed, kLowTexture, seg.rngIndex);
                fadeDetail(seg, o.lowTexture, 2.0 * std::max(o.width, o.height), 0.1 * std::min(o.width, o.height), patches);
            }
            if (o.colour) {
                cv::RNG tint = makeRng(o.seed, kColour, seg.rngIndex);
                tintWall(seg, tint);
            }
        }
    });
    return segs;
}

// ---------------------------------------------------------------------------
// Camera
// ---------------------------------------------------------------------------

cv::Mat renderSnapshot(const Options& o, const Snapshot& s, const WallSegment& seg, double ppd, double ppu, size_t index) {
    const int W = o.width, H = o.height;
    const CameraFaults& f = s.camera;
    // The view is rendered with a border as wide as the blur kernel reaches, then cut.
    const int pad = f.blurSigma > 0 ? static_cast<int>(std::ceil(4.0 * f.blurSigma)) + 1 : 0;
    const int VW = W + 2 * pad, VH = H + 2 * pad;
    // Snapshot pixel (c, r) without roll shows angle trueX + c/ppd and depth trueY + r/ppu;
    // wall pixel (j, i) shows angle a0 + j/colsPerDeg and depth d0 + i/ppu.
    const double u0 = wrap360(s.trueX - seg.a0);
    const double y0 = (s.trueY - seg.d0) * ppu;
    const double wallCols = seg.img.cols;
    auto wallColumn = [&](double c) {
        double x = (u0 + c / ppd) * seg.colsPerDeg;
        if (seg.periodic) {
            x = std::fmod(x, wallCols);
            if (x < 0) x += wallCols;
        }
        return static_cast<float>(x);
    };
    cv::Mat mx(VH, VW, CV_32F), my(VH, VW, CV_32F);
    if (f.rollDeg == 0) {
        for (int c = 0; c < VW; ++c) mx.at<float>(0, c) = wallColumn(c - pad);
        for (int r = 1; r < VH; ++r) mx.row(0).copyTo(mx.row(r));
        for (int r = 0; r < VH; ++r) my.row(r).setTo(static_cast<float>(y0 + (r - pad)));
    } else {
        // Pixel p shows what the unrolled view shows at q = centre + R(roll)(p - centre).
        const double a = f.rollDeg * CV_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
        const double cx = (W - 1) * 0.5, cy = (H - 1) * 0.5;
        for (int r = 0; r < VH; ++r) {
            float* px = mx.ptr<float>(r);
            float* py = my.ptr<float>(r);
            const double dy = r - pad - cy;
            for (int c = 0; c < VW; ++c) {
                const double dx = c - pad - cx;
                px[c] = wallColumn(cx + ca * dx - sa * dy);
                py[c] = static_cast<float>(y0 + cy + sa * dx + ca * dy);
            }
        }
    }
    cv::Mat img;
    cv::remap(seg.img, img, mx, my, cv::INTER_LINEAR, seg.periodic ? cv::BORDER_WRAP : cv::BORDER_REFLECT_101);
    if (pad > 0) {
        cv::Mat blurred;
        const int k = 2 * (pad - 1) + 1;
        cv::GaussianBlur(img, blurred, cv::Size(k, k), f.blurSigma, f.blurSigma, cv::BORDER_REFLECT_101);
        img = blurred(cv::Rect(pad, pad, W, H)).clone();
    }

    cv::RNG rng = makeRng(o.seed, kCamera, index);
    const double gain = drawGain(rng, o);
    // Vignetting: factor 1 at the centre, (1 - strength) at the corners, quadratic in radius.
    const int channels = img.channels();
    const double cx = (W - 1) * 0.5, cy = (H - 1) * 0.5, r2max = cx * cx + cy * cy;
    for (int r = 0; r < H; ++r) {
        float* p = img.ptr<float>(r);
        const double dy2 = (r - cy) * (r - cy);
        for (int c = 0; c < W; ++c) {
            const double d2 = (c - cx) * (c - cx) + dy2;
            for (int k = 0; k < channels; ++k) {
                float& v = p[c * channels + k];
                v = static_cast<float>(v * gain * (1.0 - o.vignette * d2 / r2max));
            }
        }
    }
    if (f.gamma != 1.0) {
        img = cv::max(img, 0.0) * (1.0 / 255.0);
        cv::pow(img, f.gamma, img);
        img *= 255.0;
    }
    if (o.noise > 0) {
        cv::Mat n(H, W, img.type());
        rng.fill(n, cv::RNG::NORMAL, 0.0, o.noise);
        img += n;
    }
    cv::Mat out;
    img.convertTo(out, CV_8U);  // rounds and saturates to 0..255
    return out;
}

std::string jsonFor(const Options& o, const Snapshot& s) {
    Json::Value root;
    root["depthPos"]["x"] = s.recX;
    root["depthPos"]["y"] = s.recY;
    root["rectangle"]["w"] = o.fovW;
    root["rectangle"]["h"] = o.fovH;
    Json::StreamWriterBuilder b;
    b["indentation"] = "  ";
    b["precision"] = 6;
    b["precisionType"] = "decimal";
    return Json::writeString(b, root) + "\n";
}

bool writeText(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

// The truth of the survey's grey levels: every wall piece as a camera with gain 1, gamma 1
// and no vignette, blur, noise or roll sees it, rounded and saturated to 8 bits as the
// snapshots are, at the snapshots' own scale, one truth_wall_K.png per piece, and
// truth_wall.csv saying where each lies. The table is CSV, not JSON: the mosaic tool takes
// every .json file of the directory for a sidecar.
//
// Positions name the corner of a snapshot's first pixel: a snapshot at true (x, y) shows
// at the centre of its pixel (c, r) the wall at (x + (c + 0.5) / px_per_deg,
// y + (r + 0.5) / px_per_unit). Inside, the camera samples the wall piece at
// (x - a0) * colsPerDeg + c, so the centre of the piece's column j lies at angle
// a0 + j / colsPerDeg + 0.5 / px_per_deg, and likewise for rows.
bool writeTruthWall(const fs::path& dir, const std::vector<WallSegment>& segs, double ppd, double ppu) {
    std::ostringstream csv;
    csv << "file,first_angle_deg,first_depth,px_per_deg,px_per_unit,cols,rows,full_turn\n";
    char line[512];
    for (size_t k = 0; k < segs.size(); ++k) {
        const WallSegment& seg = segs[k];
        const std::string file = "truth_wall_" + std::to_string(k) + ".png";
        cv::Mat levels;
        seg.img.convertTo(levels, CV_8U);  // rounds and saturates to 0..255
        bool ok = false;
        try {
            ok = cv::imwrite((dir / file).string(), levels);
        } catch (const cv::Exception&) {
            ok = false;
        }
        if (!ok) return false;
        std::snprintf(line, sizeof line, "%s,%.9f,%.9f,%.9f,%.9f,%d,%d,%d\n", file.c_str(),
                      wrap360(seg.a0 + 0.5 / ppd), seg.d0 + 0.5 / ppu, seg.colsPerDeg, ppu, seg.img.cols,
                      seg.img.rows, seg.periodic ? 1 : 0);
        csv << line;
    }
    return writeText(dir / "truth_wall.csv", csv.str());
}

// Warns when the directory holds sidecars this run did not write: the mosaic
// tool reads every .json file in it.
void warnAboutStrays(const fs::path& dir, const std::vector<Snapshot>& snaps) {
    std::vector<std::string> ours;
    for (auto& s : snaps) ours.push_back(s.name + ".json");
    std::sort(ours.begin(), ours.end());
    size_t strays = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().extension() != ".json") continue;
        if (!std::binary_search(ours.begin(), ours.end(), e.path().filename().string())) ++strays;
    }
    if (strays)
        std::cerr << "make_survey: warning: " << dir.string() << " also holds " << strays
                  << " other .json file(s) from elsewhere\n";
}

void warnAboutSingletons(const Options& o, const std::vector<Snapshot>& snaps) {
    const size_t firstSingleton = snaps.size() - o.singletons.size();
    for (size_t i = firstSingleton; i < snaps.size(); ++i)
        for (size_t j = 0; j < snaps.size(); ++j) {
            if (i == j) continue;
            if (std::fabs(snaps[i].recX - snaps[j].recX) < 0.8 * o.fovW &&
                std::fabs(snaps[i].recY - snaps[j].recY) < 0.9 * o.fovH) {
                std::cerr << "make_survey: warning: singleton " << snaps[i].name << " has neighbour " << snaps[j].name
                          << "\n";
                break;
            }
        }
}

int run(const Options& o) {
    const double ppd = o.width / o.fovW;
    const double ppu = o.height / o.fovH;

    std::vector<Snapshot> snaps = layoutSurvey(o);
    warnAboutSingletons(o, snaps);
    std::vector<WallSegment> segs = buildWall(o, snaps, ppd, ppu);

    const fs::path dir(o.out);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        std::cerr << "make_survey: cannot create directory " << dir.string() << ": " << ec.message() << "\n";
        return 1;
    }

    std::atomic<int> failures{0};
    cv::parallel_for_(cv::Range(0, static_cast<int>(snaps.size())), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            const Snapshot& s = snaps[i];
            cv::Mat img = renderSnapshot(o, s, segs[s.segment], ppd, ppu, static_cast<size_t>(i));
            const fs::path png = dir / (s.name + ".png");
            bool ok = false;
            try {
                ok = cv::imwrite(png.string(), img);
            } catch (const cv::Exception&) {
                ok = false;
            }
            ok = ok && writeText(dir / (s.name + ".json"), jsonFor(o, s));
            if (!ok) ++failures;
        }
    });
    if (failures) {
        std::cerr << "make_survey: failed to write " << failures << " snapshot(s) into " << dir.string() << "\n";
        return 1;
    }

    std::ostringstream csv;
    csv << "name,true_x,true_y,recorded_x,recorded_y" << (o.faultColumns ? ",roll_deg,gain,gamma,blur_sigma" : "")
        << "\n";
    char line[256];
    for (auto& s : snaps) {
        std::snprintf(line, sizeof line, "%s,%.6f,%.6f,%.6f,%.6f", s.name.c_str(), wrap360(s.trueX), s.trueY, s.recX,
                      s.recY);
        csv << line;
        if (o.faultColumns) {
            std::snprintf(line, sizeof line, ",%.6f,%.6f,%.6f,%.6f", s.camera.rollDeg, s.camera.gain, s.camera.gamma,
                          s.camera.blurSigma);
            csv << line;
        }
        csv << "\n";
    }
    if (!writeText(dir / "truth.csv", csv.str())) {
        std::cerr << "make_survey: cannot write " << (dir / "truth.csv").string() << "\n";
        return 1;
    }
    if (o.truthWall && !writeTruthWall(dir, segs, ppd, ppu)) {
        std::cerr << "make_survey: cannot write the true wall into " << dir.string() << "\n";
        return 1;
    }
    warnAboutStrays(dir, snaps);
    std::cout << "wrote " << snaps.size() << " snapshots to " << dir.string() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        if (!parseArgs(argc, argv, o)) {
            printHelp(std::cout);
            return 0;
        }
        return run(o);
    } catch (const UsageError& e) {
        std::cerr << "make_survey: " << e.message << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "make_survey: error: " << e.what() << "\n";
        return 1;
    }
}
