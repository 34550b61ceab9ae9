#pragma once
// The files a run writes: position records in the text logs, and PNG images that are
// replaced whole or not at all.
#include <ostream>
#include <string>

#include <opencv2/core.hpp>

// "x: " x, "y: " y and the sidecar path, each line flushed.
void writePositionRecord(std::ostream& os, cv::Point2d p, const std::string& sidecarPath);

// Encodes `image` as PNG (the library's default settings) into a temporary file beside
// `file` and renames it over `file`, so that an interrupted or failed write never leaves
// a truncated image in its place. On failure returns false and says why.
bool writePngWhole(const std::string& file, const cv::Mat& image, std::string& why);
