// Comma lists of tokens in field values: which elements a list names, and whether it is a list of names at
// all (a fold or a quote inside it is not).
#include "foundation/httpFieldList.h"

#include <gtest/gtest.h>

namespace {

TEST(httpFieldList, ElementsAndTokenLists) {
    struct Case {
        const char *value;
        bool namesClose, tokenList;
    } cases[] = {
        {"close", true, true},
        {"Keep-Alive, CLOSE", true, true},
        {",, \tclose\t ,", true, true},
        {"", false, true},
        {"closed, x-close", false, true},
        {"keep-alive close", false, false}, // a folded line joined by a space
        {"\"close\"", false, false},
        {"close;x", false, false},
        {"TE, a b", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(httpFieldList::hasElement(c.value, "close"), c.namesClose) << c.value;
        EXPECT_EQ(httpFieldList::isTokenList(c.value), c.tokenList) << c.value;
    }
}

} // namespace
