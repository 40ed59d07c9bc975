// The pattern compiler and the backward matcher behind filenameMetadata.
// Works on code points only; it never touches a stream, a lock or the logger.
#include "streams/filenameMetadata.h"

#include <algorithm>
#include <iterator>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/exceptions.h"
#include "foundation/stringUtil.h"
#include "streams/metadata.h"

namespace {

// Compiles a pattern into a list of elements and matches a text against it from the last code
// point back to the first, collecting named values. setPattern fills parseStack; parse walks it
// from its last element to its first, asks each for a range, lets an open element end where the
// one before it begins, and stores the text. Once the whole text is used up, the elements report
// into a new map, which replaces the tokens the accessors work on. A pattern has to be set before
// a parse can yield tokens.
bool isAsciiDigit(unsigned int c) { return c >= '0' && c <= '9'; }

uniString::utf8 toText(const uniString::utf32 &s) { return s.toUtf8(false); }

} // namespace

class filenameMetadata::impl {
public:
    using tokenMap = std::map<uniString::utf8, uniString::utf8>;

    // Boundaries index the gaps between code points of the data: 0 is the
    // start, data.size() the end. Matching runs from the end toward the start,
    // so a range is told by its near edge (toward the end) and its far edge.
    struct range {
        // For the year in "Song 2004" the range is {9, 5}: nearEdge is the larger number, and
        // rangeText relies on nearEdge >= farEdge for its length.
        std::size_t nearEdge;
        std::size_t farEdge;
    };
    // "Not found" is the empty range sitting on the search limit.
    static bool notFound(const range &r, std::size_t limit) {
        return r.nearEdge == limit && r.farEdge == limit;
    }
    static range none(std::size_t limit) { return {limit, limit}; }
    static uniString::utf32 rangeText(const uniString::utf32 &data, const range &r) {
        return uniString::utf32(data.substr(r.farEdge, r.nearEdge - r.farEdge));
    }

    // One pattern element. findRange looks for the nearest match at or before from and may skip
    // text on the way, which the caller detects by comparing nearEdge with its own position.
    // setFromRange keeps the text of the settled range, and reportValue hands it out after the
    // whole match.
    class parseState {
    public:
        virtual ~parseState() = default;
        virtual range findRange(const uniString::utf32 &, std::size_t from, std::size_t limit) {
            return {from, limit};
        }
        virtual void setFromRange(const uniString::utf32 &, const range &) {}
        virtual void reportValue(tokenMap &) const {}
        virtual uniString::utf8 describe() const = 0;
        virtual void reset() {}
        virtual bool optional() const { return false; }
        // True when findRange alone settles the length. For other elements the caller may pull
        // farEdge in to where the preceding element starts.
        virtual bool finite() const { return false; }
    };
    using stateList = std::list<parseState *>;

    // Literal text; "%%" has already become a single "%".
    class parseState_fixed : public parseState {
    public:
        explicit parseState_fixed(const uniString::utf32 &t) : text(t) {}
        range findRange(const uniString::utf32 &data, std::size_t from, std::size_t limit) override {
            const std::size_t n = text.size();
            // The bound limit + n keeps the whole literal inside the searched part. With n at
            // least 1, which flush ensures by dropping empty text, edge cannot wrap below 0.
            for (std::size_t edge = from; edge >= limit + n; --edge) {
                if (std::equal(text.begin(), text.end(),
                               data.begin() + static_cast<std::ptrdiff_t>(edge - n)))
                    return {edge, edge - n};
            }
            return none(limit);
        }
        uniString::utf8 describe() const override { return toText(text); }
        bool finite() const override { return true; }

        uniString::utf32 text;
    };

    // %N %R %A %G, and "*" (empty key: matches but reports nothing).
    class parseState_stringSymbol : public parseState {
    public:
        explicit parseState_stringSymbol(const uniString::utf8 &k) : key(k) {}
        void setFromRange(const uniString::utf32 &data, const range &r) override {
            if (key.empty())
                return;
            value = stringUtil::stripChar(rangeText(data, r), stringUtil::myspace, true, true);
        }
        void reportValue(tokenMap &tokens) const override {
            // A value left empty by the stripping gives no token. When a key occurs twice in a
            // pattern, the later element with a value overwrites the earlier.
            if (!key.empty() && !value.empty())
                tokens[key] = toText(value);
        }
        uniString::utf8 describe() const override {
            return key.empty() ? uniString::utf8("*") : uniString::utf8("%") + key;
        }
        void reset() override { value.clear(); }

        uniString::utf8 key;
        uniString::utf32 value;
    };

