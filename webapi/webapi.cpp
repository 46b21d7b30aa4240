// The web API request handler of webapi; see webapi.h.
#include "webapi/webapi.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "bus/tmsg.h"
#include "webapi/upload.h"

namespace {

struct json_deleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
// Text printed by cJSON comes from cJSON's own allocator, so it must go back through cJSON_free,
// not delete.
struct text_deleter {
    void operator()(char* text) const { cJSON_free(text); }
};
typedef std::unique_ptr<cJSON, json_deleter> json_ptr;
typedef std::unique_ptr<char, text_deleter> json_text;

// Query keys that are never forwarded (they stay in the web server's log at most).
bool webapi_hidden_key(const std::string& key)
{
    return key == "username" || key == "password";
}

}  // namespace

// Both strings are inserted as they are: message must need no JSON escaping, and data must already
// be valid JSON text. Null data becomes an empty object.
void webapi_send_envelope(int status, const char* message, const char* data)
{
    webapi_send_headers(status);
    printf("{\n\t\"code\": %d,\n\t\"message\": \"%s\",\n\t\"timestamp\": %ld,\n\t\"data\": %s\n}", status, message,
           (long)time(nullptr), data ? data : "{}");
}

// With data {"a":"1"} from the query and the text {"a":2,"b":3}, data ends as {"a":2,"b":3}.
void webapi_merge_json(cJSON* data, const char* json_text)
{
    if (!data || !json_text)
        return;
    json_ptr body(cJSON_Parse(json_text));
    if (!cJSON_IsObject(body.get()))
        return;
    for (cJSON* member = body->child; member; member = member->next) {
        if (!member->string)
            continue;
        cJSON* existing = cJSON_GetObjectItemCaseSensitive(data, member->string);
        if (existing && cJSON_IsObject(existing) && cJSON_IsObject(member))
            continue;  // objects are not merged: the first one stays
        // The parsed tree still owns member and frees it on return, so data needs a deep copy of
        // its own.
        cJSON* copy = cJSON_Duplicate(member, true);
        if (!copy)
            continue;
        bool done = existing ? cJSON_ReplaceItemInObject(data, member->string, copy)
                             : cJSON_AddItemToObject(data, member->string, copy);
        // A copy that was not attached still belongs to this function.
        if (!done)
            cJSON_Delete(copy);
    }
}

// Only a parsed reply with a code gets a null message. {"code":404} gives status 404;
// {"code":"404"} has valueint 0 and so gives 200, as a negative code does.
webapi_reply webapi_map_reply(int result, const char* body)
{
    if (result != 200)
        return {501, WEBAPI_MSG_NOT_SUPPORTED};
    if (!body || !*body)
        return {200, WEBAPI_MSG_OK};
    json_ptr reply(cJSON_Parse(body));
    if (!reply)
        return {500, WEBAPI_MSG_BAD_REPLY};
    const cJSON* code = cJSON_GetObjectItem(reply.get(), "code");
    if (!code)
        return {500, WEBAPI_MSG_BAD_REPLY};
    // cJSON keeps a number's integer part (saturated) and 1 for true in
    // valueint, 0 for every other kind.
    int status = code->valueint;
    return {status > 0 ? status : 200, nullptr};
}

void webapi_handle_request(const cgi_params& query, const cgi_params& form, int method)
{
    if (method == CGI_METHOD_OTHER) {
        webapi_send_envelope(501, WEBAPI_MSG_NOT_IMPLEMENTED, nullptr);
        return;
    }
    json_ptr root(cJSON_CreateObject());
    cJSON* data = cJSON_CreateObject();
    if (!root || !data) {
        // data has no owner yet, and either allocation may have failed; cJSON_Delete accepts null.
        cJSON_Delete(data);
        webapi_send_envelope(500, WEBAPI_MSG_NO_MEMORY, nullptr);
        return;
    }
    json_ptr data_owner(data);

    const char* uri = getenv("REQUEST_URI");
    const char* method_text = getenv("REQUEST_METHOD");
    cJSON_AddStringToObject(root.get(), "uri", uri ? uri : "");
    cJSON_AddStringToObject(root.get(), "method", method_text ? method_text : "");

    for (const auto& param : query)
        if (!webapi_hidden_key(param.first))
            cJSON_AddStringToObject(data, param.first.c_str(), param.second.c_str());

    if (cgi_parts.empty()) {
        if (cgi_json_body) {
            webapi_merge_json(data, cgi_json_body);
        } else {
            // Unlike the JSON merge, this appends without looking for the name, so a key in both
            // query and form appears twice, the query's value first.
            for (const auto& field : form)
                cJSON_AddItemToObject(data, field.first.c_str(), cJSON_CreateString(field.second.c_str()));
        }
    } else {
        for (const cgi_part& part : cgi_parts) {
            if (part.filename[0] == '\0') {
                cJSON_AddItemToObject(data, part.name, cJSON_CreateString(part.data ? part.data.get() : ""));
                continue;
            }
            char path[UPLOAD_PATH_MAX + 1];
            // With all_slice 3, slices 1 and 2 return 0 and end here without reaching the bus;
            // slice 3 returns 1 and is forwarded with its path.
            if (cgi_save_upload(path, sizeof(path)) != 1)
                return;  // the upload has answered
            cJSON_AddItemToObject(data, "resource_path", cJSON_CreateString(path));
        }
    }

    // From here root frees data too, so data_owner must let go or it would be freed twice.
    cJSON_AddItemToObject(root.get(), "data", data_owner.release());
    json_text text(cJSON_Print(root.get()));
    if (!text) {
        webapi_send_envelope(500, WEBAPI_MSG_NO_MEMORY, nullptr);
        return;
    }

    tmsg bus;
    int result = bus.request(WEBAPI_URL, text.get(), WEBAPI_WAIT_MS);
    webapi_reply reply = webapi_map_reply(result, bus.body());
    // A null message means the body was non-empty and parsed as JSON, so the lines below can print
    // it unchanged under its own code as the status.
    if (reply.message) {
        webapi_send_envelope(reply.status, reply.message, nullptr);
        return;
    }
    webapi_send_headers(reply.status);
    fputs(bus.body(), stdout);
}
