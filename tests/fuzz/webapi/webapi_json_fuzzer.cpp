// Fuzzes the JSON merge into "data" and the reply mapping: the input up to
// the first NUL is a query string and a JSON body separated by a newline,
// the rest a reply body.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webapi/webapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t nul = text.find('\0');
    std::string request = text.substr(0, nul);
    std::string reply = nul == std::string::npos ? std::string() : text.substr(nul + 1);
    size_t nl = request.find('\n');
    std::string query = request.substr(0, nl);
    std::string body = nl == std::string::npos ? std::string() : request.substr(nl + 1);

    cgi_params params;
    cgi_decode_query(query.c_str(), params);
    cJSON* obj = cJSON_CreateObject();
    if (!obj)
        return 0;
    for (const auto& kv : params)
        cJSON_AddStringToObject(obj, kv.first.c_str(), kv.second.c_str());
    webapi_merge_json(obj, body.c_str());
    char* printed = cJSON_Print(obj);
    if (printed) {
        // What goes on the bus must parse back.
        cJSON* back = cJSON_Parse(printed);
        if (!back)
            abort();
        cJSON_Delete(back);
    }
    cJSON_free(printed);
    cJSON_Delete(obj);

    for (int result : {200, -1}) {
        webapi_reply r = webapi_map_reply(result, reply.c_str());
        if (r.message == nullptr && r.status <= 0)
            abort();
        if (result != 200 && r.status != 501)
            abort();
    }
    return 0;
}
