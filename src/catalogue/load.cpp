#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>

#include <json/json.h>

#include "catalogue/point_base.h"
#include "common/console_text.h"
#include "common/mosaic_format.h"

namespace unroll {

namespace fs = std::filesystem;

namespace {

constexpr char kSidecarSuffix[] = ".json";

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What one sidecar says, once its shape has been checked.
struct Sidecar {
    double x = 0, y = 0;  // degrees, axial unit
    double w = 0, h = 0;  // degrees, axial unit
};

// A sidecar is a few dozen bytes; anything beyond this is not read at all, so that a
// huge file named NAME.json cannot fill the memory.
constexpr std::uintmax_t kMaxSidecarBytes = std::uintmax_t{1} << 20;

// The canvas spans 360 / w tiles across and y / h tiles down, counted in ints: a field of
// view for which one turn, or one unit of y, spans more tiles than that can size no canvas.
constexpr double kMostTiles = std::numeric_limits<int>::max();

std::string numberText(double v) {
    std::ostringstream text;
    text << v;
    return text.str();
}

// A member that must be an object (or absent / null, which reads as all zeros).
bool objectOrNull(const Json::Value& v) { return v.isNull() || v.isObject(); }

// Reads a number member of `parent` as a double; absent or null reads as 0 and leaves
// `present` false. Anything else that is not a number is refused.
bool readNumber(const Json::Value& parent, const char* key, double& value, bool& present,
                std::string& why, const std::string& where) {
    const Json::Value& v = parent.isObject() ? parent[key] : Json::Value::nullSingleton();
    present = !v.isNull();
    if (!present) {
        value = 0.0;
        return true;
    }
    if (!v.isNumeric() || v.isBool()) {
        why = "\"" + where + "\" / \"" + key + "\" is not a number";
        return false;
    }
    value = v.asDouble();
    return true;
}

// A field-of-view value given in the sidecar must be able to size a canvas. An absent one
// reads as 0 and is left to the assembly, which refuses it there.
bool usableFieldOfView(double value, const char* key, double tilesPerValue, const char* span,
                       std::string& why) {
    if (!(value > 0)) {
        why = std::string("\"rectangle\" / \"") + key + "\" is " + numberText(value) +
              ": a field of view must be above 0";
        return false;
    }
    if (tilesPerValue / value > kMostTiles) {
        why = std::string("\"rectangle\" / \"") + key + "\" is " + numberText(value) +
              ", too small: " + span + " would span more than " +
              std::to_string(std::numeric_limits<int>::max()) + " tiles";
        return false;
    }
    return true;
}

// Reads the whole of a regular file of at most kMaxSidecarBytes into `text`.
bool readSmallFile(const fs::path& file, std::string& text, std::string& why) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        why = ec ? "cannot be read (" + ec.message() + ")" : "is not a regular file";
        return false;
    }
    const std::uintmax_t size = fs::file_size(file, ec);
    if (!ec && size > kMaxSidecarBytes) {
        why = "is " + std::to_string(size) + " bytes long, more than the " +
              std::to_string(kMaxSidecarBytes) + " a sidecar may have";
        return false;
    }
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        why = std::string("cannot be opened (") + std::strerror(errno) + ")";
        return false;
    }
    // One byte more than allowed tells a file that grew since its size was taken.
    text.resize(static_cast<size_t>(ec ? kMaxSidecarBytes : size) + 1);
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (stream.bad()) {
        why = std::string("cannot be read (") + std::strerror(errno) + ")";
        return false;
    }
    text.resize(static_cast<size_t>(stream.gcount()));
    if (text.size() > kMaxSidecarBytes) {
        why = "is longer than the " + std::to_string(kMaxSidecarBytes) +
              " bytes a sidecar may have";
        return false;
    }
    return true;
}

// Whether a parsed file is the mosaic's own metadata: its name and its format marker.
bool isMosaicMetadata(const fs::path& file, const Json::Value& root) {
    if (file.filename() != kMosaicMetadataFile || !root.isObject()) return false;
    const Json::Value& format = root[kMosaicFormatKey];
    return format.isString() && format.asString() == kMosaicFormat;
}

