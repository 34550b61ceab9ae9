// Feathering against multi-band blending, on the whole canvas of a run of the pixel method:
// every snapshot of the survey prepared as the run prepares it (the tile size and scales of
// its mosaic.json), placed by the run's solved poses (refined_positions.csv), corrected by
// the exposure solved again from the run's accepted pairs (refined_pairs.csv: their
// measured motion, sampled on the tiles as the run samples them) and by the shading of the
// tiles' mean, and composed once with each blend. Prints one line per blend, its seam
// figure and how many pixels differ from the run's own mosaic, and writes each canvas as a
// mosaic with its coverage mask and mosaic.json into OUT_DIR/feather and OUT_DIR/multiband,
// for score_refine --mosaic to hold against the true wall. The feathered canvas is the
// run's mosaic to the bit when the run's exposure and shading are found again.
//
//   unroll_blend_bench SURVEY_DIR RUN_DIR OUT_DIR
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/mosaic_format.h"
#include "common/stopwatch.h"
#include "mosaic/tile_preparation.h"
#include "inspect/mosaic_metadata.h"
#include "refine/exposure_solve.h"
#include "refine/pose_composition.h"
#include "refine/refine.h"
#include "refine/ring_composition.h"
#include "truth_fidelity.h"

namespace fs = std::filesystem;
using namespace unroll;

namespace {

constexpr double kRadPerDeg = 3.14159265358979323846 / 180.0;

// A CSV table by the names of its header (no quoted fields: generated surveys need none).
struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    int column(const std::string& name) const {
        for (size_t i = 0; i < header.size(); ++i)
            if (header[i] == name) return static_cast<int>(i);
        return -1;
    }
};

Table readTable(const fs::path& file) {
    Table t;
    std::vector<std::vector<std::string>> rows = readCsvFields(file.string());
    if (rows.empty()) return t;
    t.header = rows[0];
    t.rows.assign(rows.begin() + 1, rows.end());
    return t;
}

