#pragma once

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>

// How our libjpeg users hear of errors, and hold what a coding to memory
// hands out. libjpeg reports them by calling back;
// the jump leaves its C frames only, into small functions that call setjmp
// and hold nothing with a destructor.
namespace ostrelle::jpeg {

struct ErrorManager {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] inline void on_error(j_common_ptr info) {
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// A warning about the coded data means missing or made-up pixels: it fails
// the picture. Warnings about the header's small print do not.
inline void on_message(j_common_ptr info, int level) {
    if (level >= 0) return;
    const int code = info->err->msg_code;
    if (code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_BOGUS_ICC) return;
    on_error(info);
}

// Sets up `errors` to report through the two functions above.
inline jpeg_error_mgr* use(ErrorManager& errors) {
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = on_error;
    errors.manager.emit_message = on_message;
    errors.message[0] = '\0';
    return &errors.manager;
}

// What jpeg_mem_dest hands out, freed with the object once the coding
// finished: until then libjpeg may have moved it and freed the first block,
// and a failed coding (which memory alone never gives) leaves it.
struct MemoryBuffer {
    MemoryBuffer() = default;
    MemoryBuffer(const MemoryBuffer&) = delete;
    MemoryBuffer& operator=(const MemoryBuffer&) = delete;
    ~MemoryBuffer() {
        if (finished) std::free(data);
    }
    unsigned char* data = nullptr;
    unsigned long size = 0;
    bool finished = false;
};

}  // namespace ostrelle::jpeg
