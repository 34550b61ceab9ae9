#include "common/run_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/png_encoding.h"

namespace unroll {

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

namespace {

// Mode of every file the run creates, before the umask.
constexpr mode_t kNewFileMode = 0666;
// Names a temporary file is tried under before giving up.
constexpr int kCreateAttempts = 100;

std::string errnoText() { return std::strerror(errno); }

// How the name of a temporary file ends, after NAME.PID.N.
constexpr char kTemporaryEnd[] = ".tmp";

// Why a file of this kind is not written to: only regular files are. Empty for a regular
// file and for a directory, which the open refuses in its own words.
std::string kindRefused(mode_t mode) {
    if (S_ISLNK(mode)) return "it is a symbolic link, which outputs are never written through";
    const char* kind = S_ISFIFO(mode)  ? "a named pipe"
                       : S_ISCHR(mode) ? "a character device"
                       : S_ISBLK(mode) ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                       : nullptr;
    if (kind != nullptr) return std::string("it is ") + kind + ", not a regular file";
    if (!S_ISREG(mode) && !S_ISDIR(mode)) return "it is not a regular file";
    return "";
}

// The directory `file` is in, for opening it.
std::string directoryOf(const std::string& file) {
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return file.substr(0, slash);
}

// Whether a failed fsync only says that the file system does not do it, which is no
// failure of the write.
bool syncNotSupported(int error) {
    return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS ||
           error == EROFS;
}

// Asks the file system to keep the directory entry of a file just renamed into place.
// Nothing is said when it cannot: the file is in place either way, and some file
// systems refuse to sync a directory.
void syncDirectoryOf(const std::string& file) {
    const int fd = ::open(directoryOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Reads NAME.PID.N.tmp, the name createBeside gives: NAME and PID into `output` and `pid`.
bool readTemporaryName(const std::string& name, std::string& output, long& pid) {
    const size_t endSize = sizeof kTemporaryEnd - 1;
    if (name.size() <= endSize || name.compare(name.size() - endSize, endSize, kTemporaryEnd) != 0)
        return false;
    const std::string rest = name.substr(0, name.size() - endSize);
    const auto digitsAfterLastDot = [](const std::string& text, size_t& dot) {
        dot = text.rfind('.');
        if (dot == std::string::npos || dot + 1 == text.size() || text.size() - dot > 20)
            return false;
        for (size_t i = dot + 1; i < text.size(); ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        return true;
    };
    size_t countDot = 0, pidDot = 0;
    if (!digitsAfterLastDot(rest, countDot)) return false;
    const std::string beforeCount = rest.substr(0, countDot);
    if (!digitsAfterLastDot(beforeCount, pidDot) || pidDot == 0) return false;
    errno = 0;
    pid = std::strtol(beforeCount.c_str() + pidDot + 1, nullptr, 10);
    if (errno != 0 || pid <= 0 || pid > INT_MAX) return false;
    output = beforeCount.substr(0, pidDot);
    return true;
}

// Creates a fresh temporary file beside `file`, readable as any new file of the process
// would be (the mode is given to open, which applies the umask itself); its name goes
// into `temp`.
int createBeside(const std::string& file, std::string& temp, std::string& why,
                 int access = O_WRONLY) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%ld.%u%s", static_cast<long>(::getpid()),
                      counter.fetch_add(1), kTemporaryEnd);
        temp = file + suffix;
        const int fd = ::open(temp.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    why = "cannot create a file beside it (" + errnoText() + ")";
    return -1;
}

// Renames the temporary `temp`, already on the disk, over `file`; on failure removes it.
bool moveIntoPlace(const std::string& temp, const std::string& file, std::string& why) {
    if (std::rename(temp.c_str(), file.c_str()) != 0) {
        why = "cannot put it in place (" + errnoText() + ")";
        std::remove(temp.c_str());
        return false;
    }
    syncDirectoryOf(file);
    return true;
}

// Writes `size` bytes to a temporary file beside `file` and renames it over `file`.
bool replaceWithBytes(const std::string& file, const unsigned char* data, size_t size,
                      std::string& why) {
    ReplacingFile out;
    return out.open(file, why) && out.write(data, size, why) && out.commit(why);
}

}  // namespace

ReplacingFile::~ReplacingFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    std::remove(temp_.c_str());
}

bool ReplacingFile::open(const std::string& file, std::string& why) {
    file_ = file;
    fd_ = createBeside(file, temp_, why, O_WRONLY);
    return fd_ >= 0;
}

bool ReplacingFile::write(const unsigned char* data, size_t size, std::string& why) {
    if (fd_ < 0) {
        why = "cannot write it (the file is not open)";
        return false;
    }
    if (writeAll(fd_, data, size)) return true;
    why = "cannot write it (" + errnoText() + ")";
    return false;
}

bool ReplacingFile::commit(std::string& why) {
    if (fd_ < 0) {
        why = "cannot write it (the file is not open)";
        return false;
    }
    // The bytes reach the disk before the name points at them, so that a machine that
    // stops at any moment keeps the previous file or the whole new one.
    const bool synced = ::fsync(fd_) == 0 || syncNotSupported(errno);
    const std::string syncError = errnoText();
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed) {
        why = "cannot write it (" + (synced ? errnoText() : syncError) + ")";
        std::remove(temp_.c_str());
        return false;
    }
    return moveIntoPlace(temp_, file_, why);
}

bool appendWhole(const std::string& file, const std::string& text, std::string& why) {
    // Only a regular file is appended to: a pipe or a device is never opened (opening a
    // pipe nobody reads would wait for ever), and a symbolic link is not followed to
    // wherever it points. The open checks again what the look before it saw.
    struct stat seen {};
    if (::lstat(file.c_str(), &seen) == 0) {
        why = kindRefused(seen.st_mode);
        if (!why.empty()) return false;
    }
    const int fd = ::open(file.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                          kNewFileMode);
    if (fd < 0) {
        const int error = errno;
        if (::lstat(file.c_str(), &seen) == 0 && !kindRefused(seen.st_mode).empty()) {
            why = kindRefused(seen.st_mode);
            return false;
        }
        errno = error;
        why = "cannot open it (" + errnoText() + ")";
        return false;
    }
    if (::fstat(fd, &seen) != 0) {
        why = "cannot open it (" + errnoText() + ")";
        ::close(fd);
        return false;
    }
    if (!S_ISREG(seen.st_mode)) {
        why = kindRefused(seen.st_mode);
        if (why.empty()) why = "it is not a regular file";
        ::close(fd);
        return false;
    }
    // Where the record starts, so that a write cut short (a full disk) can be taken
    // back and the file keeps only whole records.
    const off_t before = ::lseek(fd, 0, SEEK_END);
    const bool written =
        writeAll(fd, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    const std::string writeError = errnoText();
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
    return encodePngUnlimited(image, png, why);
}

bool replaceWholeBytes(const std::string& file, const std::vector<unsigned char>& bytes,
                       std::string& why) {
    return replaceWithBytes(file, bytes.data(), bytes.size(), why);
}

bool writePngWhole(const std::string& file, const cv::Mat& image, std::string& why) {
    std::vector<unsigned char> png;
    return encodePng(image, png, why) && replaceWholeBytes(file, png, why);
}

bool canCreateBeside(const std::string& file, std::string& why) {
    std::string temp;
    const int fd = createBeside(file, temp, why);
    if (fd < 0) return false;
    ::close(fd);
    std::remove(temp.c_str());
    return true;
}

int createTemporaryBeside(const std::string& file, std::string& temp, std::string& why) {
    return createBeside(file, temp, why, O_RDWR);
}

bool putTemporaryInPlace(const std::string& temp, const std::string& file, std::string& why) {
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && (::fsync(fd) == 0 || syncNotSupported(errno));
    const std::string syncError = errnoText();
    if (fd >= 0) ::close(fd);
    if (!synced) {
        why = "cannot write it (" + syncError + ")";
        std::remove(temp.c_str());
        return false;
    }
    return moveIntoPlace(temp, file, why);
}

void removeStaleTemporaries(const std::string& dir,
                            const std::function<bool(const std::string&)>& isOutputName) {
    DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        std::string output;
        long pid = 0;
        if (!readTemporaryName(name, output, pid) || !isOutputName(output)) continue;
        // Only a process that is gone has surely stopped writing its temporary file.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        stale.push_back(name);
    }
    ::closedir(listing);
    for (const std::string& name : stale) {
        const std::string path = pathIn(dir, name);
        struct stat seen {};
        if (::lstat(path.c_str(), &seen) == 0 && S_ISREG(seen.st_mode)) ::unlink(path.c_str());
    }
}

std::string pathIn(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir + (dir.back() == '/' ? "" : "/") + name;
}

bool readBytes(const std::string& path, std::vector<uchar>& bytes, std::string& why) {
    // Without blocking: a file that became a pipe since it was looked at is not waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        why = std::string("cannot be read (") + std::strerror(errno) + ")";
        return false;
    }
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0;
    if (!ok) {
        why = std::string("cannot be read (") + std::strerror(errno) + ")";
    } else if (!S_ISREG(info.st_mode)) {
        why = "is not a regular file";
        ok = false;
    } else {
        try {
            bytes.resize(static_cast<size_t>(info.st_size));
        } catch (const std::bad_alloc&) {
            why = "cannot be read (out of memory)";
            ok = false;
        }
    }
    size_t got = 0;
    while (ok && got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::string("cannot be read (") + std::strerror(errno) + ")";
            ok = false;
        } else if (n == 0) {
            break;  // shorter than it was: what there is is decoded, or found cut short
        } else {
            got += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    bytes.resize(got);
    return ok;
}

}  // namespace unroll
