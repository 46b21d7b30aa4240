// The web API request handler of webapi: turns one parsed CGI request into
// the JSON object {"uri", "method", "data"}, sends it to the user-interface
// process over the bus and writes the HTTP response from its reply.
#pragma once

#include <cjson/cJSON.h>

#include "webapi/cgi.h"

#define WEBAPI_URL "/ui/webapi/request"
#define WEBAPI_WAIT_MS 400

#define WEBAPI_MSG_NOT_IMPLEMENTED "That method is not implemented."
#define WEBAPI_MSG_NO_MEMORY "Memory allocation failure."
#define WEBAPI_MSG_NOT_SUPPORTED "Service operation not supported"
#define WEBAPI_MSG_OK "OK"
#define WEBAPI_MSG_BAD_REPLY "The service response format is incorrect"

void webapi_handle_request(const cgi_params& query, const cgi_params& form, int method);
void webapi_send_envelope(int status, const char* message, const char* data);

// Adds the members of the JSON text to data: a name not yet present (exact
// match) is added; a present one is replaced (cJSON's replace, which matches
// without regard to case) unless both are objects, when the old one stays.
// Text that is not a JSON object adds nothing.
void webapi_merge_json(cJSON* data, const char* json_text);

// How a bus reply becomes the response: with message set, the program's own
// envelope with that status; otherwise the head with status and the reply
// body as received.
struct webapi_reply {
    int status;
    const char* message;
};
webapi_reply webapi_map_reply(int result, const char* body);