int fail(const std::string& line) {
    std::cerr << "unroll_blend_bench: " << line << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: unroll_blend_bench SURVEY_DIR RUN_DIR OUT_DIR\n";
        return 2;
    }
    const fs::path survey = argv[1], run = argv[2], out = argv[3];
    Json::Value metadata;
    {
        std::ifstream in(run / kMosaicMetadataFile);
        Json::CharReaderBuilder reader;
        std::string errors;
        if (!in || !Json::parseFromStream(reader, in, &metadata, &errors))
            return fail((run / kMosaicMetadataFile).string() + ": cannot be read");
    }
    const double ppd = metadata["azimuth"]["pixels_per_degree"].asDouble();
    const double ppu = metadata["depth"]["pixels_per_unit"].asDouble();
    const double column0Deg = metadata["azimuth"]["column_0_deg"].asDouble();
    const double depthFirstRow = metadata["depth"]["first_row"].asDouble();
    const int rows = metadata["height_px"].asInt();

    const Table positions = readTable(run / kRefinedPositionsFile);
    const Table pairsTable = readTable(run / kRefinedPairsFile);
    const int name = positions.column("name"), col = positions.column("column"), row = positions.column("row"),
              roll = positions.column("roll_deg");
    const int pa = pairsTable.column("a"), pb = pairsTable.column("b"), status = pairsTable.column("status"),
              dx = pairsTable.column("offset_dx_px"), dy = pairsTable.column("offset_dy_px"),
              rotation = pairsTable.column("rotation_deg");
    if (name < 0 || col < 0 || row < 0 || roll < 0 || positions.rows.empty())
        return fail("the positions table is not the pixel method's");
    if (pa < 0 || pb < 0 || status < 0 || dx < 0 || dy < 0 || rotation < 0)
        return fail("the pairs table is not the pixel method's");

    // The tile size and the snapshots, prepared as the run prepares them.
    Json::Value sidecar;
    {
        std::ifstream in(survey / (positions.rows[0][static_cast<size_t>(name)] + ".json"));
        in >> sidecar;
    }
    const cv::Size tile(static_cast<int>(std::lround(sidecar["rectangle"]["w"].asDouble() * ppd)),
                        static_cast<int>(std::lround(sidecar["rectangle"]["h"].asDouble() * ppu)));
    const int turnCols = static_cast<int>(std::lround(360.0 * ppd));
    const int firstColumnX = static_cast<int>(std::lround(column0Deg * ppd - 0.5));
    Lap lap;
    double prepareSeconds = 0;
    SnapshotLimits reading;
    reading.keepColour = true;
    std::vector<cv::Mat> views, greys;
    std::map<std::string, int> index;
    cv::Mat sum = cv::Mat::zeros(tile, CV_64F);
    for (const auto& r : positions.rows) {
        const std::string snap = r[static_cast<size_t>(name)];
        std::string why;
        const cv::Mat image = readSnapshot((survey / (snap + ".png")).string(), why, reading);
        if (image.empty()) return fail(snap + ".png: " + why);
        cv::Mat view, grey;
        cv::resize(image, view, tile, 0, 0, cv::INTER_AREA);
        if (view.channels() == 1)
            grey = view;
        else
            cv::cvtColor(view, grey, cv::COLOR_BGR2GRAY);
        cv::accumulate(grey, sum);
        index[snap] = static_cast<int>(views.size());
        views.push_back(view);
        greys.push_back(grey);
    }
    const RefineOptions defaults;
    cv::Mat shading;
    if (defaults.shadingCorrection && views.size() >= defaults.shadingMinSnapshots)
        shading = shadingOfMean(sum / static_cast<double>(views.size()));

    // The exposure from the accepted pairs: b's point u lies at R(theta) (u - c) + c + offset in a.
    std::vector<ExposureOverlap> overlaps;
    for (const auto& r : pairsTable.rows) {
        if (r.size() <= static_cast<size_t>(rotation) || r[static_cast<size_t>(status)] != "accepted") continue;
        const auto a = index.find(r[static_cast<size_t>(pa)]), b = index.find(r[static_cast<size_t>(pb)]);
        if (a == index.end() || b == index.end()) continue;
        const double theta = std::stod(r[static_cast<size_t>(rotation)]) * kRadPerDeg;
        const double cs = std::cos(theta), sn = std::sin(theta);
        const cv::Point2d c((tile.width - 1) / 2.0, (tile.height - 1) / 2.0);
        const cv::Point2d t = c + cv::Point2d(std::stod(r[static_cast<size_t>(dx)]), std::stod(r[static_cast<size_t>(dy)]));
        const cv::Matx23d aToB(cs, sn, c.x - (cs * t.x + sn * t.y), -sn, cs, c.y - (-sn * t.x + cs * t.y));
        overlaps.push_back({a->second, b->second,
                            sampleOverlap(greys[static_cast<size_t>(a->second)], greys[static_cast<size_t>(b->second)],
                                          aToB, defaults.exposureSampling)});
    }
    const ExposureSolution exposure = solveExposure(static_cast<int>(views.size()), overlaps, tile, shading);
    if (!exposure.ok) return fail("exposure solve: " + exposure.problem);
    std::vector<PosedTile> tiles;
    for (size_t i = 0; i < positions.rows.size(); ++i) {
        const auto& r = positions.rows[i];
        tiles.emplace_back(views[i],
                           cv::Point2d(std::stod(r[static_cast<size_t>(col)]) + firstColumnX, std::stod(r[static_cast<size_t>(row)])),
                           std::stod(r[static_cast<size_t>(roll)]) * kRadPerDeg, exposure.gains[i]);
    }
    lap.to(prepareSeconds);

    const cv::Mat theirs = cv::imread((run / kRefinedMosaicFile).string(), cv::IMREAD_UNCHANGED);
    for (const PoseBlend blend : {PoseBlend::Feather, PoseBlend::MultiBand}) {
        const std::string label = blend == PoseBlend::Feather ? "feather" : "multiband";
        PoseCompositionOptions options;
        options.turnCols = turnCols;
        options.rows = rows;
        options.blend = blend;
        lap.to(nullptr);
        const PoseCanvas canvas = composePoses(tiles, shading, options);
        if (!canvas.ok) return fail(label + ": " + canvas.problem);
        double seconds = 0;
        lap.to(seconds);
        // How far the canvas is from the run's mosaic, where both have one of this size.
        long long differing = -1;
        double largest = -1;
        if (theirs.size() == canvas.image.size() && theirs.type() == canvas.image.type()) {
            cv::Mat diff;
            cv::absdiff(theirs, canvas.image, diff);
            differing = cv::countNonZero(diff.reshape(1));
            cv::minMaxLoc(diff.reshape(1), nullptr, &largest);
        }
        // The canvas as a mosaic of its own, for score_refine --mosaic.
        const fs::path dir = out / label;
        fs::create_directories(dir);
        MosaicDescription d;
        d.imageFile = kRefinedMosaicFile;
        d.method = "refined, " + label;
        d.width = canvas.image.cols;
        d.height = canvas.image.rows;
        d.snapshots = static_cast<int>(tiles.size());
        d.unit = "unit";
        d.pixelsPerUnit = ppu;
        d.pixelsPerDegree = ppd;
        d.depthFirstRow = depthFirstRow + canvas.firstRowY / ppu;
        d.depthLastRow = d.depthFirstRow + (d.height - 1) / ppu;
        d.azimuthColumn0Deg = std::fmod((canvas.firstColumnX + 0.5) / ppd, 360.0);
        d.fullTurn = canvas.fullTurn;
        const bool written = cv::imwrite((dir / kRefinedMosaicFile).string(), canvas.image) &&
                             cv::imwrite((dir / kCoverageMaskFile).string(), canvas.coverage);
        std::ofstream json(dir / kMosaicMetadataFile);
        json << mosaicJson(d);
        if (!written || !json) return fail((dir / kMosaicMetadataFile).string() + ": cannot be written");
        std::printf("%s tile=%dx%d seam=%.3f differing_px=%lld largest_difference=%.0f compose_s=%.2f prepare_s=%.2f\n",
                    label.c_str(), tile.width, tile.height, canvas.seamFigure, differing, largest, seconds,
                    prepareSeconds);
    }
    return 0;
}
