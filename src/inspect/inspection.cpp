/*
 * Writes the files that go beside a finished mosaic and records which of them landed. The order is
 * fixed: metadata, mask, the two tables, quality image, report; each outcome passes through one
 * small recorder that lists the name or sets the problem, and a false return stops everything
 * after it. Meanwhile a helper thread shrinks the mosaic to an overview, which may come out empty
 * without failing the run. Standard exceptions end up as a problem line in the returned report.
 */
#include "inspect/inspection.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <json/json.h>
#include <opencv2/core/utility.hpp>

#include "common/band_output.h"
#include "common/mosaic_format.h"
#include "common/png_encoding.h"
#include "common/run_files.h"
#include "common/threads.h"
#include "inspect/mosaic_metadata.h"
#include "inspect/overview.h"
#include "inspect/quality.h"
#include "inspect/report.h"

namespace unroll {

namespace {

// In the order of writing. The list both answers isInspectionOutput and is announced at the end,
// so a new output has to be added here too.
constexpr const char* kInspectionFiles[] = {kMosaicMetadataFile, kCoverageMaskFile, kCoverageTableFile,
                                            kGapsTableFile, kQualityImageFile, kReportFile};

// The longest mosaic.json read to tell whether it is ours.
constexpr std::streamsize kMostMetadataBytes = 1 << 20;

// Empty when `file` is absent or carries the format marker; otherwise why it stays.
std::string foreignMetadata(const std::string& file) {
    // symlink_status looks at the link itself, so a dangling link counts as present; it cannot be
    // read below and is therefore refused, not replaced.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return "";
    std::ifstream in(file, std::ios::binary);
    std::string text(static_cast<size_t>(kMostMetadataBytes), '\0');
    in.read(text.data(), kMostMetadataBytes);
    // Asking for the full limit normally hits the end of the file first, so gcount gives the true
    // length. An unreadable file leaves empty text, which does not parse and counts as foreign.
    text.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool ours = false;
    try {
        // isObject comes first because looking up a key in an array or a number throws. A missing
        // key yields null, which fails isString.
        ours = reader->parse(text.data(), text.data() + text.size(), &root, &errors) &&
               root.isObject() && root[kMosaicFormatKey].isString() &&
               root[kMosaicFormatKey].asString() == kMosaicFormat;
    } catch (const Json::Exception&) {
        // The parser throws instead of returning false when the nesting is too deep.
        ours = false;
    }
    if (ours) return "";
    return std::string("a file of that name is there without \"") + kMosaicFormatKey + "\": \"" +
           kMosaicFormat + "\" (a sidecar?), and an input is never replaced";
}

// Turns the outcome of each file into the report's state and passes it on as a bool, so callers
// can return it directly. It holds references only and must not outlive the context or the report.
class Writing {
public:
    Writing(const RunContext& context, InspectionReport& report) : context_(context), report_(report) {}

