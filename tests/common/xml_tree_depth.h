// Deepest element nesting of a parsed TinyXML tree, walked without recursion
// (the trees under test may be deeper than a stack allows).
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "common/xml_doc.h"

inline int xml_tree_depth(TiXmlNode* root)
{
    int deepest = 0;
    std::vector<std::pair<TiXmlNode*, int>> todo = {{root, 0}};
    while (!todo.empty()) {
        std::pair<TiXmlNode*, int> at = todo.back();
        todo.pop_back();
        for (TiXmlNode* c = at.first->FirstChild(); c; c = c->NextSibling()) {
            int d = at.second + (c->ToElement() ? 1 : 0);
            deepest = std::max(deepest, d);
            todo.push_back({c, d});
        }
    }
    return deepest;
}
