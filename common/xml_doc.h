// XML documents read and written by slash path ("/params/url", "sys/talk/unit")
// over TinyXML. The four path accessors work on any TinyXML node and are
// serialised by one process-wide mutex; an xml_doc itself is used by one
// thread at a time.
#pragma once

#include <tinyxml.h>

#include <stddef.h>

#include <mutex>

#define XML_PATH_MAX 511  // longest slash path, separators included
// Bounds of every text and file handed to the parser; no document of this
// system comes near them. Deeper or longer input is refused before TinyXML,
// whose recursive parser would take time growing with the square of the
// depth and, deep enough, overflow the stack.
#define XML_DEPTH_MAX 32
#define XML_TEXT_MAX 1048576

// Checks len bytes of XML text against the bounds in one linear pass, before
// the parser sees them. Returns the deepest element nesting (0 or more), or
// one of the refusals below. The pass follows TinyXML's own reading of the
// markup and refuses markup that could be read two ways (a quote that does
// not open an attribute value, a value holding '<', '>' or the other quote,
// or, in declarations, a blank), so it never counts less depth than the
// parser would build.
enum { XML_TOO_DEEP = -1, XML_TOO_LONG = -2, XML_UNCLEAR = -3 };
int xml_text_check(const char* text, size_t len);
// The same for text that TinyXML reads as UTF-8: it then steps over a whole
// sequence at each lead byte, so a lead byte must be followed by as many
// bytes of 0x80 or above as it announces (none of the markup hides there).
int xml_text_check_encoded(const char* text, size_t len, TiXmlEncoding encoding);
// A log word for a refusal of xml_text_check.
const char* xml_check_why(int result);
// Loads a file into any TinyXML document within the bounds: a regular file of
// at most XML_TEXT_MAX bytes, line ends as TinyXML's loader leaves them, then
// xml_text_check. 0 when it parsed; -1 otherwise, with *why naming a refusal
// (null when the file is missing or simply did not parse). Logs nothing.
int xml_file_parse(TiXmlDocument& doc, const char* path, TiXmlEncoding encoding, const char** why);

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

// Both refuse input beyond the bounds with a log line and leave the document
// empty: false then. A file is read only when it is a regular file.
bool xml_doc_parse(xml_doc& d, const char* text);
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
