#include "display/display.h"

#include <dlfcn.h>

#include <cstdlib>

#include <opencv2/highgui.hpp>

namespace unroll {

Display highguiDisplay() {
    Display d;
    d.namedWindow = [](const std::string& name) { cv::namedWindow(name, cv::WINDOW_AUTOSIZE); };
    d.show = [](const std::string& name, const cv::Mat& image) { cv::imshow(name, image); };
    d.waitKey = [](int delayMs) { return cv::waitKey(delayMs); };
    d.closeAll = [] { cv::destroyAllWindows(); };
    return d;
}

Display headlessDisplay() {
    Display d;
    d.namedWindow = [](const std::string&) {};
    d.show = [](const std::string&, const cv::Mat&) {};
    d.waitKey = [](int) { return -1; };
    d.closeAll = [] {};
    d.seen = [] { return false; };
    return d;
}

Display recordingDisplay(std::shared_ptr<DisplayRecord> record) {
    Display d;
    d.namedWindow = [record](const std::string& name) {
        record->events.push_back({DisplayEvent::NamedWindow, name, cv::Mat(), 0});
    };
    d.show = [record](const std::string& name, const cv::Mat& image) {
        record->events.push_back({DisplayEvent::Show, name, image.clone(), 0});
    };
    d.waitKey = [record](int delayMs) {
        record->events.push_back({DisplayEvent::WaitKey, std::string(), cv::Mat(), delayMs});
        return -1;
    };
    d.closeAll = [record] {
        record->events.push_back({DisplayEvent::CloseAll, std::string(), cv::Mat(), 0});
    };
    return d;
}

std::vector<std::string> DisplayRecord::shownWindows() const {
    std::vector<std::string> names;
    for (const auto& e : events)
        if (e.kind == DisplayEvent::Show) names.push_back(e.window);
    return names;
}

cv::Mat DisplayRecord::lastImage(const std::string& window) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->kind == DisplayEvent::Show && it->window == window) return it->image;
    return cv::Mat();
}

int DisplayRecord::keyWaits() const {
    int n = 0;
    for (const auto& e : events)
        if (e.kind == DisplayEvent::WaitKey) ++n;
    return n;
}

bool displayReachable() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return false;
    // libX11 is already a dependency of the Qt backend; loading it here lets us ask the
    // server without linking X into the system.
    void* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (x11 == nullptr) return false;
    using OpenFn = void* (*)(const char*);
    using CloseFn = int (*)(void*);
    auto open = reinterpret_cast<OpenFn>(dlsym(x11, "XOpenDisplay"));
    auto close = reinterpret_cast<CloseFn>(dlsym(x11, "XCloseDisplay"));
    bool reachable = false;
    if (open != nullptr && close != nullptr) {
        void* connection = open(name);
        if (connection != nullptr) {
            reachable = true;
            close(connection);
        }
    }
    dlclose(x11);
    return reachable;
}

Display defaultDisplay() {
    // One choice, shared by the copies of the display and made when first needed.
    auto chosen = std::make_shared<std::unique_ptr<Display>>();
    auto pick = [chosen]() -> const Display& {
        if (!*chosen)
            *chosen = std::make_unique<Display>(displayReachable() ? highguiDisplay()
                                                                   : headlessDisplay());
        return **chosen;
    };
    Display d;
    d.namedWindow = [pick](const std::string& name) { pick().namedWindow(name); };
    d.show = [pick](const std::string& name, const cv::Mat& image) { pick().show(name, image); };
    d.waitKey = [pick](int delayMs) { return pick().waitKey(delayMs); };
    d.closeAll = [pick] { pick().closeAll(); };
    d.seen = [pick] { return pick().shows(); };
    return d;
}

}  // namespace unroll
