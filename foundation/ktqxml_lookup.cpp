// Reading a ktqxml tree: slash-separated path lookups, the text readers below a node and attribute getters.
// Lookups never throw and never change the tree; only the THROW getters throw.
#include "foundation/ktqxml.h"

#include "foundation/stringUtil.h"

#include <cstdlib>
#include <stdexcept>

namespace ktqxml {

namespace {

// Finds nodes by path and reads their text or attributes. findNode and findNodes first let
// startWalk split the path and choose the starting node, then walk follows the components one
// level at a time. The text readers build on findNode, and the attribute getters share
// findAttribute. Returned node pointers still belong to the tree, so they are valid only while it
// keeps those nodes.
bool isSpace(char c) { return stringUtil::myspace(c); }

// Splits the path; an absolute path replaces start by the root and consumes
// the root's name, which must match exactly. False when the walk cannot start.
bool startWalk(node *&start, const std::string &path, std::vector<std::string> &components) {
    components = stringUtil::tokenizer_if(path, [](char c) { return c == '/'; });
    if (path[0] == '/') {
        while (start->parent)
            start = start->parent;
        // A path with no components, such as "/", leaves start at the root, which findNode then
        // returns.
        if (!components.empty()) {
            if (components.front() != start->name)
                return false;
            components.erase(components.begin());
        }
    }
    return true;
}

node *walk(node *n, std::vector<std::string>::const_iterator first,
           std::vector<std::string>::const_iterator last) {
    // A null n ends the walk, so a missing child or a ".." above the root makes the whole lookup
    // give null.
    for (; n && first != last; ++first) {
        const std::string component = stringUtil::stripChar(*first, isSpace, true, true);
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            n = n->parent;
            continue;
        }
        node *found = nullptr;
        // The first child with the name wins and there is no backtracking: for "a/b", when the
        // first a has no b, a second a is not tried.
        for (node *child : n->children) {
            if (child->name == component) {
                found = child;
                break;
            }
        }
        n = found;
    }
    return n;
}

// The result points into the node's own attribute list, so it must be used before that list
// changes. If a name occurs twice, the first value is returned.
const std::string *findAttribute(node *n, const std::string &name) {
    if (!n)
        return nullptr;
    for (const auto &a : n->attributes)
        if (a.first == name)
            return &a.second;
    return nullptr;
}

} // namespace

node *findNode(node *start, const std::string &path) {
    if (!start || path.empty())
        return nullptr;
    std::vector<std::string> components;
    if (!startWalk(start, path, components))
        return nullptr;
    return walk(start, components.begin(), components.end());
}

std::vector<node *> findNodes(node *start, const std::string &path) {
    std::vector<node *> result;
    if (!start || path.empty())
        return result;
    std::vector<std::string> components;
    // With no component left there is no child name to collect, so a path naming just the root
    // gives an empty result here, although findNode returns the root for it.
    if (!startWalk(start, path, components) || components.empty())
        return result;
    // The last component names the wanted children, as it stands.
    const std::string wanted = components.back();
    components.pop_back();
    // For a one-component relative path the range is empty and walk returns start itself, so its
    // direct children are searched.
    node *n = walk(start, components.begin(), components.end());
    if (!n || wanted.empty())
        return result;
    for (node *child : n->children)
        if (child->name == wanted)
            result.push_back(child);
    return result;
}

uniString::utf8 subNodeText(node *root, const std::string &path, const uniString::utf8 &defaultText) {
    const node *n = root ? findNode(root, path) : nullptr;
    return n ? uniString::utf8(n->text) : defaultText;
}

void subNodeTextTHROW(node *root, const std::string &path, uniString::utf8 &out) {
    if (!root)
        throw std::runtime_error("node NULL");
    const node *n = findNode(root, path);
    if (!n)
        throw std::runtime_error(path + " missing");
    out = uniString::utf8(n->text);
}

std::string attributeText(node *n, const std::string &name, const std::string &defaultValue) {
    const std::string *value = findAttribute(n, name);
    return value ? *value : defaultValue;
}

std::string attributeTextTHROW(node *n, const std::string &name) {
    const std::string *value = findAttribute(n, name);
    // findAttribute also gives null for a null node, so the message must check n before using its
    // name.
    if (!value)
        throw std::runtime_error("attribute " + name + " in node " + (n ? n->name : std::string()) +
                                 " not found.");
    return *value;
}

void attributeValueTHROW(node *n, const std::string &name, double &value) {
    // Only a missing attribute throws, and value then keeps its old content. Text is read as far
    // as it is numeric: "1.5em" gives 1.5 and "abc" gives 0.
    value = std::atof(attributeTextTHROW(n, name).c_str());
}

void attributeValueTHROW(node *n, const std::string &name, int &value) {
    // Reading stops at the first character that is not part of an integer, so "2.9" gives 2.
    value = std::atoi(attributeTextTHROW(n, name).c_str());
}

void attributeValueTHROW(node *n, const std::string &name, std::string &value) {
    value = attributeTextTHROW(n, name);
}

} // namespace ktqxml
