// Test-only: the table of peer texts every text entry is tried with (ASCII, Latin-1 bytes, UTF-8 of two,
// three and four bytes, and the invalid sequences a peer may send), each with the UTF-8 the server must keep.
// Printable throughout and free of quotes, so it can stand in a head, a title block or a query.
#pragma once

#include <string>
#include <vector>

namespace testKit {

struct peerTextCase {
    const char *what;
    std::string sent;  // the bytes the peer sends
    std::string shown; // the UTF-8 every output carries
};

inline const std::vector<peerTextCase> &peerTextCases() {
    static const std::vector<peerTextCase> cases = {
        {"Ascii", "Plain Text 42", "Plain Text 42"},
        {"Latin1Bytes", "Caf\xe9 \xfc\xdf", "Caf\xc3\xa9 \xc3\xbc\xc3\x9f"},
        {"TwoByteUtf8", "Caf\xc3\xa9 \xc3\xbc", "Caf\xc3\xa9 \xc3\xbc"},
        {"ThreeByteUtf8", "\xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "\xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
        {"FourByteUtf8", "Song \xf0\x9f\x8e\xb5", "Song \xf0\x9f\x8e\xb5"},
        {"LoneContinuationByte", std::string("A\xa9") + "B", std::string("A\xc2\xa9") + "B"},
        {"OverlongForm", std::string("x\xc0\xaf") + "y", std::string("x\xc3\x80\xc2\xaf") + "y"},
        {"EncodedSurrogate", "s\xed\xb2\xa9", "s\xc3\xad\xc2\xb2\xc2\xa9"},
        {"AboveU10FFFF", "h\xf4\xa1\xa2\xa3", "h\xc3\xb4\xc2\xa1\xc2\xa2\xc2\xa3"},
        {"CutShort", "Cut \xe6\xa5", "Cut \xc3\xa6\xc2\xa5"},
    };
    return cases;
}

} // namespace testKit
