/*
 * Writes text records and PNG images, with the file operations giving a failure as words in `why`.
 * A replacement is written to a temporary file in the target's own directory and then renamed over
 * the target, so a reader finds either the old content or the new. An append goes straight to the
 * file and is cut back to its old length when the write fails. For an image the encoding is done
 * in memory first, so a failure there touches no file.
 */
#include "mosaic/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include <opencv2/imgcodecs.hpp>

void writePositionRecord(std::ostream& os, cv::Point2d p, const std::string& sidecarPath) {
    os << "x: " << p.x << std::endl;
    os << "y: " << p.y << std::endl;
    os << sidecarPath << std::endl;
}

std::string positionRecord(cv::Point2d p, const std::string& sidecarPath) {
    std::ostringstream record;
    writePositionRecord(record, p, sidecarPath);
    return record.str();
}

namespace {
// write may take fewer bytes than asked, so the loop moves on by what was taken: of 100 bytes with
// 60 written, the next call gets the last 40. On false some bytes may already be in the file, and
// the callers undo that.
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

namespace {

std::string errnoText() { return std::strerror(errno); }

// Creates a fresh temporary file beside `file`; its name goes into `temp`.
int createBeside(const std::string& file, std::string& temp, std::string& why) {
    // mkstemp replaces the six X's in place, so `temp` ends up holding the real name that callers
    // rename or remove. The same directory is used because rename cannot cross file systems.
    temp = file + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) why = "cannot create a file beside it (" + errnoText() + ")";
    return fd;
}

// Writes `size` bytes to a temporary file beside `file` and renames it over `file`.
bool replaceWithBytes(const std::string& file, const unsigned char* data, size_t size,
                      std::string& why) {
    std::string temp;
    const int fd = createBeside(file, temp, why);
    if (fd < 0) return false;
    // mkstemp makes the file readable only by its owner; give it the usual mode.
    static const mode_t mask = [] {
        // umask gives the old mask only while setting a new one, so it is set to 0 and put
        // straight back. With a mask of 022 the file gets mode 0644.
        const mode_t m = umask(0);
        umask(m);
        return m;
    }();
    fchmod(fd, 0666 & ~mask);
    const bool written = writeAll(fd, data, size);
    // Taken before close can overwrite errno; the message uses it when the write failed, and the
    // errno of close otherwise.
    const std::string writeError = errnoText();
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        why = "cannot write it (" + (written ? errnoText() : writeError) + ")";
        std::remove(temp.c_str());
        return false;
    }
    if (std::rename(temp.c_str(), file.c_str()) != 0) {
        why = "cannot put it in place (" + errnoText() + ")";
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool appendWhole(const std::string& file, const std::string& text, std::string& why) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        why = "cannot open it (" + errnoText() + ")";
        return false;
    }
    // Where the record starts, so that a write cut short (a full disk) can be taken
    // back and the file keeps only whole records.
    const off_t before = ::lseek(fd, 0, SEEK_END);
    const bool written =
        writeAll(fd, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    const std::string writeError = errnoText();
    // `before` is negative when the file cannot seek, such as a pipe; there is then no length to
    // return to.
    if (!written && before >= 0) (void)::ftruncate(fd, before);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        why = "cannot write it (" + (written ? errnoText() : writeError) + ")";
        return false;
    }
    return true;
}

bool replaceWhole(const std::string& file, const std::string& text, std::string& why) {
    return replaceWithBytes(file, reinterpret_cast<const unsigned char*>(text.data()),
                            text.size(), why);
}

bool encodePng(const cv::Mat& image, std::vector<unsigned char>& png, std::string& why) {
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
    return true;
}

bool replaceWholeBytes(const std::string& file, const std::vector<unsigned char>& bytes,
                       std::string& why) {
    return replaceWithBytes(file, bytes.data(), bytes.size(), why);
}

bool writePngWhole(const std::string& file, const cv::Mat& image, std::string& why) {
    std::vector<unsigned char> png;
    return encodePng(image, png, why) && replaceWholeBytes(file, png, why);
}

// Tries the first step of a replacement and removes the result; `file` itself is neither opened
// nor changed.
bool canCreateBeside(const std::string& file, std::string& why) {
    std::string temp;
    const int fd = createBeside(file, temp, why);
    if (fd < 0) return false;
    ::close(fd);
    std::remove(temp.c_str());
    return true;
}
