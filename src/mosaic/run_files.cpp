#include "mosaic/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <opencv2/imgcodecs.hpp>

void writePositionRecord(std::ostream& os, cv::Point2d p, const std::string& sidecarPath) {
    os << "x: " << p.x << std::endl;
    os << "y: " << p.y << std::endl;
    os << sidecarPath << std::endl;
}

namespace {
bool writeAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

bool writePngWhole(const std::string& file, const cv::Mat& image, std::string& why) {
    std::vector<unsigned char> png;
    bool encoded = false;
    try {
        encoded = cv::imencode(".png", image, png);
    } catch (const cv::Exception& error) {
        why = std::string("cannot encode the image (") + error.what() + ")";
        return false;
    }
    if (!encoded) {
        why = "cannot encode the image";
        return false;
    }
    std::string temp = file + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        why = std::string("cannot create a file beside it (") + std::strerror(errno) + ")";
        return false;
    }
    // mkstemp makes the file readable only by its owner; give it the usual mode.
    static const mode_t mask = [] {
        const mode_t m = umask(0);
        umask(m);
        return m;
    }();
    fchmod(fd, 0666 & ~mask);
    const bool written = writeAll(fd, png.data(), png.size());
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        why = std::string("cannot write it (") + std::strerror(written ? errno : writeErrno) + ")";
        std::remove(temp.c_str());
        return false;
    }
    if (std::rename(temp.c_str(), file.c_str()) != 0) {
        why = std::string("cannot put it in place (") + std::strerror(errno) + ")";
        std::remove(temp.c_str());
        return false;
    }
    return true;
}
