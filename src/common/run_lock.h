#pragma once
// One run at a time in an output directory: an advisory lock (flock) on a lock file in it,
// taken before the run writes anything and held to its end.
#include <string>

namespace unroll {

// The lock file, in the output directory. Its name starts with a dot and has no ".json",
// so that a survey directory that is also the output directory never catalogues it. It
// holds the number of the process that has the lock.
inline constexpr char kRunLockFile[] = ".unroll.lock";

class OutputDirLock {
public:
    enum class State {
        Held,      // this run has the directory
        InUse,     // another run has it
        Unlocked,  // no lock could be taken; the run may go on without one
    };

    // Tries once, without waiting, to lock `dir` (empty: the working directory).
    explicit OutputDirLock(const std::string& dir);
    // Removes the lock file and lets the lock go. A file left by a run that was killed
    // stays until the next run takes it over.
    ~OutputDirLock();
    OutputDirLock(const OutputDirLock&) = delete;
    OutputDirLock& operator=(const OutputDirLock&) = delete;

    State state() const { return state_; }
    // InUse: the process that holds the lock, 0 when the lock file does not tell.
    long holder() const { return holder_; }
    // Unlocked: why, when something other than a lock file has its name; empty when the
    // directory only refuses new files (then every output says so for itself).
    const std::string& problem() const { return problem_; }

private:
    std::string file_;
    int fd_ = -1;
    State state_ = State::Unlocked;
    long holder_ = 0;
    std::string problem_;
};

}  // namespace unroll
