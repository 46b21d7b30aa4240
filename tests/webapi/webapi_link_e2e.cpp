// Both link variants of webapi (static and shared C++ runtime and TinyXML)
// in the sandbox with the fake user-interface process: each must answer,
// forward and store exactly as the other; the runtime they carry must not
// change a byte of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/bus_peers.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "webapi_e2e_util.h"

namespace {

const char* const kVariants[] = {
#ifdef WEBAPI_STATIC_BIN
    WEBAPI_STATIC_BIN,
#endif
    WEBAPI_SHARED_BIN,
};

TEST(webapi_link, each_variant_answers_alike)
{
    const std::string json = R"({"x":2,"a":{"b":1}})";
    const std::vector<webapi_case> cases = {
        webapi_get_case(),
        {"JSON body merged over the query",
         {"REQUEST_METHOD=POST", "REQUEST_URI=/j", "QUERY_STRING=x=1", "CONTENT_TYPE=application/json",
          "CONTENT_LENGTH=" + std::to_string(json.size())},
         json, fake_ui_answer::ok(), envelope(200, "OK"),
         forwarded("/j", "POST", {{"x", "2"}, {"a", "{\n\t\t\t\"b\":\t1\n\t\t}"}})},
        webapi_upload_case(),
        {"reply that is not JSON", {"REQUEST_METHOD=GET", "REQUEST_URI=/t"}, "", fake_ui_answer::ok("plain"),
         envelope(500, "The service response format is incorrect"), forwarded("/t", "GET", {})},
        {"unknown method", {"REQUEST_METHOD=PATCH", "CONTENT_LENGTH=0"}, "", fake_ui_answer::ok(),
         envelope(501, "That method is not implemented."), ""},
    };
    for (const char* program : kVariants) {
        SCOPED_TRACE(program);
        for (const webapi_case& c : cases)
            expect_webapi_case({program}, c);
    }
}

}  // namespace
