#pragma once
// The files a run writes: text appended a record at a time, and files replaced whole or
// not at all.
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

// Reads the whole of the regular file `path` (a link is followed) into `bytes`, never
// waiting on a pipe; gives false and says why ("cannot be read (...)", "is not a regular
// file") otherwise. A file that shrinks while it is read gives what there was.
bool readBytes(const std::string& path, std::vector<uchar>& bytes, std::string& why);

// Appends `text` to `file` (created when absent) with a single write, so that a record
// is never left half-written by an interrupted run. Only a regular file is written: a
// named pipe, a device or a socket is never opened, and a symbolic link is not followed.
// On failure returns false and says why.
bool appendWhole(const std::string& file, const std::string& text, std::string& why);

// Puts `text` in place of `file` through a temporary file beside it, flushed to the disk,
// and a rename; whatever had the name (a symbolic link, a pipe) is replaced, never
// written through.
bool replaceWhole(const std::string& file, const std::string& text, std::string& why);

// A file written piece by piece into a temporary file beside its name and put in place
// whole by `commit` (flushed to the disk, renamed over the name, the directory flushed);
// without a successful commit the temporary file is removed.
class ReplacingFile {
public:
    ReplacingFile() = default;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile();
    // Creates the temporary file beside `file`; on failure says why.
    bool open(const std::string& file, std::string& why);
    bool write(const unsigned char* data, size_t size, std::string& why);
    bool commit(std::string& why);
    const std::string& temporary() const { return temp_; }

private:
    std::string file_, temp_;
    int fd_ = -1;
};

// `image` as PNG bytes with the library's default settings, of any height or width PNG
// allows (see png_encoding.h); on failure says why.
bool encodePng(const cv::Mat& image, std::vector<unsigned char>& png, std::string& why);

// Puts `bytes` in place of `file` as replaceWhole does.
bool replaceWholeBytes(const std::string& file, const std::vector<unsigned char>& bytes,
                       std::string& why);

// Encodes `image` as PNG (the library's default settings) into a temporary file beside
// `file` and renames it over `file`, so that an interrupted or failed write never leaves
// a truncated image in its place. On failure returns false and says why.
bool writePngWhole(const std::string& file, const cv::Mat& image, std::string& why);

// Whether a temporary file can be made beside `file`, the first step of the replacing
// writes above; on failure says why in their words. Nothing is left behind.
bool canCreateBeside(const std::string& file, std::string& why);

// Creates a fresh temporary file beside `file`, named as the replacing writes above name
// theirs (NAME.PID.N.tmp), open for reading and writing, for a writer that fills it
// itself; returns its descriptor and puts its name into `temp`, or -1 and says why.
int createTemporaryBeside(const std::string& file, std::string& temp, std::string& why);

// Flushes the complete temporary file `temp` to the disk and renames it over `file`, the
// last step of the replacing writes above; on failure removes `temp` and says why.
bool putTemporaryInPlace(const std::string& temp, const std::string& file, std::string& why);

// Removes from `dir` (empty: the working directory) the temporary files that the writes
// above left beside an output, NAME.PID.N.tmp for a NAME that `isOutputName` takes, when
// process PID no longer runs: what a killed run left. Nothing else is touched, and
// nothing is said of a file that cannot be removed.
void removeStaleTemporaries(const std::string& dir,
                            const std::function<bool(const std::string&)>& isOutputName);

// `name` inside `dir`; an empty `dir` is the working directory.
std::string pathIn(const std::string& dir, const std::string& name);

}  // namespace unroll
