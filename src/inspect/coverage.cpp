/*
 * Finds which mosaic pixels the snapshot footprints cover, and reports the coverage per depth
 * interval and the larger holes. The scan sorts the footprint outlines by top, then paints one
 * band of rows at a time into a mask where 255 means covered. Each mask row is counted into its
 * depth interval and handed to a tracker that joins uncovered runs into regions. Rows must reach
 * that tracker one by one from the top, because it remembers only the row above. Pixel centres lie
 * on whole coordinates, so pixel edges lie on halves; the conversions to depth and angle and the
 * CSV tables build on that.
 */
#include "inspect/coverage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace unroll {

namespace {

constexpr double kTurnDeg = 360.0;
constexpr double kRadPerDeg = 3.14159265358979323846 / 180.0;

// Brings an angle into [0, 360). The remainder keeps the sign of its input, so -30 stays -30 and
// becomes 330. A tiny negative such as -1e-20 rounds to exactly 360 after the addition, which the
// last line turns into 0.
double wrapDegrees(double degrees) {
    double a = std::fmod(degrees, kTurnDeg);
    if (a < 0) a += kTurnDeg;
    return a >= kTurnDeg ? 0.0 : a;
}

// The footprint's corners on the mosaic: the tile's pixel centres reach from -0.5 to
// size - 0.5, turned by the roll about the tile's centre, size / 2.
std::vector<cv::Point2d> corners(const SnapshotFootprint& f) {
    const double roll = f.rollDeg * kRadPerDeg;
    const double cs = std::cos(roll), sn = std::sin(roll);
    const cv::Point2d centre(f.column + f.width / 2, f.row + f.height / 2);
    std::vector<cv::Point2d> out;
    // Offsets from the centre. With column 10 and width 4 the centre is 12 and the offsets are
    // -2.5 and 1.5, so an unturned tile reaches from 9.5 to 13.5 and holds the centres 10 to 13.
    const double us[] = {-0.5 - f.width / 2, f.width / 2 - 0.5};
    const double vs[] = {-0.5 - f.height / 2, f.height / 2 - 0.5};
    for (const cv::Point2d q : {cv::Point2d(us[0], vs[0]), cv::Point2d(us[1], vs[0]),
                                cv::Point2d(us[1], vs[1]), cv::Point2d(us[0], vs[1])})
        out.emplace_back(centre.x + cs * q.x - sn * q.y, centre.y + sn * q.x + cs * q.y);
    return out;
}

// Sets [from, to) of a row of `width` pixels, wrapped round a full turn or clipped.
void fillSpan(unsigned char* row, int width, long long from, long long to, bool wrap) {
    if (to <= from) return;
    if (!wrap) {
        from = std::max<long long>(from, 0);
        to = std::min<long long>(to, width);
        if (to > from) std::memset(row + from, 255, static_cast<size_t>(to - from));
        return;
    }
    if (to - from >= width) {
        std::memset(row, 255, static_cast<size_t>(width));
        return;
    }
    // A negative start keeps its sign under the remainder, so it is lifted by one turn. At width
    // 100 the span [-3, 2) starts at 97 and ends at 102: columns 97 to 99 are set first, then 0
    // and 1.
    long long start = from % width;
    if (start < 0) start += width;
    const long long end = start + (to - from);
    std::memset(row + start, 255, static_cast<size_t>(std::min<long long>(end, width) - start));
    if (end > width) std::memset(row, 255, static_cast<size_t>(end - width));
}

// Intervals [a, b) kept sorted and apart; touching ones are joined.
using Spans = std::vector<std::pair<int, int>>;
void addSpan(Spans& spans, int a, int b) {
    auto it = std::lower_bound(spans.begin(), spans.end(), std::make_pair(a, b));
    // The span before the insertion point may still reach a. One step back is enough, because the
    // spans are kept apart and an earlier one cannot touch. Adding [3, 5) to [0, 3) and [5, 8)
    // steps back to the first, absorbs both and leaves [0, 8).
    if (it != spans.begin() && std::prev(it)->second >= a) --it;
    auto last = it;
    while (last != spans.end() && last->first <= b) {
        a = std::min(a, last->first);
        b = std::max(b, last->second);
        ++last;
    }
    it = spans.erase(it, last);
    spans.insert(it, {a, b});
}

// Works on its own copy, since nth_element reorders the values. An even count gives the upper of
// the two middle values, so 1, 2, 3, 4 gives 3; no values give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Connected uncovered regions, followed a row at a time: each row's runs of uncovered
// pixels join the regions of the runs they touch in the row above, and a region no run
// of a row continues is finished.
class GapTracker {
public:
    GapTracker(int width, int height, bool wrap, double minArea, double minRows, double minCols)
        : width_(width), height_(height), wrap_(wrap), minArea_(minArea), minRows_(minRows),
          minCols_(minCols) {}

