#pragma once
// A Deep Zoom pyramid written band by band: the image's rows come in from the top, every
// level below is made of the 2 x 2 means of the one above as its rows arrive, and each
// tile is encoded and written as soon as its rows are there, many tiles at once on
// OpenCV's worker threads. Nothing holds more than a few rows of tiles per level, whatever
// the image's length.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

// The layout of a pyramid: tiles `tileSize` pixels square, each repeating `overlap` pixels
// of its neighbours on every side it has one, and levels from the full size down, each
// the one above halved (rounded up), to the first that fits in one tile.
struct DeepZoomLayout {
    int tileSize = 512;
    int overlap = 1;
};

// The sizes of the levels, full size first.
std::vector<cv::Size> deepZoomLevelSizes(cv::Size full, int tileSize);

// The pixels of a level of `levelSize` that tile (column, row) shows, its overlap included.
cv::Rect deepZoomTileRect(cv::Size levelSize, const DeepZoomLayout& layout, int column, int row);

// Turns a tile (8-bit, 1 channel, BGR or BGRA) into the bytes of its file; false when it
// cannot.
using TileEncoder = std::function<bool(const cv::Mat& tile, std::vector<unsigned char>& bytes)>;

class DeepZoomWriter {
public:
    // Tiles go to `folder`/N/COLUMN_ROW.`suffix`, N from 0 for the level that fits in one
    // tile to the full size's; `folder` is made. Rows are 8-bit with 1, 3 (BGR) or 4 (BGRA)
    // channels, `type`.
    DeepZoomWriter(std::string folder, cv::Size size, int type, const DeepZoomLayout& layout,
                   std::string suffix, TileEncoder encode);
    ~DeepZoomWriter();
    DeepZoomWriter(const DeepZoomWriter&) = delete;
    DeepZoomWriter& operator=(const DeepZoomWriter&) = delete;

    // Appends `rows` (the full width, the type given) below those before; false, with the
    // reason, when they do not fit or a tile cannot be written. The writer then refuses more.
    bool writeRows(const cv::Mat& rows, std::string& why);
    // Once every row is in: writes the tiles still waiting. False, with the reason, when
    // rows are missing or a tile cannot be written.
    bool finish(std::string& why);
    int levels() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace unroll
