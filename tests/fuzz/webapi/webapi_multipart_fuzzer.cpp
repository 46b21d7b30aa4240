// Fuzzes the multipart reader: the first line is CONTENT_TYPE, the rest the
// body. Every part must have NUL-terminated fields within their limits and
// data that lie inside the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "webapi/cgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* in = reinterpret_cast<const char*>(data);
    const char* nl = static_cast<const char*>(memchr(in, '\n', size));
    size_t type_len = nl ? (size_t)(nl - in) : size;
    std::string type(in, type_len);
    size_t body_len = nl ? size - type_len - 1 : 0;

    // The body in a buffer of its own size plus the NUL, as the CGI reads it.
    std::unique_ptr<char[]> body(new char[body_len + 1]);
    if (body_len)
        memcpy(body.get(), nl + 1, body_len);
    body[body_len] = '\0';

    cgi_parts.clear();
    cgi_read_parts(type.c_str(), body.get(), body_len);
    for (const cgi_part& p : cgi_parts) {
        if (strnlen(p.name, sizeof(p.name)) > CGI_NAME_MAX || strnlen(p.filename, sizeof(p.filename)) > CGI_NAME_MAX)
            abort();
        if (p.length < 0 || (size_t)p.length > body_len || p.data[p.length] != '\0')
            abort();
        const char* d = nullptr;
        if (cgi_part_get(p.name, &d) < 0 || !d || !cgi_part_filename(p.name))
            abort();
    }
    cgi_part_int("cur_slice", -1);
    cgi_free_request();
    cgi_parts.clear();
    return 0;
}
