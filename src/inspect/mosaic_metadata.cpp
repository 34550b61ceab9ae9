/*
 * Builds the text of mosaic.json from the description: the format marker, size, file names, and
 * the scales that turn rows into depth and columns into angle. It writes nothing itself.
 */
#include "inspect/mosaic_metadata.h"

#include <memory>
#include <sstream>

#include <json/json.h>

#include "common/mosaic_format.h"

namespace unroll {

std::string mosaicJson(const MosaicDescription& d) {
    Json::Value root(Json::objectValue);
    // foreignMetadata looks for this pair at the root; without it the next run would refuse to
    // replace its own file.
    root[kMosaicFormatKey] = kMosaicFormat;
    root["method"] = d.method;
    root["width_px"] = d.width;
    root["height_px"] = d.height;
    root["snapshots"] = d.snapshots;
    Json::Value& files = root["files"];
    files["mosaic"] = d.imageFile;
    // The key is left out, not written empty, when there is no pyramid.
    if (!d.pyramidFile.empty()) files["pyramid"] = d.pyramidFile;
    files["coverage_mask"] = kCoverageMaskFile;
    files["coverage"] = kCoverageTableFile;
    files["gaps"] = kGapsTableFile;
    files["quality"] = kQualityImageFile;
    files["report"] = kReportFile;
    Json::Value& depth = root["depth"];
    depth["unit"] = d.unit;
    depth["first_row"] = d.depthFirstRow;
    depth["last_row"] = d.depthLastRow;
    depth["pixels_per_unit"] = d.pixelsPerUnit;
    depth["of"] = "the centre of a row; depth increases with the row";
    Json::Value& azimuth = root["azimuth"];
    azimuth["column_0_deg"] = d.azimuthColumn0Deg;
    azimuth["pixels_per_degree"] = d.pixelsPerDegree;
    azimuth["increasing_columns"] = "increasing angle";
    azimuth["full_turn"] = d.fullTurn;
    azimuth["of"] = "the centre of a column, degrees in [0, 360)";
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    // Twelve significant digits keep 0.1 as 0.1, where seventeen would print 0.10000000000000001.
    builder["precision"] = 12;
    return Json::writeString(builder, root) + "\n";
}

}  // namespace unroll
