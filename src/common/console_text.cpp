/*
 * Makes text fit for one console line, and watches whether what is written to a stream gets
 * through. WriteWatch puts itself in place of the stream's buffer, passes writes and flushes on to
 * the old one and remembers the first refusal, until its destructor flushes and puts the old
 * buffer back.
 */
#include "common/console_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace unroll {

std::string printableName(const std::string& name) {
    std::string safe;
    safe.reserve(name.size());
    for (unsigned char c : name) {
        if (c == '\n') {
            safe += "\\n";
        } else if (c == '\t') {
            safe += "\\t";
        } else if (c == '\\') {
            safe += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            // Room for four characters and the closing NUL: byte 0x1B becomes \x1B.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            safe += hex;
        } else {
            safe += static_cast<char>(c);
        }
    }
    return safe;
}

std::string oneLine(const std::string& text) {
    std::string line;
    bool blank = false;
    for (char c : text) {
        const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (space) {
            // Blanks are only remembered here and become one space when more text follows, so
            // those at either end vanish: " a  b " gives "a b".
            blank = !line.empty();
        } else {
            if (blank) line += ' ';
            blank = false;
            line += c;
        }
    }
    return line;
}

WriteWatch::WriteWatch(std::ostream& stream) : stream_(stream), target_(stream.rdbuf()) {
    stream_.rdbuf(this);
}

WriteWatch::~WriteWatch() {
    stream_.flush();
    stream_.rdbuf(target_);
}

bool WriteWatch::flushedWhole() {
    stream_.flush();
    // A refusal this watch did not see (the stream was bad before it came) has no words.
    if (stream_.fail()) failed_ = true;
    return !failed_;
}

void WriteWatch::noteFailure() {
    if (failed_) return;
    failed_ = true;
    if (errno != 0) error_ = std::strerror(errno);
}

WriteWatch::int_type WriteWatch::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    // Cleared so that noteFailure does not take the words of an earlier, unrelated error.
    errno = 0;
    const int_type result = target_->sputc(traits_type::to_char_type(c));
    if (traits_type::eq_int_type(result, traits_type::eof())) noteFailure();
    return result;
}

std::streamsize WriteWatch::xsputn(const char* s, std::streamsize n) {
    errno = 0;
    const std::streamsize written = target_->sputn(s, n);
    if (written < n) noteFailure();
    return written;
}

int WriteWatch::sync() {
    errno = 0;
    const int result = target_->pubsync();
    if (result != 0) noteFailure();
    return result;
}

}  // namespace unroll
