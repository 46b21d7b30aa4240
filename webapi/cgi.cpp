// CGI request parsing for webapi; see cgi.h.
#include "webapi/cgi.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/regular_file.h"
#include "common/xml_doc.h"

// Turns the environment and standard input of a CGI request into parameters, multipart parts or a
// JSON text, and prints reply headers and simple values. cgi_parse_query fills one map from the
// query; cgi_parse_body reads the body and, by its content type, fills the form map, cgi_parts or
// cgi_json_body. These globals hold the request's state, so the body must be parsed before the
// part functions or cgi_param are used, and cgi_free_request ends the life of the part data they
// point to. Language texts and the limit come from fixed files and fall back to "N/A" and 0.
std::vector<cgi_part> cgi_parts;
bool cgi_is_multipart = false;
// Owned here: allocated with strdup and released with free, either by the next JSON body or by
// cgi_free_request.
char* cgi_json_body = nullptr;

static const char cgi_multipart_type[] = "multipart/form-data";
static const char cgi_form_type[] = "application/x-www-form-urlencoded";
static const char cgi_json_type[] = "application/json";

int cgi_request_method(void)
{
    const char* method = getenv("REQUEST_METHOD");
    if (!method)
        return CGI_METHOD_OTHER;
    // The comparison is exact and minds case, so "get" ends up as CGI_METHOD_OTHER, like a missing
    // method. HEAD is handled as GET.
    if (strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0)
        return CGI_METHOD_GET;
    if (strcmp(method, "POST") == 0)
        return CGI_METHOD_POST;
    if (strcmp(method, "PUT") == 0)
        return CGI_METHOD_PUT;
    if (strcmp(method, "DELETE") == 0)
        return CGI_METHOD_DELETE;
    return CGI_METHOD_OTHER;
}

unsigned char cgi_hex_pair(char high, char low)
{
    // No check that these are hex digits: any character has a value.
    auto value = [](char c) -> unsigned {
        // Clearing bit 0x20 turns small letters into capitals: "f" is 102, becomes 70, and 70 - 55
        // is 15. With "2" giving 2, the pair "2f" makes 2 * 16 + 15 = 47, a slash.
        unsigned code = (unsigned char)c;
        return code < 'A' ? code - '0' : (code & ~0x20u) - 55u;
    };
    // Characters that are not hex digits can exceed a byte or wrap around in unsigned arithmetic;
    // the mask keeps the low eight bits. "GG" makes 16 * 16 + 16 = 272 and returns 16.
    return (unsigned char)((value(high) * 16u + value(low)) & 0xffu);
}

