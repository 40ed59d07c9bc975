// The content-type ("TCON") parser of fromStringList: genres with parenthesised ID3v1 references, "((" for a
// literal "(" and "()" to end a genre. A byte-wise machine over each list entry; nothing is kept between
// calls.
#include "codecs/id3v2StringList.h"

#include "codecs/id3v2Texts.h"
#include "foundation/exceptions.h"
#include "foundation/stringUtil.h"

#include <stdexcept>

namespace ID3V2 {

namespace {

enum genreState : int {
    betweenGenres = 0, // reference and text empty
    afterParen = 1,    // just after "("
    // Collecting the bytes up to ")"; the text is empty, since the genre before was flushed on
    // entry.
    inReference = 2,
    // After a reference's ")", after "((" or within a name; a reference, a text or both are
    // pending.
    inText = 3,
};

// Each byte goes through step, which holds one pending genre in m_reference and m_text and appends
// it to the caller's vector when the next one begins. "(17)Rock(18)" appends {"17", "Rock"} at the
// "1" of "18" and {"18", ""} at the end of the entry.
class genreParser {
public:
    explicit genreParser(std::vector<genreEntry> &out) : m_out(out) {}

    // Genres appended before a throw stay in the output.
    void parseEntry(const uniString::utf8 &entry) {
        // An entry usually ends in inText, so without this reset the next one would start there
        // and keep its leading spaces as text.
        m_state = betweenGenres;
        m_reference = emptyText;
        m_text = emptyText;
        for (const unsigned char c : entry)
            step(c);
        switch (m_state) {
        case betweenGenres:
            break;
        // The entry ended inside a parenthesis, as "Rock(" or "(17" do.
        case afterParen:
        case inReference:
            throwEx(uniString::utf8("fromStringList") + " badly formed TCON data " + entry);
        case inText:
            // No "(" follows the last genre to push it out, so the end of the entry does.
            flush();
            break;
        default:
            throwEx<std::logic_error>(uniString::utf8("fromStringList") + " internal error. Bad state");
        }
    }

private:
    void flush() {
        // With nothing pending no genre is added, so the "(" that opens an entry and an empty "()"
        // leave no blank records.
        if (!m_reference.empty() || !m_text.empty())
            m_out.push_back(genreEntry{m_reference, m_text});
        m_reference = emptyText;
        m_text = emptyText;
    }

    void step(unsigned char c) {
        switch (m_state) {
        case betweenGenres:
            // White space is skipped only ahead of a genre without a reference. After ")" the
            // state is inText, so "(17) Rock" keeps the text " Rock".
            if (stringUtil::safe_is_space(c))
                return;
            if (c == '(') {
                m_state = afterParen;
                return;
            }
            m_text.push_back(c);
            m_state = inText;
            return;
        case afterParen:
            // The pending genre goes on, which is why nothing is flushed before this test:
            // "Rock((live)" becomes the single text "Rock(live)", its ")" being an ordinary byte
            // in inText.
            if (c == '(') {
                m_text.push_back(c);
                m_state = inText;
                return;
            }
            // Now the "(" is known to start a reference or "()", and either one ends the genre
            // before it.
            flush();
            if (c == ')') {
                m_state = betweenGenres;
                return;
            }
            m_reference.push_back(c);
            m_state = inReference;
            return;
        case inReference:
            // Only ")" ends a reference; a "(" inside is kept as part of it. The reference then
            // stays pending, to be joined by the text that follows.
            if (c == ')')
                m_state = inText;
            else
                m_reference.push_back(c);
            return;
        case inText:
            if (c == '(')
                m_state = afterParen;
            else
                m_text.push_back(c);
            return;
        default:
            throwEx<std::logic_error>(uniString::utf8("fromStringList") + " internal error. Bad state");
        }
    }

    std::vector<genreEntry> &m_out;
    int m_state = betweenGenres;
    uniString::utf8 m_reference;
    uniString::utf8 m_text;
};

} // namespace

void fromStringList(const stringList &list, std::vector<genreEntry> &value) {
    value.clear();
    genreParser parser(value);
    for (const uniString::utf8 &entry : list)
        parser.parseEntry(entry);
}

} // namespace ID3V2
