// Slash-path access to TinyXML trees and the xml_doc value type; see xml_doc.h.
#include "xml_doc.h"

#include "number_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

xml_doc::xml_doc(const char* text)
{
    printer.SetIndent(xml_indent);
    if (text)
        doc.Parse(text, nullptr, TIXML_ENCODING_LEGACY);
}

xml_doc::xml_doc(const xml_doc& other) : doc(other.doc), printer(other.printer) {}

void xml_doc_parse(xml_doc& d, const char* text)
{
    d.doc.Clear();
    if (text)
        d.doc.Parse(text, nullptr, TIXML_ENCODING_LEGACY);
}

bool xml_doc_load(xml_doc& d, const char* path)
{
    d.doc.Clear();
    if (!path)
        return false;
    return d.doc.LoadFile(path, TIXML_ENCODING_LEGACY);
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
