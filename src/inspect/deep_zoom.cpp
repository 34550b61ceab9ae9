#include "inspect/deep_zoom.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "common/threads.h"
#include "common/tiff_output.h"  // halveByMean

namespace unroll {

namespace {

// Tiles encoded in one go: enough to keep every worker busy, few enough bytes to wait.
constexpr size_t kMostWaitingBytes = size_t{16} << 20;

// A tile cut from its level, waiting to be encoded and written.
struct WaitingTile {
    std::string path;
    cv::Mat pixels;
};

// Whether every pixel of `tile` is its first one; that pixel's bytes into `value`.
bool uniform(const cv::Mat& tile, std::string& value) {
    const size_t pixel = tile.elemSize();
    value.assign(reinterpret_cast<const char*>(tile.data), pixel);
    // A row of that pixel, each of the tile's rows compared with it in one go.
    const size_t rowBytes = static_cast<size_t>(tile.cols) * pixel;
    std::vector<uchar> plainRow(rowBytes);
    for (size_t x = 0; x < rowBytes; x += pixel) std::memcpy(plainRow.data() + x, tile.data, pixel);
    for (int y = 0; y < tile.rows; ++y)
        if (std::memcmp(tile.ptr<uchar>(y), plainRow.data(), rowBytes) != 0) return false;
    return true;
}

bool writeFile(const std::string& path, const std::vector<unsigned char>& bytes, std::string& why) {
    const auto failed = [&] {
        // On the worker threads: the error's text without strerror's shared buffer.
        why = "cannot write " + path + " (" + std::error_code(errno, std::generic_category()).message() + ")";
        return false;
    };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return failed();
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            failed();
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0 || failed();
}

}  // namespace

std::vector<cv::Size> deepZoomLevelSizes(cv::Size full, int tileSize) {
    std::vector<cv::Size> sizes;
    if (full.width <= 0 || full.height <= 0 || tileSize <= 0) return sizes;
    sizes.push_back(full);
    while (std::max(sizes.back().width, sizes.back().height) > tileSize) {
        const cv::Size above = sizes.back();
        sizes.push_back({(above.width + 1) / 2, (above.height + 1) / 2});
    }
    return sizes;
}

cv::Rect deepZoomTileRect(cv::Size levelSize, const DeepZoomLayout& layout, int column, int row) {
    const int t = layout.tileSize, o = layout.overlap;
    const int x0 = std::max(0, column * t - o), y0 = std::max(0, row * t - o);
    const int x1 = std::min(levelSize.width, (column + 1) * t + o);
    const int y1 = std::min(levelSize.height, (row + 1) * t + o);
    return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

struct DeepZoomWriter::State {
    // One level: the rows it holds for its next row of tiles, and the row of the level
    // above waiting for its pair.
    struct Level {
        cv::Size size;
        std::string folder;
        cv::Mat band;      // rows bandTop .. bandTop + bandRows of the level
        int bandTop = 0, bandRows = 0;
        int tileRow = 0;   // the next row of tiles to cut
        int received = 0;  // rows in so far
        cv::Mat unpaired;  // a row of this level not yet halved with the next one
    };

    DeepZoomLayout layout;
    int type = 0;
    std::string suffix;
    TileEncoder encode;
    std::vector<Level> levels;
    std::vector<WaitingTile> waiting;
    size_t waitingBytes = 0;
    // The files of tiles of one colour, by size and colour: a layer is mostly such tiles
    // (all clear where the survey is imaged), each encoded once.
    std::mutex plainLock;
    std::map<std::string, std::vector<unsigned char>> plain;
    std::string failure;
    bool finished = false;

    bool fail(std::string& why, const std::string& reason) {
        if (failure.empty()) failure = reason;
        why = failure;
        return false;
    }

    // Encodes and writes every waiting tile, on threads of their own: the layers of a
    // viewer are cut side by side, and OpenCV runs the parallel loop of any but the first
    // on its calling thread alone. When several fail, the first in the order they were
    // cut is the one reported, so that the same fault gives the same line however the
    // work was shared out.
    bool writeWaiting(std::string& why) {
        std::mutex lock;
        std::string problem;
        size_t problemAt = waiting.size();
        parallelOnOwnThreads(static_cast<int>(waiting.size()), [&](int i) {
            const WaitingTile& tile = waiting[static_cast<size_t>(i)];
            std::vector<unsigned char> bytes;
            std::string reason;
            bool ok = false;
            try {
                std::string key;
                const bool oneColour = uniform(tile.pixels, key);
                if (oneColour) {
                    key += std::to_string(tile.pixels.cols) + "x" + std::to_string(tile.pixels.rows);
                    const std::lock_guard<std::mutex> hold(plainLock);
                    const auto found = plain.find(key);
                    if (found != plain.end()) bytes = found->second;
                    ok = found != plain.end();
                }
                if (!ok) {
                    ok = encode(tile.pixels, bytes);
                    if (ok && oneColour) {
                        const std::lock_guard<std::mutex> hold(plainLock);
                        plain.emplace(key, bytes);
                    }
                }
                if (!ok) reason = "cannot encode " + tile.path;
            } catch (const std::exception& e) {
                reason = "cannot encode " + tile.path + " (" + e.what() + ")";
            }
            if (ok) ok = writeFile(tile.path, bytes, reason);
            if (!ok) {
                const std::lock_guard<std::mutex> hold(lock);
                if (static_cast<size_t>(i) < problemAt) {
                    problemAt = static_cast<size_t>(i);
                    problem = reason;
                }
            }
        });
        waiting.clear();
        waitingBytes = 0;
        return problem.empty() || fail(why, problem);
    }

    int tilesAlong(int pixels) const { return (pixels + layout.tileSize - 1) / layout.tileSize; }
    // The row of the level after the last that its next row of tiles shows.
    int tileRowEnd(const Level& level) const {
        return std::min(level.size.height, (level.tileRow + 1) * layout.tileSize + layout.overlap);
    }

    // Cuts the row of tiles `level` holds.
    void cutTileRow(Level& level) {
        const int columns = tilesAlong(level.size.width);
        for (int column = 0; column < columns; ++column) {
            const cv::Rect rect = deepZoomTileRect(level.size, layout, column, level.tileRow);
            WaitingTile tile;
            tile.path = level.folder + "/" + std::to_string(column) + "_" + std::to_string(level.tileRow) + "." + suffix;
            tile.pixels = level.band(cv::Rect(rect.x, rect.y - level.bandTop, rect.width, rect.height)).clone();
            waitingBytes += tile.pixels.total() * tile.pixels.elemSize();
            waiting.push_back(std::move(tile));
        }
        // The rows the next row of tiles shares with this one stay.
        const int next = (level.tileRow + 1) * layout.tileSize - layout.overlap;
        const int keep = std::max(0, level.bandTop + level.bandRows - next);
        if (keep > 0) level.band.rowRange(level.bandRows - keep, level.bandRows).clone().copyTo(level.band.rowRange(0, keep));
        level.bandTop += level.bandRows - keep;
        level.bandRows = keep;
        ++level.tileRow;
    }

    // Adds `rows` below what level `k` has, cutting each row of tiles once its rows are
    // there, and hands their halves to the level below.
    bool pushRows(size_t k, const cv::Mat& rows, std::string& why) {
        Level& level = levels[k];
        const int tileRows = tilesAlong(level.size.height);
        for (int done = 0; done < rows.rows;) {
            const int n = std::min(rows.rows - done, tileRowEnd(level) - (level.bandTop + level.bandRows));
            rows.rowRange(done, done + n).copyTo(level.band.rowRange(level.bandRows, level.bandRows + n));
            level.bandRows += n;
            done += n;
            // The last row of tiles may need no rows past those of the one before it.
            while (level.tileRow < tileRows && level.bandTop + level.bandRows == tileRowEnd(level))
                cutTileRow(level);
        }
        level.received += rows.rows;
        if (waitingBytes >= kMostWaitingBytes && !writeWaiting(why)) return false;
        if (k + 1 == levels.size()) return true;
        cv::Mat pairs = rows;
        if (!level.unpaired.empty()) cv::vconcat(level.unpaired, rows, pairs);
        const int even = pairs.rows - pairs.rows % 2;
        level.unpaired = pairs.rows % 2 ? pairs.rowRange(even, pairs.rows).clone() : cv::Mat();
        return even == 0 || pushRows(k + 1, halveByMean(pairs.rowRange(0, even)), why);
    }
};

DeepZoomWriter::DeepZoomWriter(std::string folder, cv::Size size, int type, const DeepZoomLayout& layout,
                               std::string suffix, TileEncoder encode)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.layout = layout;
    s.type = type;
    s.suffix = std::move(suffix);
    s.encode = std::move(encode);
    std::string why;
    if (layout.tileSize <= 0 || layout.overlap < 0 || layout.overlap >= layout.tileSize || size.width <= 0 ||
        size.height <= 0 || CV_MAT_DEPTH(type) != CV_8U) {
        s.fail(why, "an image or tiles of no size");
        return;
    }
    const std::vector<cv::Size> sizes = deepZoomLevelSizes(size, layout.tileSize);
    for (size_t k = 0; k < sizes.size(); ++k) {
        State::Level level;
        level.size = sizes[k];
        level.folder = folder + "/" + std::to_string(sizes.size() - 1 - k);
        std::error_code error;
        std::filesystem::create_directories(level.folder, error);
        if (error) {
            s.fail(why, "cannot make " + level.folder + " (" + error.message() + ")");
            return;
        }
        level.band = cv::Mat(std::min(level.size.height, layout.tileSize + 2 * layout.overlap), level.size.width, type);
        s.levels.push_back(std::move(level));
    }
}

DeepZoomWriter::~DeepZoomWriter() = default;

int DeepZoomWriter::levels() const { return static_cast<int>(state_->levels.size()); }

bool DeepZoomWriter::writeRows(const cv::Mat& rows, std::string& why) {
    State& s = *state_;
    if (!s.failure.empty()) return s.fail(why, s.failure);
    if (s.finished) return s.fail(why, "the pyramid is already finished");
    const State::Level& top = s.levels.front();
    if (rows.type() != s.type || rows.cols != top.size.width || rows.rows > top.size.height - top.received)
        return s.fail(why, "rows that do not fit the pyramid");
    try {
        return s.pushRows(0, rows, why);
    } catch (const std::exception& e) {
        return s.fail(why, std::string("cannot cut the pyramid (") + e.what() + ")");
    }
}

bool DeepZoomWriter::finish(std::string& why) {
    State& s = *state_;
    if (!s.failure.empty()) return s.fail(why, s.failure);
    if (s.levels.front().received != s.levels.front().size.height) return s.fail(why, "rows are missing");
    try {
        // A level of odd height ends on a row without a pair: its half alone is the last
        // row below.
        for (size_t k = 0; k + 1 < s.levels.size(); ++k)
            if (!s.levels[k].unpaired.empty()) {
                const cv::Mat last = halveByMean(s.levels[k].unpaired);
                s.levels[k].unpaired.release();
                if (!s.pushRows(k + 1, last, why)) return false;
            }
    } catch (const std::exception& e) {
        return s.fail(why, std::string("cannot cut the pyramid (") + e.what() + ")");
    }
    if (!s.writeWaiting(why)) return false;
    s.finished = true;
    return true;
}

}  // namespace unroll
