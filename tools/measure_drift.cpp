// measure_drift: how far the mosaic assembly places tiles from where they belong.
//
// Usage: measure_drift SURVEY_DIR [--tile W H] [--work DIR] [--bin DEG] [--per-tile]
// (options before or after SURVEY_DIR; --help lists them)
//
// SURVEY_DIR is a survey written by make_survey: snapshots, sidecars and truth.csv
// (name,true_x,true_y,recorded_x,recorded_y). The program catalogues the directory and
// runs the assembly (PointBase::cumdump) with tiles of W x H pixels (770 x 605 by
// default, as the main program does), without windows, writing its logs and images into
// DIR (a fresh directory under the system's temporary directory by default; kept, so
// that the mosaic can be looked at). It observes every tile placement and measures, for
// each tile placed by warped blending or by the edge-template fallback, the error of its
// top-left corner on the canvas against its true place relative to its group's anchor:
//
//   placed  = window origin + affineModel * (0, 0, 1)     (warped)
//           = window origin + matchLoc                    (template)
//   true    = anchor grid position + (true tile - true anchor) * pixel scale
//
// The pixel scale is exact: make_survey renders snapshots at width / fov_w pixels per
// degree and the tile preparation resizes them to the tile width, so one degree is
// tileW / fov_w canvas pixels and one depth unit tileH / fov_h (tile size after the
// assembly's own reduction of large tiles). The recorded positions do not enter the
// measure, only the grid error printed for comparison.
//
// Angles wrap: on a full ring a tile may be registered one turn away from its anchor (the
// canvas spans 360 degrees plus one tile), so the horizontal error is reduced modulo one
// turn, tileW * 360 / fov_w pixels, into [-turn/2, turn/2). The angular distance of a tile
// from its anchor is its true angle difference, taken on the turn the tile was placed on.
//
// Output: one line per measured tile with --per-tile, then for all tiles and for bins of
// DEG degrees of angular distance (60 by default): count, median, 95th percentile
// (nearest rank) and maximum of the error length in pixels, and the mean signed errors.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "catalogue/point_base.h"
#include "command_line/command_line.h"
#include "mosaic/canvas_geometry.h"
#include "mosaic/mosaic_report.h"

namespace fs = std::filesystem;
using namespace unroll;

namespace {

// The tile size the main program assembles with.
constexpr int kDefaultTileW = 770;
constexpr int kDefaultTileH = 605;
constexpr double kDefaultBinDeg = 60.0;
constexpr double kPercentile = 0.95;

struct Truth {
    double x = 0, y = 0;  // true top-left corner, angle in [0, 360)
};

struct Measure {
    std::string name;
    TilePlacement::Path path;
    int group = 0;
    double distanceDeg = 0;    // true angle difference from the anchor, on the placed turn
    double depthDistance = 0;  // true depth difference from the anchor
    double ex = 0, ey = 0;     // placed minus true, canvas pixels
    double gridEx = 0, gridEy = 0;  // grid position minus true (the recorded position's error)
    double scale = 1, rotationDeg = 0;  // of the affine model (warped only)
    double error() const { return std::hypot(ex, ey); }
};

std::map<std::string, Truth> readTruth(const fs::path& csv) {
    std::map<std::string, Truth> truth;
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, x, y;
        if (std::getline(fields, name, ',') && std::getline(fields, x, ',') &&
            std::getline(fields, y, ','))
            truth[name] = {std::stod(x), std::stod(y)};
    }
    return truth;
}

// Reduces v into [-period / 2, period / 2).
double centred(double v, double period) {
    return v - period * std::floor(v / period + 0.5);
}

struct Stats {
    size_t n = 0;
    double median = 0, p95 = 0, max = 0, meanEx = 0, meanEy = 0;
};

Stats statsOf(const std::vector<const Measure*>& ms) {
    Stats s;
    s.n = ms.size();
    if (ms.empty()) return s;
    std::vector<double> e;
    for (const Measure* m : ms) {
        e.push_back(m->error());
        s.meanEx += m->ex / ms.size();
        s.meanEy += m->ey / ms.size();
    }
    std::sort(e.begin(), e.end());
    const size_t n = e.size();
    s.median = n % 2 ? e[n / 2] : (e[n / 2 - 1] + e[n / 2]) / 2;
    s.p95 = e[static_cast<size_t>(std::ceil(kPercentile * n)) - 1];
    s.max = e.back();
    return s;
}

