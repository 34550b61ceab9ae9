#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>

#include <json/json.h>

#include "catalogue/console_text.h"
#include "catalogue/point_base.h"

namespace fs = std::filesystem;

namespace {

constexpr char kSidecarSuffix[] = ".json";
constexpr double kFullTurnDeg = 360.0;

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What one sidecar says, once its shape has been checked.
struct Sidecar {
    double x = 0, y = 0;  // degrees, axial unit
    double w = 0, h = 0;  // degrees, axial unit
};

// A member that must be an object (or absent / null, which reads as all zeros).
bool objectOrNull(const Json::Value& v) { return v.isNull() || v.isObject(); }

// Reads a number member of `parent` as a double; absent or null reads as 0.
// Anything else that is not a number is refused.
bool readNumber(const Json::Value& parent, const char* key, double& value, std::string& why,
                const std::string& where) {
    const Json::Value& v = parent.isObject() ? parent[key] : Json::Value::nullSingleton();
    if (v.isNull()) {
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

// Parses and checks one sidecar; on failure `why` says what is wrong.
bool readSidecar(const fs::path& file, Sidecar& sidecar, std::string& why) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        why = ec ? "cannot be read (" + ec.message() + ")" : "is not a regular file";
        return false;
    }
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        why = std::string("cannot be opened (") + std::strerror(errno) + ")";
        return false;
    }
    // The library's non-throwing parse, with the same settings as its stream extraction.
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, stream, &root, &errors)) {
        why = "is not valid JSON (" + oneLine(errors) + ")";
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
    return readNumber(depthPos, "y", sidecar.y, why, "depthPos") &&
           readNumber(depthPos, "x", sidecar.x, why, "depthPos") &&
           readNumber(rectangle, "w", sidecar.w, why, "rectangle") &&
           readNumber(rectangle, "h", sidecar.h, why, "rectangle");
}

}  // namespace

int PointBase::load(std::string dir) {
    std::ostream& os = out();
    std::ostream& problem = problems();
    // Takes one file whose canonical path ends in ".json".
    auto addSidecar = [&](const fs::path& canonical) {
        const std::string path = canonical.string();
        Sidecar sidecar;
        std::string why;
        if (!readSidecar(canonical, sidecar, why)) {
            problem << "skipped sidecar " << printableName(path) << ": " << why << std::endl;
            return;
        }
        cv::Point2d position(sidecar.x, sidecar.y);
        os << "ZOTH IM GONNA DIVIDE AAAAAAAH FUCK \n";
        position.x = std::fmod(position.x, kFullTurnDeg);
        paths[position] = path;
        points.push_back(position);
        imgWidthDeg = sidecar.w;
        imgHeightDeg = sidecar.h;
    };
    std::error_code ec;
    fs::directory_iterator listing(fs::path(dir), ec);
    if (ec) {
        problem << "cannot list snapshot directory " << printableName(dir) << ": " << ec.message()
           << std::endl;
        return -1;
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
                problem << "skipped sidecar " << printableName(entry.string())
                   << ": cannot be resolved (" << resolveError.message() << ")" << std::endl;
        } else if (endsWith(canonical.string(), kSidecarSuffix)) {
            addSidecar(canonical);
        }
        listing.increment(listingError);
        if (listingError) {
            problem << "listing of snapshot directory " << printableName(dir) << " broke off: "
               << listingError.message() << std::endl;
            break;
        }
    }
    if (points.empty()) {
        problem << "No points detected, check path \n";
        return -1;
    }
    std::sort(points.begin(), points.end(), ComparePoints());
    return 0;
}
