// The XML tree over expat on any document: parse, the path and attribute readers, the printer, and the
// escape of every parsed text, which must parse back to the same text. The tree is freed after every run.
#include "fuzzKit/fuzzKit.h"

#include "foundation/ktqxml.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t maxInput = 64 * 1024;

// Expat reads a CR in text as a line feed, and the escape leaves both as they are.
std::string lineFeedsOnly(std::string text) {
    for (char &c : text)
        if (c == '\r')
            c = '\n';
    return text;
}

void checkEscapeRoundTrip(const std::string &text) {
    if (text.empty())
        return;
    const uniString::utf8 escaped = ktqxml::escapeXML(text);
    std::unique_ptr<ktqxml::node> again;
    try {
        again.reset(ktqxml::node::parse("<t>" + std::string(escaped.begin(), escaped.end()) + "</t>"));
    } catch (const std::runtime_error &) {
        fuzzKit::require(false, "an escaped text does not parse back");
    }
    fuzzKit::require(again && lineFeedsOnly(again->text) == lineFeedsOnly(text),
                     "an escaped text parses back to another text");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > maxInput)
        return 0;
    std::unique_ptr<ktqxml::node> root;
    try {
        root.reset(ktqxml::node::parse(data, size));
    } catch (const std::runtime_error &) {
        return 0;
    }
    if (!root)
        return 0;

    const std::string top = "/" + root->name;
    ktqxml::findNode(root.get(), top);
    ktqxml::findNodes(root.get(), top + "/extension/title");
    std::vector<ktqxml::node *> pending{root.get()};
    int visited = 0;
    while (!pending.empty() && visited < 4096) {
        ktqxml::node *n = pending.back();
        pending.pop_back();
        ++visited;
        if (!n->keepSpace)
            checkEscapeRoundTrip(n->text);
        ktqxml::attributeText(n, "seq", "0");
        for (const auto &[name, value] : n->attributes) {
            ktqxml::escapeXMLStrict(value);
            int number = 0;
            try {
                ktqxml::attributeValueTHROW(n, name, number);
            } catch (const std::exception &) {
            }
        }
        if (!n->children.empty()) {
            ktqxml::findNode(n, n->children.front()->name);
            for (ktqxml::node *child : n->children)
                pending.push_back(child);
        }
    }
    std::ostringstream printed;
    ktqxml::print(printed, root.get());
    return 0;
}
