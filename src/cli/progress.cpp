/*
 * Draws a one-line progress bar on a terminal and keeps it from mixing with other text written
 * there. ProgressBar counts stages and steps and redraws its line in place; BarAwareBuffer
 * forwards text to its target, wiping and holding the bar first and releasing it once a write ends
 * with a newline. StageClock separately notes when each part of a run began. beginStage has to
 * come before the bar can show, since draw does nothing until running_ is set.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace unroll {

ProgressBar::ProgressBar(std::ostream& terminal, std::vector<RunStage> stages,
                         Clock::time_point runStarted, int columns)
    : terminal_(terminal), stages_(std::move(stages)), runStarted_(runStarted),
      columns_(columns) {
    state_.stages = static_cast<int>(stages_.size());
}

ProgressBar::~ProgressBar() { clear(); }

void ProgressBar::beginStage(RunStage stage, size_t steps) {
    const auto place = std::find(stages_.begin(), stages_.end(), stage);
    if (place == stages_.end()) {
        // A stage the list did not foresee still gets its place, at the end.
        stages_.push_back(stage);
        state_.stages = static_cast<int>(stages_.size());
    }
    state_.stage = stage;
    // Counted from 1. The search is repeated because push_back may have invalidated place.
    state_.stageNumber =
        static_cast<int>(std::find(stages_.begin(), stages_.end(), stage) - stages_.begin()) + 1;
    state_.done = 0;
    state_.total = steps;
    // Groups of neighbours are what the default method's walk finishes.
    state_.groups = stage == RunStage::Assembly ? 0 : -1;
    stageStarted_ = Clock::now();
    running_ = true;
    draw();
}

void ProgressBar::addSteps(size_t steps) {
    state_.total += steps;
    drawSoon();
}

void ProgressBar::step() {
    ++state_.done;
    drawSoon();
}

void ProgressBar::groupDone() {
    // A count of -1 marks a stage without groups; max lifts it to 0 first, so the first group
    // gives 1 and not 0.
    state_.groups = std::max(state_.groups, 0) + 1;
    drawSoon();
}

// Limits how often the terminal is written to. The counts are already updated, so a skipped
// drawing loses nothing and the next one shows them.
void ProgressBar::drawSoon() {
    if (std::chrono::duration<double>(Clock::now() - drawnAt_).count() >= kRedrawSeconds) draw();
}

void ProgressBar::draw() {
    if (!running_ || held_) return;
    const Clock::time_point now = Clock::now();
    drawnAt_ = now;
    state_.elapsedSeconds = std::chrono::duration<double>(now - runStarted_).count();
    state_.stageSeconds = std::chrono::duration<double>(now - stageStarted_).count();
    const std::string text = progressText(state_, columns_);
    // Spaces cover what a longer earlier drawing left behind.
    const size_t pad = drawn_ > text.size() ? drawn_ - text.size() : 0;
    terminal_ << '\r' << text << std::string(pad, ' ');
    terminal_.flush();
    // Counts the padding too: a text of 50 after one of 60 is padded by 10 and drawn_ stays 60, so
    // clear wipes the full width.
    drawn_ = text.size() + pad;
}

void ProgressBar::clear() {
    if (drawn_ == 0) return;
    terminal_ << '\r' << std::string(drawn_, ' ') << '\r';
    terminal_.flush();
    drawn_ = 0;
}

void BarAwareBuffer::beforeText() {
    if (bar_ == nullptr) return;
    bar_->clear();
    // A line may arrive in several writes, and the hold stops a step in between from drawing the
    // bar into the unfinished line.
    bar_->hold(true);
}

void BarAwareBuffer::afterText(char last) {
    if (bar_ == nullptr || last != '\n') return;
    // The line must reach the terminal before the bar is drawn under it.
    target_->pubsync();
    bar_->hold(false);
    bar_->draw();
}

BarAwareBuffer::int_type BarAwareBuffer::overflow(int_type c) {
    // End-of-file here carries no character to write, and not_eof reports success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    beforeText();
    const int_type result = target_->sputc(traits_type::to_char_type(c));
    afterText(traits_type::to_char_type(c));
    return result;
}

std::streamsize BarAwareBuffer::xsputn(const char* s, std::streamsize n) {
    if (n <= 0) return 0;
    beforeText();
    const std::streamsize written = target_->sputn(s, n);
    afterText(s[n - 1]);
    return written;
}

int BarAwareBuffer::sync() { return target_->pubsync(); }

int terminalColumns(int fd, int fallback) {
    winsize size{};
    // The call fails when fd is not a terminal, and some terminals report 0 columns; both give the
    // fallback.
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return fallback;
}

void StageClock::begin(std::string part) {
    const Clock::time_point now = Clock::now();
    // A part begun again straight after itself goes on.
    if (!began_.empty() && began_.back().first == part) return;
    began_.emplace_back(std::move(part), now);
}

std::vector<std::pair<std::string, double>> StageClock::seconds() {
    const Clock::time_point now = Clock::now();
    std::vector<std::pair<std::string, double>> parts;
    for (size_t i = 0; i < began_.size(); ++i) {
        // Each part lasts until the next begins, and the last until now: starts at 0, 3 and 10
        // seconds, asked at 12, give 3, 7 and 2.
        const Clock::time_point end = i + 1 < began_.size() ? began_[i + 1].second : now;
        parts.emplace_back(began_[i].first,
                           std::chrono::duration<double>(end - began_[i].second).count());
    }
    return parts;
}

}  // namespace unroll
