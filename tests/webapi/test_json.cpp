// The JSON merge of a body into "data", the reply mapping, and the upload
// directory check.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>

#include "webapi/upload.h"
#include "webapi/webapi.h"

namespace {

// "data" prefilled from members given as JSON, then merged, printed compact.
std::string merged(const char* before, const char* body)
{
    cJSON* data = cJSON_Parse(before);
    // EXPECT is used because ASSERT does not compile in a function that returns a value.
    EXPECT_NE(data, nullptr);
    webapi_merge_json(data, body);
    char* text = cJSON_PrintUnformatted(data);
    // Printing returns null on failure, and building a std::string from null is undefined.
    std::string out = text ? text : "";
    // The printed text comes from cJSON's allocator and is separate from the tree, so each is
    // released by its own call.
    cJSON_free(text);
    cJSON_Delete(data);
    return out;
}

// Only a body that is an object changes anything. An object does not replace an object already
// there, but any other mix of types replaces the old member. Presence is tested with exact case,
// while the replacement hits the first member that matches in any case: with "X" and "x" present,
// a new "x" takes the place of "X".
TEST(webapi_merge_json, follows_the_merge_rules)
{
    const struct {
        const char* what;
        const char* before;
        const char* body;
        const char* after;
    } rows[] = {
        {"query x replaced, object added", R"({"x":"1"})", R"({"a":{"k":1},"x":5})", R"({"x":5,"a":{"k":1}})"},
        {"duplicate objects keep the first", "{}", R"({"a":{"n":1},"a":{"n":2}})", R"({"a":{"n":1}})"},
        {"duplicate numbers: the last wins", "{}", R"({"a":1,"a":2})", R"({"a":2})"},
        {"object replaces a text", R"({"a":"t"})", R"({"a":{"n":1}})", R"({"a":{"n":1}})"},
        {"text replaces an object", R"({"a":{"n":1}})", R"({"a":"t"})", R"({"a":"t"})"},
        {"replace ignores case and renames", R"({"X":"1","x":"2"})", R"({"x":true})", R"({"x":true,"x":"2"})"},
        {"other case is a new member", R"({"x":"1"})", R"({"X":null})", R"({"x":"1","X":null})"},
        {"array adds nothing", R"({"q":"1"})", "[1,2]", R"({"q":"1"})"},
        {"not JSON adds nothing", R"({"q":"1"})", "a=b", R"({"q":"1"})"},
        {"number adds nothing", "{}", "12", "{}"},
        {"types kept", "{}", R"({"n":1.5,"b":false,"l":[1,"2"],"z":null})", R"({"n":1.5,"b":false,"l":[1,"2"],"z":null})"},
        {"empty text", "{}", "", "{}"},
    };
    // Comparing printed text checks the member order as well: a replaced member keeps its place
    // and a new one goes to the end.
    for (const auto& row : rows)
        EXPECT_EQ(merged(row.before, row.body), row.after) << row.what;
}

// Any result but 200 gives 501, whatever the body says. With 200, no body or an empty one is a
// success, and a body that is not an object with a "code" member, in any case, gives 500.
// Otherwise a code above 0 becomes the status and anything else gives 200. Fractions are dropped,
// so 404.9 gives 404, and 1e12 stops at the largest int. The text "404" is not a number and gives
// 200, but true counts as 1.
TEST(webapi_map_reply, maps_results_and_codes)
{
    const struct {
        int result;
        const char* body;
        int status;
        const char* message;  // nullptr: the body goes out as it came
    } rows[] = {
        {-1, nullptr, 501, WEBAPI_MSG_NOT_SUPPORTED},
        {400, R"({"code":404})", 501, WEBAPI_MSG_NOT_SUPPORTED},
        {201, "", 501, WEBAPI_MSG_NOT_SUPPORTED},
        {200, nullptr, 200, WEBAPI_MSG_OK},
        {200, "", 200, WEBAPI_MSG_OK},
        {200, "plain text", 500, WEBAPI_MSG_BAD_REPLY},
        {200, R"({"result":1})", 500, WEBAPI_MSG_BAD_REPLY},
        {200, "[404]", 500, WEBAPI_MSG_BAD_REPLY},
        {200, R"({"code":404,"x":[1]})", 404, nullptr},
        {200, R"({"CODE":403})", 403, nullptr},
        {200, R"({"code":-1})", 200, nullptr},
        {200, R"({"code":0})", 200, nullptr},
        {200, R"({"code":"404"})", 200, nullptr},
        {200, R"({"code":true})", 1, nullptr},
        {200, R"({"code":false})", 200, nullptr},
        {200, R"({"code":null})", 200, nullptr},
        {200, R"({"code":{"a":1}})", 200, nullptr},
        {200, R"({"code":404.9})", 404, nullptr},
        {200, R"({"code":1e12})", 2147483647, nullptr},
        {200, R"({"code":-1e12})", 200, nullptr},
    };
    for (const auto& row : rows) {
        webapi_reply r = webapi_map_reply(row.result, row.body);
        EXPECT_EQ(r.status, row.status) << row.result << " " << (row.body ? row.body : "(none)");
        // Null has a meaning of its own here, so it is tested apart from the text comparison. Each
        // row without a message has a body, which the failure output below relies on.
        if (row.message)
            EXPECT_STREQ(r.message, row.message) << (row.body ? row.body : "(none)");
        else
            EXPECT_EQ(r.message, nullptr) << row.body;
    }
}

// The directory must start with /var or /tmp, and the next character must be a slash or the end.
// "/variable" and "/tmpfoo/x" therefore fail, as do "/usr/var", where the name comes later, and
// the relative "var".
TEST(upload_dir_allowed, only_var_and_tmp_and_below)
{
    const struct {
        const char* dir;
        bool ok;
    } rows[] = {
        {"/var", true},  {"/tmp", true},      {"/var/www/up", true}, {"/tmp/a", true},
        {"/", false},    {"/etc", false},     {"/variable", false},  {"/tmpfoo/x", false},
        {"/run", false}, {"/usr/var", false}, {"", false},           {"var", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(upload_dir_allowed(row.dir), row.ok) << row.dir;
}

}  // namespace
