#pragma once
// Helpers for the system's own messages, and a watch on the writes of a console stream.
#include <ostream>
#include <streambuf>
#include <string>

namespace unroll {

// A file name made safe for a one-line message: control characters, the backslash and
// bytes outside printable ASCII are written as \n, \t, \\ or \xNN.
std::string printableName(const std::string& name);

// Collapses a multi-line library message into one line.
std::string oneLine(const std::string& text);

// While it lives, everything written to `stream` passes through it on to the stream's
// own buffer, and the first write that buffer refuses (a pipe whose reader has gone, a
// full disk) is kept with the system's words for it. The stream gets its own buffer back
// when the watch ends.
class WriteWatch : public std::streambuf {
public:
    explicit WriteWatch(std::ostream& stream);
    ~WriteWatch() override;
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    // Flushes the stream; true when everything written to it so far went through.
    bool flushedWhole();
    // Why a write was refused, empty when the buffer did not tell.
    const std::string& error() const { return error_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    void noteFailure();
    std::ostream& stream_;
    std::streambuf* target_;
    bool failed_ = false;
    std::string error_;
};

}  // namespace unroll
