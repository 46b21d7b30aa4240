// Slash-path access to TinyXML trees and the xml_doc value type; see xml_doc.h.
#include "xml_doc.h"

#include "log.h"
#include "number_text.h"
#include "regular_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

std::mutex xml_path_mutex;

// Work buffer of every path walk; guarded by xml_path_mutex.
static char xml_path_buf[XML_PATH_MAX + 1];

static const char xml_indent[] = "\t";

// Walks the components of path below node. With make set, a missing element
// is appended and the walk goes on inside it. A path without components, or
// longer than XML_PATH_MAX (it would not fit the work buffer), leads nowhere.
static TiXmlNode* xml_walk_path(TiXmlNode* node, const char* path, bool make)
{
    if (!node || !path)
        return nullptr;
    std::lock_guard<std::mutex> guard(xml_path_mutex);
    size_t len = strnlen(path, sizeof(xml_path_buf));
    if (len >= sizeof(xml_path_buf))
        return nullptr;
    memcpy(xml_path_buf, path, len + 1);

    TiXmlNode* current = node;
    bool any = false;
    char* save = nullptr;
    for (char* name = strtok_r(xml_path_buf, "/", &save); name; name = strtok_r(nullptr, "/", &save)) {
        any = true;
        TiXmlNode* child = current->FirstChild(name);
        if (!child && make)
            child = current->InsertEndChild(TiXmlElement(name));
        if (!child)
            return nullptr;
        current = child;
    }
    return any ? current : nullptr;
}

TiXmlNode* xml_find_path(TiXmlNode* node, const char* path)
{
    return xml_walk_path(node, path, false);
}

TiXmlNode* xml_make_path(TiXmlNode* node, const char* path)
{
    return xml_walk_path(node, path, true);
}

const char* xml_text_path(TiXmlNode* node, const char* path)
{
    TiXmlNode* found = xml_find_path(node, path);
    if (!found)
        return nullptr;
    TiXmlNode* child = found->FirstChild();
    return child ? child->Value() : nullptr;
}

int xml_int_path(TiXmlNode* node, const char* path, int def)
{
    const char* text = xml_text_path(node, path);
    return text ? text_to_int(text) : def;
}

xml_doc::xml_doc()
{
    printer.SetIndent(xml_indent);
}

static bool is_quote(char c)
{
    return c == '"' || c == '\'';
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static bool starts_with(const char* p, const char* end, const char* prefix, size_t n)
{
    return (size_t)(end - p) >= n && memcmp(p, prefix, n) == 0;
}

// A character that starts an element's name for TinyXML: a letter, '_', or
// any byte from 127 up.
static bool xml_name_start(char c)
{
    unsigned char b = (unsigned char)c;
    return b >= 127 || b == '_' || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

// From just after a markup's '<' to its '>': the '>' itself, end when the
// markup runs to the end of the text (the parser stops there too), or null
// when the markup could be read two ways. A quote opens a value only right
// after '=' and blanks; a value holds no '<', '>' or other quote, so that the
// first '>' ends the markup for the parser as well (it skips unknown markup
// to its first '>' and honours quotes only in values). Outside elements the
// parser reads some names' values and skips others' up to a blank, so there
// a value holds no blank either. A value that runs to the end of the text (a
// cut message) ends the markup there only in what the parser reads as an
// element (a name starts right after the '<'): it reads the value to the end
// as well and builds nothing behind it, where it would end unknown markup at
// the value's first '>'.
static const char* markup_end(const char* p, const char* end, bool element)
{
    bool named = element && p < end && xml_name_start(*p);
    char last = 0;  // last character outside values that is not blank
    for (; p < end; p++) {
        char c = *p;
        if (c == '>')
            return p;
        if (!is_quote(c)) {
            if (!is_blank(c))
                last = c;
            continue;
        }
        if (last != '=')
            return nullptr;
        const char* q = p + 1;
        const char* closing = (const char*)memchr(q, c, (size_t)(end - q));
        if (!closing)
            return named ? end : nullptr;
        for (; q < closing; q++)
            if (*q == '<' || *q == '>' || is_quote(*q) || (!element && is_blank(*q)))
                return nullptr;
        p = q;
        last = c;
    }
    return end;
}

// True when every UTF-8 lead byte that TinyXML steps over as a sequence is
// followed by that many bytes of 0x80 or above within the text.
static bool utf8_steps_safe(const char* text, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        unsigned char b = (unsigned char)text[i];
        if (b < 0xC2 || b > 0xF4)
            continue;
        size_t n = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (len - i < n)
            return false;
        for (size_t k = 1; k < n; k++)
            if ((unsigned char)text[i + k] < 0x80)
                return false;
        i += n - 1;
    }
    return true;
}

int xml_text_check_encoded(const char* text, size_t len, TiXmlEncoding encoding)
{
    if (text && len <= XML_TEXT_MAX && encoding != TIXML_ENCODING_LEGACY && !utf8_steps_safe(text, len))
        return XML_UNCLEAR;
    return xml_text_check(text, len);
}

int xml_text_check(const char* text, size_t len)
{
    if (!text)
        return 0;
    if (len > XML_TEXT_MAX)
        return XML_TOO_LONG;
    const char* end = text + len;
    int depth = 0;
    int deepest = 0;
    for (const char* p = text; (p = (const char*)memchr(p, '<', (size_t)(end - p)));) {
        const char* rest = p + 1;
        // Comments and character data end at their first terminator, as the
        // parser reads them; their insides are not markup.
        if (starts_with(rest, end, "!--", 3) || starts_with(rest, end, "![CDATA[", 8)) {
            bool comment = rest[1] == '-';
            const char* inside = rest + (comment ? 3 : 8);
            const char* stop = (const char*)memmem(inside, (size_t)(end - inside), comment ? "-->" : "]]>", 3);
            if (!stop)
                break;
            p = stop + 3;
            continue;
        }
        bool close = rest < end && *rest == '/';
        bool other = rest < end && (*rest == '!' || *rest == '?');
        const char* gt = markup_end(rest, end, !close && !other);
        if (!gt)
            return XML_UNCLEAR;
        if (close) {
            if (depth > 0)
                depth--;
        } else if (!other) {
            // Counts anything that might be an element, "<1>" included, and a
            // start tag cut off by the end: the parser keeps it too. An empty
            // element is as deep as one that opens, but leaves the depth.
            if (depth + 1 > XML_DEPTH_MAX)
                return XML_TOO_DEEP;
            if (depth + 1 > deepest)
                deepest = depth + 1;
            if (gt == end || gt[-1] != '/')
                depth++;
        }
        if (gt == end)
            break;
        p = gt + 1;
    }
    return deepest;
}

const char* xml_check_why(int result)
{
    switch (result) {
    case XML_TOO_DEEP:
        return "nested too deep";
    case XML_TOO_LONG:
        return "too long";
    case XML_UNCLEAR:
        return "ambiguous markup";
    default:
        return "accepted";
    }
}

bool xml_doc_parse(xml_doc& d, const char* text)
{
    d.doc.Clear();
    if (!text)
        return false;
    size_t len = strnlen(text, XML_TEXT_MAX + 1);
    int check = xml_text_check(text, len);
    if (check < 0) {
        TALK_ERROR("XML text refused: %s (%zu bytes)", xml_check_why(check), len);
        return false;
    }
    d.doc.Parse(text, nullptr, TIXML_ENCODING_LEGACY);
    return !d.doc.Error();
}

xml_doc::xml_doc(const char* text)
{
    printer.SetIndent(xml_indent);
    xml_doc_parse(*this, text);
}

xml_doc::xml_doc(const xml_doc& other) : doc(other.doc), printer(other.printer) {}

// Line ends as TinyXML's own file loader leaves them: CR LF and a lone CR
// become LF.
static void xml_newlines(std::string& text)
{
    size_t out = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '\r') {
            c = '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                i++;
        }
        text[out++] = c;
    }
    text.resize(out);
}

