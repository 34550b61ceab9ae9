#include "common/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/run_files.h"

namespace unroll {

namespace {

// Rounds of open and lock before giving up, each lost when the holder removed the file
// between the two.
constexpr int kLockAttempts = 16;

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why something with the lock file's name cannot be the lock file.
std::string notALockFile(mode_t mode) {
    if (S_ISLNK(mode)) return std::string(kRunLockFile) + " is a symbolic link";
    return std::string(kRunLockFile) + " is not a regular file";
}

// The process number written in the lock file, 0 when there is none.
long readHolder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? pid : 0;
}

}  // namespace

OutputDirLock::OutputDirLock(const std::string& dir) : file_(pathIn(dir, kRunLockFile)) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        struct stat seen {};
        if (::lstat(file_.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) {
            problem_ = notALockFile(seen.st_mode);
            return;
        }
        // A pipe put there between the look and the open is not waited on, nor a link
        // followed.
        const int fd = ::open(file_.c_str(),
                              O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
        if (fd < 0) {
            if (::lstat(file_.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode))
                problem_ = notALockFile(seen.st_mode);
            return;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            problem_ = notALockFile(opened.st_mode);
            ::close(fd);
            return;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                state_ = State::InUse;
                holder_ = readHolder(fd);
            } else {
                problem_ = std::string("cannot lock ") + kRunLockFile + " (" +
                           std::strerror(errno) + ")";
            }
            ::close(fd);
            return;
        }
        // The run that held the lock may have removed the file after it was opened here;
        // then the lock is on a file nobody else will open, and the round starts again.
        if (::stat(file_.c_str(), &seen) != 0 || !sameFile(seen, opened)) {
            ::close(fd);
            continue;
        }
        fd_ = fd;
        state_ = State::Held;
        const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
        if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, pid.data(), pid.size(), 0);
        return;
    }
    problem_ = std::string(kRunLockFile) + " kept being replaced";
}

OutputDirLock::~OutputDirLock() {
    if (fd_ < 0) return;
    // Removed while still locked: a run that opened the file meanwhile finds it gone
    // once it has the lock, and makes a new one.
    struct stat seen {}, opened {};
    if (::stat(file_.c_str(), &seen) == 0 && ::fstat(fd_, &opened) == 0 && sameFile(seen, opened))
        ::unlink(file_.c_str());
    ::close(fd_);
}

}  // namespace unroll
