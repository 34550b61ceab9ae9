/*
 * Compares a stitched mosaic with the image of the true wall, pixel by pixel, and reduces the
 * difference to a few grey-level figures. The readers turn truth_wall.csv and mosaic.json into
 * wall pieces and a pixel grid. The fits give the plane motion from solved to true positions.
 * scoreFidelity sends each covered mosaic pixel through that motion, samples the wall there, fits
 * one gain and takes the moments of what remains. The motion has to be fitted in the mosaic's own
 * pixels first, because scoreFidelity applies it to pixel positions at the grid's scales. Failures
 * come back as a problem text.
 */
#include "truth_fidelity.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <json/json.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace unroll {
namespace {

constexpr double kTurnDeg = 360.0;
constexpr char kTruthWallTable[] = "truth_wall.csv";

// Brings an angle into [0, 360). fmod keeps the sign of its argument, so -10 stays -10 and becomes
// 350. A tiny negative angle can round up to exactly 360 when the turn is added, and the last line
// takes that to 0.
double wrapTurn(double a) {
    double r = std::fmod(a, kTurnDeg);
    if (r < 0) r += kTurnDeg;
    return r >= kTurnDeg ? r - kTurnDeg : r;
}

// Mean and standard deviation of the residuals, with their count.
struct Moments {
    double sum = 0, squares = 0;
    long long n = 0;
    void add(double d) {
        sum += d;
        squares += d * d;
        ++n;
    }
    double mean() const { return n ? sum / static_cast<double>(n) : 0.0; }
    double sd() const {
        if (n < 2) return 0.0;
        const double m = mean();
        // This is the deviation over n, not n - 1. Rounding can leave the difference slightly
        // below zero when the residuals are nearly equal, and without the clamp the root would
        // then be NaN.
        return std::sqrt(std::max(0.0, squares / static_cast<double>(n) - m * m));
    }
};

}  // namespace

// Splits at every comma, with no notion of quotes. A file that cannot be opened gives no rows, the
// same as an empty one. A blank line gives a row without fields, and an empty last field is
// dropped ("a,b," has two), so rows may differ in length and callers must check before indexing.
std::vector<std::vector<std::string>> readCsvFields(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream s(line);
        std::string field;
        while (std::getline(s, field, ',')) fields.push_back(field);
        rows.push_back(fields);
    }
    return rows;
}

// Row 0 is taken as the header and skipped, and blank rows are passed over. Image names are
// relative to the survey directory. On a failure part way, wall keeps the pieces read so far, so
// its content counts only when the result is true.
bool readTruthWall(const std::string& surveyDir, std::vector<TruthWallPiece>& wall, std::string& problem) {
    const std::filesystem::path dir(surveyDir);
    const std::string table = (dir / kTruthWallTable).string();
    const std::vector<std::vector<std::string>> rows = readCsvFields(table);
    if (rows.empty()) {
        problem = table + ": cannot be read (make the survey with --truth-wall)";
        return false;
    }
    wall.clear();
    for (size_t k = 1; k < rows.size(); ++k) {
        const std::vector<std::string>& f = rows[k];
        if (f.empty()) continue;
        TruthWallPiece piece;
        try {
            // Thrown here so that a short row ends in the same message as a number that std::stod
            // rejects.
            if (f.size() < 8) throw std::invalid_argument("fields");
            piece.firstAngleDeg = std::stod(f[1]);
            piece.firstDepth = std::stod(f[2]);
            piece.pxPerDeg = std::stod(f[3]);
            piece.pxPerUnit = std::stod(f[4]);
            piece.fullTurn = f[7] == "1";
        } catch (const std::exception&) {
            problem = table + ": a row is not file,first_angle_deg,first_depth,px_per_deg,px_per_unit,cols,rows,full_turn";
            return false;
        }
        // Read unchanged so that the test below sees the file's real depth and channels; the
        // default mode would convert a 16-bit or grey image to 8-bit BGR and let it pass.
        piece.levels = cv::imread((dir / f[0]).string(), cv::IMREAD_UNCHANGED);
        if (piece.levels.empty() || piece.levels.depth() != CV_8U ||
            (piece.levels.channels() != 1 && piece.levels.channels() != 3)) {
            problem = (dir / f[0]).string() + ": cannot be read as an 8-bit grey or BGR image";
            return false;
        }
        wall.push_back(std::move(piece));
    }
    if (wall.empty()) {
        problem = table + ": no piece of wall";
        return false;
    }
    return true;
}

