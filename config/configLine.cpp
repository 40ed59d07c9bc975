// Reading and taking apart configuration lines. Knows no option: what a key means is left to the callers.
#include "config/configLine.h"

#include "foundation/stringUtil.h"

#include <cstdlib>

using uniString::utf8;

namespace configLine {

namespace {

utf8 trimmed(const utf8 &text) { return stringUtil::stripChar(text, &stringUtil::myspace, true, true); }

// The "_N" suffix as a C conversion reads it (leading number, else 0), saturating so that a long run of
// digits cannot wrap into range.
long long suffixNumber(const utf8 &piece) { return std::strtoll(trimmed(piece).chars(), nullptr, 10); }

} // namespace

// The size is tested before getc, so at the limit no byte is taken from the file and lost. A last
// line without a line feed is still returned; false means that not one byte was read.
bool read(std::FILE *f, utf8 &line) {
    line.clear();
    // Kept as int so that a 0xFF byte stays distinct from EOF.
    int c;
    while (line.size() < maxRead && (c = std::getc(f)) != EOF) {
        line.push_back(static_cast<unsigned char>(c));
        if (c == '\n')
            break;
    }
    return !line.empty();
}

utf8 withoutLineEnd(const utf8 &line) {
    utf8 out = line;
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n'))
        out.pop_back();
    return out;
}

examined examine(const utf8 &line) {
    examined e;
    std::size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
        ++start;
    e.start = start;
    if (start == line.size() || line[start] == '#' || line[start] == ';' || line[start] == '[')
        return e;
    // A carriage return separates too, which is why the line end must be gone by now: "word\r"
    // would become a statement with an empty value instead of noSeparator.
    const std::size_t sep = line.find_first_of("=\r", start);
    if (sep == utf8::npos) {
        e.kind = lineKind::noSeparator;
        return e;
    }
    e.kind = lineKind::statement;
    e.separator = sep;
    e.keyText = line.substr(start, sep - start);
    // Only keyText loses the mark; start and separator remain positions in the unchanged line.
    if (e.keyText.size() > 2 && e.keyText[0] == 0xEF && e.keyText[1] == 0xBB && e.keyText[2] == 0xBF)
        e.keyText.erase(0, 3);
    return e;
}

// "Name_2" gives key "name" and index 2. Pieces after the second are ignored, so "a_b_3" gives key
// "a" and index 0.
indexedKey splitKey(const utf8 &keyText) {
    indexedKey k;
    utf8 base = keyText;
    if (keyText.find('_') != utf8::npos) {
        const auto pieces = stringUtil::tokenizer_if(keyText, [](unsigned char c) { return c == '_'; });
        k.suffixed = true;
        k.index = pieces.size() > 1 ? suffixNumber(pieces[1]) : 0;
        base = pieces.empty() ? utf8() : pieces[0];
    }
    k.key = stringUtil::toLower(trimmed(base));
    return k;
}

// Needs the same line that examine saw, with kind statement. The first separator counts, so
// "a=b=c" yields "b=c".
utf8 valueOf(const utf8 &line, const examined &e) { return trimmed(line.substr(e.separator + 1)); }

std::string realPath(const utf8 &name) {
    // Given a null buffer, realpath allocates the result, which must be freed once copied.
    char *resolved = ::realpath(name.chars(), nullptr);
    if (!resolved)
        return name.toStdString();
    std::string path(resolved);
    std::free(resolved);
    return path;
}

bool wholeNumber(const utf8 &value, bool decimal) {
    const std::string v = value.toStdString();
    std::size_t i = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
    std::size_t digits = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i)
        ++digits;
    if (decimal && i < v.size() && v[i] == '.')
        for (++i; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i)
            ++digits;
    // With decimal, "1.5", "5." and ".5" pass. Without it "1.5" stops at the point and fails, as
    // do "12k", a lone sign and empty text.
    return digits > 0 && i == v.size();
}

} // namespace configLine
