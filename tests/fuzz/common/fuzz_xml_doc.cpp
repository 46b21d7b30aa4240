// XML text from outside (bus bodies, LAN datagrams, settings files): the
// check before TinyXML must never count less depth than the tree TinyXML
// then builds, and what passes it must parse, print and be read by path.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "common/xml_doc.h"
#include "tests/common/xml_tree_depth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    const char* s = text.c_str();  // the parser reads up to the first NUL
    size_t len = text.find('\0');
    if (len == std::string::npos)
        len = size;
    int check = xml_text_check(s, len);
    if (check < 0)
        return 0;
    for (TiXmlEncoding enc : {TIXML_ENCODING_LEGACY, TIXML_ENCODING_UTF8}) {
        int encoded = xml_text_check_encoded(s, len, enc);
        if (encoded < 0)
            continue;
        if (encoded != check)
            abort();  // the encoding only refuses, it never counts otherwise
        TiXmlDocument doc;
        doc.Parse(s, nullptr, enc);
        if (xml_tree_depth(&doc) > check)
            abort();  // the check let through more nesting than it counted
    }
    xml_doc d;
    xml_doc_parse(d, s);
    xml_doc copy(d);
    xml_doc_get_text(copy, "/params/url");
    xml_doc_get_int(copy, "sys/talk/unit", 0);
    xml_doc_set_text(copy, "/event/active", "broadcast_data");
    xml_doc_to_string(copy);
    return 0;
}
