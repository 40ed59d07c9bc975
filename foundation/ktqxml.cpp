// ktqxml::node: the expat parse core, tree editing and freeing. The parser's
// user data always holds the node being filled; no handler lets an exception
// reach expat, and every failure frees both the parser and the partial tree.
#include "foundation/ktqxml.h"

#include "foundation/stringUtil.h"

#include <expat.h>

#include <climits>
#include <new>
#include <stdexcept>

namespace ktqxml {

namespace {

bool isSpace(char c) { return stringUtil::myspace(c); }

node *current(XML_Parser parser) { return static_cast<node *>(XML_GetUserData(parser)); }

// Levels from n up to the root, counting n; stops counting past limit.
int depthOf(const node *n, int limit) {
    int depth = 0;
    for (; n && depth <= limit; n = n->parent)
        ++depth;
    return depth;
}

void XMLCALL startElement(void *userData, const XML_Char *elementName, const XML_Char **atts) {
    XML_Parser parser = static_cast<XML_Parser>(userData);
    node *parentNode = current(parser);
    if (depthOf(parentNode, node::maxDepth) >= node::maxDepth) {
        XML_StopParser(parser, XML_FALSE);
        return;
    }
    node *n = nullptr;
    try {
        n = new node(elementName);
        if (parentNode)
            n->keepSpace = parentNode->keepSpace;
        const int count = XML_GetSpecifiedAttributeCount(parser);
        for (int i = 0; i + 1 < count; i += 2) {
            n->attributes.emplace_back(atts[i], atts[i + 1]);
            if (n->attributes.back().first == "xml:space")
                n->keepSpace = (n->attributes.back().second == "preserve");
        }
        if (parentNode)
            parentNode->addChild(n);
    } catch (const std::bad_alloc &) {
        delete n;
        XML_StopParser(parser, XML_FALSE);
        return;
    }
    XML_SetUserData(parser, n);
}

void XMLCALL endElement(void *userData, const XML_Char *) {
    XML_Parser parser = static_cast<XML_Parser>(userData);
    node *n = current(parser);
    if (!n)
        return;
    if (!n->keepSpace)
        n->text = stringUtil::stripChar(n->text, isSpace, true, true);
    if (n->parent)
        XML_SetUserData(parser, n->parent);
}

void XMLCALL characterData(void *userData, const XML_Char *s, int len) {
    XML_Parser parser = static_cast<XML_Parser>(userData);
    node *n = current(parser);
    if (!n || len <= 0)
        return;
    try {
        n->text.append(s, static_cast<std::size_t>(len));
    } catch (const std::bad_alloc &) {
        XML_StopParser(parser, XML_FALSE);
    }
}

void XMLCALL startCdata(void *userData) {
    node *n = current(static_cast<XML_Parser>(userData));
    if (n)
        n->keepSpace = true;
}

node *rootOf(node *n) {
    while (n && n->parent)
        n = n->parent;
    return n;
}

// Owns the expat parser for the length of one parse.
class parserHolder {
public:
    parserHolder() : m_parser(XML_ParserCreate(nullptr)) {
        if (!m_parser)
            throw std::runtime_error("[XML] could not create a parser");
    }
    ~parserHolder() { XML_ParserFree(m_parser); }
    parserHolder(const parserHolder &) = delete;
    parserHolder &operator=(const parserHolder &) = delete;
    XML_Parser get() const { return m_parser; }

private:
    XML_Parser m_parser;
};

} // namespace

node *node::parse(const void *data, std::size_t length) {
    parserHolder holder;
    XML_Parser parser = holder.get();
    XML_UseParserAsHandlerArg(parser);
    XML_SetElementHandler(parser, startElement, endElement);
    XML_SetCharacterDataHandler(parser, characterData);
    XML_SetStartCdataSectionHandler(parser, startCdata);
    XML_SetUserData(parser, nullptr);

    // expat takes an int length: a document beyond that goes in pieces, the
    // last one marked final.
    const char *bytes = static_cast<const char *>(data);
    if (!bytes)
        length = 0;
    XML_Status status;
    do {
        const std::size_t piece = length > static_cast<std::size_t>(INT_MAX) ? INT_MAX : length;
        status = XML_Parse(parser, bytes, static_cast<int>(piece), piece == length);
        bytes += piece;
        length -= piece;
    } while (status == XML_STATUS_OK && length > 0);

    node *n = current(parser);
    if (status == XML_STATUS_OK)
        return rootOf(n);

    const XML_Error code = XML_GetErrorCode(parser);
    const std::string line = stringUtil::tos(XML_GetCurrentLineNumber(parser));
    // Our handlers only ever abort for depth (with the deepest level filled)
    // or for memory.
    const bool tooDeep = code == XML_ERROR_ABORTED && depthOf(n, maxDepth) >= maxDepth;
    delete rootOf(n);
    if (tooDeep)
        throw std::runtime_error("[XML] element nesting deeper than " + stringUtil::tos(maxDepth) +
                                 " at line " + line);
    const XML_LChar *errorText = XML_ErrorString(code);
    throw std::runtime_error("[XML] " + std::string(errorText ? errorText : "unknown error") + " at line " +
                             line);
}

node *node::parse(const uniString::utf8 &document) { return parse(document.data(), document.size()); }

node *node::parse(const std::string &document) { return parse(document.data(), document.size()); }

node::~node() {
    // Children are taken apart level by level on an explicit stack, so each
    // delete below finds an empty child list.
    std::vector<node *> pending(children.begin(), children.end());
    children.clear();
    while (!pending.empty()) {
        node *n = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), n->children.begin(), n->children.end());
        n->children.clear();
        delete n;
    }
}

void node::addChild(node *child) {
    children.push_back(child);
    child->parent = this;
}

node::childPosition_t node::insertChild(childPosition_t position, node *child) {
    childPosition_t inserted = children.insert(position, child);
    child->parent = this;
    return inserted;
}

node::childPosition_t node::unlinkChild(childPosition_t position) {
    (*position)->parent = nullptr;
    return children.erase(position);
}

node::childPosition_t node::deleteChild(childPosition_t position) {
    node *child = *position;
    childPosition_t next = children.erase(position);
    delete child;
    return next;
}

bool node::deleteChild(node *child) {
    for (childPosition_t i = children.begin(); i != children.end(); ++i) {
        if (*i == child) {
            deleteChild(i);
            return true;
        }
    }
    return false;
}

} // namespace ktqxml