bool readMosaicGrid(const std::string& file, MosaicGrid& grid, std::string& problem) {
    std::ifstream in(file);
    Json::Value root;
    Json::CharReaderBuilder reader;
    std::string errors;
    if (!in || !Json::parseFromStream(reader, in, &root, &errors) || !root.isObject()) {
        problem = file + ": cannot be read as JSON";
        return false;
    }
    // A missing section reads as null, and its members as null too, so the type tests below catch
    // it.
    const Json::Value& depth = root["depth"];
    const Json::Value& azimuth = root["azimuth"];
    const Json::Value& files = root["files"];
    if (!depth["first_row"].isNumeric() || !depth["pixels_per_unit"].isNumeric() ||
        !azimuth["column_0_deg"].isNumeric() || !azimuth["pixels_per_degree"].isNumeric() ||
        !files["mosaic"].isString() || !files["coverage_mask"].isString()) {
        problem = file + ": lacks the depth, azimuth or files of a mosaic";
        return false;
    }
    grid.depthFirstRow = depth["first_row"].asDouble();
    grid.pxPerUnit = depth["pixels_per_unit"].asDouble();
    grid.column0Deg = azimuth["column_0_deg"].asDouble();
    grid.pxPerDeg = azimuth["pixels_per_degree"].asDouble();
    // The image names in the JSON are relative to the JSON file's own directory, not to the
    // working directory.
    const std::filesystem::path dir = std::filesystem::path(file).parent_path();
    grid.image = (dir / files["mosaic"].asString()).string();
    grid.coverage = (dir / files["coverage_mask"].asString()).string();
    // Written as a negation so that NaN is refused too. scoreFidelity divides by both scales.
    if (!(grid.pxPerDeg > 0) || !(grid.pxPerUnit > 0)) {
        problem = file + ": scales that are not positive";
        return false;
    }
    return true;
}

// Computes linear * (p - from) + to, so the point from lands exactly on to whatever the linear
// part is.
cv::Point2d PlaneMotion::apply(cv::Point2d p) const {
    const cv::Point2d a = p - from;
    return {linear(0, 0) * a.x + linear(0, 1) * a.y + to.x, linear(1, 0) * a.x + linear(1, 1) * a.y + to.y};
}

namespace {

// The centroids of both sets, and the sums of products of the centred points: a a^T and b a^T.
void centredSums(const std::vector<cv::Point2d>& from, const std::vector<cv::Point2d>& to, PlaneMotion& m,
                 cv::Matx22d& aa, cv::Matx22d& ba) {
    const double n = static_cast<double>(from.size());
    for (size_t k = 0; k < from.size(); ++k) {
        // Adds onto m.from and m.to, so both must be zero on entry. The points are matched by
        // index: to needs at least as many as from.
        m.from += from[k] / n;
        m.to += to[k] / n;
    }
    aa = ba = cv::Matx22d::zeros();
    for (size_t k = 0; k < from.size(); ++k) {
        const cv::Vec2d a(from[k].x - m.from.x, from[k].y - m.from.y), b(to[k].x - m.to.x, to[k].y - m.to.y);
        aa += a * a.t();
        ba += b * a.t();
    }
}

}  // namespace

PlaneMotion fitRigid(const std::vector<cv::Point2d>& from, const std::vector<cv::Point2d>& to) {
    PlaneMotion m;
    cv::Matx22d aa, ba;
    centredSums(from, to, m, aa, ba);
    // The least-squares rotation between the centred sets; scale and reflection cannot enter. For
    // example (1,0) and (-1,0) going to (0,1) and (0,-1) give ba(1,0) = 2 and zeros elsewhere, so
    // phi = atan2(2, 0), a quarter turn.
    const double phi = std::atan2(ba(1, 0) - ba(0, 1), ba(0, 0) + ba(1, 1));
    m.linear = cv::Matx22d(std::cos(phi), -std::sin(phi), std::sin(phi), std::cos(phi));
    return m;
}

// Least squares for any linear map: the sum of b a^T times the inverse of the sum of a a^T. When
// it returns false, motion is left as it was.
bool fitAffine(const std::vector<cv::Point2d>& from, const std::vector<cv::Point2d>& to, PlaneMotion& motion) {
    PlaneMotion m;
    cv::Matx22d aa, ba;
    centredSums(from, to, m, aa, ba);
    const double det = cv::determinant(aa);
    // Points on one line make aa singular, so it has no inverse. The negated test also refuses a
    // NaN determinant.
    if (!(std::fabs(det) > 1e-12)) return false;
    m.linear = ba * aa.inv();
    motion = m;
    return true;
}