    // Takes one mask row; finished regions that are large enough go to `out`. Regions are closed
    // only after the row's runs and the seam have been joined, as either can still extend or merge
    // one.
    void addRow(const unsigned char* mask, int row, std::vector<CoverageGap>& out) {
        std::vector<Run> runs;
        for (int c = 0; c < width_;) {
            if (mask[c] != 0) {
                ++c;
                continue;
            }
            int end = c;
            while (end < width_ && mask[end] == 0) ++end;
            runs.push_back({c, end, -1});
            c = end;
        }
        // Both run lists are sorted by column, so p only moves forward past runs that end before
        // this one. The inner scan starts again from p because one run above can touch several
        // below. Runs must share a column: [0, 3) above [3, 5) meets only at a corner and does not
        // join.
        size_t p = 0;
        for (Run& run : runs) {
            while (p < previous_.size() && previous_[p].to <= run.from) ++p;
            int region = -1;
            for (size_t q = p; q < previous_.size() && previous_[q].from < run.to; ++q) {
                const int other = find(previous_[q].region);
                region = region < 0 ? other : unite(region, other);
            }
            // Nothing above touches this run, so it opens a region that is its own parent, with
            // its index as id. The reference taken below must come after this push_back, which may
            // move the regions.
            if (region < 0) {
                region = static_cast<int>(regions_.size());
                regions_.push_back(Region{region, 0, row, row, {}, false});
                active_.push_back(region);
            }
            Region& r = regions_[find(region)];
            r.area += run.to - run.from;
            r.lastRow = std::max(r.lastRow, row);
            addSpan(r.columns, run.from, run.to);
            // On a full turn the first and last columns are neighbours, so no gap is marked as
            // touching a side.
            if (!wrap_ && (run.from == 0 || run.to == width_)) r.side = true;
            run.region = r.parent;
        }
        // On a full turn, runs at both ends of the row are one run across the seam. This has to
        // happen before the runs are moved into previous_.
        if (wrap_ && runs.size() >= 2 && runs.front().from == 0 && runs.back().to == width_)
            unite(find(runs.front().region), find(runs.back().region));
        previous_ = std::move(runs);
        std::vector<int> still;
        for (int id : active_) {
            if (find(id) != id) continue;  // merged into another
            // The region got no pixel in this row, so no later row can touch it and it can be
            // reported.
            if (regions_[id].lastRow < row) finish(regions_[id], out);
            else still.push_back(id);
        }
        active_.swap(still);
    }

    // Reports the regions still open after the last row, which no further row will close. Without
    // this call, gaps that reach the bottom would be missing.
    void end(std::vector<CoverageGap>& out) {
        for (int id : active_)
            if (find(id) == id) finish(regions_[id], out);
        active_.clear();
    }

private:
    struct Run {
        int from, to, region;
    };
    // A node of a union-find forest: a root has its own index as parent, and only a root's totals
    // count. The columns are the union over the region's rows, not the shape of any one row.
    struct Region {
        int parent;
        long long area;
        int firstRow, lastRow;
        Spans columns;
        bool side;
    };

    // Returns the root of a region, pointing nodes on the way at their grandparents so that later
    // lookups are shorter.
    int find(int id) {
        while (regions_[id].parent != id) {
            regions_[id].parent = regions_[regions_[id].parent].parent;
            id = regions_[id].parent;
        }
        return id;
    }

    // Merges two regions and returns the surviving root. The one with fewer column spans is
    // absorbed, so fewer spans are inserted again, and its list is then freed.
    int unite(int a, int b) {
        a = find(a);
        b = find(b);
        if (a == b) return a;
        if (regions_[a].columns.size() < regions_[b].columns.size()) std::swap(a, b);
        Region& into = regions_[a];
        Region& from = regions_[b];
        from.parent = a;
        into.area += from.area;
        into.firstRow = std::min(into.firstRow, from.firstRow);
        into.lastRow = std::max(into.lastRow, from.lastRow);
        into.side = into.side || from.side;
        for (const auto& span : from.columns) addSpan(into.columns, span.first, span.second);
        Spans().swap(from.columns);
        return a;
    }

