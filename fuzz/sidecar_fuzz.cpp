// Fuzzes the sidecar loader. The input is cut at every line "===" into at most four
// sidecars, written into one directory, which PointBase::load then reads. Whatever the
// bytes, the load must end normally with every file either taken or skipped with one
// line, and the catalogue must hold what its operations promise.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/point_base.h"

using namespace unroll;

namespace fs = std::filesystem;

namespace {

constexpr size_t kMostSidecars = 4;
const std::string kSeparator = "\n===\n";

fs::path directory;

void removeDirectory() {
    std::error_code ec;
    fs::remove_all(directory, ec);
}

// A broken promise ends the run as a crash, naming the promise.
#define check(condition) \
    ((condition) ? (void)0 \
                 : (std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #condition), \
                    std::abort()))

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (fs::temp_directory_path() / "unroll_fuzz_sidecar_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    directory = pattern;
    std::atexit(removeDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> sidecars;
    for (size_t start = 0; sidecars.size() < kMostSidecars;) {
        const size_t cut = input.find(kSeparator, start);
        if (cut == std::string::npos || sidecars.size() + 1 == kMostSidecars) {
            sidecars.push_back(input.substr(start));
            break;
        }
        sidecars.push_back(input.substr(start, cut - start));
        start = cut + kSeparator.size();
    }
    for (const auto& entry : fs::directory_iterator(directory)) fs::remove(entry.path());
    for (size_t i = 0; i < sidecars.size(); ++i) {
        std::ofstream file(directory / ("s" + std::to_string(i) + ".json"), std::ios::binary);
        file << sidecars[i];
    }

    PointBase base;
    base.context().display = headlessDisplay();
    std::ostringstream out, problems;
    base.context().trace.setOutput(out);
    base.context().trace.setProblemOutput(problems);
    const int status = base.load(directory.string());

    // Every sidecar is either taken (one line each) or skipped with one line.
    const int taken = countOf(out.str(), "ZOTH IM GONNA DIVIDE AAAAAAAH FUCK \n");
    const int skipped = countOf(problems.str(), "skipped sidecar ");
    check(taken + skipped == static_cast<int>(sidecars.size()));
    check(static_cast<size_t>(taken) == base.points.size());
    // A taken sidecar whose place the path map already holds under another sidecar is
    // named once more, with the one it yields to: one such line per path the map lost.
    const int yielded = countOf(problems.str(), " which takes it over in the path map");
    check(static_cast<size_t>(yielded) == base.points.size() - base.paths.size());
    check(countOf(problems.str(), "\n") == skipped + yielded + (status == 0 ? 0 : 1));
    check((status == 0) == !base.points.empty());
    for (size_t i = 1; i < base.points.size(); ++i)
        check(!ComparePoints()(base.points[i], base.points[i - 1]));
    for (const cv::Point2d& p : base.points) {
        check(p.x > -360 && p.x < 360);  // reduced modulo 360; JSON has no infinity
        check(base.paths.count(p) == 1);
    }
    check(base.paths.size() <= base.points.size());

    base.printPoints(0);
    base.printPoints(1);
    base.getEdgeValues();
    if (!base.points.empty()) base.getPath(base.points.front().x, base.points.front().y);
    return 0;
}
