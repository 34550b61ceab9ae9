/*
 * Builds the report page as one string in memory, with its plots as inline SVG and its overview as
 * a base64 data URL. reportHtml drives the rest: it writes the tables itself and calls the three
 * SVG builders in between, so the order of its statements is the order on the page. The ruler
 * marks come from depthTicks and azimuthTicks, which place them in overview pixels through
 * overviewRowOfDepth and overviewColumnOfAzimuth. The histogram takes its scale, counts and
 * colours from quality.h, so a colour there means the same residual as in the quality picture.
 */
#include "inspect/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "inspect/quality.h"

namespace unroll {

namespace {

constexpr int kRulerLeft = 80;  // room for the depth labels
constexpr int kRulerTop = 34;   // room for the angle labels
// A plot starts half a margin (22) below the top of an SVG 288 high, which leaves 66 under it for
// the two lines of text at 16 and 30.
constexpr int kPlotW = 720, kPlotH = 200, kPlotMargin = 44;
constexpr int kHistogramBins = 20;

// The digits are significant figures, not decimals: 1234.5678 gives 1234.57 at the default 6. A
// number with more whole digits than that turns into an exponent, which the 8 or 10 digits passed
// for depths put off.
std::string number(double v, int digits = 6) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    return text;
}

// Brings a finite angle into [0, 360). fmod keeps the sign, so -30 needs the added turn to become
// 330. A tiny negative such as -1e-20 rounds to exactly 360 in that addition, and the last line
// turns it into 0.
double wrap360(double degrees) {
    double a = std::fmod(degrees, 360.0);
    if (a < 0) a += 360.0;
    return a >= 360.0 ? 0.0 : a;
}

// The overview under its rulers, with the gaps outlined.
std::string overviewSvg(const MosaicDescription& d, const CoverageSummary& coverage,
                        const std::vector<unsigned char>& png, cv::Size size) {
    std::ostringstream svg;
    const int w = size.width + kRulerLeft + 10, h = size.height + kRulerTop + 10;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w << "\" height=\"" << h
        << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    // From here the origin is the overview's top left corner: gaps use overview pixels as they
    // are, and the ruler marks use negative coordinates to reach the margins.
    svg << "<g transform=\"translate(" << kRulerLeft << "," << kRulerTop << ")\">\n";
    svg << "<rect width=\"" << size.width << "\" height=\"" << size.height << "\" fill=\"#222\"/>\n";
    if (!png.empty())
        svg << "<image width=\"" << size.width << "\" height=\"" << size.height
            << "\" preserveAspectRatio=\"none\" href=\"data:image/png;base64," << base64(png) << "\"/>\n";
    const double fx = static_cast<double>(size.width) / std::max(1, d.width);
    const double fy = static_cast<double>(size.height) / std::max(1, d.height);
    for (const CoverageGap& gap : coverage.gaps) {
        // lastRow is part of the gap, hence the + 1: rows 100 to 109 at a scale of 0.1 give a box
        // 1 high at 10. The minimum of 1 keeps a gap visible when the overview shrinks it below a
        // pixel.
        const double y = gap.firstRow * fy, gh = std::max(1.0, (gap.lastRow - gap.firstRow + 1) * fy);
        // A gap across the seam of a full turn is drawn in its two parts.
        const int end = gap.firstColumn + gap.columns;
        // On a mosaic 3600 wide, a gap of 200 columns from 3500 ends at 3700 and becomes the parts
        // [3500, 3600) and [0, 100).
        std::vector<std::pair<int, int>> parts = {{gap.firstColumn, std::min(end, d.width)}};
        if (end > d.width) parts.push_back({0, end - d.width});
        for (const auto& part : parts)
            svg << "<rect x=\"" << number(part.first * fx) << "\" y=\"" << number(y) << "\" width=\""
                << number(std::max(1.0, (part.second - part.first) * fx)) << "\" height=\"" << number(gh)
                << "\" fill=\"none\" stroke=\"#ff3030\" stroke-width=\"1\"/>\n";
    }
    // The extra 4 on the text lowers its baseline so that the label is roughly centred on its
    // mark.
    for (const RulerTick& t : depthTicks(d, size.height))
        svg << "<line x1=\"-6\" x2=\"0\" y1=\"" << number(t.position) << "\" y2=\"" << number(t.position)
            << "\" stroke=\"#000\"/><text x=\"-9\" y=\"" << number(t.position + 4)
            << "\" text-anchor=\"end\">" << number(t.value, 8) << "</text>\n";
    for (const RulerTick& t : azimuthTicks(d, size.width))
        svg << "<line y1=\"-6\" y2=\"0\" x1=\"" << number(t.position) << "\" x2=\"" << number(t.position)
            << "\" stroke=\"#000\"/><text y=\"-10\" x=\"" << number(t.position)
            << "\" text-anchor=\"middle\">" << number(t.value) << "&#176;</text>\n";
    svg << "</g>\n</svg>\n";
    return svg.str();
}

// Covered share against depth, depth across.
std::string coverageSvg(const MosaicDescription& d, const CoverageSummary& coverage) {
    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kPlotW + 2 * kPlotMargin
        << "\" height=\"" << kPlotH + 2 * kPlotMargin << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
        << "<g transform=\"translate(" << kPlotMargin << "," << kPlotMargin / 2 << ")\">\n"
        << "<rect width=\"" << kPlotW << "\" height=\"" << kPlotH << "\" fill=\"#f4f4f4\" stroke=\"#999\"/>\n";
    if (!coverage.intervals.empty()) {
        // Taking the ends from the first and last interval relies on the intervals being in order
        // of depth.
        const double from = coverage.intervals.front().depthFrom;
        const double to = coverage.intervals.back().depthTo;
        const double span = to > from ? to - from : 1.0;
        svg << "<polyline fill=\"none\" stroke=\"#1060c0\" stroke-width=\"1.5\" points=\"";
        // Each interval gives two points of equal height, one at either end, so the line runs in
        // steps and does not slope between intervals. SVG's y grows downwards, so the share is
        // inverted: 0.75 covered is drawn at 50 of 200.
        for (const DepthCoverage& c : coverage.intervals)
            for (const double depth : {c.depthFrom, c.depthTo})
                svg << number((depth - from) / span * kPlotW) << ','
                    << number((1 - c.fraction()) * kPlotH) << ' ';
        svg << "\"/>\n";
        svg << "<text x=\"0\" y=\"" << kPlotH + 16 << "\">" << number(from, 8) << "</text>"
            << "<text x=\"" << kPlotW << "\" y=\"" << kPlotH + 16 << "\" text-anchor=\"end\">"
            << number(to, 8) << "</text>" << "<text x=\"" << kPlotW / 2 << "\" y=\"" << kPlotH + 30
            << "\" text-anchor=\"middle\">depth (" << htmlEscape(d.unit) << ")</text>\n";
    }
    svg << "<text x=\"-6\" y=\"4\" text-anchor=\"end\">100%</text><text x=\"-6\" y=\"" << kPlotH + 4
        << "\" text-anchor=\"end\">0%</text>\n</g>\n</svg>\n";
    return svg.str();
}

// How many measured pairs left each residual.
std::string histogramSvg(const MosaicDescription& d) {
    const double top = residualScaleTop(d);
    const std::vector<int> counts = residualHistogram(d, top, kHistogramBins);
    // The tallest bar fills the plot; at least 1, so that a mosaic without measured pairs gives
    // empty bars and not a division by zero.
    const int most = std::max(1, *std::max_element(counts.begin(), counts.end()));
    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kPlotW + 2 * kPlotMargin
        << "\" height=\"" << kPlotH + 2 * kPlotMargin << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
        << "<g transform=\"translate(" << kPlotMargin << "," << kPlotMargin / 2 << ")\">\n"
        << "<rect width=\"" << kPlotW << "\" height=\"" << kPlotH << "\" fill=\"#f4f4f4\" stroke=\"#999\"/>\n";
    const double barW = static_cast<double>(kPlotW) / counts.size();
    for (size_t k = 0; k < counts.size(); ++k) {
        const double bh = static_cast<double>(counts[k]) / most * kPlotH;
        // The bar takes the colour of its bin's middle: with top 0.5, bin 10 of 20 is coloured for
        // 0.2625 px. The colour is BGR, so its channels are written in reverse for the #rrggbb
        // form.
        const cv::Vec3b c = residualColour((k + 0.5) * top / counts.size(), top);
        char fill[16];
        std::snprintf(fill, sizeof fill, "#%02x%02x%02x", c[2], c[1], c[0]);
        svg << "<rect x=\"" << number(k * barW + 1) << "\" y=\"" << number(kPlotH - bh) << "\" width=\""
            << number(barW - 2) << "\" height=\"" << number(bh) << "\" fill=\"" << fill << "\"><title>"
            << counts[k] << " pairs</title></rect>\n";
    }
    svg << "<text x=\"0\" y=\"" << kPlotH + 16 << "\">0</text><text x=\"" << kPlotW << "\" y=\""
        << kPlotH + 16 << "\" text-anchor=\"end\">" << number(top) << " px</text><text x=\""
        << kPlotW / 2 << "\" y=\"" << kPlotH + 30 << "\" text-anchor=\"middle\">residual after the solve (px)</text>"
        << "<text x=\"-6\" y=\"4\" text-anchor=\"end\">" << most << "</text><text x=\"-6\" y=\""
        << kPlotH + 4 << "\" text-anchor=\"end\">0</text>\n</g>\n</svg>\n";
    return svg.str();
}

}  // namespace

