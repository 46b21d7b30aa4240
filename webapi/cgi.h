// CGI request parsing for webapi: the method, the query string, and the body
// (form fields, multipart parts with uploaded file contents, or a JSON text)
// read from the environment and standard input, plus the small helpers of
// the same layer (language texts, the response head and print functions,
// remote user, limit file).
#pragma once

#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#define CGI_NAME_MAX 127          // longest part name and file name
#define CGI_BOUNDARY_MAX 255      // longest multipart boundary
#define CGI_QUERY_KEY_MAX 31      // longest query key
#define CGI_QUERY_VALUE_MAX 511   // longest query value (longer ones are cut)
#define CGI_BODY_MAX (32L * 1024 * 1024)  // largest body a request may announce
#define CGI_LANG_MAX 15           // longest language code
#define CGI_LANG_PATH_MAX 127     // longest "key/lang" path
#define CGI_REMOTE_USER_MAX 127   // longest remote user kept

#define CGI_LANGUAGE_FILE "/var/etc/language"
#define CGI_LANG_XML_FILE "/tamzu/httpd/http.xml"
#define CGI_LIMIT_FILE "/tamzu/etc/limit"

// Request parameters: keys in byte order; a key keeps its first value.
typedef std::map<std::string, std::string> cgi_params;

// Method codes of cgi_request_method.
enum {
    CGI_METHOD_OTHER = -1,
    CGI_METHOD_GET = 0,  // also HEAD
    CGI_METHOD_POST = 1,
    CGI_METHOD_PUT = 2,
    CGI_METHOD_DELETE = 3,
};

// One multipart part; data holds length bytes and a NUL after them.
struct cgi_part {
    char name[CGI_NAME_MAX + 1];
    char filename[CGI_NAME_MAX + 1];
    bool filename_nul = false;  // the file name held a NUL byte: refused
    std::unique_ptr<char[]> data;
    int32_t length;
};

extern std::vector<cgi_part> cgi_parts;
extern bool cgi_is_multipart;
extern char* cgi_json_body;  // malloc'ed copy of a JSON body, or NULL

int cgi_request_method(void);
int cgi_parse_query(cgi_params& query);
// Reads the body announced by CONTENT_LENGTH; ends the process with status 1
// (and no output) when it cannot be read.
int cgi_parse_body(cgi_params& form);
void cgi_free_request(void);

// The parsing steps on their own (the environment and stdin stay out of it).
void cgi_decode_query(const char* query_string, cgi_params& query);
void cgi_decode_form(char* body, cgi_params& form);
void cgi_read_parts(const char* content_type, const char* body, size_t length);
// CONTENT_LENGTH as a byte count; -1 when unset, negative or above CGI_BODY_MAX.
long cgi_content_length(const char* text);

// Part getters: by exact name, always the first part of that name.
int32_t cgi_part_get(const char* name, const char** data);
const char* cgi_part_filename(const char* name);
const char* cgi_part_text(const char* name);
int cgi_part_int(const char* name, int def);

const char* cgi_param(const cgi_params& query, const cgi_params& form, const char* name);
int cgi_param_int(const cgi_params& query, const cgi_params& form, const char* name);

const char* cgi_memmem(const char* text, size_t length, const char* needle);
void cgi_url_decode(char* text);
unsigned char cgi_hex_pair(char high, char low);

// The language texts of the web pages: http.xml holds one element per key
// with one child per language code.
class cgi_lang_doc : public TiXmlDocument {
public:
    cgi_lang_doc();
    ~cgi_lang_doc() override = default;
    void load(void);
    const char* text(const char* key);
    const char* language() const { return lang; }

private:
    char lang[CGI_LANG_MAX + 1];
};

extern cgi_lang_doc cgi_lang;

// The response head: "Status: %d" (status), then the lines that
// cgi_print_headers writes alone, each ending in CR LF, and an empty line.
void webapi_send_headers(int status);
void cgi_print_headers(void);
void cgi_print_int(int value);
void cgi_print_text(const char* text);
void cgi_print_float(double value);
const char* cgi_remote_user(void);
int cgi_read_limit(void);