    void finish(Region& r, std::vector<CoverageGap>& out) {
        CoverageGap gap;
        gap.firstRow = r.firstRow;
        gap.lastRow = r.lastRow;
        gap.area = r.area;
        gap.top = r.firstRow == 0;
        gap.bottom = r.lastRow == height_ - 1;
        gap.side = r.side;
        const Spans& s = r.columns;
        if (s.size() == 1 && s[0].first == 0 && s[0].second == width_) {
            gap.firstColumn = 0;
            gap.columns = width_;
        } else if (!wrap_) {
            gap.firstColumn = s.front().first;
            gap.columns = s.back().second - s.front().first;
        } else {
            // The narrowest arc holding every column: all but the widest stretch between.
            size_t widest = s.size() - 1;
            // Starts with the stretch across the seam, which belongs to the last index. At width
            // 360 the spans [0, 10) and [350, 360) leave 0 across the seam and 340 between them,
            // so the arc starts at column 350 and is 20 wide.
            int widestGap = s.front().first + width_ - s.back().second;
            for (size_t k = 0; k + 1 < s.size(); ++k) {
                const int between = s[k + 1].first - s[k].second;
                if (between > widestGap) {
                    widestGap = between;
                    widest = k;
                }
            }
            gap.firstColumn = s[(widest + 1) % s.size()].first;
            gap.columns = width_ - widestGap;
        }
        // Frees the spans, since the region's entry itself stays in regions_ until the tracker
        // goes. A region must therefore be finished only once.
        Spans().swap(r.columns);
        // Reaching one threshold is enough, so a long thin gap is reported even when its area is
        // small.
        const bool large = gap.area >= minArea_ || gap.lastRow - gap.firstRow + 1 >= minRows_ ||
                           gap.columns >= minCols_;
        if (large) out.push_back(gap);
    }

    int width_, height_;
    bool wrap_;
    double minArea_, minRows_, minCols_;
    std::vector<Region> regions_;
    std::vector<int> active_;
    std::vector<Run> previous_;
};

// The footprints' outlines, ordered by their top, so that a band of rows visits only the
// footprints that reach it: a mosaic of millions of rows is scanned in time that grows
// with its length, not with its length times its snapshots.
class FootprintIndex {
public:
    explicit FootprintIndex(const MosaicDescription& d) : d_(d) {
        for (const SnapshotFootprint& f : d.footprints) {
            Outline o;
            o.corners = corners(f);
            o.top = o.bottom = o.corners[0].y;
            for (const cv::Point2d& c : o.corners) {
                o.top = std::min(o.top, c.y);
                o.bottom = std::max(o.bottom, c.y);
            }
            // A footprint that is not finite covers nothing.
            if (!std::isfinite(o.top) || !std::isfinite(o.bottom)) continue;
            tallest_ = std::max(tallest_, o.bottom - o.top);
            outlines_.push_back(o);
        }
        // The binary search in rows() and its early stop both depend on this order.
        std::sort(outlines_.begin(), outlines_.end(),
                  [](const Outline& a, const Outline& b) { return a.top < b.top; });
    }

    // The mask rows firstRow .. firstRow + rows - 1, clipped to the mosaic.
    cv::Mat rows(int firstRow, int rows) const {
        const int from = std::max(0, firstRow);
        // Added in 64 bits, so that a large firstRow plus rows cannot overflow before it is
        // clipped to the height.
        const int to = static_cast<int>(std::min<long long>(d_.height, static_cast<long long>(firstRow) + std::max(0, rows)));
        cv::Mat mask = cv::Mat::zeros(std::max(0, to - from), std::max(0, d_.width), CV_8UC1);
        if (mask.empty()) return mask;
        // Those whose top lies from a tallest footprint above the band to its last row.
        const auto begin = std::lower_bound(outlines_.begin(), outlines_.end(), from - tallest_ - 1,
                                            [](const Outline& o, double y) { return o.top < y; });
        // With the band at row 100 and a tallest footprint of 40, the search starts at top 59; one
        // starting at 58 ends by 98. Footprints visited that end above the band paint no row.
        for (auto it = begin; it != outlines_.end() && it->top < to; ++it) paint(*it, mask, from, to);
        return mask;
    }

private:
    struct Outline {
        std::vector<cv::Point2d> corners;
        double top = 0, bottom = 0;
    };

