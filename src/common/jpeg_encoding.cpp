/*
 * Compresses a grey or BGR matrix to a JPEG in memory. encodeJpeg checks type and quality, then
 * hands compress an error manager whose handler jumps back into compress, so a libjpeg error
 * returns as false with its message. On success the finished bytes are copied from libjpeg's
 * buffer into the caller's vector.
 */
#include "common/jpeg_encoding.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace unroll {

namespace {

// libjpeg's errors come back here by longjmp, with its message; its warnings are dropped.
struct ErrorManager {
    // Must stay first: errorExit casts libjpeg's pointer to this member back to the whole
    // ErrorManager.
    jpeg_error_mgr base;
    std::jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

void errorExit(j_common_ptr info) {
    ErrorManager* errors = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->back, 1);
}

void quiet(j_common_ptr) {}

// The encoding itself: only plain values live in this frame, which the longjmp leaves.
// Gives libjpeg's buffer (malloc'ed) or null with the message in `errors`.
bool compress(const cv::Mat& image, int quality, ErrorManager& errors, unsigned char*& buffer,
              unsigned long& size) {
    jpeg_compress_struct info;
    info.err = jpeg_std_error(&errors.base);
    // Set after jpeg_std_error, which fills in a default handler that would exit the process.
    errors.base.error_exit = errorExit;
    errors.base.output_message = quiet;
    errors.message[0] = '\0';
    if (setjmp(errors.back) != 0) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(image.cols);
    info.image_height = static_cast<JDIMENSION>(image.rows);
    info.input_components = image.channels();
    info.in_color_space = image.channels() == 1 ? JCS_GRAYSCALE : JCS_EXT_BGR;
    // The defaults depend on in_color_space, so that is set first; they also reset the quality, so
    // jpeg_set_quality follows.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    // jpeg_write_scanlines advances next_scanline; fetching each row through ptr allows for
    // padding between matrix rows.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.ptr<unsigned char>(static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

}  // namespace

bool encodeJpeg(const cv::Mat& image, int quality, std::vector<unsigned char>& bytes, std::string& why) {
    if (image.empty() || (image.type() != CV_8UC1 && image.type() != CV_8UC3)) {
        why = "a JPEG is made of 8-bit grey or colour pixels only";
        return false;
    }
    if (quality < 1 || quality > 100) {
        why = "a JPEG quality outside 1 to 100";
        return false;
    }
    ErrorManager errors;
    // Null and zero make jpeg_mem_dest allocate the buffer itself.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool done = compress(image, quality, errors, buffer, size);
    if (done && buffer != nullptr) bytes.assign(buffer, buffer + size);
    std::free(buffer);
    if (!done) why = std::string("cannot encode the JPEG (") + errors.message + ")";
    return done;
}

}  // namespace unroll
