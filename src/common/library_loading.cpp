/*
 * Opens the image library with its symbols resolved at once and kept out of the global scope,
 * turning a failure into a message.
 */
#include "common/library_loading.h"

#include <dlfcn.h>

namespace unroll {

void* loadImageLibrary(const char* soname, std::string& problem) {
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* said = ::dlerror();
        problem = std::string("the image library ") + soname + " cannot be loaded" +
                  (said != nullptr ? std::string(" (") + said + ")" : std::string());
    }
    return library;
}

}  // namespace unroll
