#pragma once
// The progress bar of a run, drawn on a terminal line and redrawn in place, and a console
// stream that keeps the bar at the bottom while other lines scroll past it.
#include <chrono>
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "common/trace.h"

namespace unroll {

// Draws progressText on `terminal` with a carriage return, over its previous drawing:
// the stage the run is in, among `stages` (those of its method, in order), and the share
// of that stage's steps done. Redrawn at most every `kRedrawSeconds` as steps end, at
// once when a stage begins.
class ProgressBar {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kRedrawSeconds = 0.1;

    ProgressBar(std::ostream& terminal, std::vector<RunStage> stages, Clock::time_point runStarted,
                int columns = 80);
    ~ProgressBar();  // clears the line
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // The clock of the stage starts here; `steps` 0 when not known.
    void beginStage(RunStage stage, size_t steps);
    // More steps for the stage the run is in (steps of the front end's own after the
    // method's outputs).
    void addSteps(size_t steps);
    void step();
    void groupDone();
    // Draws now.
    void draw();
    // Blanks the drawn line and puts the cursor at its start.
    void clear();
    bool visible() const { return drawn_ > 0; }
    // While held, drawing waits: other text has begun a line that is not finished yet.
    void hold(bool held) { held_ = held; }
    const ProgressState& state() const { return state_; }

private:
    void drawSoon();

    std::ostream& terminal_;
    std::vector<RunStage> stages_;
    Clock::time_point runStarted_, stageStarted_, drawnAt_;
    int columns_;
    ProgressState state_;
    bool running_ = false;
    bool held_ = false;
    size_t drawn_ = 0;  // characters on the line now
};

// A stream buffer that passes everything on to `target` and, when a bar is set, clears
// the bar before any text and draws it again after each complete line. Used for every
// stream whose text reaches the terminal the bar is drawn on.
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

// The wall time of each part of a run, in the order they began: a part lasts until the
// next one begins or the clock is read.
class StageClock {
public:
    using Clock = std::chrono::steady_clock;
    void begin(std::string part);
    // Each part and its seconds; the last one ends now.
    std::vector<std::pair<std::string, double>> seconds();

private:
    std::vector<std::pair<std::string, Clock::time_point>> began_;
    Clock::time_point ended_{};
};

// Columns of the terminal on file descriptor `fd`, or `fallback` when unknown.
int terminalColumns(int fd, int fallback = 80);

}  // namespace unroll