    // %Y: exactly four consecutive digits.
    class parseState_year : public parseState {
    public:
        range findRange(const uniString::utf32 &data, std::size_t from, std::size_t limit) override {
            int count = 0;
            for (std::size_t i = from; i > limit; --i) {
                if (!isAsciiDigit(data[i - 1])) {
                    count = 0;
                    continue;
                }
                // i has reached the first of the four digits, so the year lies between i + 3 and i
                // - 1. Of a longer run the last four count: "12004" gives {5, 1}, text "2004".
                if (++count == 4)
                    return {i + 3, i - 1};
            }
            return none(limit);
        }
        void setFromRange(const uniString::utf32 &data, const range &r) override {
            value = rangeText(data, r);
        }
        void reportValue(tokenMap &tokens) const override {
            if (!value.empty())
                tokens[metadata::YEAR()] = toText(value);
        }
        uniString::utf8 describe() const override { return "%YEAR"; }
        void reset() override { value.clear(); }
        bool finite() const override { return true; }

        uniString::utf32 value;
    };

    // %#: a run of digits that is matched and thrown away (track numbers).
    class parseState_digits : public parseState {
    public:
        range findRange(const uniString::utf32 &data, std::size_t from, std::size_t limit) override {
            std::size_t i = from;
            while (i > limit && !isAsciiDigit(data[i - 1]))
                --i;
            if (i == limit)
                return none(limit);
            const std::size_t nearEdge = i;
            while (i > limit && isAsciiDigit(data[i - 1]))
                --i;
            return {nearEdge, i};
        }
        uniString::utf8 describe() const override { return "%#"; }
    };

    // [ ... ]: a group that may be absent; it runs the same backward walk inside.
    class parseState_optional : public parseState {
    public:
        ~parseState_optional() override { clearparseStack(states); }

        // Unlike the other elements, this search stores inner values as it goes. Each failing exit
        // leaves them reset, so an absent group reports nothing left from an earlier search or
        // parse.
        range findRange(const uniString::utf32 &data, std::size_t from, std::size_t limit) override {
            reset();
            if (states.empty())
                return none(limit);
            std::size_t q = from;
            std::size_t restart = from;
            std::size_t groupNear = from;
            auto f = std::prev(states.end());
            bool first = true;
            for (;;) {
                if (q == limit) {
                    reset();
                    return none(limit);
                }
                range r = (*f)->findRange(data, q, limit);
                if (notFound(r, limit)) {
                    reset();
                    return none(limit);
                }
                // Only the last inner element may skip text; its match fixes the near edge of the
                // group, and each further one must join on directly.
                if (first) {
                    groupNear = r.nearEdge;
                } else if (r.nearEdge != q) {
                    // The inner sequence broke off: start the group one code point further in.
                    reset();
                    // With "[x%Y]" on "x2004 1999" the year first matches {10, 6}, but x only {1,
                    // 0}. The retry from 9 finds the year at {5, 1}, x joins it, and the group is
                    // {5, 0}. The check at the top of the loop stops restart at limit.
                    --restart;
                    q = restart;
                    f = std::prev(states.end());
                    first = true;
                    continue;
                }
                // An open inner element such as "*" takes everything down to limit, so it is cut
                // back to the near edge of its predecessor, which would otherwise have no text
                // left.
                if (!(*f)->finite() && f != states.begin()) {
                    parseState *g = *std::prev(f);
                    range gr = g->findRange(data, r.nearEdge, limit);
                    if (gr.nearEdge == r.nearEdge && !g->finite())
                        gr = g->findRange(data, r.nearEdge - 1, limit);
                    if (gr.nearEdge > r.farEdge)
                        r.farEdge = gr.nearEdge;
                }
                (*f)->setFromRange(data, r);
                q = r.farEdge;
                if (f == states.begin())
                    break;
                --f;
                first = false;
            }
            return {groupNear, q};
        }
        // Matching again over the accepted range makes the inner values come from it.
        void setFromRange(const uniString::utf32 &data, const range &r) override {
            findRange(data, r.nearEdge, r.farEdge);
        }
        void reportValue(tokenMap &tokens) const override {
            for (const parseState *s : states)
                s->reportValue(tokens);
        }
        uniString::utf8 describe() const override {
            uniString::utf8 d("[");
            for (const parseState *s : states)
                d += s->describe();
            d += "]";
            return d;
        }
        void reset() override {
            for (parseState *s : states)
                s->reset();
        }
        bool optional() const override { return true; }
        bool finite() const override {
            return std::all_of(states.begin(), states.end(), [](const parseState *s) { return s->finite(); });
        }

        stateList states;
    };

