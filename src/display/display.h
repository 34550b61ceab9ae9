#pragma once
// The seam between the system and OpenCV's windows. The system never calls highgui
// directly: it calls the functions held here, so that a run without a display, or a
// test, can swap them out.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

struct Display {
    // Creates the named window, sized to its content (cv::WINDOW_AUTOSIZE).
    std::function<void(const std::string& name)> namedWindow;
    // Shows an image in the named window; the image is not waited on.
    std::function<void(const std::string& name, const cv::Mat& image)> show;
    // Waits for a key for `delayMs` milliseconds (0: for ever); returns the key or -1.
    std::function<int(int delayMs)> waitKey;
    // Closes every window.
    std::function<void()> closeAll;
    // Whether anything shown is ever seen; empty means yes. Pictures made only for a
    // window need not be drawn when it says no.
    std::function<bool()> seen;

    bool shows() const { return !seen || seen(); }
};

// Real windows through highgui. Only to be used when displayReachable() said yes:
// Qt aborts the process when it cannot reach a display.
Display highguiDisplay();

// Shows nothing; a key wait returns -1 at once.
Display headlessDisplay();

// What a recording display has seen, in order.
struct DisplayEvent {
    enum Kind { NamedWindow, Show, WaitKey, CloseAll };
    Kind kind;
    std::string window;  // empty for WaitKey and CloseAll
    cv::Mat image;       // a deep copy of the shown image (Show only)
    int delayMs = 0;     // WaitKey only
};

struct DisplayRecord {
    std::vector<DisplayEvent> events;
    // Names of the windows shown, in order, one entry per show.
    std::vector<std::string> shownWindows() const;
    // The last image shown in the named window, or an empty matrix.
    cv::Mat lastImage(const std::string& window) const;
    int keyWaits() const;
};

// Records every call into `record` and behaves like the headless display.
Display recordingDisplay(std::shared_ptr<DisplayRecord> record);

// True when an X display named by $DISPLAY accepts a connection. The check opens and
// closes a connection through libX11, loaded at run time, before any window is touched.
bool displayReachable();

// highguiDisplay() when a display is reachable, headlessDisplay() otherwise. The choice
// is made at the first call of any of its functions, not before: making one touches
// nothing.
Display defaultDisplay();

}  // namespace unroll