Fidelity scoreFidelity(const cv::Mat& mosaic, const cv::Mat& covered, const MosaicGrid& grid,
                       const std::vector<TruthWallPiece>& wall, const PlaneMotion& toTruth, int erodePx) {
    Fidelity out;
    const int channels = mosaic.channels();
    if (mosaic.empty() || mosaic.depth() != CV_8U || (channels != 1 && channels != 3) || covered.type() != CV_8UC1 ||
        covered.size() != mosaic.size()) {
        out.problem = "the mosaic is not 8-bit grey or BGR, or its coverage mask is not of its size";
        return out;
    }
    for (const TruthWallPiece& piece : wall)
        if (piece.levels.channels() != channels) {
            out.problem = "the true wall and the mosaic differ in channels";
            return out;
        }
    cv::Mat inside = covered != 0;
    // The empty kernel stands for 3 x 3, so each of the erodePx passes takes one more pixel off
    // the edge of the covered area.
    if (erodePx > 0) cv::erode(inside, inside, cv::Mat(), cv::Point(-1, -1), erodePx);

    // The truth at every mosaic pixel (CV_32F of the mosaic's channels) and where it holds.
    cv::Mat truth(mosaic.size(), CV_MAKETYPE(CV_32F, channels), cv::Scalar::all(0));
    cv::Mat held(mosaic.size(), CV_8UC1, cv::Scalar(0));
    const double turnPx = kTurnDeg * grid.pxPerDeg;
    for (const TruthWallPiece& piece : wall) {
        // The piece at the mosaic's scale, area-averaged; (j + 0.5) f - 0.5 is column j there.
        const double fx = grid.pxPerDeg / piece.pxPerDeg, fy = grid.pxPerUnit / piece.pxPerUnit;
        // Rounding to whole pixels, at least one, makes the real scale differ a little from fx and
        // fy. The sx and sy below are therefore taken from the size actually made, which keeps the
        // sampling positions from drifting along a long piece.
        const cv::Size scaled(std::max(1, static_cast<int>(std::lround(piece.levels.cols * fx))),
                              std::max(1, static_cast<int>(std::lround(piece.levels.rows * fy))));
        cv::Mat levels;
        cv::resize(piece.levels, levels, scaled, 0, 0, cv::INTER_AREA);
        const double sx = static_cast<double>(scaled.width) / piece.levels.cols;
        const double sy = static_cast<double>(scaled.height) / piece.levels.rows;
        cv::Mat mx(mosaic.size(), CV_32F, cv::Scalar(-1)), my(mosaic.size(), CV_32F, cv::Scalar(-1));
        cv::Mat mine(mosaic.size(), CV_8UC1, cv::Scalar(0));
        for (int r = 0; r < mosaic.rows; ++r) {
            const unsigned char* in = inside.ptr<unsigned char>(r);
            float* px = mx.ptr<float>(r);
            float* py = my.ptr<float>(r);
            unsigned char* m = mine.ptr<unsigned char>(r);
            for (int c = 0; c < mosaic.cols; ++c) {
                if (!in[c]) continue;
                // Column c looks at column0Deg + c / pxPerDeg degrees. Multiplied by the scale,
                // this is the plane in which the motion was fitted.
                cv::Point2d p(grid.column0Deg * grid.pxPerDeg + c, grid.depthFirstRow * grid.pxPerUnit + r);
                // Picks the copy of the pixel within half a turn of the fit's centroid. The linear
                // part acts on the distance from there, so a copy one turn away would be moved
                // wrongly. With a turn of 3600 px and the centroid at 3500, column position 100
                // becomes 3700.
                p.x = toTruth.from.x + std::remainder(p.x - toTruth.from.x, turnPx);
                const cv::Point2d t = toTruth.apply(p);
                // The angle is counted forward from the piece's first column, so a pixel 0.1
                // degrees before it comes out at 359.9 and falls off the far end of a partial
                // piece.
                const double j = wrapTurn(t.x / grid.pxPerDeg - piece.firstAngleDeg) * piece.pxPerDeg;
                const double i = (t.y / grid.pxPerUnit - piece.firstDepth) * piece.pxPerUnit;
                // Pixel centres sit at whole numbers, hence the half-pixel shifts: at half scale,
                // j = 0.5, midway between columns 0 and 1, becomes js = 0.
                const double js = (j + 0.5) * sx - 0.5, is = (i + 0.5) * sy - 0.5;
                if (is < 0 || is > scaled.height - 1) continue;
                // A full turn has no side edges: a position between its last and first columns is
                // kept, and BORDER_WRAP in the remap blends the two.
                if (!piece.fullTurn && (js < 0 || js > scaled.width - 1)) continue;
                px[c] = static_cast<float>(js);
                py[c] = static_cast<float>(is);
                m[c] = 255;
            }
        }
        cv::Mat sampled;
        cv::Mat levelsF;
        // In floating point the interpolation keeps fractions of a grey level, which would
        // otherwise be rounded into the residuals.
        levels.convertTo(levelsF, CV_32F);
        cv::remap(levelsF, sampled, mx, my, cv::INTER_LINEAR,
                  piece.fullTurn ? cv::BORDER_WRAP : cv::BORDER_REPLICATE);
        // Copied through the mask, because remap also fills the pixels whose map entries are still
        // -1. Where pieces overlap, the later one in the table wins.
        sampled.copyTo(truth, mine);
        held.setTo(255, mine);
    }

    cv::Mat mosaicF;
    mosaic.convertTo(mosaicF, CV_32F);
    // The gain through zero and the moments of the residuals, over the held pixels.
    auto figure = [&](const cv::Mat& m, const cv::Mat& t, std::vector<Moments>& perChannel, double& gain) {
        const int n = m.channels();
        // Calls f(mosaic value, truth value, channel) for every channel of every held pixel.
        const auto eachHeld = [&](auto&& f) {
            for (int r = 0; r < m.rows; ++r) {
                const float* a = m.ptr<float>(r);
                const float* b = t.ptr<float>(r);
                const unsigned char* h = held.ptr<unsigned char>(r);
                for (int c = 0; c < m.cols; ++c)
                    if (h[c])
                        for (int k = 0; k < n; ++k) f(a[c * n + k], b[c * n + k], k);
            }
        };
        double mt = 0, tt = 0;
        eachHeld([&](float a, float b, int) {
            mt += static_cast<double>(a) * b;
            tt += static_cast<double>(b) * b;
        });
        // The least-squares gain with no offset, so a constant difference in level stays in the
        // mean. Truth 100 and 200 against mosaic 110 and 190 gives 49000 / 50000 = 0.98, residuals
        // 12 and -6, mean 3 and deviation 9. An all-black truth gives gain 0. The residuals need
        // the finished gain, hence the second pass.
        gain = tt > 0 ? mt / tt : 0.0;
        perChannel.assign(static_cast<size_t>(n), Moments());
        eachHeld([&](float a, float b, int k) { perChannel[static_cast<size_t>(k)].add(a - gain * b); });
    };
    std::vector<Moments> moments;
    if (channels == 1) {
        figure(mosaicF, truth, moments, out.gain);
    } else {
        cv::Mat lumaM, lumaT;
        cv::cvtColor(mosaicF, lumaM, cv::COLOR_BGR2GRAY);
        cv::cvtColor(truth, lumaT, cv::COLOR_BGR2GRAY);
        figure(lumaM, lumaT, moments, out.gain);
        std::vector<Moments> each;
        double shared = 0;
        // All three channels share one gain, so a colour cast shows up in the residuals instead of
        // being fitted away. This gain is separate from the luma's, which is the one reported.
        figure(mosaicF, truth, each, shared);
        out.colour = true;
        for (const Moments& e : each) {
            // Signed means are averaged, so casts of opposite sign cancel: channel means of 2, -2
            // and 0 give 0.
            out.colourMean += e.mean() / static_cast<double>(each.size());
            out.colourSd += e.sd() / static_cast<double>(each.size());
        }
    }
    // Grey and luma have a single channel, so this count is of pixels, not of channel samples.
    out.pixels = moments[0].n;
    out.mean = moments[0].mean();
    out.sd = moments[0].sd();
    if (out.pixels == 0) {
        out.problem = "no covered pixel of the mosaic lies on the true wall";
        return out;
    }
    out.ok = true;
    return out;
}

}  // namespace unroll
