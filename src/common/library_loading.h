#pragma once
// Libraries loaded when a run first needs them rather than when the program starts.
#include <string>

namespace unroll {

// The image library `soname`, loaded for the process's life (what it makes may outlive any
// caller); null with the line that says why in `problem` when it cannot be loaded.
void* loadImageLibrary(const char* soname, std::string& problem);

}  // namespace unroll
