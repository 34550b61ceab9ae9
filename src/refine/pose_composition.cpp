#include "refine/pose_composition.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>

#include "refine/resampling.h"

namespace unroll {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The resampling's maps hold tile coordinates in 16 bits.
constexpr int kMaxTileSide = 16000;

int floorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int alignUp(int a, int unit) { return floorDiv(a + unit - 1, unit) * unit; }

// Where one tile lies: its map to the canvas and the bounds of its footprint, the areas
// of its pixels (u in [-0.5, w - 0.5) x [-0.5, h - 0.5)), in canvas coordinates.
struct Footprint {
    cv::Matx23d toCanvas;
    double minX = 0, maxX = 0, minY = 0, maxY = 0;
};

// The tile's size: of its pixels, or the one given for a tile that only shapes others.
cv::Size sizeOf(const PosedTile& t) { return t.tile.empty() ? t.size : t.tile.size(); }

// Whether a tile takes part at all: drawn, or shaping the others.
bool present(const PosedTile& t) { return !t.tile.empty() || (t.size.width > 0 && t.size.height > 0); }

Footprint footprintOf(const PosedTile& t) {
    Footprint f;
    const cv::Size size = sizeOf(t);
    f.toCanvas = tileToCanvas(t.topLeft, t.roll, size);
    f.minX = f.minY = std::numeric_limits<double>::infinity();
    f.maxX = f.maxY = -f.minX;
    for (double u : {-0.5, size.width - 0.5})
        for (double v : {-0.5, size.height - 0.5}) {
            const cv::Matx23d& m = f.toCanvas;
            const double x = m(0, 0) * u + m(0, 1) * v + m(0, 2);
            const double y = m(1, 0) * u + m(1, 1) * v + m(1, 2);
            f.minX = std::min(f.minX, x);
            f.maxX = std::max(f.maxX, x);
            f.minY = std::min(f.minY, y);
            f.maxY = std::max(f.maxY, y);
        }
    return f;
}

// First and last pixel (centres at integers) whose area meets [lo, hi).
int firstPixel(double lo) { return static_cast<int>(std::floor(lo - 0.5)) + 1; }
int lastPixel(double hi) { return static_cast<int>(std::ceil(hi + 0.5)) - 1; }

// The feather weight of the tile that `patchToTile` maps into, at every pixel of `out`
// (CV_32F), whose pixel (x, y) is patch pixel `origin` + (x, y): the product of two tents,
// each 1 at the tile's middle and 0 at the outer edges of its outer pixels and beyond (at
// pixel centres the weights of featherWeights()). A weight depends on its patch pixel
// only, not on the part of the patch made.
void featherWeightsOver(cv::Mat& out, const cv::Matx23d& m, cv::Size tile, cv::Point origin) {
    // Tent of a side of n pixels at tile coordinate u: 1 - |2 (u + 0.5) / n - 1|, an affine
    // function of the patch column inside the absolute value.
    const double su = 2.0 / tile.width, sv = 2.0 / tile.height;
    const float au = static_cast<float>(su * m(0, 0)), av = static_cast<float>(sv * m(1, 0));
    for (int y = 0; y < out.rows; ++y) {
        float* row = out.ptr<float>(y);
        const int py = origin.y + y;
        const float bu = static_cast<float>(su * (m(0, 1) * py + m(0, 2) + 0.5) - 1.0);
        const float bv = static_cast<float>(sv * (m(1, 1) * py + m(1, 2) + 0.5) - 1.0);
        for (int x = 0; x < out.cols; ++x) {
            const float px = static_cast<float>(origin.x + x);
            const float tu = 1.f - std::fabs(au * px + bu);
            const float tv = 1.f - std::fabs(av * px + bv);
            row[x] = std::max(tu, 0.f) * std::max(tv, 0.f);
        }
    }
}

// The first x of [x, end) where s[x] is set, or end: seams are a few pixels of a row, so
// the zero bytes are passed over eight at a time.
int nextSet(const uchar* s, int x, int end) {
    for (std::uint64_t word = 0; x + 8 <= end; x += 8) {
        std::memcpy(&word, s + x, sizeof word);
        if (word) break;
    }
    while (x < end && !s[x]) ++x;
    return x;
}

// Whether the seam crossing of canvas pixel (x, y) is among those sampled: a hash of the
// place, so that every tile samples the same crossings.
bool sampled(int x, int y, int sampling) {
    if (sampling <= 1) return true;
    std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9E3779B1u ^ static_cast<std::uint32_t>(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h % static_cast<std::uint32_t>(sampling) == 0;
}

// The part of a patch with its top-left at `origin` (canvas pixels, may be outside) that
// lies on a canvas of `canvas` size, as rectangles of the canvas and of the patch.
bool clipTo(cv::Size canvas, cv::Point origin, cv::Size patch, cv::Rect& onCanvas, cv::Rect& inPatch) {
    onCanvas = cv::Rect(origin, patch) & cv::Rect(cv::Point(0, 0), canvas);
    if (onCanvas.empty()) return false;
    inPatch = cv::Rect(onCanvas.tl() - origin, onCanvas.size());
    return true;
}

// sum += patch * weight (per channel), weightSum += weight, over the part on the canvas.
void accumulate(cv::Mat& sum, cv::Mat& weightSum, const cv::Mat& patch, const cv::Mat& weight,
                cv::Point origin) {
    cv::Rect c, p;
    if (!clipTo(sum.size(), origin, patch.size(), c, p)) return;
    const int ch = patch.channels();
    for (int y = 0; y < c.height; ++y) {
        float* s = sum.ptr<float>(c.y + y) + static_cast<size_t>(c.x) * ch;
        float* ws = weightSum.ptr<float>(c.y + y) + c.x;
        const float* src = patch.ptr<float>(p.y + y) + static_cast<size_t>(p.x) * ch;
        const float* w = weight.ptr<float>(p.y + y) + p.x;
        if (ch == 1) {
            // Without the test for a zero weight, so that the compiler can widen the loop:
            // a zero weight adds zero to both (patches are finite).
            for (int x = 0; x < c.width; ++x) {
                ws[x] += w[x];
                s[x] += w[x] * src[x];
            }
            continue;
        }
        for (int x = 0; x < c.width; ++x) {
            const float a = w[x];
            if (a == 0.f) continue;
            ws[x] += a;
            for (int k = 0; k < ch; ++k) s[x * ch + k] += a * src[x * ch + k];
        }
    }
}

// sum /= weightSum where there is weight, 0 elsewhere.
void normalise(cv::Mat& sum, const cv::Mat& weightSum) {
    const int ch = sum.channels();
    for (int y = 0; y < sum.rows; ++y) {
        float* s = sum.ptr<float>(y);
        const float* w = weightSum.ptr<float>(y);
        for (int x = 0; x < sum.cols; ++x) {
            const float scale = w[x] > 0.f ? 1.f / w[x] : 0.f;
            for (int k = 0; k < ch; ++k) s[x * ch + k] *= scale;
        }
    }
}

// fine += pyrUp(coarse), fine exactly twice coarse each way, a strip of rows at a time
// with two rows of context on each side, so that no temporary of the fine size is needed.
void addUpsampled(const cv::Mat& coarse, cv::Mat& fine) {
    constexpr int kStrip = 64;
    cv::Mat up;
    for (int a = 0; a < coarse.rows; a += kStrip) {
        const int b = std::min(coarse.rows, a + kStrip);
        const int a0 = std::max(0, a - 2), a1 = std::min(coarse.rows, b + 2);
        cv::pyrUp(coarse.rowRange(a0, a1), up, cv::Size(fine.cols, 2 * (a1 - a0)));
        cv::Mat target = fine.rowRange(2 * a, 2 * b);
        target += up.rowRange(2 * (a - a0), 2 * (b - a0));
    }
}

// The mean of `count` pixels of `image` (CV_32F, any channels) from `from` on in steps of
// `step`, per channel.
void spanMean(const cv::Mat& image, cv::Point from, cv::Point step, int count, float* mean) {
    const int ch = image.channels();
    double sum[3] = {0, 0, 0};
    for (int i = 0; i < count; ++i) {
        const float* p = image.ptr<float>(from.y + i * step.y) + (from.x + i * step.x) * ch;
        for (int k = 0; k < ch; ++k) sum[k] += p[k];
    }
    for (int k = 0; k < ch; ++k) mean[k] = static_cast<float>(sum[k] / count);
}

// Records what `patch` shows across the crossing from pixel `at` to `at + step`, both in
// the footprint `inside`: the step to the neighbour, and the coarse step when the footprint
// holds `reach` pixels on each side (it is convex: holding both ends, it holds the span).
void recordCrossing(std::vector<SeamStep>& steps, const cv::Mat& patch, const cv::Mat& inside,
                    cv::Point at, cv::Point step, int reach, std::int64_t key) {
    const cv::Point next = at + step;
    const cv::Rect bounds(0, 0, patch.cols, patch.rows);
    if (!bounds.contains(next) || !inside.at<uchar>(next)) return;
    const int ch = patch.channels();
    SeamStep s;
    s.key = key;
    for (int k = 0; k < ch; ++k) s.fine[k] = patch.ptr<float>(next.y)[next.x * ch + k] - patch.ptr<float>(at.y)[at.x * ch + k];
    const cv::Point first = at - step * (reach - 1), last = next + step * (reach - 1);
    if (bounds.contains(first) && bounds.contains(last) && inside.at<uchar>(first) && inside.at<uchar>(last)) {
        float before[3], after[3];
        spanMean(patch, first, step, reach, before);
        spanMean(patch, next, step, reach, after);
        for (int k = 0; k < ch; ++k) s.coarse[k] = after[k] - before[k];
    } else {
        for (int k = 0; k < ch; ++k) s.coarse[k] = std::numeric_limits<float>::quiet_NaN();
    }
    steps.push_back(s);
}

// The copies of a patch at canvas column `column` whose columns meet [0, width): the
// patch itself and its shifts by whole turns.
template <typename Place>
void forEachCopy(int column, int patchCols, int turn, int width, Place place) {
    const int first = floorDiv(-column - patchCols, turn) + 1;  // copies ending past column 0
    for (int k = first; column + k * turn < width; ++k) place(column + k * turn);
}

// The canvas columns: the full turn, or the covered arc with its margins.
struct Columns {
    bool fullTurn = true;
    int firstX = 0;
    int cols = 0;
};

Columns canvasColumns(const std::vector<Footprint>& footprints, int turn, int margin) {
    std::vector<uchar> covered(turn, 0);
    for (const Footprint& f : footprints) {
        const int first = firstPixel(f.minX), last = lastPixel(f.maxX);
        if (last - first + 1 >= turn) return {true, 0, turn};
        for (int x = first; x <= last; ++x) covered[((x % turn) + turn) % turn] = 1;
    }
    // The longest run of uncovered columns, around the turn.
    int start = -1;
    for (int x = 0; x < turn && start < 0; ++x)
        if (covered[x]) start = x;
    int bestStart = 0, bestLength = 0;
    for (int i = 1, run = 0; i <= turn; ++i) {
        const int x = (start + i) % turn;
        if (!covered[x]) {
            if (++run > bestLength) bestLength = run, bestStart = (x - run + 1 + turn) % turn;
        } else {
            run = 0;
        }
    }
    if (bestLength <= 2 * margin) return {true, 0, turn};
    Columns c;
    c.fullTurn = false;
    c.firstX = ((bestStart + bestLength - margin) % turn + turn) % turn;
    c.cols = turn - bestLength + 2 * margin;
    return c;
}

// Sums and weights of one resolution, or of every level of a pyramid.
struct Levels {
    std::vector<cv::Mat> sums, weights;
    void create(cv::Size size, int channels, int levels) {
        for (int k = 0; k <= levels; ++k) {
            const cv::Size s(size.width >> k, size.height >> k);
            sums.push_back(cv::Mat::zeros(s, CV_32FC(channels)));
            weights.push_back(cv::Mat::zeros(s, CV_32F));
        }
    }
};

std::string checkInputs(const std::vector<PosedTile>& tiles, const cv::Mat& shading,
                        const PoseCompositionOptions& o, int& type) {
    std::ostringstream why;
    if (o.turnCols <= 0) return "the turn has no columns";
    if (o.rows < 0) return "a negative number of rows";
    if (!(o.marginTileWidths >= 0) || !(o.marginTileWidths <= 1e3)) return "a margin out of range";
    if (o.interpolation != cv::INTER_LINEAR && o.interpolation != cv::INTER_CUBIC &&
        o.interpolation != cv::INTER_LANCZOS4)
        return "an interpolation other than linear, cubic or Lanczos";
    if (o.blend != PoseBlend::Feather && (o.bands < 1 || o.bands > 8))
        return "a number of bands outside 1 to 8";
    if (o.seamSampling < 1 || o.seamReach < 1 || o.seamReach > 64)
        return "a seam sampling below 1 or a seam reach outside 1 to 64";
    if (!shading.empty()) {
        if (shading.type() != CV_32FC1) return "a shading that is not CV_32FC1";
        double lowest = 0, highest = 0;
        cv::minMaxLoc(shading, &lowest, &highest);
        if (!cv::checkRange(shading) || !(lowest > 0) || !std::isfinite(highest))
            return "a shading that is not positive and finite";
    }
    type = -1;
    for (size_t i = 0; i < tiles.size(); ++i) {
        const PosedTile& t = tiles[i];
        if (!present(t)) continue;
        if (t.tile.empty()) {
            if (!std::isfinite(t.topLeft.x) || !std::isfinite(t.topLeft.y) || !std::isfinite(t.roll) ||
                !(std::fabs(t.topLeft.x) < 1e9) || !(std::fabs(t.topLeft.y) < 1e9)) {
                why << "tile " << i << " has a pose that is not finite";
                return why.str();
            }
            continue;
        }
        if (std::max(t.tile.cols, t.tile.rows) > kMaxTileSide) {
            why << "tile " << i << " has more than " << kMaxTileSide << " pixels a side";
            return why.str();
        }
        if (t.tile.type() != CV_8UC1 && t.tile.type() != CV_8UC3) {
            why << "tile " << i << " is neither 8-bit grey nor 8-bit colour";
            return why.str();
        }
        if (type >= 0 && t.tile.type() != type) {
            why << "tile " << i << " is of another type than the tiles before it";
            return why.str();
        }
        type = t.tile.type();
        if (!std::isfinite(t.topLeft.x) || !std::isfinite(t.topLeft.y) || !std::isfinite(t.roll) ||
            !(std::fabs(t.topLeft.x) < 1e9) || !(std::fabs(t.topLeft.y) < 1e9)) {
            why << "tile " << i << " has a pose that is not finite";
            return why.str();
        }
        if (!(t.gain > 0) || !std::isfinite(t.gain) || !std::isfinite(t.offset)) {
            why << "tile " << i << " has a gain that is not positive or an offset that is not finite";
            return why.str();
        }
        if (!shading.empty() && shading.size() != t.tile.size()) {
            why << "tile " << i << " is not of the shading's size";
            return why.str();
        }
    }
    if (type < 0) return "no tiles";
    return "";
}

// (t - offset) / (gain * shading) as float, channels kept, of the tile's rows `rows`.
cv::Mat corrected(const PosedTile& t, const cv::Mat& inverseShading, cv::Range rows) {
    const int ch = t.tile.channels();
    cv::Mat out(rows.size(), t.tile.cols, CV_32FC(ch));
    const float offset = static_cast<float>(t.offset), scale = static_cast<float>(1.0 / t.gain);
    for (int y = 0; y < out.rows; ++y) {
        const uchar* in = t.tile.ptr<uchar>(rows.start + y);
        float* o = out.ptr<float>(y);
        const float* s = inverseShading.empty() ? nullptr : inverseShading.ptr<float>(rows.start + y);
        if (ch == 1 && s) {  // the common case, in a loop the compiler can widen
            for (int x = 0; x < out.cols; ++x) o[x] = (in[x] - offset) * (scale * s[x]);
            continue;
        }
        for (int x = 0; x < out.cols; ++x) {
            const float f = s ? scale * s[x] : scale;
            for (int k = 0; k < ch; ++k) o[x * ch + k] = (in[x * ch + k] - offset) * f;
        }
    }
    return out;
}

// The tiles that take part, their footprints, and the widest tile; a problem when a tile
// is not narrower than the turn.
std::string footprintsOf(const std::vector<PosedTile>& tiles, int turn, std::vector<int>& used,
                         std::vector<Footprint>& footprints, int& widest) {
    widest = 0;
    for (size_t i = 0; i < tiles.size(); ++i) {
        if (!present(tiles[i])) continue;
        used.push_back(static_cast<int>(i));
        footprints.push_back(footprintOf(tiles[i]));
        widest = std::max(widest, sizeOf(tiles[i]).width);
        const Footprint& f = footprints.back();
        if (!(f.maxX - f.minX < turn)) return "tile " + std::to_string(i) + " is not narrower than the turn";
    }
    return "";
}

PoseCanvasFrame frameOf(const std::vector<Footprint>& footprints, int widest,
                        const PoseCompositionOptions& options) {
    const Columns columns = canvasColumns(
        footprints, options.turnCols, static_cast<int>(std::ceil(options.marginTileWidths * widest)));
    PoseCanvasFrame frame;
    frame.fullTurn = columns.fullTurn;
    frame.firstColumnX = columns.firstX;
    frame.cols = columns.cols;
    frame.rows = options.rows;
    if (frame.rows == 0 && !footprints.empty()) {
        double top = std::numeric_limits<double>::infinity(), bottom = -top;
        for (const Footprint& f : footprints) {
            top = std::min(top, f.minY);
            bottom = std::max(bottom, f.maxY);
        }
        frame.firstRowY = firstPixel(top);
        frame.rows = lastPixel(bottom) - frame.firstRowY + 1;
    }
    return frame;
}

// How far a patch reaches past its tile's footprint: the resampling kernel, and for
// multi-band the spread of the coarsest band, over which the tile is continued by
// reflection.
int patchPad(const PoseCompositionOptions& options) {
    const bool multiBand = options.blend != PoseBlend::Feather;
    const int unit = 1 << (multiBand ? options.bands : 0);
    const int kernel = options.interpolation == cv::INTER_LANCZOS4 ? 4 : 2;
    return std::max(kernel + 1, multiBand ? 3 * unit : 0);
}

// The rows of a patch of `patchRows` rows, its first at frame row `firstFrameRow`, that
// are made: all of them for the whole canvas (no band); for a band, those of the band and
// the seam figure's reach each side, and a row more each side, for the seam bits of the
// last of those.
cv::Range patchRowsMade(int firstFrameRow, int patchRows, const PoseBand* band, int reach) {
    if (band == nullptr) return cv::Range(0, patchRows);
    const int top = band->firstRow - reach - 1, end = band->firstRow + band->rows + reach + 1;
    const int first = std::max(0, top - firstFrameRow), last = std::min(patchRows, end - firstFrameRow);
    return last > first ? cv::Range(first, last) : cv::Range(0, 0);
}

// The rows of a tile of `tileRows` rows that resampling the patch rows `made` (`cols`
// wide) through `patchToTile` reads: those the rows map into and a margin beyond the widest
// kernel, so that a row left out is never read; the whole tile where the part would reach
// its top or bottom anyway or be thin.
cv::Range sourceRows(const cv::Matx23d& m, int cols, cv::Range made, int tileRows) {
    constexpr int kMargin = 8;  // Lanczos reads 3 rows above and 4 below
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    for (const int x : {0, cols - 1})
        for (const int y : {made.start, made.end - 1}) {
            const double v = m(1, 0) * x + m(1, 1) * y + m(1, 2);
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
        }
    const double first = std::floor(lowest) - kMargin, end = std::floor(highest) + kMargin + 1;
    if (!(first > 0) && !(end < tileRows)) return cv::Range(0, tileRows);
    const int a = first > 0 ? static_cast<int>(first) : 0;
    const int b = end < tileRows ? static_cast<int>(end) : tileRows;
    if (a >= tileRows || b <= 0 || b - a <= 2 * kMargin) return cv::Range(0, tileRows);
    return cv::Range(a, b);
}

// Composes rows [band.firstRow, band.firstRow + band.rows) of the canvas `frame` (null:
// the whole canvas, its frame taken from the tiles). A band is made with `seamReach` rows
// of context above and below, so that its pixels and the seam crossings in it are those of
// the whole canvas.
PoseCanvas compose(const std::vector<PosedTile>& tiles, const cv::Mat& shading,
                   const PoseCompositionOptions& options, const PoseCanvasFrame* givenFrame,
                   PoseBand band) {
    PoseCanvas canvas;
    int type = -1;
    canvas.problem = checkInputs(tiles, shading, options, type);
    if (!canvas.problem.empty()) return canvas;
    const int channels = CV_MAT_CN(type);
    const int turn = options.turnCols;

    std::vector<int> used;
    std::vector<Footprint> footprints;
    int widest = 0;
    canvas.problem = footprintsOf(tiles, turn, used, footprints, widest);
    if (!canvas.problem.empty()) return canvas;

    // The canvas frame, and the rows made: the band and its context.
    const PoseCanvasFrame frame = givenFrame ? *givenFrame : frameOf(footprints, widest, options);
    if (givenFrame && (frame.cols <= 0 || frame.cols > turn || frame.rows <= 0 || band.rows <= 0 ||
                       band.firstRow < 0 || band.rows > frame.rows - band.firstRow)) {
        canvas.problem = "a band outside its canvas";
        return canvas;
    }
    if (!givenFrame) band = {0, frame.rows};
    const int context = givenFrame ? options.seamReach : 0;
    const int madeTop = std::max(0, band.firstRow - context);
    const int madeEnd = std::min(frame.rows, band.firstRow + band.rows + context);
    canvas.fullTurn = frame.fullTurn;
    canvas.firstColumnX = frame.firstColumnX;
    canvas.originColumn = (turn - frame.firstColumnX) % turn;
    canvas.firstRowY = frame.firstRowY;
    canvas.firstRow = band.firstRow;
    const cv::Size size(frame.cols, madeEnd - madeTop);
    // Canvas row of the made rows' first.
    const int rowsAbove = frame.firstRowY + madeTop;
    const auto inBand = [&](int madeRow) {
        return madeRow + madeTop >= band.firstRow && madeRow + madeTop < band.firstRow + band.rows;
    };

    const bool feather = options.blend != PoseBlend::MultiBand;
    const bool multiBand = options.blend != PoseBlend::Feather;
    const int levels = multiBand ? options.bands : 0;
    const int unit = 1 << levels;
    const int pad = patchPad(options);
    if (multiBand && givenFrame) {
        canvas.problem = "multi-band blending makes the whole canvas only";
        return canvas;
    }
    // The multi-band canvas: a margin all round, sizes a whole number of units.
    const int margin = multiBand ? alignUp(pad + unit, unit) : 0;
    const cv::Size bandSize(alignUp(size.width + 2 * margin, unit), alignUp(size.height + 2 * margin, unit));

    canvas.coverage = cv::Mat::zeros(size, CV_8U);
    canvas.seams = cv::Mat::zeros(size, CV_8U);
    const int reach = options.seamReach;
    canvas.seamSample.reach = reach;
    Levels flat, bands;
    if (feather) flat.create(size, channels, 0);
    if (multiBand) bands.create(bandSize, channels, levels);

    cv::Mat inverseShading;
    if (!shading.empty()) cv::divide(1.0, shading, inverseShading, CV_32F);

    // Where each tile's patch lies and the rows of it made.
    struct Patch {
        bool made = false;
        int x0 = 0, y0 = 0;  // absolute top-left of the whole patch
        cv::Size size;       // of the whole patch
        cv::Range rows;      // its rows made
        int column = 0, row = 0;  // canvas column of the patch, canvas row of its first row made
        cv::Matx23d toPatch, patchToTile;
        cv::Size madeSize() const { return {size.width, rows.size()}; }
    };
    const auto patchOf = [&](size_t n) {
        const Footprint& f = footprints[n];
        Patch p;
        p.x0 = static_cast<int>(std::floor(f.minX)) - pad;
        p.y0 = static_cast<int>(std::floor(f.minY)) - pad;
        p.size = cv::Size(static_cast<int>(std::ceil(f.maxX)) + pad - p.x0 + 1,
                          static_cast<int>(std::ceil(f.maxY)) + pad - p.y0 + 1);
        p.column = p.x0 - frame.firstColumnX;
        p.column -= turn * static_cast<int>(std::floor(
                               (p.column + p.size.width / 2.0 - size.width / 2.0) / turn + 0.5));
        // All rows for the whole canvas; for a band, those of the band, its context and a
        // row more each side, so that the seams of the rows kept are those of the whole patch.
        p.rows = patchRowsMade(p.y0 - frame.firstRowY, p.size.height, givenFrame ? &band : nullptr,
                               options.seamReach);
        p.row = p.y0 + p.rows.start - rowsAbove;
        p.made = !p.rows.empty() && p.row < size.height && p.row + p.rows.size() > 0;
        p.toPatch = f.toCanvas;
        p.toPatch(0, 2) -= p.x0;
        p.toPatch(1, 2) -= p.y0;
        cv::invertAffineTransform(p.toPatch, p.patchToTile);
        return p;
    };
    const auto weightsOf = [&](size_t n, const Patch& p) {
        cv::Mat weight(p.madeSize(), CV_32F);
        featherWeightsOver(weight, p.patchToTile, sizeOf(tiles[used[n]]), {0, p.rows.start});
        return weight;
    };

    // Who owns each pixel (weighs the most there; the earlier tile where two weigh as much),
    // of every tile taking part, drawn or shaping the others; and where footprints end.
    cv::Mat best = cv::Mat::zeros(size, CV_32F);
    cv::Mat owner(size, CV_32S, cv::Scalar(-1));
    for (size_t n = 0; n < used.size(); ++n) {
        const Patch p = patchOf(n);
        if (!p.made) continue;
        const cv::Mat weight = weightsOf(n, p);
        forEachCopy(p.column, p.size.width, turn, size.width, [&](int c) {
            cv::Rect onCanvas, inPatch;
            if (!clipTo(size, {c, p.row}, p.madeSize(), onCanvas, inPatch)) return;
            // Tiles come in their order and best starts at zero, so a strictly greater
            // weight is the whole rule (a tie keeps the earlier tile).
            for (int y = 0; y < onCanvas.height; ++y) {
                const float* w = weight.ptr<float>(inPatch.y + y) + inPatch.x;
                float* b = best.ptr<float>(onCanvas.y + y) + onCanvas.x;
                int* o = owner.ptr<int>(onCanvas.y + y) + onCanvas.x;
                const int number = static_cast<int>(n);
                for (int x = 0; x < onCanvas.width; ++x) {
                    const bool heavier = w[x] > b[x];
                    b[x] = heavier ? w[x] : b[x];
                    o[x] = heavier ? number : o[x];
                }
            }
            // The footprint's edges, between a canvas pixel and its neighbour in the patch.
            for (int y = 0; y < onCanvas.height; ++y) {
                const int py = inPatch.y + y;
                const float* w = weight.ptr<float>(py) + inPatch.x;
                const float* below = py + 1 < weight.rows ? weight.ptr<float>(py + 1) + inPatch.x : nullptr;
                uchar* s = canvas.seams.ptr<uchar>(onCanvas.y + y) + onCanvas.x;
                // The columns with a right neighbour in the patch.
                const int paired = std::min(onCanvas.width, weight.cols - 1 - inPatch.x);
                for (int x = 0; x < paired; ++x)
                    s[x] |= (w[x] > 0) != (w[x + 1] > 0) ? kSeamRight : 0;
                if (below)
                    for (int x = 0; x < onCanvas.width; ++x)
                        s[x] |= (w[x] > 0) != (below[x] > 0) ? kSeamBelow : 0;
            }
        });
    }
    best.release();
    // The borders between the parts two tiles own (a full turn wraps at its last column).
    for (int y = 0; y < size.height; ++y) {
        const int* o = owner.ptr<int>(y);
        const int* below = y + 1 < size.height ? owner.ptr<int>(y + 1) : nullptr;
        uchar* s = canvas.seams.ptr<uchar>(y);
        for (int x = 0; x < size.width; ++x) {
            const int right = x + 1 < size.width ? o[x + 1] : frame.fullTurn ? o[0] : -1;
            if (o[x] != right) s[x] |= kSeamRight;
            if (below && o[x] != below[x]) s[x] |= kSeamBelow;
        }
    }

    for (size_t n = 0; n < used.size(); ++n) {
        const PosedTile& tile = tiles[used[n]];
        if (tile.tile.empty()) continue;  // shapes the others only
        const Patch p = patchOf(n);
        if (!p.made) continue;
        const cv::Size madeSize = p.madeSize();
        const cv::Range source = sourceRows(p.patchToTile, p.size.width, p.rows, tile.tile.rows);
        const cv::Mat patch = resampleAffineRows(corrected(tile, inverseShading, source), source.start,
                                                 p.patchToTile, p.size.width, p.rows, options.interpolation);
        const cv::Mat weight = weightsOf(n, p);
        const cv::Mat inside = weight > 0;  // the footprint, 0 or 255
        const int row = p.row;

        forEachCopy(p.column, madeSize.width, turn, size.width, [&](int c) {
            cv::Rect onCanvas, inPatch;
            if (!clipTo(size, {c, row}, madeSize, onCanvas, inPatch)) return;
            cv::Mat cov = canvas.coverage(onCanvas);
            cv::bitwise_or(cov, inside(inPatch), cov);
            if (feather) accumulate(flat.sums[0], flat.weights[0], patch, weight, {c, row});
            // What this tile sees across the sampled seam crossings it covers.
            for (int y = inPatch.y; y < inPatch.y + inPatch.height; ++y) {
                if (!inBand(row + y)) continue;
                const uchar* s = canvas.seams.ptr<uchar>(row + y) + c;
                const uchar* in = inside.ptr<uchar>(y);
                const int end = inPatch.x + inPatch.width;
                for (int x = nextSet(s, inPatch.x, end); x < end; x = nextSet(s, x + 1, end)) {
                    if (!in[x] || !sampled(c + x, row + y + madeTop, options.seamSampling)) continue;
                    const std::int64_t key = 2 * (static_cast<std::int64_t>(row + y) * size.width + c + x);
                    if ((s[x] & kSeamRight) && c + x + 1 < size.width)
                        recordCrossing(canvas.seamSample.steps, patch, inside, {x, y}, {1, 0}, reach, key);
                    if ((s[x] & kSeamBelow) && row + y + 1 < size.height)
                        recordCrossing(canvas.seamSample.steps, patch, inside, {x, y}, {0, 1}, reach, key + 1);
                }
            }
        });
        if (!multiBand) continue;

        // Multi-band: the Laplacian pyramid of the patch and the Gaussian pyramid of the
        // part it owns (of the canvas' owners; a full turn wraps, nothing is owned beyond the
        // canvas), each copy aligned to whole units of the band canvas.
        cv::Mat ownedF = cv::Mat::zeros(madeSize, CV_32F);
        for (int y = 0; y < madeSize.height; ++y) {
            const int cy = row + y;
            if (cy < 0 || cy >= size.height) continue;
            const int* o = owner.ptr<int>(cy);
            float* out = ownedF.ptr<float>(y);
            for (int x = 0; x < madeSize.width; ++x) {
                int cx = p.column + x;
                if (frame.fullTurn) cx = ((cx % turn) + turn) % turn;
                if (cx >= 0 && cx < size.width && o[cx] == static_cast<int>(n)) out[x] = 1.f;
            }
        }
        forEachCopy(p.column + margin, madeSize.width, turn, bandSize.width, [&](int c) {
            const int r = row + margin;
            const int ax = floorDiv(c, unit) * unit, ay = floorDiv(r, unit) * unit;
            const int sx = c - ax, sy = r - ay;
            const int w = alignUp(sx + madeSize.width, unit), h = alignUp(sy + madeSize.height, unit);
            std::vector<cv::Mat> image(levels + 1), mask(levels + 1);
            cv::copyMakeBorder(patch, image[0], sy, h - sy - madeSize.height, sx,
                               w - sx - madeSize.width, cv::BORDER_REFLECT);
            cv::copyMakeBorder(ownedF, mask[0], sy, h - sy - madeSize.height, sx,
                               w - sx - madeSize.width, cv::BORDER_CONSTANT, 0);
            for (int k = 0; k < levels; ++k) {
                cv::pyrDown(image[k], image[k + 1]);
                cv::pyrDown(mask[k], mask[k + 1]);
                cv::Mat up;
                cv::pyrUp(image[k + 1], up, image[k].size());
                image[k] -= up;
            }
            for (int k = 0; k <= levels; ++k)
                accumulate(bands.sums[k], bands.weights[k], image[k], mask[k], {ax >> k, ay >> k});
        });
    }
    std::sort(canvas.seamSample.steps.begin(), canvas.seamSample.steps.end(),
              [](const SeamStep& a, const SeamStep& b) { return a.key < b.key; });

    // Each blend's figure on its float image, before rounding; a band keeps its own rows.
    const cv::Rect kept(0, band.firstRow - madeTop, size.width, band.rows);
    const auto finish = [&](const cv::Mat& sum, double& figure) {
        const SeamTally tally = seamTally(sum, canvas.seamSample);
        figure = seamFigureOf(tally);
        if (!multiBand) canvas.seamTally = tally;
        cv::Mat out;
        sum(kept).convertTo(out, type);
        out.setTo(cv::Scalar::all(0), ~canvas.coverage(kept));
        return out;
    };
    canvas.featherSeamFigure = canvas.multiBandSeamFigure = kNaN;
    cv::Mat featherImage, multiBandImage;
    if (feather) {
        normalise(flat.sums[0], flat.weights[0]);
        featherImage = finish(flat.sums[0], canvas.featherSeamFigure);
        flat = Levels();
    }
    if (multiBand) {
        for (int k = 0; k <= levels; ++k) normalise(bands.sums[k], bands.weights[k]);
        bands.weights.clear();
        for (int k = levels - 1; k >= 0; --k) {
            addUpsampled(bands.sums[k + 1], bands.sums[k]);
            bands.sums[k + 1].release();
        }
        multiBandImage = finish(bands.sums[0](cv::Rect(margin, margin, size.width, size.height)),
                                canvas.multiBandSeamFigure);
        bands = Levels();
    }
    // A figure that could not be measured loses.
    const auto rank = [](double figure) {
        return std::isfinite(figure) ? figure : std::numeric_limits<double>::infinity();
    };
    const bool keepMultiBand =
        multiBand && (!feather || rank(canvas.multiBandSeamFigure) < rank(canvas.featherSeamFigure));
    canvas.blend = keepMultiBand ? PoseBlend::MultiBand : PoseBlend::Feather;
    canvas.image = keepMultiBand ? multiBandImage : featherImage;
    canvas.seamFigure = keepMultiBand ? canvas.multiBandSeamFigure : canvas.featherSeamFigure;
    if (givenFrame) {
        canvas.coverage = canvas.coverage(kept).clone();
        canvas.seams = canvas.seams(kept).clone();
        canvas.seamSample = SeamSample();
    }
    canvas.ok = true;
    return canvas;
}

// compose, its exceptions turned into the canvas' problem.
PoseCanvas composeGuarded(const std::vector<PosedTile>& tiles, const cv::Mat& shading,
                          const PoseCompositionOptions& options, const PoseCanvasFrame* frame,
                          PoseBand band) {
    try {
        return compose(tiles, shading, options, frame, band);
    } catch (const cv::Exception& e) {
        PoseCanvas canvas;
        canvas.problem = std::string("OpenCV: ") + e.what();
        return canvas;
    } catch (const std::bad_alloc&) {
        PoseCanvas canvas;
        canvas.problem = "out of memory";
        return canvas;
    }
}

}  // namespace

cv::Matx23d tileToCanvas(cv::Point2d topLeft, double roll, cv::Size size) {
    const double c = std::cos(roll), s = std::sin(roll);
    const double cx = size.width / 2.0, cy = size.height / 2.0;
    // p + c + R (u - c) = R u + (p + c - R c)
    return {c, -s, topLeft.x + cx - (c * cx - s * cy),  //
            s, c, topLeft.y + cy - (s * cx + c * cy)};
}

PoseCanvas composePoses(const std::vector<PosedTile>& tiles, const cv::Mat& shading,
                        const PoseCompositionOptions& options) {
    return composeGuarded(tiles, shading, options, nullptr, PoseBand());
}

PoseCanvasFrame poseCanvasFrame(const std::vector<PosedTile>& tiles,
                                const PoseCompositionOptions& options, std::string& problem) {
    std::vector<int> used;
    std::vector<Footprint> footprints;
    int widest = 0;
    int type = -1;
    problem = checkInputs(tiles, cv::Mat(), options, type);
    if (problem == "no tiles") problem.clear();
    if (problem.empty()) problem = footprintsOf(tiles, options.turnCols, used, footprints, widest);
    if (problem.empty() && used.empty()) problem = "no tiles";
    if (!problem.empty()) return PoseCanvasFrame();
    return frameOf(footprints, widest, options);
}

cv::Range posePatchRows(const PosedTile& tile, const PoseCanvasFrame& frame,
                        const PoseCompositionOptions& options) {
    const Footprint f = footprintOf(tile);
    const int pad = patchPad(options);
    const int y0 = static_cast<int>(std::floor(f.minY)) - pad;
    const int y1 = static_cast<int>(std::ceil(f.maxY)) + pad + 1;
    return cv::Range(y0 - frame.firstRowY, y1 - frame.firstRowY);
}

std::vector<unsigned char> bandRoles(const std::vector<cv::Range>& patchRows, PoseBand band,
                                     const PoseCompositionOptions& options) {
    std::vector<unsigned char> roles(patchRows.size(), 0);
    const int top = band.firstRow - options.seamReach, end = band.firstRow + band.rows + options.seamReach;
    for (size_t i = 0; i < patchRows.size(); ++i)
        if (patchRows[i].start < end && patchRows[i].end > top) roles[i] = kBandDraws;
    return roles;
}

PoseCanvas composePoseBand(const std::vector<PosedTile>& tiles, const cv::Mat& shading,
                           const PoseCompositionOptions& options, const PoseCanvasFrame& frame,
                           PoseBand band) {
    return composeGuarded(tiles, shading, options, &frame, band);
}

double seamFigure(const cv::Mat& image, const SeamSample& sample) {
    return seamFigureOf(seamTally(image, sample));
}

double seamFigureOf(const SeamTally& tally) {
    if (!tally.valid || tally.count[0] == 0) return kNaN;
    const double fineFigure = tally.sum[0] / tally.count[0];
    return tally.count[1] > 0 ? 0.5 * (fineFigure + tally.sum[1] / tally.count[1]) : fineFigure;
}

SeamTally& SeamTally::operator+=(const SeamTally& other) {
    valid = valid && other.valid;
    for (int s = 0; s < 2; ++s) sum[s] += other.sum[s], count[s] += other.count[s];
    return *this;
}

SeamTally seamTally(const cv::Mat& image, const SeamSample& sample) {
    SeamTally tally;
    const auto invalid = [] {
        SeamTally none;
        none.valid = false;
        return none;
    };
    const int depth = image.depth(), ch = image.channels();
    if (sample.steps.empty()) return tally;
    if (image.empty() || (depth != CV_8U && depth != CV_32F) || (ch != 1 && ch != 3) ||
        sample.reach < 1)
        return invalid();
    const auto level = [&](cv::Point p, int k) -> double {
        return depth == CV_8U ? image.ptr<uchar>(p.y)[p.x * ch + k] : image.ptr<float>(p.y)[p.x * ch + k];
    };
    const cv::Rect bounds(0, 0, image.cols, image.rows);
    const int reach = sample.reach;
    // [0] fine, [1] coarse: sums of the closest differences and the crossings counted.
    double* sum = tally.sum;
    double* count = tally.count;
    const std::vector<SeamStep>& steps = sample.steps;
    for (size_t i = 0; i < steps.size();) {
        const std::int64_t key = steps[i].key;
        size_t end = i;
        while (end < steps.size() && steps[end].key == key) ++end;
        const std::int64_t pixel = key / 2;
        const cv::Point at(static_cast<int>(pixel % image.cols), static_cast<int>(pixel / image.cols));
        const cv::Point step = key % 2 ? cv::Point(0, 1) : cv::Point(1, 0);
        if (key < 0 || !bounds.contains(at) || !bounds.contains(at + step)) return invalid();
        double fine[3] = {0, 0, 0}, coarse[3] = {0, 0, 0};
        for (int k = 0; k < ch; ++k) fine[k] = level(at + step, k) - level(at, k);
        const cv::Point first = at - step * (reach - 1), last = at + step * reach;
        const bool spans = bounds.contains(first) && bounds.contains(last);
        if (spans)
            for (int j = 0; j < reach; ++j)
                for (int k = 0; k < ch; ++k)
                    coarse[k] += (level(at + step * (j + 1), k) - level(at - step * j, k)) / reach;
        double closest[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
        for (; i < end; ++i) {
            double d[2] = {0, 0};
            for (int k = 0; k < ch; ++k) {
                d[0] += std::fabs(fine[k] - steps[i].fine[k]);
                d[1] += std::fabs(coarse[k] - steps[i].coarse[k]);  // NaN without a span
            }
            closest[0] = std::min(closest[0], d[0] / ch);
            if (spans && std::isfinite(d[1])) closest[1] = std::min(closest[1], d[1] / ch);
        }
        for (int s = 0; s < 2; ++s)
            if (std::isfinite(closest[s])) sum[s] += closest[s], ++count[s];
    }
    return tally;
}

}  // namespace unroll