    ~impl() { clearparseStack(parseStack); }

    // The list owns its elements through raw pointers, so each is deleted before its entry goes;
    // deleting a group frees its inner list as well.
    static void clearparseStack(stateList &list) {
        while (!list.empty()) {
            delete list.back();
            list.pop_back();
        }
    }

    // Describe texts of parseStack elements from..to, both included.
    uniString::utf8 describeStackRange(stateList::const_iterator from, stateList::const_iterator to) const {
        uniString::utf8 d;
        // The loop has no end test of its own: to must be a valid element at or after from.
        for (auto it = from;; ++it) {
            d += (*it)->describe();
            if (it == to)
                break;
        }
        return d;
    }

    void setPattern(const uniString::utf8 &patternText);
    void parse(const uniString::utf8 &text);

    uniString::utf32 pattern;
    uniString::utf32 data;
    // Result of the last successful parse; a failing parse and setPattern leave it alone.
    tokenMap tokens;
    stateList parseStack;
};

// Drops the old elements first, then builds the new ones in a single pass. After a throw,
// parseStack holds just the outer elements finished up to the bad symbol, so a valid pattern has
// to be set before the next parse.
void filenameMetadata::impl::setPattern(const uniString::utf8 &patternText) {
    clearparseStack(parseStack);
    pattern.assignFromUtf8(patternText, false);

    uniString::utf32 pending;
    stateList *target = &parseStack;
    std::unique_ptr<parseState_optional> group; // not in parseStack until its "]"

    auto append = [&target](std::unique_ptr<parseState> s) {
        target->push_back(s.get());
        s.release();
    };
    // Adjacent literal characters gather in pending and become one fixed element; symbols and
    // brackets flush first to keep the pattern order.
    auto flush = [&]() {
        if (!pending.empty()) {
            append(std::make_unique<parseState_fixed>(pending));
            pending.clear();
        }
    };

    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const unsigned int c = pattern[i];
        if (c == '[') {
            flush();
            if (group)
                throw std::runtime_error("Optional sequences cannot be nested in pattern");
            group = std::make_unique<parseState_optional>();
            // Until the closing bracket, new elements go into the group; on a throw the unique_ptr
            // frees it together with them.
            target = &group->states;
        } else if (c == ']') {
            // Has to come before target switches back, or the literal in front of the bracket
            // would land outside the group.
            flush();
            if (!group)
                throw std::runtime_error("Unmatched ']' in pattern");
            parseStack.push_back(group.get());
            group.release();
            target = &parseStack;
        } else if (c == '*') {
            flush();
            append(std::make_unique<parseState_stringSymbol>(uniString::utf8()));
        } else if (c == '%') {
            if (++i == pattern.size())
                throw std::runtime_error("Bad pattern. Trailing %");
            const unsigned int s = pattern[i];
            switch (s) {
            case 'N':
                flush();
                append(std::make_unique<parseState_stringSymbol>(metadata::NAME()));
                break;
            case 'R':
                flush();
                append(std::make_unique<parseState_stringSymbol>(metadata::ARTIST()));
                break;
            case 'A':
                flush();
                append(std::make_unique<parseState_stringSymbol>(metadata::ALBUM()));
                break;
            case 'G':
                flush();
                append(std::make_unique<parseState_stringSymbol>(metadata::GENRE()));
                break;
            case 'Y':
                flush();
                append(std::make_unique<parseState_year>());
                break;
            case '#':
                flush();
                append(std::make_unique<parseState_digits>());
                break;
            case '%':
                pending.push_back('%');
                break;
            default:
                // Only '0' to 'z' is shown as a character, so "%[" is reported as written; another
                // code point appears as its number, as it may not fit a char.
                if (s >= 48 && s <= 122)
                    throw std::runtime_error(std::string("Unknown symbol %") + static_cast<char>(s));
                throw std::runtime_error("Unknown symbol %" + std::to_string(s));
            }
        } else {
            pending.push_back(c);
        }
    }
    if (group)
        throw std::runtime_error("Unterminated optional sequence in pattern");
    flush();
}

