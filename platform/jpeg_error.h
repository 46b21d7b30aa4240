/*
 * libjpeg error handling of the stand-in: a fatal libjpeg error keeps its
 * message and jumps back to the setjmp of the caller instead of ending the
 * process. Include after <cstdio> and <jpeglib.h>.
 */
#ifndef TAMZU_PLATFORM_JPEG_ERROR_H
#define TAMZU_PLATFORM_JPEG_ERROR_H

#include <csetjmp>

namespace imp_host {

struct jpeg_error_jump {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// error_exit of a jpeg_error_jump's mgr: formats the message, then jumps.
void jpeg_error_exit(j_common_ptr cinfo);

} // namespace imp_host

#endif
