#include "common/image_codecs.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

#include <opencv2/imgcodecs.hpp>

#include "common/library_loading.h"

namespace unroll {

namespace {

// The library's file name as the build found it (its soname), and the two functions'
// symbols (their C++ names as the compiler gives them).
constexpr const char* kLibrary = UNROLL_IMGCODECS_SONAME;
using Encode = bool (*)(const cv::String&, cv::InputArray, std::vector<uchar>&, const std::vector<int>&);
using Decode = cv::Mat (*)(cv::InputArray, int);
// The symbols above are of these declarations (unevaluated: nothing is linked).
static_assert(std::is_same_v<decltype(&cv::imencode), Encode>);
static_assert(std::is_same_v<decltype(static_cast<Decode>(&cv::imdecode)), Decode>);

struct Codecs {
    Encode encode = nullptr;
    Decode decode = nullptr;
    std::string problem;  // why they are not there
};

const Codecs& codecs() {
    static Codecs loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        void* library = loadImageLibrary(kLibrary, loaded.problem);
        if (library == nullptr) return;
        loaded.encode = reinterpret_cast<Encode>(::dlsym(
            library, "_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_"
                     "InputArrayERSt6vectorIhSaIhEERKSB_IiSaIiEE"));
        loaded.decode = reinterpret_cast<Decode>(::dlsym(library, "_ZN2cv8imdecodeERKNS_11_InputArrayEi"));
        if (loaded.encode == nullptr || loaded.decode == nullptr)
            loaded.problem = std::string("the image library ") + kLibrary + " lacks imencode or imdecode";
    });
    return loaded;
}

const Codecs& usable() {
    const Codecs& c = codecs();
    if (!c.problem.empty()) CV_Error(cv::Error::StsNotImplemented, c.problem);
    return c;
}

}  // namespace

bool encodeImage(const std::string& extension, const cv::Mat& image, std::vector<unsigned char>& bytes,
                 const std::vector<int>& params) {
    return usable().encode(extension, image, bytes, params);
}

cv::Mat decodeImage(const std::vector<unsigned char>& bytes, int flags) {
    return usable().decode(bytes, flags);
}

}  // namespace unroll
