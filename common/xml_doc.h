// XML documents read and written by slash path ("/params/url", "sys/talk/unit")
// over TinyXML. The four path accessors work on any TinyXML node and are
// serialised by one process-wide mutex; an xml_doc itself is used by one
// thread at a time.
#pragma once

#include <tinyxml.h>

#include <mutex>

#define XML_PATH_MAX 511  // longest slash path, separators included

// Held by every path walk, from the copy of the path to the end of the walk.
extern std::mutex xml_path_mutex;

// Path accessors.
TiXmlNode* xml_find_path(TiXmlNode* node, const char* path);
TiXmlNode* xml_make_path(TiXmlNode* node, const char* path);
const char* xml_text_path(TiXmlNode* node, const char* path);
int xml_int_path(TiXmlNode* node, const char* path, int def);

// The document and the printer whose buffer holds the last printed text.
struct xml_doc {
    TiXmlDocument doc;
    TiXmlPrinter printer;

    xml_doc();                          // xml_doc_init
    explicit xml_doc(const char* text); // xml_doc_init_from_text; null gives an empty document
    xml_doc(const xml_doc& other);      // xml_doc_copy
    xml_doc& operator=(const xml_doc&) = delete;
    ~xml_doc() = default;               // xml_doc_destroy
};

void xml_doc_parse(xml_doc& d, const char* text);
bool xml_doc_load(xml_doc& d, const char* path);
bool xml_doc_save(xml_doc& d, const char* path);
void xml_doc_clear(xml_doc& d);
TiXmlNode* xml_doc_root(xml_doc& d);
TiXmlNode* xml_doc_find(xml_doc& d, const char* path);
void xml_doc_remove(xml_doc& d, const char* path);

// Printed texts live in the document's printer buffer until the next print.
const char* xml_doc_to_string(xml_doc& d);
const char* xml_doc_node_to_string(xml_doc& d, TiXmlNode* node);

const char* xml_doc_get_text(xml_doc& d, const char* path);
int xml_doc_get_int(xml_doc& d, const char* path, int def);
const char* xml_doc_get_string(xml_doc& d, const char* path, const char* def);
int xml_doc_set_text(xml_doc& d, const char* path, const char* text);
int xml_doc_set_int(xml_doc& d, const char* path, int value);
