// Joining the data of stored framed metadata messages: fragments in order without framing or fragment
// headers, and stored bytes that disagree with their length fields read no further than they hold.
#include "framing/framedMessage.h"
#include "framing/metadataFragments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> messages(const std::string &text, std::size_t maxPayload) {
    std::vector<unsigned char> out;
    formMetadataMessages(reinterpret_cast<const unsigned char *>(text.data()), text.size(), 0x3902,
                         maxPayload, out, 3);
    return out;
}

TEST(metadataFragments, JoinsTheFragmentsOfEveryMessage) {
    const std::string text = "<metadata><TIT2>Title</TIT2></metadata>";
    const std::vector<unsigned char> three = messages(text, 6 + text.size() / 3 + 1);
    ASSERT_EQ(three.size(), text.size() + 3 * (6 + 7));
    EXPECT_EQ(metadataFragments::joinedData(three), text);
    EXPECT_EQ(metadataFragments::joinedData(messages(text, 4000)), text);
    EXPECT_EQ(metadataFragments::joinedData({}), "");
}

TEST(metadataFragments, StopsWhereTheBytesDisagreeWithTheirFraming) {
    const std::string text = "abcdefghijkl";
    std::vector<unsigned char> m = messages(text, 6 + 4); // three messages of 4 data bytes
    // The last message cut short: only the two whole ones count.
    std::vector<unsigned char> cut(m.begin(), m.end() - 2);
    EXPECT_EQ(metadataFragments::joinedData(cut), "abcdefgh");
    // A length field claiming more than is held.
    std::vector<unsigned char> lying = m;
    lying[4] = 0xFF;
    EXPECT_EQ(metadataFragments::joinedData(lying), "");
    // A byte that does not begin a message ends the walk.
    std::vector<unsigned char> garbage = m;
    garbage.insert(garbage.begin() + 17, 0x00);
    EXPECT_EQ(metadataFragments::joinedData(garbage), "abcd");
    // A message too short for a fragment header adds nothing and is stepped over.
    std::vector<unsigned char> tiny;
    formMessage(reinterpret_cast<const unsigned char *>("ab"), 2, 0x3902, tiny);
    tiny.insert(tiny.end(), m.begin(), m.end());
    EXPECT_EQ(metadataFragments::joinedData(tiny), text);
}

} // namespace