    bool text(const char* name, const std::string& content) {
        std::string why;
        return done(name, replaceWhole(context_.outputPath(name), content, why), why);
    }
    bool refuse(const char* name, const std::string& why) { return done(name, false, why); }
    // The name is listed only once finish succeeds; rows accepted earlier do not count as a
    // written file.
    bool finished(const char* name, BandWriter& writer) {
        std::string why;
        return done(name, writer.finish(why), why);
    }

private:
    // A failure is both kept and traced here, so callers must not trace it again.
    bool done(const char* name, bool ok, const std::string& why) {
        if (ok) {
            report_.files.push_back(name);
            return true;
        }
        report_.problem = cannotWriteLine(context_.outputPath(name), why);
        context_.trace.problem(report_.problem);
        return false;
    }
    const RunContext& context_;
    InspectionReport& report_;
};

// mosaic.json, then the coverage mask a band at a time as the scan makes it (no
// mosaic-sized image is held, whatever the survey's length), and the coverage tables.
bool writeCoverage(const MosaicDescription& d, const RunContext& context, const InspectionOptions& options,
                   Writing& out, CoverageSummary& coverage) {
    // Checked before anything is written, so a foreign mosaic.json ends the run with no output
    // replaced.
    const std::string foreign = foreignMetadata(context.outputPath(kMosaicMetadataFile));
    if (!foreign.empty()) return out.refuse(kMosaicMetadataFile, foreign);
    if (!out.text(kMosaicMetadataFile, mosaicJson(d))) return false;
    std::string why;
    std::unique_ptr<BandWriter> mask =
        openPngBandStream(context.outputPath(kCoverageMaskFile), d.width, d.height, CV_8UC1, why);
    if (!mask) return out.refuse(kCoverageMaskFile, why);
    std::string bandProblem;
    // The sink returns nothing and cannot stop the scan, so after a failure the remaining bands
    // are skipped. An empty bandProblem means success, hence the stand-by text when the writer
    // fails without a reason.
    coverage = scanCoverage(d, options.coverage, [&](const cv::Mat& band, int) {
        if (bandProblem.empty() && !mask->writeRows(band, bandProblem) && bandProblem.empty())
            bandProblem = "the mask could not be written";
    });
    if (!bandProblem.empty()) return out.refuse(kCoverageMaskFile, bandProblem);
    if (!out.finished(kCoverageMaskFile, *mask)) return false;
    mask.reset();
    return out.text(kCoverageTableFile, coverageCsv(coverage)) && out.text(kGapsTableFile, gapsCsv(d, coverage));
}

bool writeAll(const MosaicDescription& d, const RunContext& context, const InspectionOptions& options,
              InspectionReport& report) {
    Writing out(context, report);
    // The overview is read from the mosaic on a thread of its own while the coverage is
    // scanned and written: the two share nothing, and each is mostly one thread's work.
    const cv::Size size = overviewSize(d.width, d.height);
    cv::Mat overview;
    CoverageSummary coverage;
    {
        // The thread fills `overview` by reference, so it must have ended when this block is left,
        // by the early return as well; `overview` is not touched here before then.
        HelperThreads reading;
        reading.run([&] {
            std::string ignored;
            try {
                overview = readMosaicOverview(context.outputPath(d.imageFile),
                                              d.pyramidFile.empty() ? "" : context.outputPath(d.pyramidFile),
                                              size, ignored);
            } catch (const std::exception&) {
                // An exception must not leave the thread. The overview is optional, so its failure
                // is dropped and an empty image stands for it.
                overview.release();
            }
        });
        if (!writeCoverage(d, context, options, out, coverage)) return false;
    }
    std::string why;
    // Its chunks compressed side by side on the workers.
    const cv::Mat quality = qualityImage(d, overview);
    std::unique_ptr<BandWriter> qualityOut = openPngBandStream(context.outputPath(kQualityImageFile),
                                                               quality.cols, quality.rows, quality.type(), why);
    if (!qualityOut || !qualityOut->writeRows(quality, why)) return out.refuse(kQualityImageFile, why);
    if (!out.finished(kQualityImageFile, *qualityOut)) return false;
    qualityOut.reset();
    std::vector<unsigned char> png;
    // With no overview, or one that fails to encode, the report gets empty bytes and is still
    // written.
    if (!overview.empty() && !encodePngUnlimited(overview, png, why)) png.clear();
    if (!out.text(kReportFile, reportHtml(d, coverage, png, size))) return false;
    context.trace.inspectionWritten(context.outputDir.empty() ? "." : context.outputDir,
                                    std::vector<std::string>(std::begin(kInspectionFiles),
                                                             std::end(kInspectionFiles)));
    return true;
}

}  // namespace

bool isInspectionOutput(const std::string& name) {
    for (const char* own : kInspectionFiles)
        if (name == own) return true;
    return false;
}

InspectionReport writeInspection(const MosaicDescription& d, const RunContext& context,
                                 const InspectionOptions& options) {
    InspectionReport report;
    try {
        // When this throws, `complete` stays false and `files` keeps the names already written.
        report.complete = writeAll(d, context, options, report);
    } catch (const std::bad_alloc&) {
        report.problem = "cannot write the inspection files: out of memory";
        context.trace.problem(report.problem);
    } catch (const std::exception& error) {
        report.problem = std::string("cannot write the inspection files: ") + error.what();
        context.trace.problem(report.problem);
    }
    return report;
}

}  // namespace unroll