void cgi_url_decode(char* text)
{
    if (!text)
        return;
    // Decoding in place works because three characters shrink to one, so out cannot overtake in.
    // "a%2Fb" becomes "a/b". A "%00" writes a NUL, and readers of the C string stop there.
    char* out = text;
    for (const char* in = text; *in;) {
        // A "%" without two characters after it is kept as it stands.
        if (in[0] == '%' && in[1] && in[2]) {
            *out++ = (char)cgi_hex_pair(in[1], in[2]);
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

// The text is bounded by length and may hold NUL bytes, as uploaded files do; the needle must be
// NUL-terminated.
const char* cgi_memmem(const char* text, size_t length, const char* needle)
{
    if (!text || !needle)
        return nullptr;
    size_t n = strlen(needle);
    if (n > length)
        return nullptr;
    return static_cast<const char*>(memmem(text, length, needle, n));
}

void cgi_decode_query(const char* query_string, cgi_params& query)
{
    // strtok_r writes into its input, and the caller passes the string from getenv, so the work is
    // done on a copy.
    std::string copy(query_string);
    // This comes before the percent decoding, so that an encoded plus, "%2B", stays a plus instead
    // of turning into a blank.
    for (char& c : copy)
        if (c == '+')
            c = ' ';
    char* save = nullptr;
    for (char* piece = strtok_r(&copy[0], "&", &save); piece; piece = strtok_r(nullptr, "&", &save)) {
        // Key of 1 to CGI_QUERY_KEY_MAX characters before the first "=", and
        // the whole rest as value, cut to CGI_QUERY_VALUE_MAX. The value keeps
        // its blanks: a "+" in "John+Smith" once cut the value to "John".
        const char* eq = strchr(piece, '=');
        if (!eq)
            continue;
        size_t key_len = (size_t)(eq - piece);
        // The cut counts characters that are still encoded, so it can split an escape;
        // cgi_url_decode then keeps the incomplete rest as it stands.
        size_t value_len = strnlen(eq + 1, CGI_QUERY_VALUE_MAX);
        // "a=" and "=1" are both dropped here, while cgi_decode_form keeps such pairs.
        if (key_len == 0 || key_len > CGI_QUERY_KEY_MAX || value_len == 0)
            continue;
        std::string key(piece, key_len);
        std::string value(eq + 1, value_len);
        cgi_url_decode(&key[0]);
        cgi_url_decode(&value[0]);
        // Decoding shortens the text but not the std::string, so c_str() is passed to take the
        // text up to its new end.
        query.emplace(key.c_str(), value.c_str());
    }
}

int cgi_parse_query(cgi_params& query)
{
    const char* qs = getenv("QUERY_STRING");
    if (!qs)
        return -1;
    cgi_decode_query(qs, query);
    return 0;
}

// Decodes inside the caller's buffer, which must be writable and NUL-terminated and is cut up
// afterwards. Unlike the query, keys and values have no length limit here.
void cgi_decode_form(char* body, cgi_params& form)
{
    for (char* p = body; *p; p++)
        if (*p == '+')
            *p = ' ';
    char* save = nullptr;
    for (char* piece = strtok_r(body, "&", &save); piece; piece = strtok_r(nullptr, "&", &save)) {
        char* eq = strchr(piece, '=');
        if (!eq)
            continue;
        *eq = '\0';
        cgi_url_decode(piece);
        cgi_url_decode(eq + 1);
        form.emplace(piece, eq + 1);
    }
}

// Text search from `from` for a hit that begins before `limit`, as a search
// over NUL-terminated text would find it: the text ends at its first NUL
// (the body always has one after its last byte, at `end`).
static const char* cgi_find_before(const char* from, const char* limit, const char* end, const char* needle)
{
    if (from >= limit)
        return nullptr;
    size_t n = strlen(needle);
    // The extra n - 1 bytes let a hit that starts just before limit be seen whole. With a needle
    // of 4 and limit 10 bytes ahead, 13 bytes are searched: a hit at offset 9 fits, one at offset
    // 10 does not.
    size_t span = (size_t)(limit - from) + (n - 1);
    if (span > (size_t)(end - from))
        span = (size_t)(end - from);
    const char* nul = static_cast<const char*>(memchr(from, '\0', span));
    if (nul)
        span = (size_t)(nul - from);
    return cgi_memmem(from, span, needle);
}

// Copies [from, to) into a name field, cut to CGI_NAME_MAX characters.
static void cgi_copy_name(char* field, const char* from, const char* to)
{
    size_t n = (size_t)(to - from);
    if (n > CGI_NAME_MAX)
        n = CGI_NAME_MAX;
    memcpy(field, from, n);
    field[n] = '\0';
}

// One part between start and end (the next boundary); body_end is where the
// body's terminating NUL stands.
static void cgi_read_part(const char* start, const char* end, const char* body_end)
{
    // The blank in front keeps this tag from matching inside filename=", where "name" follows a
    // letter.
    static const char name_tag[] = " name=\"";
    static const char file_tag[] = " filename=\"";
    static const char head_end[] = "\r\n\r\n";

    // The CR LF and the two dashes before the next boundary are not data.
    const char* data_end = end - 4;

    const char* name = cgi_find_before(start, data_end, body_end, name_tag);
    if (!name)
        return;
    name += sizeof(name_tag) - 1;
    const char* name_close = cgi_find_before(name, data_end, body_end, "\"");
    if (!name_close)
        return;
    cgi_part part;
    cgi_copy_name(part.name, name, name_close);
    // An empty filename marks a part sent without one; cgi_part_filename then returns an empty
    // string, and null is left for a part that was not found.
    part.filename[0] = '\0';
    const char* file = cgi_find_before(start, data_end, body_end, file_tag);
    if (file) {
        file += sizeof(file_tag) - 1;
        const char* file_close = cgi_find_before(file, data_end, body_end, "\"");
        if (!file_close && file < data_end && memchr(file, '\0', (size_t)(data_end - file))) {
            // A NUL inside the file name: the part stays, marked and without
            // data, so that its upload is refused instead of the part vanishing.
            part.filename_nul = true;
            snprintf(part.filename, sizeof(part.filename), "?");
            // One byte is allocated although there is no data, because cgi_find_part skips parts
            // whose data pointer is null.
            part.data.reset(new (std::nothrow) char[1]);
            if (!part.data)
                return;
            part.data[0] = '\0';
            part.length = 0;
            cgi_parts.push_back(std::move(part));
            return;
        }
        if (!file_close)
            return;  // a file name without its closing quote
        cgi_copy_name(part.filename, file, file_close);
    }
    const char* head = cgi_find_before(start, data_end, body_end, head_end);
    if (!head)
        return;
    const char* data = head + sizeof(head_end) - 1;
    if (data > data_end)
        return;  // the head runs into the bytes before the boundary

    // The extra byte holds a NUL that length does not count, so text functions can read the copy.
    // An empty part still gets a buffer and is found as an empty text, not as a missing one. The
    // copy is needed because cgi_parse_body releases the body when it returns.
    size_t length = (size_t)(data_end - data);
    part.data.reset(new (std::nothrow) char[length + 1]);
    if (!part.data)
        return;
    memcpy(part.data.get(), data, length);
    part.data[length] = '\0';
    part.length = (int32_t)length;
    cgi_parts.push_back(std::move(part));
}

void cgi_read_parts(const char* content_type, const char* body, size_t length)
{
    const char* b = strstr(content_type, "boundary=");
    if (!b)
        return;
    char boundary[CGI_BOUNDARY_MAX + 1];
    // A boundary that is too long is cut to the buffer. The rest of the header after "boundary="
    // is taken as it stands, including quotes or further parameters.
    snprintf(boundary, sizeof(boundary), "%s", b + strlen("boundary="));
    size_t blen = strlen(boundary);
    if (blen == 0)
        return;  // an empty boundary would match everywhere and never advance

    const char* end = body + length;
    const char* cursor = body;
    while (cursor < end) {
        const char* hit = cgi_memmem(cursor, (size_t)(end - cursor), boundary);
        if (!hit)
            break;
        const char* start = hit + blen;
        const char* next = cgi_memmem(start, (size_t)(end - start), boundary);
        // Without another boundary the body's end closes the part. After the closing boundary
        // there are normally just two dashes and a CR LF, four bytes, which the test below drops.
        // The same test ensures that cgi_read_part can step back four bytes from the end without
        // passing the start.
        const char* part_end = next ? next : end;
        if (part_end - start > 4)
            cgi_read_part(start, part_end, end);
        // The cursor stays on the next boundary and not behind it, because the following round
        // must find it again as the start of its part.
        cursor = part_end;
    }
}

long cgi_content_length(const char* text)
{
    if (!text)
        return -1;
    // As atoi reads it (no number counts as 0), without overflowing.
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        // The limit is checked after each digit, so value stays small enough for the next
        // multiplication and a long row of digits cannot overflow.
        if (value > CGI_BODY_MAX)
            return -1;
    }
    // "-5" is refused, while "-0" counts as 0.
    if (negative && value > 0)
        return -1;
    return value;
}

// Reads exactly length bytes from standard input; false when fewer came.
static bool cgi_read_stdin(char* buf, size_t length)
{
    // A read from a pipe may return less than asked for, so the loop goes on until the count is
    // reached. An interrupted read is repeated; an end of input or another error fails.
    size_t got = 0;
    while (got < length) {
        ssize_t n = read(STDIN_FILENO, buf + got, length - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += (size_t)n;
    }
    return true;
}

int cgi_parse_body(cgi_params& form)
{
    cgi_is_multipart = false;

    long length = cgi_content_length(getenv("CONTENT_LENGTH"));
    // A missing, negative or too large length ends the whole process with status 1, as does a body
    // that is shorter than announced. The caller gets no return value to handle.
    if (length < 0)
        exit(1);
    std::unique_ptr<char[]> body(new (std::nothrow) char[(size_t)length + 1]);
    if (!body || !cgi_read_stdin(body.get(), (size_t)length))
        exit(1);
    // The NUL after the last byte is what cgi_decode_form, strdup and the bounded searches for
    // parts rely on.
    body[length] = '\0';

    const char* type = getenv("CONTENT_TYPE");
    if (!type)
        return -1;
    // The type is searched for as a substring, so parameters such as a charset or the boundary may
    // follow it.
    if (strstr(type, cgi_multipart_type)) {
        cgi_is_multipart = true;
        cgi_read_parts(type, body.get(), (size_t)length);
    } else if (strstr(type, cgi_form_type)) {
        cgi_decode_form(body.get(), form);
    } else if (strstr(type, cgi_json_type)) {
        free(cgi_json_body);
        // strdup stops at the first NUL, so a JSON body containing one is kept up to that point.
        cgi_json_body = strdup(body.get());
        if (!cgi_json_body)
            return -1;
    }
    return 0;
}

void cgi_free_request(void)
{
    // The entries stay in the vector, but without data cgi_find_part passes over them. Pointers
    // handed out earlier by cgi_part_get, cgi_part_text or cgi_json_body are no longer valid.
    for (cgi_part& part : cgi_parts) {
        part.data.reset();
        part.length = 0;
    }
    free(cgi_json_body);
    cgi_json_body = nullptr;
}

static const cgi_part* cgi_find_part(const char* name)
{
    // With several parts of the same name the first one that has data wins.
    for (const cgi_part& part : cgi_parts)
        if (part.data && strcmp(part.name, name) == 0)
            return &part;
    return nullptr;
}

// Returns the length without the closing NUL, or -1 when the part is missing, in which case *data
// is left untouched. The data still belongs to cgi_parts.
int32_t cgi_part_get(const char* name, const char** data)
{
    const cgi_part* part = cgi_find_part(name);
    if (!part)
        return -1;
    *data = part->data.get();
    return part->length;
}

const char* cgi_part_filename(const char* name)
{
    const cgi_part* part = cgi_find_part(name);
    return part ? part->filename : nullptr;
}

const char* cgi_part_text(const char* name)
{
    const cgi_part* part = cgi_find_part(name);
    return part ? part->data.get() : nullptr;
}

int cgi_part_int(const char* name, int def)
{
    const char* text = cgi_part_text(name);
    return text ? atoi(text) : def;
}

const char* cgi_param(const cgi_params& query, const cgi_params& form, const char* name)
{
    // For a multipart request the parts alone are asked: a name found just in the query gives null
    // here. Otherwise the query goes before the form.
    if (cgi_is_multipart)
        return cgi_part_text(name);
    auto it = query.find(name);
    if (it != query.end())
        return it->second.c_str();
    it = form.find(name);
    if (it != form.end())
        return it->second.c_str();
    return nullptr;
}

int cgi_param_int(const cgi_params& query, const cgi_params& form, const char* name)
{
    const char* text = cgi_param(query, form, name);
    // A missing parameter, a value without a number and a real "0" all give 0; use cgi_param where
    // the difference matters.
    return text ? atoi(text) : 0;
}

cgi_lang_doc::cgi_lang_doc()
{
    lang[0] = '\0';
    load();
}

void cgi_lang_doc::load(void)
{
    // The default goes in first, so a missing, refused or empty language file leaves "EN" in
    // place.
    snprintf(lang, sizeof(lang), "%s", "EN");
    if (FILE* f = regular_file_fopen(CGI_LANGUAGE_FILE, CONFIG_FILE_MAX)) {
        char word[CGI_LANG_MAX + 1];
        // The width here is CGI_LANG_MAX.
        if (fscanf(f, "%15s", word) == 1)
            snprintf(lang, sizeof(lang), "%s", word);
        fclose(f);
    } else if (errno != ENOENT) {
        fprintf(stderr, "webapi: %s refused: %s\n", CGI_LANGUAGE_FILE, regular_file_why(errno));
    }
    const char* why;
    // A failed parse is not passed on to the caller; text() then finds no node and answers "N/A".
    if (xml_file_parse(*this, CGI_LANG_XML_FILE, TIXML_ENCODING_UTF8, &why) != 0 && why)
        fprintf(stderr, "webapi: %s refused: %s\n", CGI_LANG_XML_FILE, why);
}

const char* cgi_lang_doc::text(const char* key)
{
    char path[CGI_LANG_PATH_MAX + 1];
    // The path is the key and then the language, such as "login/DE". snprintf returns the length
    // the full text would need, so a value above CGI_LANG_PATH_MAX means that the path was cut and
    // must not be looked up.
    int n = snprintf(path, sizeof(path), "%s/%s", key ? key : "", lang);
    if (n < 0 || n > CGI_LANG_PATH_MAX)
        return "N/A";
    TiXmlNode* node = xml_find_path(this, path);
    TiXmlNode* child = node ? node->FirstChild() : nullptr;
    // The text is the first child of the language element, so an element such as <FR/> has none.
    // The returned pointer belongs to the document and must not outlive it.
    return child ? child->Value() : "N/A";
}

void webapi_send_headers(int status)
{
    // The status line has to come first, since cgi_print_headers closes the header block with an
    // empty line and later output is body.
    printf("Status: %d\r\n", status);
    cgi_print_headers();
}

void cgi_print_headers(void)
{
    fputs("Cache-Control: no-cache,no-store\r\n"
          "Connection: Keep-Alive\r\n"
          "Content-Type: application/json; charset=utf-8\r\n"
          "\r\n",
          stdout);
}

void cgi_print_int(int value)
{
    printf("%d", value);
}

void cgi_print_text(const char* text)
{
    if (text)
        printf("%s", text);
}

void cgi_print_float(double value)
{
    // "%f" prints six decimals, so 1.5 appears as 1.500000.
    printf("%f", value);
}

const char* cgi_remote_user(void)
{
    // The buffer is shared by all calls, and a call writes it again; copy the name to keep it. A
    // longer name is cut, and a missing one gives an empty string.
    static char user[CGI_REMOTE_USER_MAX + 1];
    const char* env = getenv("REMOTE_USER");
    snprintf(user, sizeof(user), "%s", env ? env : "");
    return user;
}

int cgi_read_limit(void)
{
    static bool read_once = false;
    static int limit = 0;
    if (!read_once) {
        // Set before the file is opened, so a failed attempt counts too: the limit then stays 0
        // for the life of the process.
        read_once = true;
        if (FILE* f = regular_file_fopen(CGI_LIMIT_FILE, CONFIG_FILE_MAX)) {
            if (fscanf(f, "%d", &limit) != 1)
                limit = 0;
            fclose(f);
        }
    }
    return limit;
}
