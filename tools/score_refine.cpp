// score_refine: how far the refined method places snapshots from where they belong.
//
// Usage: score_refine SURVEY_DIR POSITIONS_CSV --tile WxH [--fit rigid|affine] [--pairs PAIRS_CSV]
//                     [--mosaic OUT_DIR]
//
// SURVEY_DIR holds make_survey's truth.csv (name, true_x, true_y, recorded_x, recorded_y
// and, for surveys with camera faults, roll_deg, gain, gamma, blur_sigma); POSITIONS_CSV
// is the refined method's table (name, ..., solved_x, solved_y, ... and roll_deg when the
// method solves for roll). Tiles are W x H pixels after the method's reduction of wide
// tiles; one degree is W / fov_w pixels and one unit H / fov_h, the field of view read
// from the survey's first sidecar.
//
// The placement error of a snapshot is the distance, in tile pixels, between where the
// solved pose and the true pose put the tile's corners, worst corner counted, after one
// global shift and rotation fitted to all (the priors leave the survey free to move as a
// whole; the score is then rigid, no scale or shear). With --fit affine the global motion
// is any linear map and shift instead (for methods whose free positions may drift in scale
// and shear, such as a general stitcher's). Angles compare modulo one turn.
// Output: one line of key=value figures: count, p50, p95 and max placement error (px),
// and, when both sides have rolls, the roll error after the mean (p95 and max, degrees).
//
// With --pairs PAIRS_CSV (the method's pairs table), also how far each accepted pair's
// measured motion lies from the true one: at b's centre (the offset) and at the worst corner
// of tile b, between where the measured and the true motion put it in tile a (the pixel
// method's rotation about b's centre included; the features method's pairs as the
// translations its solve uses).
//
// With --mosaic OUT_DIR (a run's output directory, with mosaic.json), also the grey-level
// fidelity of its mosaic against the survey's true wall (truth_fidelity.h): pixels
// compared, the fitted global gain, mean and standard deviation of mosaic - gain * truth
// (grey levels; for colour of the luma, and per channel averaged).
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>
#include <opencv2/imgcodecs.hpp>

#include "command_line/command_line.h"
#include "truth_fidelity.h"

namespace {

constexpr double kTurnDeg = 360.0;
constexpr double kPi = 3.14159265358979323846;

int column(const std::vector<std::string>& header, const std::string& name) {
    const auto it = std::find(header.begin(), header.end(), name);
    return it == header.end() ? -1 : static_cast<int>(it - header.begin());
}

struct Pose {
    double x = 0, y = 0, rollDeg = 0;  // degrees, units, degrees
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t k = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(k, v.size() - 1)];
}

