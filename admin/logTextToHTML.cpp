// logTextToHTML: one pass over a block, byte by byte. Lines look like "time TAB TYPE TAB message"; the
// banner is four lines whose message starts with "**", followed by the first real line. Skip mode and its
// line count start afresh with every block.
#include "admin/logTextToHTML.h"

using uniString::utf8;

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

const char *levelMark(unsigned char c) {
    switch (c) {
    case 'D':
        return "<b class=\"d\">D";
    case 'E':
        return "<b class=\"e\">E";
    case 'W':
        return "<b class=\"w\">W";
    case 'I':
        return "<b class=\"i\">I";
    default:
        return nullptr;
    }
}

void appendEscaped(utf8 &out, unsigned char c) {
    switch (c) {
    case '<':
        out += "&lt;";
        break;
    case '>':
        out += "&gt;";
        break;
    case '&':
        out += "&amp;";
        break;
    case '\'':
        out += "&apos;";
        break;
    case '"':
        out += "&quot;";
        break;
    default:
        out += c;
    }
}

} // namespace

utf8 logTextToHTML(const unsigned char *block, int n, char &previousLastByte, bool &markOpen) {
    utf8 out;
    out.reserve(static_cast<std::size_t>(n) + n / 4);
    bool skip = false;
    int lineEnds = 0;
    const auto before = [&](int j) -> unsigned char {
        return j == 0 ? static_cast<unsigned char>(previousLastByte) : block[j - 1];
    };
    int j = 0;
    for (; j < n; ++j) {
        const unsigned char c = block[j];
        if (c == 0)
            break;
        // The banner's "**" opens its line's message; one inside a message (a title, say) hides nothing.
        if (c == '*' && j + 1 < n && block[j + 1] == '*' && before(j) == '\t') {
            skip = true;
            continue;
        }
        if (c == '\n') {
            if (skip) {
                ++lineEnds;
            } else if ((j + 1 < n && isDigit(block[j + 1])) || j == n - 1) {
                if (markOpen)
                    out += "</b>";
                out += '\n';
                markOpen = false;
            } else {
                out += "\n\t\t\t"; // a continuation line of a multi-line message
            }
            continue;
        }
        if (const char *mark = levelMark(c); mark && before(j) == '\t' && (!skip || c != 'I')) {
            out += mark;
            markOpen = true;
            continue;
        }
        if (skip) {
            if (lineEnds > 3 && c == '\t') {
                j += 5; // this TAB, the type word and the TAB after it
                skip = false;
                lineEnds = 0;
            }
            continue;
        }
        appendEscaped(out, c);
    }
    if (n > 0)
        previousLastByte = static_cast<char>(block[n - 1]);
    return out;
}
