#include "display/display.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <type_traits>

#include <opencv2/highgui.hpp>

namespace unroll {

namespace {

// highgui is loaded when a window is first wanted, not when the program starts: it brings in
// Qt and about thirty libraries more, which a run without windows never needs. Its four
// functions, by their declarations (unevaluated: nothing is linked) and their symbols.
using NamedWindowFn = void (*)(const cv::String&, int);
using ShowFn = void (*)(const cv::String&, cv::InputArray);
using WaitKeyFn = int (*)(int);
using CloseAllFn = void (*)();
static_assert(std::is_same_v<decltype(&cv::namedWindow), NamedWindowFn>);
static_assert(std::is_same_v<decltype(static_cast<ShowFn>(&cv::imshow)), ShowFn>);
static_assert(std::is_same_v<decltype(&cv::waitKey), WaitKeyFn>);
static_assert(std::is_same_v<decltype(&cv::destroyAllWindows), CloseAllFn>);

struct Highgui {
    NamedWindowFn namedWindow = nullptr;
    ShowFn show = nullptr;
    WaitKeyFn waitKey = nullptr;
    CloseAllFn closeAll = nullptr;
    bool loaded() const { return namedWindow && show && waitKey && closeAll; }
};

const Highgui& highgui() {
    static Highgui functions;
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept for the process's life, as its windows are.
        void* library = dlopen(UNROLL_HIGHGUI_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return;
        functions.namedWindow = reinterpret_cast<NamedWindowFn>(
            dlsym(library, "_ZN2cv11namedWindowERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi"));
        functions.show = reinterpret_cast<ShowFn>(dlsym(
            library, "_ZN2cv6imshowERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_InputArrayE"));
        functions.waitKey = reinterpret_cast<WaitKeyFn>(dlsym(library, "_ZN2cv7waitKeyEi"));
        functions.closeAll = reinterpret_cast<CloseAllFn>(dlsym(library, "_ZN2cv17destroyAllWindowsEv"));
    });
    return functions;
}

}  // namespace

Display highguiDisplay() {
    const Highgui& gui = highgui();
    // Without the library no window can be opened: the run goes on without them.
    if (!gui.loaded()) return headlessDisplay();
    Display d;
    d.namedWindow = [&gui](const std::string& name) { gui.namedWindow(name, cv::WINDOW_AUTOSIZE); };
    d.show = [&gui](const std::string& name, const cv::Mat& image) { gui.show(name, image); };
    d.waitKey = [&gui](int delayMs) { return gui.waitKey(delayMs); };
    d.closeAll = [&gui] { gui.closeAll(); };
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
