#pragma once
// The page of the viewer (src/inspect/viewer_page/), embedded in the program at build time
// so that every viewer is written with the page of the program that wrote it.
#include <string>
#include <vector>

namespace unroll {

struct ViewerPageFile {
    std::string name;     // relative to the viewer folder
    std::string content;
};

// The page's files, in the order of their names.
const std::vector<ViewerPageFile>& viewerPageFiles();

}  // namespace unroll
