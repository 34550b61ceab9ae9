#pragma once
// The image library the viewer reads with (libvips), loaded when the viewer first needs it
// instead of when the program starts: it brings in about fifty others (glib, cairo, pango,
// curl among them) whose loading took a good part of a short run's start, and only the
// viewer uses it. Its functions are called through this table, by the declarations of its
// own headers (static_asserts in the source check them), so that nothing links to it.
#include <string>

#include <vips/vips.h>

namespace unroll {

struct VipsLibrary {
    int (*version)(int flag);
    int (*init)(const char* argv0);
    const char* (*errorBuffer)();
    void (*errorClear)();
    guint (*logSetHandler)(const gchar* domain, GLogLevelFlags levels, GLogFunc handler, gpointer data);
    void (*objectUnref)(gpointer object);
    VipsImage* (*imageNewFromFile)(const char* name, ...);
    int (*extractBand)(VipsImage* in, VipsImage** out, int band, ...);
    int (*notEqualConst1)(VipsImage* in, VipsImage** out, double c, ...);
    gboolean (*imageHasAlpha)(VipsImage* image);
    int (*flatten)(VipsImage* in, VipsImage** out, ...);
    VipsBandFormat (*imageGetFormat)(const VipsImage* image);
    int (*castUchar)(VipsImage* in, VipsImage** out, ...);
    int (*imageGetWidth)(const VipsImage* image);
    int (*imageGetHeight)(const VipsImage* image);
    int (*imageGetBands)(const VipsImage* image);
    int (*sinkDisc)(VipsImage* image, VipsRegionWrite write, void* a);
};

// The library, loaded once for the process (on the first call, from any thread), or null
// with why it cannot be loaded in `why`.
const VipsLibrary* vipsLibrary(std::string& why);

}  // namespace unroll
