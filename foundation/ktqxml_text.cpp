// Writing XML text: the entity table, the two escapes and the tree printer.
// The escapes work byte by byte; the printer escapes nothing and is for dumps.
#include "foundation/ktqxml.h"

#include "foundation/stringUtil.h"

#include <utility>

namespace ktqxml {

const std::map<char, std::string> entityTable = {
    {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'"', "&quot;"},
};

// The same escape as uniString's, so the characters XML forbids are dropped by one rule in one place.
uniString::utf8 escapeXML(const std::string &text) { return uniString::utf8(text).escapeXML(); }

std::string escapeXMLStrict(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        const bool numeric =
            b >= 0x80 || (b >= 0x01 && b <= 0x08) || b == 0x0B || b == 0x0C || (b >= 0x0E && b <= 0x1F);
        if (numeric) {
            out += "&#" + stringUtil::tos(static_cast<unsigned>(b)) + ";";
            continue;
        }
        const auto entity = entityTable.find(c);
        if (entity != entityTable.end())
            out += entity->second;
        else
            out.push_back(c);
    }
    return out;
}

namespace {

void openTag(std::ostream &o, const node *n, std::size_t depth) {
    o << '\n' << std::string(depth, '\t') << '<' << n->name;
    for (const auto &a : n->attributes)
        o << ' ' << a.first << "=\"" << a.second << '"';
    o << '>' << n->text;
}

} // namespace

std::ostream &print(std::ostream &o, node *n) {
    if (!n)
        return o;
    // An explicit stack of (node, next child) so that depth costs no recursion.
    std::vector<std::pair<const node *, node::childList_t::const_iterator>> stack;
    openTag(o, n, 0);
    stack.emplace_back(n, n->children.begin());
    while (!stack.empty()) {
        auto &[current, next] = stack.back();
        if (next != current->children.end()) {
            const node *child = *next;
            ++next;
            openTag(o, child, stack.size());
            stack.emplace_back(child, child->children.begin());
            continue;
        }
        const std::size_t depth = stack.size() - 1;
        if (!current->children.empty())
            o << '\n' << std::string(depth, '\t');
        o << "</" << current->name << '>';
        stack.pop_back();
    }
    o << '\n';
    return o;
}

} // namespace ktqxml
