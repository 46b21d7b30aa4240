// webapi: the CGI program that the web server runs once per web API request.
// It parses the request, forwards it to the user-interface process over the
// bus and writes one response on standard output.
#include <cstdio>
#include <new>

#include "webapi/cgi.h"
#include "webapi/webapi.h"

// The language texts, loaded before main like in every webapi process.
cgi_lang_doc cgi_lang;

int main()
{
    try {
        cgi_params query;
        cgi_params form;
        int method = cgi_request_method();
        cgi_parse_query(query);
        if (method != CGI_METHOD_GET)
            cgi_parse_body(form);
        webapi_handle_request(query, form, method);
    } catch (const std::bad_alloc&) {
        // Only the parameter maps and the part array allocate by throwing,
        // and they are complete before anything is written.
        webapi_send_envelope(500, WEBAPI_MSG_NO_MEMORY, nullptr);
    }
    cgi_free_request();
    fflush(stdout);
    return 0;
}