// p is the boundary of the part not yet matched. With "%A - %N" on "X - Y - Z", %N first takes {9,
// 0}, is cut at the separator {8, 5} and keeps "Z"; the separator moves p to 5, and %A takes "X -
// Y".
void filenameMetadata::impl::parse(const uniString::utf8 &text) {
    data.assignFromUtf8(text, false);

    auto leading = [this](std::size_t p) { return toText(uniString::utf32(data.substr(0, p))); };

    std::size_t p = data.size();
    bool haveE = !parseStack.empty();
    stateList::iterator e = haveE ? std::prev(parseStack.end()) : parseStack.end();
    bool haveN = haveE && e != parseStack.begin();
    stateList::iterator n = haveN ? std::prev(e) : parseStack.end();
    // Goes on with n rather than the element right before e, so groups that the cutting loop
    // passed over are not tried again. n is usable only while haveN holds.
    auto stepBack = [&]() {
        e = n;
        haveE = haveN;
        haveN = haveE && e != parseStack.begin();
        if (haveN)
            n = std::prev(e);
    };

    while (haveE) {
        if (p == 0)
            throwEx<std::runtime_error>("Premature end of data (" +
                                        describeStackRange(parseStack.begin(), e) + ")");
        range r = (*e)->findRange(data, p, 0);
        if (notFound(r, 0)) {
            if ((*e)->optional()) {
                stepBack();
                continue;
            }
            throwEx<std::runtime_error>("Parse error, symbol not found (" +
                                        describeStackRange(parseStack.begin(), e) + ") (" + leading(p) + ")");
        }
        if (r.nearEdge != p)
            throwEx<std::runtime_error>("Parse error, data skipped to find symbol (" +
                                        describeStackRange(parseStack.begin(), e) + ") (" + leading(p) + ")");

        // An element of open length ends where its predecessor begins.
        while (!(*e)->finite() && haveN) {
            // The search starts at p, not at r.farEdge, because the open element may have
            // swallowed its predecessor's text.
            range nr = (*n)->findRange(data, p, 0);
            // With "%A%N" on "abc" both start at 3, so %A is searched again from 2 and %N keeps
            // just "c".
            if (nr.nearEdge == p && !(*n)->finite())
                nr = (*n)->findRange(data, p - 1, 0);
            if (nr.nearEdge > r.farEdge) {
                r.farEdge = nr.nearEdge;
                break;
            }
            if (notFound(nr, 0) && (*n)->optional()) {
                // Pass the absent group over for good.
                haveN = n != parseStack.begin();
                if (haveN)
                    --n;
                continue;
            }
            break;
        }

        (*e)->setFromRange(data, r);
        p = r.farEdge;
        stepBack();
    }
    // Text left before the first element is an error: "%#" on "a12" leaves p at 1.
    if (p != 0)
        throwEx<std::runtime_error>("Data extends beyond pattern (" + leading(p) + ")");

    // Reporting into a fresh map and swapping it in keeps keys of the previous text from
    // lingering.
    tokenMap found;
    for (const parseState *s : parseStack)
        s->reportValue(found);
    tokens.swap(found);
}

filenameMetadata::filenameMetadata() : m_impl(new impl) {}

filenameMetadata::~filenameMetadata() { delete m_impl; }

// Takes over the pointer and leaves other without one; its accessors then throw std::logic_error
// until it is assigned from a live object.
filenameMetadata::filenameMetadata(filenameMetadata &&other) noexcept : m_impl(other.m_impl) {
    other.m_impl = nullptr;
}

filenameMetadata &filenameMetadata::operator=(filenameMetadata &&other) noexcept {
    if (this != &other) {
        delete m_impl;
        m_impl = other.m_impl;
        other.m_impl = nullptr;
    }
    return *this;
}

void filenameMetadata::setPattern(const uniString::utf8 &pattern) {
    if (!m_impl)
        throw std::logic_error("setPattern internal impl object is null");
    m_impl->setPattern(pattern);
}

void filenameMetadata::parse(const uniString::utf8 &text) {
    if (!m_impl)
        throw std::logic_error("parse internal impl object is null");
    m_impl->parse(text);
}

// The reference shows the live map: a later parse, deleteToken or operator[] changes what it
// holds.
const std::map<uniString::utf8, uniString::utf8> &filenameMetadata::getTokens() const {
    if (!m_impl)
        throw std::logic_error("getTokens internal impl object is null");
    return m_impl->tokens;
}

std::size_t filenameMetadata::countTokens() const {
    if (!m_impl)
        throw std::logic_error("countTokens internal impl object is null");
    return m_impl->tokens.size();
}

void filenameMetadata::deleteToken(const uniString::utf8 &key) {
    if (!m_impl)
        throw std::logic_error("deleteToken internal impl object is null");
    m_impl->tokens.erase(key);
}

// A missing key is added with an empty value, which countTokens then counts. The reference is
// valid until the next successful parse or a deleteToken of that key.
uniString::utf8 &filenameMetadata::operator[](const uniString::utf8 &key) {
    if (!m_impl)
        throw std::logic_error("operator[] internal impl object is null");
    return m_impl->tokens[key];
}
