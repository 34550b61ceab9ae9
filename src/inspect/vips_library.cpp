/*
 * Fills a table of function pointers from the image library at run time, so that a run that never
 * asks for the table never loads the library. One macro list pairs each table entry with its C
 * name; it is expanded first into compile-time type checks and then into the list of symbols to
 * look up. The first call of vipsLibrary does the loading through load, and later calls read the
 * same stored outcome, whether table or problem.
 */
#include "inspect/vips_library.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

#include "common/library_loading.h"

namespace unroll {

namespace {

// The library's file name as the build found it (its soname).
constexpr const char* kLibrary = UNROLL_VIPS_SONAME;

// The table's entries and the library's C names of them, once.
#define UNROLL_VIPS_CALLS(X)                                                                   \
    X(version, vips_version)                                                                   \
    X(init, vips_init)                                                                         \
    X(errorBuffer, vips_error_buffer)                                                          \
    X(errorClear, vips_error_clear)                                                            \
    X(logSetHandler, g_log_set_handler)                                                        \
    X(objectUnref, g_object_unref)                                                             \
    X(imageNewFromFile, vips_image_new_from_file)                                              \
    X(extractBand, vips_extract_band)                                                          \
    X(notEqualConst1, vips_notequal_const1)                                                    \
    X(imageHasAlpha, vips_image_hasalpha)                                                      \
    X(flatten, vips_flatten)                                                                   \
    X(imageGetFormat, vips_image_get_format)                                                   \
    X(castUchar, vips_cast_uchar)                                                              \
    X(imageGetWidth, vips_image_get_width)                                                     \
    X(imageGetHeight, vips_image_get_height)                                                   \
    X(imageGetBands, vips_image_get_bands)                                                     \
    X(sinkDisc, vips_sink_disc)

// Each entry is of the library's own declaration (unevaluated: nothing is linked). The
// variadic ones carry a sentinel attribute, which is no part of their type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define UNROLL_VIPS_DECLARED(field, symbol)                                                    \
    static_assert(std::is_same_v<decltype(VipsLibrary::field), decltype(&symbol)>,              \
                  #symbol " is not called by its declaration");
// One static_assert per entry: for version it compares the field's type with that of
// &vips_version. The lookup below stores untyped addresses, so a wrong signature in the table
// would otherwise go unnoticed until the call.
UNROLL_VIPS_CALLS(UNROLL_VIPS_DECLARED)
#undef UNROLL_VIPS_DECLARED
#pragma GCC diagnostic pop

struct Loaded {
    VipsLibrary calls{};
    std::string problem;  // why the library is not there
};

// Callers that arrive during the first load wait in call_once. A failure is kept like a success:
// the lambda returns normally, so loading is not tried again in this process.
const Loaded& load() {
    static Loaded result;
    static std::once_flag once;
    std::call_once(once, [] {
        VipsLibrary& loaded = result.calls;
        const struct {
            const char* symbol;
            void** slot;
        } entries[] = {
#define UNROLL_VIPS_ENTRY(field, symbol) {#symbol, reinterpret_cast<void**>(&loaded.field)},
            UNROLL_VIPS_CALLS(UNROLL_VIPS_ENTRY)
#undef UNROLL_VIPS_ENTRY
        };
        // The reason has to be in result.problem whenever this gives null, since vipsLibrary
        // recognises a failure by that string alone.
        void* library = loadImageLibrary(kLibrary, result.problem);
        if (library == nullptr) return;
        for (const auto& entry : entries) {
            // Its own functions and those of the libraries it brings (glib's).
            *entry.slot = ::dlsym(library, entry.symbol);
            // The first missing symbol ends the loop and leaves the later slots null, so a partly
            // filled table must not be handed out.
            if (*entry.slot == nullptr) {
                result.problem = std::string("the image library ") + kLibrary + " lacks " + entry.symbol;
                return;
            }
        }
    });
    return result;
}

#undef UNROLL_VIPS_CALLS

}  // namespace

// The table is static and stays the property of this source; callers must not free it. On success
// `why` is left as it was.
const VipsLibrary* vipsLibrary(std::string& why) {
    const Loaded& loaded = load();
    if (!loaded.problem.empty()) {
        why = loaded.problem;
        return nullptr;
    }
    return &loaded.calls;
}

}  // namespace unroll