int xml_file_parse(TiXmlDocument& doc, const char* path, TiXmlEncoding encoding, const char** why)
{
    *why = nullptr;
    doc.Clear();
    std::string text;
    if (!path || regular_file_read(path, XML_TEXT_MAX, text) != 0) {
        if (path && errno != ENOENT)
            *why = regular_file_why(errno);
        return -1;
    }
    xml_newlines(text);
    int check = xml_text_check_encoded(text.data(), text.size(), encoding);
    if (check < 0) {
        *why = xml_check_why(check);
        return -1;
    }
    doc.SetValue(path);
    doc.Parse(text.c_str(), nullptr, encoding);
    return doc.Error() ? -1 : 0;
}

bool xml_doc_load(xml_doc& d, const char* path)
{
    const char* why;
    int rc = xml_file_parse(d.doc, path, TIXML_ENCODING_LEGACY, &why);
    if (why)
        TALK_ERROR("XML file %s refused: %s", path, why);
    return rc == 0;
}

bool xml_doc_save(xml_doc& d, const char* path)
{
    if (!path)
        return false;
    return d.doc.SaveFile(path);
}

void xml_doc_clear(xml_doc& d)
{
    d.doc.Clear();
}

TiXmlNode* xml_doc_root(xml_doc& d)
{
    return &d.doc;
}

TiXmlNode* xml_doc_find(xml_doc& d, const char* path)
{
    return xml_find_path(&d.doc, path);
}

void xml_doc_remove(xml_doc& d, const char* path)
{
    TiXmlNode* node = xml_find_path(&d.doc, path);
    if (node && node->Parent())
        node->Parent()->RemoveChild(node);
}

// TinyXML's printer only ever appends: a fresh printer is the empty buffer.
static const char* xml_doc_print(xml_doc& d, const TiXmlNode& node)
{
    d.printer = TiXmlPrinter();
    d.printer.SetIndent(xml_indent);
    node.Accept(&d.printer);
    return d.printer.CStr();
}

const char* xml_doc_to_string(xml_doc& d)
{
    return xml_doc_print(d, d.doc);
}

const char* xml_doc_node_to_string(xml_doc& d, TiXmlNode* node)
{
    return node ? xml_doc_print(d, *node) : nullptr;
}

const char* xml_doc_get_text(xml_doc& d, const char* path)
{
    return xml_text_path(&d.doc, path);
}

int xml_doc_get_int(xml_doc& d, const char* path, int def)
{
    const char* text = xml_doc_get_text(d, path);
    return text ? text_to_int(text) : def;
}

const char* xml_doc_get_string(xml_doc& d, const char* path, const char* def)
{
    const char* text = xml_doc_get_text(d, path);
    return text ? text : def;
}

int xml_doc_set_text(xml_doc& d, const char* path, const char* text)
{
    if (!path || !text)
        return -1;
    TiXmlNode* node = xml_make_path(&d.doc, path);
    if (!node)
        return -1;
    while (TiXmlNode* child = node->FirstChild())
        node->RemoveChild(child);
    node->InsertEndChild(TiXmlText(text));
    return 0;
}

int xml_doc_set_int(xml_doc& d, const char* path, int value)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return xml_doc_set_text(d, path, text);
}
