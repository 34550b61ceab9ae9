#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace unroll {

std::string clockText(double seconds) {
    const long total = seconds > 0 ? static_cast<long>(std::floor(seconds)) : 0;
    const long h = total / 3600, m = total / 60 % 60, s = total % 60;
    char text[32];
    if (h > 0)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", h, m, s);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", m, s);
    return text;
}

std::string progressText(const ProgressState& state, int columns) {
    constexpr int kBarCells = 24;
    const size_t handled = std::min(state.handled, state.total);
    const int filled =
        state.total > 0 ? static_cast<int>(handled * kBarCells / state.total) : 0;
    const std::string bar =
        "[" + std::string(filled, '#') + std::string(kBarCells - filled, '-') + "]";
    const std::string left =
        handled > 0 ? clockText(state.elapsedSeconds * (state.total - handled) / handled)
                    : std::string("-:--");
    const std::string text = bar + " " + std::to_string(handled) + "/" +
                             std::to_string(state.total) + " snapshots, " +
                             std::to_string(state.groups) + " groups, " +
                             clockText(state.elapsedSeconds) + " elapsed, " + left + " left";
    const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
    return text.substr(0, room);
}

ProgressBar::ProgressBar(std::ostream& terminal, int columns)
    : terminal_(terminal), columns_(columns) {}

ProgressBar::~ProgressBar() { clear(); }

void ProgressBar::start(size_t total) {
    state_ = ProgressState();
    state_.total = total;
    started_ = std::chrono::steady_clock::now();
    running_ = true;
    draw();
}

void ProgressBar::snapshotHandled() {
    ++state_.handled;
    draw();
}

void ProgressBar::groupDone() {
    ++state_.groups;
    draw();
}

void ProgressBar::draw() {
    if (!running_ || held_) return;
    state_.elapsedSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const std::string text = progressText(state_, columns_);
    // Spaces cover what a longer earlier drawing left behind.
    const size_t pad = drawn_ > text.size() ? drawn_ - text.size() : 0;
    terminal_ << '\r' << text << std::string(pad, ' ');
    terminal_.flush();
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
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return fallback;
}

}  // namespace unroll