    // The rows of [from, to) whose centres lie in [top, bottom), each from the outline's
    // left crossing to its right one.
    void paint(const Outline& o, cv::Mat& mask, int from, int to) const {
        const std::vector<cv::Point2d>& p = o.corners;
        // A top of 9.5 and a bottom of 13.5 give rows 10 to 13, and a tile starting at 13.5 goes
        // on from 14. Footprints that share an edge thus neither overlap nor leave a row between
        // them.
        const double first = std::max(std::ceil(o.top), static_cast<double>(from));
        const double last = std::min(std::ceil(o.bottom) - 1, static_cast<double>(to - 1));
        for (double y = first; y <= last; ++y) {
            double left = INFINITY, right = -INFINITY;
            for (size_t k = 0; k < p.size(); ++k) {
                const cv::Point2d& a = p[k];
                const cv::Point2d& b = p[(k + 1) % p.size()];
                // A horizontal edge would divide by zero below; its end points also belong to the
                // edges beside it, so no crossing is lost.
                if (a.y == b.y || y < std::min(a.y, b.y) || y > std::max(a.y, b.y)) continue;
                const double x = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
                left = std::min(left, x);
                right = std::max(right, x);
            }
            if (!(left < right) || !std::isfinite(left) || !std::isfinite(right)) continue;
            // Rounding both crossings up selects the columns with left <= column < right, the same
            // half-open rule as for the rows.
            fillSpan(mask.ptr<unsigned char>(static_cast<int>(y) - from), d_.width,
                     static_cast<long long>(std::ceil(left)), static_cast<long long>(std::ceil(right)),
                     d_.fullTurn);
        }
    }

    // Held by reference, so the description must outlive the index.
    const MosaicDescription& d_;
    std::vector<Outline> outlines_;
    double tallest_ = 0;
};

}  // namespace

// Gives the depth of a row's centre; the edges of the row are at row - 0.5 and row + 0.5.
double depthOfRow(const MosaicDescription& d, double row) {
    return d.depthFirstRow + row / d.pixelsPerUnit;
}

// The inverse of depthOfRow. The result may be fractional or lie outside the mosaic.
double rowOfDepth(const MosaicDescription& d, double depth) {
    return (depth - d.depthFirstRow) * d.pixelsPerUnit;
}

double azimuthOfColumn(const MosaicDescription& d, double column) {
    return wrapDegrees(d.azimuthColumn0Deg + column / d.pixelsPerDegree);
}

// Builds and sorts the whole index on each call, whereas scanCoverage keeps one index for its
// bands.
cv::Mat coverageRows(const MosaicDescription& d, int firstRow, int rows) {
    return FootprintIndex(d).rows(firstRow, rows);
}