// The four corners of every tile, solved and true, in pixels of `sx` per degree and `sy` per
// unit for tiles of w x h pixels, and the global motion (rigid, or affine) that takes the
// solved to the true; false when an affine fit has no area to go by.
bool fitCorners(const std::vector<std::pair<Pose, Pose>>& matched, double sx, double sy, double w, double h,
                bool affine, std::vector<cv::Point2d>& solved, std::vector<cv::Point2d>& truth,
                unroll::PlaneMotion& motion) {
    const double cornerU[4] = {0, 1, 0, 1}, cornerV[4] = {0, 0, 1, 1};
    solved.clear();
    truth.clear();
    for (const auto& [s, t] : matched)
        for (int k = 0; k < 4; ++k) {
            const double ux = (cornerU[k] - 0.5) * w, uy = (cornerV[k] - 0.5) * h;
            for (const Pose* p : {&s, &t}) {
                const double a = p->rollDeg * kPi / 180.0;
                (p == &s ? solved : truth)
                    .emplace_back(p->x * sx + w / 2.0 + std::cos(a) * ux - std::sin(a) * uy,
                                  p->y * sy + h / 2.0 + std::sin(a) * ux + std::cos(a) * uy);
            }
        }
    if (affine) return unroll::fitAffine(solved, truth, motion);
    motion = unroll::fitRigid(solved, truth);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unroll::CommandLine line;
    line.option("tile", 0, "WxH", "tile size in pixels, after the method's reduction")
        .option("pairs", 0, "PAIRS_CSV", "the method's pairs table: score its accepted pairs too")
        .option("mosaic", 0, "OUT_DIR",
                "the run's output directory: score its mosaic (mosaic.json) against the\n"
                "survey's true wall (make_survey --truth-wall)")
        .option("fit", 0, "rigid|affine", "the global motion fitted before scoring (default rigid)")
        .helpFlag('h', "print this help and exit")
        .positional("SURVEY_DIR", "a survey written by make_survey")
        .positional("POSITIONS_CSV", "the refined method's positions table");
    const unroll::ParsedCommandLine parsed = line.parse(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.status == unroll::ParsedCommandLine::Status::Help) {
        std::cout << "usage: score_refine SURVEY_DIR POSITIONS_CSV --tile WxH [--fit rigid|affine] [--pairs PAIRS_CSV]"
                     " [--mosaic OUT_DIR]\n" << line.optionsHelp();
        return 0;
    }
    int tileW = 0, tileH = 0;
    std::string pairsFile, mosaicDir, fitName = "rigid";
    for (const unroll::FoundOption& o : parsed.options) {
        if (o.name == "tile" && !unroll::readSize(o.values[0], tileW, tileH)) tileW = 0;
        if (o.name == "pairs") pairsFile = o.values[0];
        if (o.name == "mosaic") mosaicDir = o.values[0];
        if (o.name == "fit") fitName = o.values[0];
    }
    if (parsed.status != unroll::ParsedCommandLine::Status::Ok || tileW <= 0 || (fitName != "rigid" && fitName != "affine")) {
        std::cerr << "score_refine: "
                  << (!parsed.problem.empty() ? parsed.problem
                      : tileW <= 0            ? std::string("--tile WxH is needed")
                                              : "--fit is rigid or affine, not " + fitName)
                  << "\n";
        return 2;
    }
    const bool affine = fitName == "affine";
    const std::string survey = parsed.positionals[0];
    const auto truthRows = unroll::readCsvFields(survey + "/truth.csv");
    const auto solvedRows = unroll::readCsvFields(parsed.positionals[1]);
    if (truthRows.size() < 2 || solvedRows.size() < 2) {
        std::cerr << "score_refine: no rows in truth.csv or the positions table\n";
        return 1;
    }
    // The field of view, from the first snapshot's sidecar.
    double fovW = 0, fovH = 0;
    {
        std::ifstream sidecar(survey + "/" + truthRows[1][0] + ".json");
        Json::Value root;
        sidecar >> root;
        fovW = root["rectangle"]["w"].asDouble();
        fovH = root["rectangle"]["h"].asDouble();
    }
    const double sx = tileW / fovW, sy = tileH / fovH;
    std::map<std::string, Pose> truth;
    const int trueRoll = column(truthRows[0], "roll_deg");
    for (size_t i = 1; i < truthRows.size(); ++i) {
        const auto& r = truthRows[i];
        truth[r[0]] = {std::stod(r[1]), std::stod(r[2]), trueRoll >= 0 ? std::stod(r[trueRoll]) : 0.0};
    }
    const auto& header = solvedRows[0];
    const int name = column(header, "name"), x = column(header, "solved_x"),
              y = column(header, "solved_y"), roll = column(header, "roll_deg");
    if (name < 0 || x < 0 || y < 0) {
        std::cerr << "score_refine: the positions table lacks name, solved_x or solved_y\n";
        return 1;
    }
    // The solved and the true pose of every snapshot of the table.
    std::vector<std::pair<Pose, Pose>> matched;
    std::vector<double> rollErrors;
    for (size_t i = 1; i < solvedRows.size(); ++i) {
        const auto& r = solvedRows[i];
        const auto t = truth.find(r[name]);
        if (t == truth.end()) continue;
        Pose solved{std::stod(r[x]), std::stod(r[y]), roll >= 0 ? std::stod(r[roll]) : 0.0};
        // The solved angle on the turn of the true one.
        solved.x = t->second.x + std::remainder(solved.x - t->second.x, kTurnDeg);
        matched.emplace_back(solved, t->second);
        if (roll >= 0 && trueRoll >= 0) rollErrors.push_back(solved.rollDeg - t->second.rollDeg);
    }
    if (matched.empty()) {
        std::cerr << "score_refine: no snapshot of the table is in truth.csv\n";
        return 1;
    }
    // One global motion fitted to all corners: rigid (rotation about the centroid, then
    // shift), or with --fit affine any linear map about the centroid, then shift.
    std::vector<cv::Point2d> solvedCorners, trueCorners;
    unroll::PlaneMotion fit;
    if (!fitCorners(matched, sx, sy, tileW, tileH, affine, solvedCorners, trueCorners, fit)) {
        std::cerr << "score_refine: the corners span no area: no affine fit\n";
        return 1;
    }
    std::vector<double> errors;
    for (size_t t = 0; t < matched.size(); ++t) {
        double worst = 0;
        for (size_t k = 4 * t; k < 4 * t + 4; ++k)
            worst = std::max(worst, cv::norm(fit.apply(solvedCorners[k]) - trueCorners[k]));
        errors.push_back(worst);
    }
    std::cout.setf(std::ios::fixed);
    std::cout.precision(3);
    std::cout << "count=" << errors.size() << " p50_px=" << percentile(errors, 0.5)
              << " p95_px=" << percentile(errors, 0.95) << " max_px=" << percentile(errors, 1.0);
    if (!rollErrors.empty()) {
        double mean = 0;
        for (double e : rollErrors) mean += e / static_cast<double>(rollErrors.size());
        std::vector<double> centred;
        for (double e : rollErrors) centred.push_back(std::fabs(e - mean));
        std::cout << " roll_p95_deg=" << percentile(centred, 0.95) << " roll_max_deg="
                  << percentile(centred, 1.0);
    }
    if (!pairsFile.empty()) {
        const auto pairRows = unroll::readCsvFields(pairsFile);
        if (pairRows.empty()) {
            std::cerr << "score_refine: no rows in " << pairsFile << "\n";
            return 1;
        }
        const auto& h = pairRows[0];
        const int pa = column(h, "a"), pb = column(h, "b"), status = column(h, "status"),
                  dx = column(h, "offset_dx_px"), dy = column(h, "offset_dy_px"),
                  rotation = column(h, "rotation_deg");
        const bool turned = column(h, "sigma_dx_px") >= 0 && rotation >= 0;  // the pixel method's
        if (pa < 0 || pb < 0 || status < 0 || dx < 0 || dy < 0) {
            std::cerr << "score_refine: the pairs table lacks a, b, status or the offset\n";
            return 1;
        }
        std::vector<double> pairErrors, offsetErrors;
        const double cu[4] = {0, 1, 0, 1}, cv[4] = {0, 0, 1, 1};
        const double gx = (tileW - 1) / 2.0, gy = (tileH - 1) / 2.0;  // b's pixel-grid centre
        for (size_t i = 1; i < pairRows.size(); ++i) {
            const auto& r = pairRows[i];
            if (r.size() <= static_cast<size_t>(std::max({pa, pb, status, dx, dy})) || r[status] != "accepted")
                continue;
            const auto ta = truth.find(r[pa]), tb = truth.find(r[pb]);
            if (ta == truth.end() || tb == truth.end()) continue;
            const Pose& A = ta->second;
            const Pose& B = tb->second;
            const double ex = std::remainder(B.x - A.x, kTurnDeg) * sx, ey = (B.y - A.y) * sy;
            const double ra = A.rollDeg * kPi / 180.0, rb = B.rollDeg * kPi / 180.0;
            const double rm = turned ? std::stod(r[rotation]) * kPi / 180.0 : 0.0;
            const double ox = std::stod(r[dx]), oy = std::stod(r[dy]);
            double worst = 0;
            // b's four corners, then its centre: the offset proper.
            for (int k = 0; k < 5; ++k) {
                const double ux = k < 4 ? cu[k] * (tileW - 1) - gx : 0.0;
                const double uy = k < 4 ? cv[k] * (tileH - 1) - gy : 0.0;
                // The measured motion, and the true one through the canvas.
                const double mx = std::cos(rm) * ux - std::sin(rm) * uy + gx + ox;
                const double my = std::sin(rm) * ux + std::cos(rm) * uy + gy + oy;
                const double qx = ex + std::cos(rb) * ux - std::sin(rb) * uy;
                const double qy = ey + std::sin(rb) * ux + std::cos(rb) * uy;
                const double tx = std::cos(ra) * qx + std::sin(ra) * qy + gx;
                const double ty = -std::sin(ra) * qx + std::cos(ra) * qy + gy;
                if (k < 4)
                    worst = std::max(worst, std::hypot(mx - tx, my - ty));
                else
                    offsetErrors.push_back(std::hypot(mx - tx, my - ty));
            }
            pairErrors.push_back(worst);
        }
        std::cout << " pairs_accepted=" << pairErrors.size()
                  << " pair_offset_p95_px=" << percentile(offsetErrors, 0.95)
                  << " pair_offset_max_px=" << percentile(offsetErrors, 1.0)
                  << " pair_corner_max_px=" << percentile(pairErrors, 1.0);
    }
    if (!mosaicDir.empty()) {
        // The rigid motion again, in the mosaic's pixels.
        unroll::MosaicGrid grid;
        std::vector<unroll::TruthWallPiece> wall;
        std::string problem;
        unroll::Fidelity f;
        if (unroll::readMosaicGrid(mosaicDir + "/mosaic.json", grid, problem) &&
            unroll::readTruthWall(survey, wall, problem)) {
            const cv::Mat mosaic = cv::imread(grid.image, cv::IMREAD_UNCHANGED);
            const cv::Mat covered = cv::imread(grid.coverage, cv::IMREAD_GRAYSCALE);
            unroll::PlaneMotion toTruth;
            if (fitCorners(matched, grid.pxPerDeg, grid.pxPerUnit, fovW * grid.pxPerDeg, fovH * grid.pxPerUnit,
                           affine, solvedCorners, trueCorners, toTruth))
                f = unroll::scoreFidelity(mosaic, covered, grid, wall, toTruth);
            problem = f.problem;
        }
        if (!f.ok) {
            std::cout << "\n";
            std::cerr << "score_refine: " << problem << "\n";
            return 1;
        }
        std::cout << " fidelity_px=" << f.pixels << " fidelity_gain=" << f.gain << " fidelity_mean=" << f.mean
                  << " fidelity_sd=" << f.sd;
        if (f.colour) std::cout << " colour_mean=" << f.colourMean << " colour_sd=" << f.colourSd;
    }
    std::cout << "\n";
    return 0;
}
