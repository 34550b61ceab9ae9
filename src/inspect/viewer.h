#pragma once
// The mosaic viewer: a folder `viewer/` in the output directory that a browser opens from
// the file system, without a server. It holds a deep-zoom pyramid of the mosaic and of
// each layer, the page (OpenSeadragon with rulers in depth and azimuth, the snapshots'
// footprints, layer toggles and a readout under the pointer) and a data script that gives
// the page everything it would otherwise have to fetch.
#include <string>
#include <vector>

#include "inspect/mosaic_description.h"

namespace unroll {

// An image shown over the mosaic, toggled on the page; it covers the whole mosaic at any
// scale of its own (mosaic-sized or an overview).
struct ViewerLayer {
    enum class Kind {
        Coverage,  // 8-bit grey, 255 imaged and 0 not: the unimaged parts are hatched
        Picture,   // any picture, drawn as it is, half transparent
    };
    std::string id;         // names its pyramid and its toggle: letters, digits, '_' only
    std::string title;      // the toggle's label
    std::string imagePath;  // PNG or TIFF
    Kind kind = Kind::Picture;
    bool shownAtStart = false;
};

struct ViewerOptions {
    // Pixels of a tile's side, without the overlap. 512 keeps a mosaic of millions of rows
    // to a few tens of thousands of files per level; the tiles still load in one request
    // each from the disk.
    int tileSize = 512;
    int overlap = 1;         // pixels each tile repeats of its neighbours: no seams
    int jpegQuality = 85;    // the mosaic's tiles (grey JPEG)
    // The built OpenSeadragon (node_modules/openseadragon/build/openseadragon of the
    // project's npm installation); empty: where the build found the project's sources.
    std::string openSeadragonDir;
};

struct ViewerReport {
    bool written = false;  // `directory` holds a complete viewer
    std::string directory;  // the viewer folder
    int levels = 0;         // levels of the mosaic's pyramid
    // One line when something went wrong: why nothing was written, or (with `written`)
    // which layers were left out and why.
    std::string problem;
};

// Where the build found the project's npm installation of OpenSeadragon (its built files).
std::string installedOpenSeadragonDir();

// Name of the viewer folder in the output directory.
constexpr char kViewerFolder[] = "viewer";

// Writes `outputDir`/viewer for the mosaic in `mosaicPath` (PNG or TIFF, of the size
// `description` gives) and `layers`. The folder is built beside its place and renamed
// onto it when complete: a previous viewer is replaced only by a whole new one, and a
// failed run leaves it as it was. The images are read a band at a time (libvips), so a
// mosaic of millions of rows needs no more memory than a short one; a mosaic whose
// description names its tiled TIFF (`pyramidFile`, in `outputDir`; or `mosaicPath` itself
// when that is one) is read from the TIFF, its tiles decompressed on the worker threads.
// Each layer is cut on a thread of its own beside the mosaic. A layer that cannot be read
// is left out with the problem line; the viewer is written without it.
ViewerReport writeViewer(const MosaicDescription& description, const std::string& mosaicPath,
                         const std::vector<ViewerLayer>& layers, const std::string& outputDir,
                         const ViewerOptions& options = {});

// One deep-zoom pyramid of the viewer, as the page addresses it: levels minLevel (the
// whole image in one tile) to maxLevel (full size), numbered as in Deep Zoom, where level
// n has a longest side of at most 2^n pixels; the folder's subfolders are numbered from 0
// for minLevel.
struct ViewerPyramid {
    std::string id;          // "mosaic" or the layer's id
    std::string title;
    std::string folder;      // relative to the page, ending in '/'
    std::string format;      // the tiles' file suffix: "jpeg" or "png"
    int width = 0, height = 0;
    int tileSize = 0, overlap = 0;
    int minLevel = 0, maxLevel = 0;
    ViewerLayer::Kind kind = ViewerLayer::Kind::Picture;
    bool shownAtStart = true;
};

// The Deep Zoom level of an image's full size: the least n with 2^n >= its longest side.
int deepZoomMaxLevel(int width, int height);

// The data script of the page: `window.UNROLL_MOSAIC = {...};`, the description, the
// pyramids and the footprints as one JavaScript object literal (JSON). Every string is
// made printable ASCII (printableName), so a file name reads on the page as the console
// writes it; a value that is not finite is written as null.
std::string viewerDataScript(const MosaicDescription& description, const ViewerPyramid& mosaic,
                             const std::vector<ViewerPyramid>& layers);

}  // namespace unroll