CoverageSummary scanCoverage(const MosaicDescription& d, const CoverageOptions& options,
                             const CoverageBandSink& sink) {
    CoverageSummary summary;
    std::vector<double> widths, heights;
    for (const SnapshotFootprint& f : d.footprints) {
        widths.push_back(f.width);
        heights.push_back(f.height);
    }
    const double tileW = median(widths), tileH = median(heights);
    const bool scaled = d.pixelsPerUnit > 0 && std::isfinite(d.pixelsPerUnit);
    // Without a requested interval, one median tile height is used: 200 pixels at 50 pixels per
    // unit give 4 units. If that is not usable, the interval is as long as the whole mosaic.
    double interval = options.intervalUnits > 0 ? options.intervalUnits
                                                : (scaled ? tileH / d.pixelsPerUnit : 0.0);
    if (!(interval > 0) || !std::isfinite(interval) || !scaled)
        interval = scaled ? std::max(1.0, static_cast<double>(d.height)) / d.pixelsPerUnit : 1.0;
    summary.intervalUnits = interval;
    // Aligns the interval borders to multiples of the interval. With the top edge at depth 10.29
    // and an interval of 4, the first interval is 8 to 12, and only its rows inside the mosaic are
    // counted.
    const double origin = std::floor(depthOfRow(d, -0.5) / interval) * interval;

    const double share = options.gapTileShare;
    // The thresholds scale with the median tile. A share of 0.5 and tiles 200 wide and 100 high
    // give an area of 10000 pixels, 50 rows or 100 columns.
    GapTracker gaps(d.width, d.height, d.fullTurn, share * tileW * tileH, share * tileH,
                    share * tileW);
    const int band = std::max(1, options.bandRows);
    const FootprintIndex index(d);
    long long current = -1;
    for (int first = 0; first < d.height && d.width > 0; first += band) {
        const cv::Mat mask = index.rows(first, band);
        // The sink sees the band before it is counted, and copies of a cv::Mat share their pixels,
        // so writing into the mask here would change the result.
        if (sink) sink(mask, first);
        for (int r = 0; r < mask.rows; ++r) {
            const int row = first + r;
            const long long covered = cv::countNonZero(mask.row(r));
            const long long k = scaled ? static_cast<long long>(std::floor(
                                             (depthOfRow(d, row) - origin) / interval))
                                       : 0;
            // Depth grows with the row, so an interval's rows follow one another and comparing
            // with the last k is enough. An interval that no row centre falls into gets no entry.
            if (k != current || summary.intervals.empty()) {
                summary.intervals.push_back(
                    {origin + k * interval, origin + (k + 1) * interval, 0, 0});
                current = k;
            }
            summary.intervals.back().pixels += d.width;
            summary.intervals.back().covered += covered;
            summary.pixels += d.width;
            summary.covered += covered;
            gaps.addRow(mask.ptr<unsigned char>(r), row, summary.gaps);
        }
    }
    gaps.end(summary.gaps);
    // Gaps arrive in the order they end, so a long one from row 0 can come after a short one from
    // row 10. Sorting puts them in order of their first row, then first column.
    std::sort(summary.gaps.begin(), summary.gaps.end(), [](const CoverageGap& a, const CoverageGap& b) {
        return a.firstRow != b.firstRow ? a.firstRow < b.firstRow : a.firstColumn < b.firstColumn;
    });
    return summary;
}

// Measures to the outer pixel edges: rows 10 to 19 at 50 pixels per unit span 9.5 / 50 to 19.5 /
// 50, which is 0.2 units for ten rows. A gap from 350 degrees spanning 20 ends at 10, so angleTo
// can be below angleFrom. For a full turn the two coincide, and only angleSpan tells its width.
GapExtent gapExtent(const MosaicDescription& d, const CoverageGap& gap) {
    GapExtent e;
    e.depthFrom = depthOfRow(d, gap.firstRow - 0.5);
    e.depthTo = depthOfRow(d, gap.lastRow + 0.5);
    e.angleFrom = azimuthOfColumn(d, gap.firstColumn - 0.5);
    e.angleSpan = gap.columns / d.pixelsPerDegree;
    e.angleTo = wrapDegrees(e.angleFrom + e.angleSpan);
    return e;
}

// Joins the touched edges in a fixed order, such as "top+side", and gives "none" for a gap inside
// the mosaic.
std::string gapEdges(const CoverageGap& gap) {
    std::string edge;
    for (const auto& [flag, word] : {std::make_pair(gap.top, "top"), std::make_pair(gap.bottom, "bottom"),
                                     std::make_pair(gap.side, "side")})
        if (flag) edge += (edge.empty() ? "" : "+") + std::string(word);
    return edge.empty() ? "none" : edge;
}

std::string coverageCsv(const CoverageSummary& summary) {
    std::ostringstream table;
    // Ten significant digits, as the stream's default of six would write a depth of 1234.567 as
    // 1234.57.
    table.precision(10);
    table << "depth_from,depth_to,pixels,covered_fraction\n";
    for (const DepthCoverage& c : summary.intervals)
        table << c.depthFrom << ',' << c.depthTo << ',' << c.pixels << ',' << c.fraction() << '\n';
    return table.str();
}

// Gaps are stored in pixels, so `d` must be the description they were scanned with, or the depths
// and angles will not fit.
std::string gapsCsv(const MosaicDescription& d, const CoverageSummary& summary) {
    std::ostringstream table;
    table.precision(10);
    table << "depth_from,depth_to,angle_from,angle_to,angle_span_deg,area_px,edge\n";
    for (const CoverageGap& gap : summary.gaps) {
        const GapExtent e = gapExtent(d, gap);
        table << e.depthFrom << ',' << e.depthTo << ',' << e.angleFrom << ',' << e.angleTo << ','
              << e.angleSpan << ',' << gap.area << ',' << gapEdges(gap) << '\n';
    }
    return table.str();
}

}  // namespace unroll
