// The XML tree: whole-document parsing over expat into ktqxml::node records,
// path lookups, attribute readers, escapes and a plain printer. A tree is
// owned by whoever holds its root; it is never shared between threads.
#pragma once

#include "foundation/uniString.h"

#include <cstddef>
#include <list>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace ktqxml {

class node {
public:
    using attribute_t = std::pair<std::string, std::string>;
    using attributeList_t = std::vector<attribute_t>;
    using childList_t = std::list<node *>;
    using childPosition_t = childList_t::iterator;

    // Documents from the network are untrusted: deeper nesting fails the parse.
    static constexpr int maxDepth = 256;

    std::string name;
    attributeList_t attributes;
    std::string text;
    node *parent = nullptr;
    childList_t children; // owned
    bool keepSpace = false;

    node() = default;
    explicit node(const std::string &nodeName) : name(nodeName) {}
    // Frees the whole subtree without recursion, so any depth is safe.
    ~node();

    node(const node &) = delete;
    node &operator=(const node &) = delete;

    // The root of the parsed document, owned by the caller. Throws
    // std::runtime_error "[XML] ..." on malformed input; nothing leaks.
    static node *parse(const void *data, std::size_t length);
    static node *parse(const uniString::utf8 &document);
    static node *parse(const std::string &document);
    static node *parse(const char *document) { return parse(std::string(document ? document : "")); }

    void addChild(node *child);
    childPosition_t insertChild(childPosition_t position, node *child);
    // Detaches without deleting; returns the position after the removed child.
    childPosition_t unlinkChild(childPosition_t position);
    // Removes and deletes the child with its subtree; returns the next position.
    childPosition_t deleteChild(childPosition_t position);
    // False, changing nothing, when child is not one of this node's children.
    bool deleteChild(node *child);
};

// The five characters that need entities in XML text and attribute values.
extern const std::map<char, std::string> entityTable;

node *findNode(node *start, const std::string &path);
std::vector<node *> findNodes(node *start, const std::string &path);
// The text of the node at path; defaultText without a tree or such a node (an empty element gives "").
uniString::utf8 subNodeText(node *root, const std::string &path, const uniString::utf8 &defaultText);
// Sets out to the text of the node at path. Throws std::runtime_error "node NULL" without a tree and
// path + " missing" without such a node; out is then unchanged.
void subNodeTextTHROW(node *root, const std::string &path, uniString::utf8 &out);

std::string attributeText(node *n, const std::string &name, const std::string &defaultValue);
std::string attributeTextTHROW(node *n, const std::string &name);
void attributeValueTHROW(node *n, const std::string &name, double &value);
void attributeValueTHROW(node *n, const std::string &name, int &value);
void attributeValueTHROW(node *n, const std::string &name, std::string &value);

// The five characters as entities; control bytes other than TAB, LF and CR dropped, and U+FFFE and U+FFFF;
// every other byte kept (utf8::escapeXML).
uniString::utf8 escapeXML(const std::string &text);
std::string escapeXMLStrict(const std::string &text);

// Indented dump for diagnostics; nothing is escaped.
std::ostream &print(std::ostream &o, node *n);

} // namespace ktqxml
