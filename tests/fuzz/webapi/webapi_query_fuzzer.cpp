// Fuzzes the query string and form body decoding, %XX decoding and the
// CONTENT_LENGTH reader: no read or write outside the texts, and the limits
// on query keys and values hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webapi/cgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* c = text.c_str();  // up to the first NUL, as the environment gives it

    cgi_params query;
    cgi_decode_query(c, query);
    for (const auto& kv : query) {
        if (kv.first.size() > CGI_QUERY_KEY_MAX || kv.second.size() > CGI_QUERY_VALUE_MAX)
            abort();
    }

    std::string body = text;
    cgi_params form;
    cgi_decode_form(&body[0], form);

    std::string decoded = text;
    size_t before = strlen(decoded.c_str());
    cgi_url_decode(&decoded[0]);
    if (strlen(decoded.c_str()) > before)
        abort();

    long length = cgi_content_length(c);
    if (length > CGI_BODY_MAX)
        abort();
    return 0;
}