std::string htmlEscape(const std::string& text) {
    std::string out;
    // One pass over the input, so the & of an entity just written is not escaped again. The bytes
    // are read as unsigned because a negative char would print as more than two hex digits.
    for (const unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            // Works on bytes, not characters: a UTF-8 é comes out as \xC3\xA9, and a line break as
            // \x0A.
            if (c < 0x20 || c >= 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

double niceStep(double span) {
    // Written as a negated test so that NaN is caught along with zero and negative spans; the step
    // of 1 keeps callers from dividing by zero.
    if (!(span > 0) || !std::isfinite(span)) return 1.0;
    // A span of 37 has decade 10, so 10 and 20 fail and 50 is returned; 70 passes all three steps
    // and gives 100. The slack lets a span that is a round step but for rounding keep that step.
    const double decade = std::pow(10.0, std::floor(std::log10(span)));
    for (const double step : {1.0, 2.0, 5.0})
        if (step * decade >= span * (1 - 1e-12)) return step * decade;
    return 10 * decade;
}

double overviewRowOfDepth(const MosaicDescription& d, int overviewRows, double depth) {
    // rowOfDepth counts from the centre of row 0, the overview from its top edge, hence the half.
    // Must stay in line with the -0.5 in depthTicks.
    return (rowOfDepth(d, depth) + 0.5) * overviewRows / std::max(1, d.height);
}

double overviewColumnOfAzimuth(const MosaicDescription& d, int overviewCols, double degrees) {
    // Measured from the left edge of column 0, half a column before its centre.
    const double edge = wrap360(degrees - d.azimuthColumn0Deg + 0.5 / d.pixelsPerDegree) * d.pixelsPerDegree;
    // On a partial arc, angles past the last column end up here, and azimuthTicks leaves out the
    // negative positions.
    if (edge >= d.width) return -1.0;
    return edge * overviewCols / std::max(1, d.width);
}

std::vector<RulerTick> depthTicks(const MosaicDescription& d, int overviewRows, double spacing) {
    std::vector<RulerTick> ticks;
    if (overviewRows <= 0 || !(d.pixelsPerUnit > 0) || d.height <= 0) return ticks;
    // The ruler runs from the top edge of the first row to the bottom edge of the last, half a row
    // beyond their centres.
    const double from = depthOfRow(d, -0.5), to = depthOfRow(d, d.height - 0.5);
    // The depth that `spacing` overview rows stand for, rounded up: 100 units over 1200 rows at 60
    // a mark is 5, so the step is 5.
    const double step = niceStep((to - from) * spacing / overviewRows);
    // Marks are whole multiples of the step, not offsets from the first row: from 12.3 with step 5
    // the first is 15. Multiplying k each time keeps rounding errors from adding up along a long
    // ruler.
    for (double k = std::ceil(from / step); k * step <= to; ++k)
        ticks.push_back({overviewRowOfDepth(d, overviewRows, k * step), k * step});
    return ticks;
}

std::vector<RulerTick> azimuthTicks(const MosaicDescription& d, int overviewCols, double spacing) {
    std::vector<RulerTick> ticks;
    if (overviewCols <= 0 || !(d.pixelsPerDegree > 0) || d.width <= 0) return ticks;
    const double spanDeg = d.width / d.pixelsPerDegree;
    // A full turn on 1024 columns at 80 a mark wants 28.125 degrees and takes 30. Beyond 90 the
    // step stays at 90.
    const double wanted = spanDeg * spacing / overviewCols;
    double step = 90;
    for (const double s : {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 45.0, 90.0})
        if (s >= wanted) {
            step = s;
            break;
        }
    // Each step in the list divides 360, so the marks stay evenly spaced across 0 degrees.
    for (double a = 0; a < 360; a += step) {
        const double x = overviewColumnOfAzimuth(d, overviewCols, a);
        if (x >= 0) ticks.push_back({x, a});
    }
    // The marks were made in order of angle, but column 0 may lie at any angle: when it is at 200,
    // the mark at 210 comes before the one at 0.
    std::sort(ticks.begin(), ticks.end(),
              [](const RulerTick& p, const RulerTick& q) { return p.position < q.position; });
    return ticks;
}

std::string base64(const std::vector<unsigned char>& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Three bytes make a 24-bit group, read out six bits at a time; bytes past the end count
        // as zero. The single byte 0x4D gives T and Q, and the two missing bytes become = signs:
        // TQ==.
        const unsigned v = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                           (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::string reportHtml(const MosaicDescription& d, const CoverageSummary& coverage,
                       const std::vector<unsigned char>& overviewPng, cv::Size overviewSize) {
    int measured = 0, outliers = 0;
    for (const PairQuality& p : d.pairs) {
        measured += p.measured;
        // A refused pair was measured but not used, so it counts in both totals; a pair that
        // registration dropped counts in neither.
        outliers += p.measured && !p.used;
    }
    // Escaped once for the text written here. coverageSvg escapes d.unit itself, so it must be
    // given the raw description.
    const std::string unit = htmlEscape(d.unit);
    std::ostringstream page;
    page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         << "<title>Mosaic report: " << htmlEscape(d.imageFile) << "</title>\n"
         << "<style>body{font-family:sans-serif;margin:1.5em;color:#111}"
            "table{border-collapse:collapse}td,th{border:1px solid #bbb;padding:2px 8px;text-align:right}"
            "th{background:#eee}td.l,th.l{text-align:left}.note{color:#555}</style></head><body>\n"
         << "<h1>Mosaic " << htmlEscape(d.imageFile) << "</h1>\n";
    page << "<h2>Counts</h2>\n<table>\n"
         << "<tr><th class=\"l\">method</th><td>" << htmlEscape(d.method) << "</td></tr>\n"
         << "<tr><th class=\"l\">size</th><td>" << d.width << " x " << d.height << " px</td></tr>\n"
         << "<tr><th class=\"l\">snapshots</th><td>" << d.snapshots << "</td></tr>\n"
         << "<tr><th class=\"l\">pairs accepted</th><td>" << d.pairsAccepted << "</td></tr>\n"
         << "<tr><th class=\"l\">pairs dropped</th><td>" << d.pairsDropped << " (" << outliers
         << " of them refused by the solve)</td></tr>\n";
    // A negative figure means there is none, and the row is left out.
    if (d.seamFigure >= 0)
        page << "<tr><th class=\"l\">seam figure</th><td>" << number(d.seamFigure) << " grey levels</td></tr>\n";
    // In the covered row, 100.0 comes first so that the division is done in floating point, and a
    // mosaic of no pixels shows 0 instead of dividing by zero.
    page << "<tr><th class=\"l\">depth of first row</th><td>" << number(d.depthFirstRow, 10) << ' ' << unit << "</td></tr>\n"
         << "<tr><th class=\"l\">depth of last row</th><td>" << number(d.depthLastRow, 10) << ' ' << unit << "</td></tr>\n"
         << "<tr><th class=\"l\">scale</th><td>" << number(d.pixelsPerUnit) << " px per " << unit << ", "
         << number(d.pixelsPerDegree) << " px per degree</td></tr>\n"
         << "<tr><th class=\"l\">azimuth of column 0</th><td>" << number(d.azimuthColumn0Deg) << "&#176; ("
         << (d.fullTurn ? "a full turn" : "a partial arc") << ")</td></tr>\n"
         << "<tr><th class=\"l\">covered</th><td>"
         << number(coverage.pixels > 0 ? 100.0 * coverage.covered / coverage.pixels : 0.0, 4)
         << " %</td></tr>\n</table>\n";
    page << "<h2>Overview</h2>\n<p class=\"note\">Depth in " << unit
         << " down the left, azimuth in degrees across the top";
    // Compares the scales down and across, and allows a difference of one part in a thousand. A
    // mosaic of 2048 x 100000 on an overview of 1024 x 4096 has 0.041 down against 0.5 across, so
    // the note is added.
    if (overviewSize.height > 0 && d.height > 0 && d.width > 0 &&
        std::fabs(static_cast<double>(overviewSize.height) / d.height -
                  static_cast<double>(overviewSize.width) / d.width) > 1e-3 * overviewSize.width / d.width)
        page << "; the depth is squeezed to fit";
    page << "; regions no snapshot imaged are outlined in red.</p>\n";
    // The drawing follows even without the image: its rulers and gap outlines then stand on a
    // plain dark rectangle.
    if (overviewPng.empty()) page << "<p>The overview could not be made.</p>\n";
    page << overviewSvg(d, coverage, overviewPng, overviewSize);
    page << "<h2>Coverage along the depth</h2>\n<p class=\"note\">Share of each interval of "
         << number(coverage.intervalUnits) << ' ' << unit << " that some snapshot imaged.</p>\n"
         << coverageSvg(d, coverage);
    // The number counts all measured pairs, including those the solve refused; the histogram
    // counts them too, as long as their residual is finite.
    page << "<h2>Registration residuals</h2>\n<p class=\"note\">" << measured
         << " pairs measured; how far the solved placement leaves each from its measurement.</p>\n"
         << histogramSvg(d);
    page << "<h2>Gaps</h2>\n";
    if (coverage.gaps.empty()) {
        page << "<p>No unimaged region larger than a tenth of a tile.</p>\n";
    } else {
        page << "<table>\n<tr><th>depth from (" << unit << ")</th><th>depth to</th><th>angle from (&#176;)</th>"
                "<th>angle to</th><th>span (&#176;)</th><th>area (px)</th><th class=\"l\">at the edge</th></tr>\n";
        for (const CoverageGap& gap : coverage.gaps) {
            // The table shows the gap in depth and degrees, while the area stays in mosaic pixels.
            const GapExtent e = gapExtent(d, gap);
            page << "<tr><td>" << number(e.depthFrom, 8) << "</td><td>" << number(e.depthTo, 8) << "</td><td>"
                 << number(e.angleFrom) << "</td><td>" << number(e.angleTo) << "</td><td>" << number(e.angleSpan)
                 << "</td><td>" << gap.area << "</td><td class=\"l\">" << gapEdges(gap)
                 << "</td></tr>\n";
        }
        page << "</table>\n";
    }
    page << "</body></html>\n";
    return page.str();
}

}  // namespace unroll
