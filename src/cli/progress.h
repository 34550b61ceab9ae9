#pragma once
// The progress bar of an assembly, drawn on a terminal line and redrawn in place, and a
// console stream that keeps the bar at the bottom while other lines scroll past it.
#include <chrono>
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>

namespace unroll {

struct ProgressState {
    size_t handled = 0;  // snapshots placed, skipped or logged as singletons
    size_t total = 0;    // snapshots catalogued
    int groups = 0;      // groups of neighbours finished
    double elapsedSeconds = 0;
};

// "m:ss", or "h:mm:ss" from an hour on; whole seconds, rounded down.
std::string clockText(double seconds);

// One line: a bar of the share handled, "handled/total snapshots", groups, elapsed time
// and the time left estimated from the pace so far ("-:--" before the first snapshot).
// Never longer than `columns` - 1 characters, so that it never wraps a terminal line.
std::string progressText(const ProgressState& state, int columns = 80);

// Draws progressText on `terminal` with a carriage return, over its previous drawing.
class ProgressBar {
public:
    explicit ProgressBar(std::ostream& terminal, int columns = 80);
    ~ProgressBar();  // clears the line
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void start(size_t total);  // the clock starts here
    void snapshotHandled();
    void groupDone();
    void draw();
    // Blanks the drawn line and puts the cursor at its start.
    void clear();
    bool visible() const { return drawn_ > 0; }
    // While held, drawing waits: other text has begun a line that is not finished yet.
    void hold(bool held) { held_ = held; }

private:
    std::ostream& terminal_;
    int columns_;
    ProgressState state_;
    std::chrono::steady_clock::time_point started_;
    bool running_ = false;
    bool held_ = false;
    size_t drawn_ = 0;  // characters on the line now
};

// A stream buffer that passes everything on to `target` and, when a bar is set, clears
// the bar before any text and draws it again after each complete line. Used when the
// console text and the bar share one terminal.
class BarAwareBuffer : public std::streambuf {
public:
    explicit BarAwareBuffer(std::streambuf* target) : target_(target) {}
    void setBar(ProgressBar* bar) { bar_ = bar; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    void beforeText();
    void afterText(char last);
    std::streambuf* target_;
    ProgressBar* bar_ = nullptr;
};

// Columns of the terminal on file descriptor `fd`, or `fallback` when unknown.
int terminalColumns(int fd, int fallback = 80);

}  // namespace unroll
