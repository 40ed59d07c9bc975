/*
 * Parses small documents into trees of nodes and checks what the tree functions then return. A
 * parse hands back a root that owns its descendants, or throws a runtime_error whose text gives
 * the reason and the line. The tests go from parsing and its failures, through freeing and path
 * lookup, to reading values, escaping, printing and editing children. Nodes found by a lookup are
 * borrowed and live only as long as their root, which is why most tests keep the tree in a local
 * holder.
 */
#include "foundation/ktqxml.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

using ktqxml::node;

namespace {

// Owns the parsed root for the length of a test, so node pointers taken from it stay valid until
// the end of the scope. If the parse throws, the constructor does too and no holder exists.
struct tree {
    explicit tree(const std::string &doc) : root(node::parse(doc)) {}
    std::unique_ptr<node> root;
};

// The parse failure text, or "" when the document parsed.
std::string parseError(const std::string &doc) {
    try {
        // The caller owns the root that parse returns, so a successful result is freed at once.
        delete node::parse(doc);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

// Builds a chain of elements, each inside the one before: nested(2) is "<e><e></e></e>". The text
// in between follows each start tag, so "\n" puts each deeper start tag on a line of its own.
std::string nested(int depth, const std::string &between = "") {
    std::string doc;
    for (int i = 0; i < depth; ++i)
        doc += "<e>" + between;
    for (int i = 0; i < depth; ++i)
        doc += "</e>";
    return doc;
}

} // namespace

TEST(KtqXml, TextJoinsDirectCharacterDataAndTrimsUnlessPreserved) {
    // Trimming is settled when an element ends. A CDATA section turns it off for its own element
    // and for elements that end later, so " in " keeps its blanks while the earlier " before "
    // loses them. The xml:space setting is inherited until a descendant overrides it, and its
    // value is case-sensitive. A no-break space is not trimmed.
    struct Case {
        const char *doc, *path, *text;
    } cases[] = {
        {"<r>x<c>z</c>y</r>", "/r", "xy"},
        {"<r>x<c>z</c>y</r>", "/r/c", "z"},
        {"<r>\n  <a>1</a>\n  <b/>\n</r>", "/r", ""},
        {"<r> a <c> b </c></r>", "/r", "a"},
        {"<r> a <c> b </c></r>", "/r/c", "b"},
        {"<r xml:space=\"preserve\"> a <c> b </c></r>", "/r", " a "},
        {"<r xml:space=\"preserve\"> a <c> b </c></r>", "/r/c", " b "},
        {"<r xml:space=\"preserve\"><c xml:space=\"default\"> b </c></r>", "/r/c", "b"},
        {"<r xml:space=\"Preserve\"> b </r>", "/r", "b"},
        {"<r> a <![CDATA[ <raw> ]]> </r>", "/r", " a  <raw>  "},
        {"<r><![CDATA[x]]><c> in </c><d> </d></r>", "/r/c", " in "},
        {"<r> <c> before </c><![CDATA[x]]></r>", "/r/c", "before"},
        {"<r>&lt;&amp;&#233;</r>", "/r", "<&\xC3\xA9"},
        {"<r>\xC2\xA0x\xC2\xA0</r>", "/r", "\xC2\xA0x\xC2\xA0"},
    };
    for (const auto &c : cases) {
        tree t(c.doc);
        node *n = ktqxml::findNode(t.root.get(), c.path);
        ASSERT_NE(n, nullptr) << c.doc << " " << c.path;
        EXPECT_EQ(n->text, c.text) << c.doc << " " << c.path;
    }
}

TEST(KtqXml, AttributesInDocumentOrderWithNamesAsExpatGivesThem) {
    // The prefix stays part of the name, so lookups must use "a:r" or "xml:lang" in full.
    tree t("<a:r b=\"2\" a=\"1\" xml:lang='en' e=''/>");
    node *r = t.root.get();
    EXPECT_EQ(r->name, "a:r");
    ASSERT_EQ(r->attributes.size(), 4u);
    EXPECT_EQ(r->attributes[0], node::attribute_t("b", "2"));
    EXPECT_EQ(r->attributes[1], node::attribute_t("a", "1"));
    EXPECT_EQ(r->attributes[2], node::attribute_t("xml:lang", "en"));
    // An attribute that is present but empty gives "", not the default. Names are case-sensitive,
    // so "B" does not find "b".
    EXPECT_EQ(ktqxml::attributeText(r, "e", "dflt"), "");
    EXPECT_EQ(ktqxml::attributeText(r, "B", "dflt"), "dflt");
    EXPECT_EQ(r->parent, nullptr);
}

TEST(KtqXml, MalformedInputThrowsWithExpatTextAndLine) {
    struct Case {
        const char *doc, *message;
    } cases[] = {
        {"", "[XML] no element found at line 1"},
        {"<r>\n<a>\n", "[XML] no element found at line 3"},
        {"<r>\n</x>", "[XML] mismatched tag at line 2"},
        {"<r/><s/>", "[XML] junk after document element at line 1"},
        {"plain", "[XML] syntax error at line 1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseError(c.doc), c.message) << c.doc;
}

TEST(KtqXml, NestingLimitFailsTheParseAtTheOffendingLine) {
    EXPECT_EQ(parseError(nested(node::maxDepth)), "");
    EXPECT_EQ(parseError(nested(node::maxDepth + 1, "\n")),
              "[XML] element nesting deeper than 256 at line 257");
    EXPECT_EQ(parseError(nested(100000)), "[XML] element nesting deeper than 256 at line 1");
}

TEST(KtqXml, FailedParsesLeaveNothingAllocated) {
    // Repeated failures must not grow the heap: a single node or parser kept
    // per parse would add tens of kilobytes over the rounds (the allocator's
    // own caches settle during the warm-up).
    const std::string docs[] = {"", "<r><a x='1'>text<b>", "<r>" + nested(10) + "</x>", nested(300)};
    for (const auto &doc : docs) {
        auto failOnce = [&doc] {
            try {
                delete node::parse(doc);
            } catch (const std::runtime_error &e) {
                return std::string(e.what()).compare(0, 6, "[XML] ") == 0;
            }
            return false;
        };
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(failOnce());
        const std::size_t before = mallinfo2().uordblks;
        for (int i = 0; i < 200; ++i)
            failOnce();
        const std::size_t after = mallinfo2().uordblks;
        // The margin of 4096 bytes over 200 rounds is about 20 bytes a round, less than one node
        // takes, so a single lost node per parse would show.
        EXPECT_LT(after, before + 4096) << doc.substr(0, 30);
    }
}

TEST(KtqXml, DeepChainIsFreedWithoutRecursion) {
    // Built by hand because parse refuses anything deeper than 256 levels.
    auto root = std::make_unique<node>("n");
    node *last = root.get();
    for (int i = 0; i < 100000; ++i) {
        node *child = new node("n");
        // The parent takes ownership of the child, so the root alone has to be freed.
        last->addChild(child);
        last = child;
    }
    // A destructor that called itself for each child would nest about 100000 calls here and could
    // exhaust the stack.
    root.reset();
    SUCCEED();
}

TEST(KtqXml, FindNodeWalksPaths) {
    tree t("<root><a><x/><b>first</b><b>second</b></a><a><b>third</b></a><c> <d/></c></root>");
    node *root = t.root.get();
    node *a = root->children.front();
    // Two "a" elements contain a "b"; the first match in document order wins, and the "x" before
    // it is passed over.
    node *firstB = ktqxml::findNode(root, "a/b");
    ASSERT_NE(firstB, nullptr);
    EXPECT_EQ(firstB->text, "first");
    // A path with a leading slash starts at the root of the tree whatever the start node, and its
    // first name must be the root's own. Relative paths drop blanks around names and skip empty
    // and "." steps, yet "/ root" finds nothing. Going above the root, an empty path and a null
    // start all give null. Results are compared as pointers, so a different node with equal text
    // would fail.
    struct Case {
        node *start;
        const char *path;
        node *expected;
    } cases[] = {
        {root, "/", root},
        {firstB, "/", root},
        {firstB, "/root", root},
        {firstB, "/root/a/b", firstB},
        {root, "/other/x", nullptr},
        {root, "/ root", nullptr},
        {root, "a/../a/b", firstB},
        {root, " a / b", firstB},
        {root, "a//b/", firstB},
        {root, "./a/./b", firstB},
        {firstB, "..", a},
        {root, "..", nullptr},
        {root, "../a", nullptr},
        {root, "A", nullptr},
        {root, "a/missing/b", nullptr},
        {root, "", nullptr},
        {nullptr, "a", nullptr},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ktqxml::findNode(c.start, c.path), c.expected) << c.path;
}

TEST(KtqXml, FindNodesListsNamedChildrenInOrder) {
    tree t("<root><entry>1</entry><other/><entry>2</entry><entry>3</entry>"
           "<sub><entry>4</entry></sub></root>");
    node *root = t.root.get();
    // Joins the texts into one string so that order and count are checked together. A node without
    // text adds its name, otherwise a found "other" would look like an empty result.
    auto texts = [](const std::vector<node *> &nodes) {
        std::string s;
        for (const node *n : nodes)
            s += n->text.empty() ? n->name : n->text;
        return s;
    };
    // The last name is matched against the children of the node that the rest of the path leads
    // to. "/root" therefore lists nothing, since the root is nobody's child. Unlike in findNode, a
    // blank before the last name is not dropped.
    struct Case {
        const char *path, *expected;
    } cases[] = {
        {"entry", "123"},
        {"/root/entry", "123"},
        {"sub/entry", "4"},
        {"/root/sub/entry", "4"},
        {"other", "other"},
        {"/root", ""},
        {"/", ""},
        {"/other/entry", ""},
        {" entry", ""},
        {"..", ""},
        {"missing/entry", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(texts(ktqxml::findNodes(root, c.path)), c.expected) << c.path;
    EXPECT_TRUE(ktqxml::findNodes(nullptr, "entry").empty());
}

TEST(KtqXml, ThrowingAttributeGettersConvertOrReportTheMissingName) {
    tree t("<n d='2.5x' i='42abc' s=' v '/>");
    node *n = t.root.get();
    double d = 0;
    int i = 0;
    std::string s;
    // Number conversion takes the leading part and ignores what follows, so "2.5x" gives 2.5 and
    // "42abc" gives 42. Text keeps its blanks.
    ktqxml::attributeValueTHROW(n, "d", d);
    ktqxml::attributeValueTHROW(n, "i", i);
    ktqxml::attributeValueTHROW(n, "s", s);
    EXPECT_DOUBLE_EQ(d, 2.5);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(s, " v ");
    try {
        ktqxml::attributeValueTHROW(n, "I", i);
        FAIL() << "no throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "attribute I in node n not found.");
    }
    EXPECT_THROW(ktqxml::attributeTextTHROW(n, "x"), std::runtime_error);
}

TEST(KtqXml, SubNodeTextReadersTellAnEmptyElementFromAMissingOne) {
    tree t("<r><a>x</a><e/><b><c>y</c></b></r>");
    struct Case {
        bool withTree;
        std::string path, expected;
    };
    // The element "e" exists without text and gives "", while a missing path, a wrong root name or
    // a null tree gives the default.
    const Case cases[] = {
        {false, "/r/a", "default"}, {true, "/r/a", "x"},          {true, "/r/e", ""},
        {true, "/r/b/c", "y"},      {true, "/r/gone", "default"}, {true, "/q/a", "default"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ktqxml::subNodeText(c.withTree ? t.root.get() : nullptr, c.path, "default").toStdString(),
                  c.expected)
            << c.path;

    struct ThrowCase {
        bool withTree;
        std::string path, error;
    };
    const ThrowCase throwCases[] = {
        {false, "/r/a", "node NULL"},
        {true, "/r/gone", "/r/gone missing"},
        {true, "/r/b/x", "/r/b/x missing"},
    };
    for (const ThrowCase &c : throwCases) {
        // Holds a known value so the check after the handler can prove that a failed read leaves
        // the caller's variable alone.
        uniString::utf8 out("kept");
        try {
            ktqxml::subNodeTextTHROW(c.withTree ? t.root.get() : nullptr, c.path, out);
            ADD_FAILURE() << c.path << ": no throw";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_EQ(out.toStdString(), "kept") << c.path;
    }
    // A successful read does overwrite the old value, even with an empty text.
    uniString::utf8 out("kept");
    ktqxml::subNodeTextTHROW(t.root.get(), "/r/e", out);
    EXPECT_EQ(out.toStdString(), "");
}

TEST(KtqXml, EscapesWorkByteByByte) {
    // The plain form drops control bytes other than tab, line feed and carriage return, and keeps
    // other bytes as they are. The strict form writes them, and bytes from 0x80 up, as decimal
    // references one byte at a time: "\xC3\xA9" becomes "&#195;&#169;", two references for one
    // character. A NUL is dropped by the first and kept raw by the second.
    struct Case {
        std::string in, plain, strict;
    } cases[] = {
        {"<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;",
         "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;"},
        {"\xE9", "\xE9", "&#233;"},
        {"\xC3\xA9", "\xC3\xA9", "&#195;&#169;"},
        {"\t\n\r", "\t\n\r", "\t\n\r"},
        {std::string("a\0b", 3), "ab", std::string("a\0b", 3)},
        {"\x01\x08\x0B\x0C\x0E\x1F\x7F", "\x7F", "&#1;&#8;&#11;&#12;&#14;&#31;\x7F"},
        {"", "", ""},
        // U+FFFE and U+FFFF are no XML characters; U+FFFD next to them is.
        {"a\xEF\xBF\xBF"
         "b\xEF\xBF\xBE\xEF\xBF\xBD",
         "ab\xEF\xBF\xBD", "a&#239;&#191;&#191;b&#239;&#191;&#190;&#239;&#191;&#189;"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ktqxml::escapeXML(c.in).toStdString(), c.plain);
        EXPECT_EQ(ktqxml::escapeXMLStrict(c.in), c.strict);
    }
    EXPECT_EQ(ktqxml::entityTable.size(), 5u);
}

TEST(KtqXml, PrintIndentsWithTabsAndEscapesNothing) {
    tree t("<r a=\"1\" b=\"&lt;\">top<c>x</c><d><e/></d></r>");
    std::ostringstream o;
    ktqxml::print(o, t.root.get());
    // An element without children closes on its own line, while one with children puts each on a
    // new line, one tab deeper. The "&lt;" was decoded by the parse and is printed as a bare "<".
    EXPECT_EQ(o.str(), "\n<r a=\"1\" b=\"<\">top\n\t<c>x</c>\n\t<d>\n\t\t<e></e>\n\t</d>\n</r>\n");
}

TEST(KtqXml, ChildEditingKeepsParentsAndOwnership) {
    tree t("<r><a/><b/><c/></r>");
    node *r = t.root.get();
    auto names = [r] {
        std::string s;
        for (const node *n : r->children)
            s += n->name;
        return s;
    };
    auto pos = std::next(r->children.begin());
    node *b = *pos;
    // The iterator returned points at the following child, "c". Until it is inserted again, the
    // unlinked node belongs to the test and not to the tree.
    pos = r->unlinkChild(pos);
    EXPECT_EQ(b->parent, nullptr);
    EXPECT_EQ(names(), "ac");
    // Inserts before the given position, so "b" returns to its old place in front of "c".
    r->insertChild(pos, b);
    EXPECT_EQ(b->parent, r);
    EXPECT_EQ(names(), "abc");
    // Has the same name as a real child but is another object, so matching must go by address. It
    // also lives on the stack, so a false result must mean that it was not deleted.
    node stranger("b");
    EXPECT_FALSE(r->deleteChild(&stranger));
    EXPECT_EQ(names(), "abc");
    EXPECT_TRUE(r->deleteChild(b));
    EXPECT_EQ(names(), "ac");
    // Deleting by iterator invalidates it, so the returned one, which points at the next child,
    // takes its place.
    pos = r->deleteChild(r->children.begin());
    EXPECT_EQ((*pos)->name, "c");
    EXPECT_EQ(names(), "c");
}