void printStats(const std::string& label, const Stats& s) {
    std::cout << std::left << std::setw(22) << label << std::right << std::setw(5) << s.n;
    if (s.n)
        std::cout << std::setw(9) << s.median << std::setw(9) << s.p95 << std::setw(9) << s.max
                  << std::setw(10) << s.meanEx << std::setw(10) << s.meanEy;
    std::cout << "\n";
}

const char kUsage[] =
    "usage: measure_drift SURVEY_DIR [--tile W H] [--work DIR] [--bin DEG] [--per-tile]\n";

unroll::CommandLine driftCommandLine() {
    unroll::CommandLine line;
    line.option("tile", 0, "W H", "tile size in pixels [770 605]")
        .option("work", 0, "DIR",
                "where the assembly writes its logs and images, kept\n"
                "[a fresh directory under the temporary directory]")
        .option("bin", 0, "DEG", "width of the bins of angular distance [60]")
        .flag("per-tile", 0, "one line per measured tile")
        .helpFlag('h', "print this help and exit")
        .positional("SURVEY_DIR", "a survey written by make_survey");
    return line;
}

int usageError(const std::string& problem) {
    std::cerr << "measure_drift: " << problem << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const unroll::CommandLine commandLine = driftCommandLine();
    const unroll::ParsedCommandLine parsed =
        commandLine.parse(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.status == unroll::ParsedCommandLine::Status::Help) {
        std::cout << kUsage << "\n" << commandLine.optionsHelp();
        return 0;
    }
    if (parsed.status != unroll::ParsedCommandLine::Status::Ok) return usageError(parsed.problem);
    const fs::path survey = parsed.positionals[0];
    int tileW = kDefaultTileW, tileH = kDefaultTileH;
    double binDeg = kDefaultBinDeg;
    bool perTile = false;
    fs::path work;
    for (const unroll::FoundOption& found : parsed.options) {
        const std::vector<std::string>& values = found.values;
        if (found.name == "tile") {
            if (!unroll::readPositiveInt(values[0], tileW) ||
                !unroll::readPositiveInt(values[1], tileH))
                return usageError("bad " + found.shown + " value '" + values[0] + " " + values[1] +
                                  "': expected W H, two whole numbers of pixels above 0");
        } else if (found.name == "work") {
            work = values[0];
        } else if (found.name == "bin") {
            if (!unroll::readPositiveNumber(values[0], binDeg))
                return usageError("bad " + found.shown + " value '" + values[0] +
                                  "': expected a number of degrees above 0");
        } else if (found.name == "per-tile") {
            perTile = true;
        }
    }

    const std::map<std::string, Truth> truth = readTruth(survey / "truth.csv");
    if (truth.empty()) {
        std::cerr << "measure_drift: no truth.csv rows in " << survey << "\n";
        return 1;
    }
    if (work.empty()) {
        std::string pattern = (fs::temp_directory_path() / "measure_drift_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::cerr << "measure_drift: cannot make a work directory\n";
            return 1;
        }
        work = pattern;
    }
    fs::create_directories(work);

    PointBase base;
    std::ostream discard(nullptr);  // the assembly's console lines are not wanted here
    RunContext& context = base.context();
    context.trace.setOutput(discard);
    context.display = headlessDisplay();
    context.outputDir = work.string();
    std::vector<TilePlacement> placements;
    context.tileObserver = [&](const TilePlacement& t) { placements.push_back(t); };
    if (base.load(survey.string()) != 0) {
        std::cerr << "measure_drift: no positions in " << survey << "\n";
        return 1;
    }
    const double fovW = base.imgWidthDeg, fovH = base.imgHeightDeg;
    const cv::Size tile = reducedTileSize(tileW, tileH);
    const MosaicReport report = base.cumdump(tileW, tileH);
    if (!report.complete()) {
        std::cerr << "measure_drift: assembly failed: " << report.problem << "\n";
        return 1;
    }

    const double pxPerDeg = tile.width / fovW;
    const double pxPerUnit = tile.height / fovH;
    const double turnPx = tile.width * (kFullTurnDeg / fovW);

    std::vector<Measure> measures;
    std::map<int, std::pair<cv::Point, Truth>> anchors;  // per group: grid, truth
    int unknown = 0;
    for (const TilePlacement& t : placements) {
        const std::string name = fs::path(t.snapshot).stem().string();
        const auto found = truth.find(name);
        if (found == truth.end()) {
            ++unknown;
            continue;
        }
        const Truth& tt = found->second;
        if (t.path == TilePlacement::Path::Anchor) {
            anchors[t.groupNumber] = {t.grid, tt};
            continue;
        }
        if (t.path == TilePlacement::Path::Skipped || !anchors.count(t.groupNumber)) continue;
        const cv::Point anchorGrid = anchors[t.groupNumber].first;
        const Truth& at = anchors[t.groupNumber].second;

        cv::Point2d placed(t.window.x, t.window.y);
        Measure m;
        if (t.path == TilePlacement::Path::Warped) {
            placed += cv::Point2d(t.affineModel.at<double>(0, 2), t.affineModel.at<double>(1, 2));
            m.scale = std::hypot(t.affineModel.at<double>(0, 0), t.affineModel.at<double>(1, 0));
            m.rotationDeg = std::atan2(t.affineModel.at<double>(1, 0),
                                       t.affineModel.at<double>(0, 0)) * 180.0 / CV_PI;
        } else {
            placed += cv::Point2d(t.matchLoc);
        }
        const double trueDx = (tt.x - at.x) * pxPerDeg;
        const double trueDy = (tt.y - at.y) * pxPerUnit;
        const double placedDx = placed.x - anchorGrid.x;
        m.name = name;
        m.path = t.path;
        m.group = t.groupNumber;
        m.ex = centred(placedDx - trueDx, turnPx);
        m.ey = placed.y - anchorGrid.y - trueDy;
        // The true shift on the turn the tile was placed on.
        m.distanceDeg = (placedDx - m.ex) / pxPerDeg;
        m.depthDistance = tt.y - at.y;
        m.gridEx = centred(t.grid.x - anchorGrid.x - trueDx, turnPx);
        m.gridEy = t.grid.y - anchorGrid.y - trueDy;
        measures.push_back(m);
    }

    std::cout << std::fixed << std::setprecision(2);
    std::cout << "survey " << survey.string() << ": " << truth.size() << " snapshots, fov "
              << fovW << " x " << fovH << ", tile " << tile.width << " x " << tile.height
              << ", " << pxPerDeg << " px/deg, " << pxPerUnit << " px/unit, turn " << turnPx
              << " px\n";
    std::cout << "groups " << report.groups << ", anchors " << report.placedImgs << ", warped "
              << report.rois << ", template " << report.tempMatches << ", singletons "
              << report.singletons << ", skipped " << report.skipped << ", unknown names "
              << unknown << "; work dir " << work.string() << "\n";
    if (perTile) {
        std::cout << "name        group path      dist_deg  depth     ex      ey     |e|   "
                     "grid_ex  grid_ey   scale    rot_deg\n";
        for (const Measure& m : measures)
            std::cout << std::left << std::setw(12) << m.name << std::right << std::setw(5)
                      << m.group << (m.path == TilePlacement::Path::Warped ? "  warped  "
                                                                           : "  template")
                      << std::setw(9) << m.distanceDeg << std::setw(7) << m.depthDistance
                      << std::setw(8) << m.ex << std::setw(8) << m.ey << std::setw(8)
                      << m.error() << std::setw(9) << m.gridEx << std::setw(9) << m.gridEy
                      << std::setprecision(4) << std::setw(9) << m.scale << std::setw(10)
                      << m.rotationDeg << std::setprecision(2) << "\n";
    }

    std::cout << "error of the top-left corner, px:\n"
              << "tiles                     n   median      p95      max  mean_ex  mean_ey\n";
    std::vector<const Measure*> all, warped, templ;
    std::map<long, std::vector<const Measure*>> bins;
    for (const Measure& m : measures) {
        all.push_back(&m);
        (m.path == TilePlacement::Path::Warped ? warped : templ).push_back(&m);
        bins[static_cast<long>(std::floor(std::fabs(m.distanceDeg) / binDeg))].push_back(&m);
    }
    printStats("all", statsOf(all));
    printStats("warped", statsOf(warped));
    printStats("template", statsOf(templ));
    for (const auto& [bin, ms] : bins) {
        std::ostringstream label;
        label << "|dist| " << bin * binDeg << "-" << (bin + 1) * binDeg << " deg";
        printStats(label.str(), statsOf(ms));
    }
    return 0;
}