// Parses and checks one sidecar; on failure `why` says what is wrong. With `passOver`
// set, the mosaic's own metadata is not read as a sidecar: false, `passedOver` set and
// nothing said.
bool readSidecar(const fs::path& file, Sidecar& sidecar, std::string& why, bool passOver,
                 bool& passedOver) {
    std::string text;
    if (!readSmallFile(file, text, why)) return false;
    // The library's parser with its default settings, except that a key given twice in
    // one object is an error (which of the two values is meant cannot be told), and so is
    // anything but white space after the value (a second object, or garbage): the file is
    // one JSON value or it is not a sidecar. The parser stops at its first error but then
    // also calls what follows "extra", so the trailing check is a second pass, made only
    // on text whose value parsed: an error inside it is told in the parser's words alone.
    Json::Value root;
    std::string errors;
    bool parsed = false;
    for (const bool failIfExtra : {false, true}) {
        Json::CharReaderBuilder builder;
        builder["rejectDupKeys"] = true;
        builder["failIfExtra"] = failIfExtra;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        root = Json::Value();
        errors.clear();
        try {
            parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
        } catch (const Json::Exception& error) {
            // Arrays or objects nested beyond the parser's depth limit end in an exception
            // rather than an error message.
            parsed = false;
            errors = error.what();
        }
        if (!parsed) break;
    }
    if (!parsed) {
        why = "is not valid JSON (" + oneLine(errors) + ")";
        return false;
    }
    if (passOver && isMosaicMetadata(file, root)) {
        passedOver = true;
        return false;
    }
    if (!objectOrNull(root)) {
        why = "is not a JSON object";
        return false;
    }
    const Json::Value& depthPos = root.isObject() ? root["depthPos"] : Json::Value::nullSingleton();
    const Json::Value& rectangle =
        root.isObject() ? root["rectangle"] : Json::Value::nullSingleton();
    if (!objectOrNull(depthPos)) {
        why = "\"depthPos\" is not an object";
        return false;
    }
    if (!objectOrNull(rectangle)) {
        why = "\"rectangle\" is not an object";
        return false;
    }
    bool hasX, hasY, hasW, hasH;
    if (!readNumber(depthPos, "y", sidecar.y, hasY, why, "depthPos") ||
        !readNumber(depthPos, "x", sidecar.x, hasX, why, "depthPos") ||
        !readNumber(rectangle, "w", sidecar.w, hasW, why, "rectangle") ||
        !readNumber(rectangle, "h", sidecar.h, hasH, why, "rectangle"))
        return false;
    return (!hasW || usableFieldOfView(sidecar.w, "w", kFullTurnDeg, "a turn", why)) &&
           (!hasH || usableFieldOfView(sidecar.h, "h", 1.0, "one unit of y", why));
}

}  // namespace

LoadedCatalogue loadCatalogue(const std::string& dir, Catalogue into, const Trace& trace,
                              const CatalogueLoadOptions& options) {
    LoadedCatalogue loaded;
    Catalogue& c = into;
    auto skipped = [&](const std::string& path, const std::string& why) {
        trace.skippedSidecar(path, why);
        if (options.observe) options.observe(false);
    };
    // Takes one file whose canonical path ends in ".json".
    auto addSidecar = [&](const fs::path& canonical) {
        const std::string path = canonical.string();
        Sidecar sidecar;
        std::string why;
        bool passedOver = false;
        if (!readSidecar(canonical, sidecar, why, options.passOverMosaicMetadata, passedOver)) {
            if (!passedOver) skipped(path, why);
            return;
        }
        cv::Point2d position(sidecar.x, sidecar.y);
        trace.sidecarRead();
        position.x = std::fmod(position.x, kFullTurnDeg);
        std::string& mapped = c.paths[position];
        if (!mapped.empty() && mapped != path) trace.sidecarYields(mapped, path, position);
        mapped = path;
        c.points.push_back(position);
        c.sidecars.push_back({position, path});
        c.imgWidthDeg = sidecar.w;
        c.imgHeightDeg = sidecar.h;
        if (options.observe) options.observe(true);
    };
    std::error_code ec;
    fs::directory_iterator listing(fs::path(dir), ec);
    if (ec) {
        trace.cannotListDirectory(dir, ec.message());
        loaded.catalogue = std::move(into);
        return loaded;
    }
    std::error_code listingError;
    for (const fs::directory_iterator end; listing != end;) {
        const fs::path entry = listing->path();
        std::error_code resolveError;
        const fs::path canonical = fs::canonical(entry, resolveError);
        if (resolveError) {
            // Only a name that looks like a sidecar is worth a word (a dangling or
            // looping link x.json); anything else is passed over as any non-sidecar.
            if (endsWith(entry.filename().string(), kSidecarSuffix))
                skipped(entry.string(), "cannot be resolved (" + resolveError.message() + ")");
        } else if (endsWith(canonical.string(), kSidecarSuffix)) {
            addSidecar(canonical);
        } else if (endsWith(entry.filename().string(), kSidecarSuffix)) {
            // A link named like a sidecar to a file that is not: sidecars are taken by
            // their real names, so it is not one, but it looked like one.
            skipped(entry.string(), "is a link to " + printableName(canonical.string()) +
                                        ", whose name does not end in \".json\"");
        }
        listing.increment(listingError);
        if (listingError) {
            trace.listingBrokeOff(dir, listingError.message());
            break;
        }
    }
    if (c.points.empty()) {
        trace.noPositions();
    } else {
        std::sort(c.points.begin(), c.points.end(), ComparePoints());
        loaded.ok = true;
    }
    loaded.catalogue = std::move(into);
    return loaded;
}

int PointBase::load(std::string dir) { return load(dir, CatalogueLoadOptions()); }

int PointBase::load(const std::string& dir, const CatalogueLoadOptions& options) {
    CatalogueLoadOptions loading = options;
    if (!loading.observe) loading.observe = context_.sidecarObserver;
    LoadedCatalogue loaded = loadCatalogue(dir, catalogue(), context_.trace, loading);
    points = std::move(loaded.catalogue.points);
    paths = std::move(loaded.catalogue.paths);
    sidecars_ = std::move(loaded.catalogue.sidecars);
    imgWidthDeg = loaded.catalogue.imgWidthDeg;
    imgHeightDeg = loaded.catalogue.imgHeightDeg;
    return loaded.ok ? 0 : -1;
}

}  // namespace unroll
