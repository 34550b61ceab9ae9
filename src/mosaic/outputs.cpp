// The names of the default assembly's outputs.
#include <climits>
#include <cstdlib>

#include "mosaic/mosaic_report.h"

namespace unroll {

namespace {
// "0.log", "1.log", ... exactly as groupLogName gives them.
bool isGroupLogName(const std::string& name) {
    const std::string end = ".log";
    if (name.size() <= end.size() || name.size() > end.size() + 10 ||
        name.compare(name.size() - end.size(), end.size(), end) != 0)
        return false;
    const std::string number = name.substr(0, name.size() - end.size());
    if (number.find_first_not_of("0123456789") != std::string::npos) return false;
    const long n = std::strtol(number.c_str(), nullptr, 10);
    return n <= INT_MAX && groupLogName(static_cast<int>(n)) == name;
}
}  // namespace

bool isDefaultMethodOutput(const std::string& name) {
    return name == kResultFile || name == kWarpedCanvasFile || name == kSingletonsLog ||
           isGroupLogName(name);
}

}  // namespace unroll
