// Builders of framed messages: layout, limits, leftovers, refusals and metadata fragments.
#include "framing/framedMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Neighbouring bytes differ (3, 10, 17 and so on) and the sequence repeats after 256, so a
// shifted, lost or doubled byte shows up in a comparison.
bytes pattern(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

// Checks one message at data[0..] and returns its payload.
bytes checkMessage(const unsigned char *data, size_t avail, unsigned short type) {
    // Seven is the fixed cost of a message: six header bytes and one closing zero. ASSERT can't be
    // used in a function that returns a value, so the plain checks that follow keep the reads
    // within avail.
    EXPECT_GE(avail, 7u);
    if (avail < 7)
        return {};
    EXPECT_EQ(data[0], 0x5A);
    EXPECT_EQ(data[1], 0x00);
    EXPECT_EQ((data[2] << 8) | data[3], type);
    // The length is big-endian and counts the payload alone. For 00 04 the payload sits at 6 to 9
    // and the closing zero at 10.
    size_t n = (size_t(data[4]) << 8) | data[5];
    EXPECT_GE(avail, n + 7);
    if (avail < n + 7)
        return {};
    EXPECT_EQ(data[6 + n], 0x00);
    return bytes(data + 6, data + 6 + n);
}

// The limit comes from the total: 16377 payload bytes plus 7 make 16384. Anything longer is
// refused whole and never cut.
TEST(FramedMessage, WholeMessageCarriesPayloadOrRefusesAboveLimit) {
    struct Case {
        size_t length;
        bool fits;
    } cases[] = {{0, true}, {1, true}, {16377, true}, {16378, false}, {70000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        const bytes payload = pattern(c.length);
        // Bytes already in the output prove two things: a message is appended behind them, and a
        // refusal leaves the vector as it was.
        bytes out = {0x11, 0x22};
        if (!c.fits) {
            try {
                formMessage(payload.data(), payload.size(), 0x7000, out);
                ADD_FAILURE() << "no throw";
            } catch (const std::runtime_error &e) {
                EXPECT_EQ(std::string(e.what()),
                          "formMessage message payload " + std::to_string(c.length) + " is too big");
            }
            EXPECT_EQ(out, (bytes{0x11, 0x22}));
            continue;
        }
        formMessage(payload.data(), payload.size(), 0x7000, out);
        ASSERT_EQ(out.size(), 2 + c.length + 7);
        EXPECT_EQ(checkMessage(out.data() + 2, out.size() - 2, 0x7000), payload);
    }
    bytes empty;
    formMessage(nullptr, 0, 0xABCD, empty);
    EXPECT_EQ(empty, (bytes{0x5A, 0x00, 0xAB, 0xCD, 0x00, 0x00, 0x00}));
    bytes largest;
    // The temporary vector lives until the end of the full statement, so its pointer stays valid
    // during the call.
    formMessage(pattern(16377).data(), 16377, 0x7000, largest);
    EXPECT_EQ(largest.size(), 16384u);
}

// The payload carried is the smallest of the length, maxPayload and 16377, and in the buffer form
// also the buffer size less 7: 1000 gives 993. With no room for even one payload byte nothing is
// written and the full length is returned. An empty payload with room still makes an empty
// message, so a return of 0 alone doesn't prove that something was written.
TEST(FramedMessage, ChunkBuildersCarryWhatFitsAndReturnTheRest) {
    struct Case {
        size_t length;
        size_t maxPayload;
        size_t bufferSize; // for the buffer form only
        size_t carried;    // SIZE_MAX: nothing written
        size_t bufferCarried;
    };
    // SIZE_MAX can't be a real payload size here, so it's free to stand for "no message", which
    // differs from 0, an empty message.
    const size_t none = SIZE_MAX;
    const Case cases[] = {
        {20000, 16377, 16384, 16377, 16377},
        {20000, 256, 16384, 256, 256},
        {100, 256, 16384, 100, 100},
        {1000, 0, 16384, none, none},
        {0, 0, 16384, none, none},
        {0, 256, 16384, 0, 0},
        {20000, 16377, 1000, 16377, 993},
        {50, 256, 6, 50, none},
        {50, 256, 7, 50, none},
        {50, 256, 8, 50, 1}, // beyond the 16-bit length field's sound limit
        {20000, 20000, 30000, 16377, 16377},
        {70000, 70000, 80000, 16377, 16377},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + " max " + std::to_string(c.maxPayload) +
                     " buffer " + std::to_string(c.bufferSize));
        const bytes payload = pattern(c.length);

        bytes out = {0x42};
        size_t left = formMessageChunk(payload.data(), c.length, c.maxPayload, 0x1051, out);
        if (c.carried == none) {
            EXPECT_EQ(left, c.length);
            EXPECT_EQ(out, bytes{0x42});
        } else {
            EXPECT_EQ(left, c.length - c.carried);
            ASSERT_EQ(out.size(), 1 + c.carried + 7);
            EXPECT_EQ(checkMessage(out.data() + 1, out.size() - 1, 0x1051),
                      bytes(payload.begin(), payload.begin() + c.carried));
        }

        // Four spare bytes lie behind the size passed in. When a message fills its buffer, as 993
        // + 7 = 1000 does, the byte checked after it is the first spare one, so an overrun is
        // noticed.
        bytes buffer(c.bufferSize + 4, 0xEE);
        left = formMessageChunkToBuffer(payload.data(), c.length, c.maxPayload, 0x1051, buffer.data(),
                                        c.bufferSize);
        if (c.bufferCarried == none) {
            EXPECT_EQ(left, c.length);
            EXPECT_EQ(buffer, bytes(c.bufferSize + 4, 0xEE));
        } else {
            EXPECT_EQ(left, c.length - c.bufferCarried);
            EXPECT_EQ(checkMessage(buffer.data(), c.bufferSize, 0x1051),
                      bytes(payload.begin(), payload.begin() + c.bufferCarried));
            // nothing beyond the message is touched
            EXPECT_EQ(buffer[c.bufferCarried + 7], 0xEE);
        }
    }
}

TEST(FramedMessage, LongPayloadFramedChunkByChunkRejoins) {
    const bytes payload = pattern(40000);
    bytes out;
    // left is both the loop condition and the way to the next chunk: the start is the payload size
    // minus left. 40000 bytes go out as 16377, 16377 and 7246. The loop ends because each call
    // with this limit carries at least one byte.
    size_t left = payload.size();
    while (left)
        left = formMessageChunk(payload.data() + payload.size() - left, left, 16377, 0x1051, out);
    bytes joined;
    size_t pos = 0, messages = 0;
    while (pos < out.size()) {
        bytes piece = checkMessage(out.data() + pos, out.size() - pos, 0x1051);
        joined.insert(joined.end(), piece.begin(), piece.end());
        // The step is at least 7 even if checkMessage returns nothing, so damaged output can't
        // make this loop endless.
        pos += piece.size() + 7;
        ++messages;
    }
    EXPECT_EQ(messages, 3u);
    EXPECT_EQ(joined, payload);
}

// The text is passed with its terminating zero, which belongs to the payload and is counted: "ACK"
// has length 4. The second zero in the expected bytes is the one that closes the message.
TEST(FramedMessage, RepliesAreTextPlusOneZeroByte) {
    struct Case {
        std::string text;
        unsigned short type;
        bytes expected;
    } cases[] = {
        {"ACK", 0x1002, {0x5A, 0x00, 0x10, 0x02, 0x00, 0x04, 'A', 'C', 'K', 0x00, 0x00}},
        {"ACK:2.1:Allow", 0x1001, {0x5A, 0x00, 0x10, 0x01, 0x00, 0x0E, 'A', 'C', 'K',  ':', '2',
                                   '.',  '1',  ':',  'A',  'l',  'l',  'o', 'w', 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto *text = reinterpret_cast<const unsigned char *>(c.text.c_str());
        // Left uninitialised, so only as many bytes as expected are compared; the return of 0
        // shows that the whole text was carried.
        unsigned char buffer[16384];
        EXPECT_EQ(formMessageChunkToBuffer(text, c.text.size() + 1, 16377, c.type, buffer, sizeof buffer),
                  0u);
        EXPECT_EQ(bytes(buffer, buffer + c.expected.size()), c.expected);
        bytes out;
        formMessage(text, c.text.size() + 1, c.type, out);
        EXPECT_EQ(out, c.expected);
    }
}

// A metadata payload starts with three big-endian 16-bit numbers, in the order id, span, index,
// and the data follows.
struct Fragment {
    unsigned id, span, index;
    bytes data;
};

std::vector<Fragment> splitFragments(const bytes &out, unsigned short type) {
    std::vector<Fragment> result;
    size_t pos = 0;
    while (pos < out.size()) {
        bytes p = checkMessage(out.data() + pos, out.size() - pos, type);
        // The six header bytes are read by index below, so a shorter payload has to end the walk
        // first.
        if (p.size() < 6) {
            ADD_FAILURE() << "fragment without header";
            break;
        }
        result.push_back({unsigned(p[0] << 8 | p[1]), unsigned(p[2] << 8 | p[3]), unsigned(p[4] << 8 | p[5]),
                          bytes(p.begin() + 6, p.end())});
        pos += p.size() + 7;
    }
    return result;
}

TEST(FramedMessage, MetadataCutIntoNumberedFragmentsThatRejoin) {
    // span is the length divided by the capacity, rounded up, where the capacity is the payload
    // limit less six header bytes. With 256 that is 250, so 250 bytes need one fragment and 251
    // need two. Empty metadata gives no message at all.
    struct Case {
        size_t length;
        size_t maxPayload;
        unsigned span;
    } cases[] = {
        {0, 256, 0},
        {250, 256, 1},             // exactly one capacity
        {251, 256, 2},             // one byte more
        {2 * 16371 + 1, 16377, 3}, // first two full, third the rest
        {3 * 16371, 16377, 3},     // three full
        {16372, 20000, 2},         // a larger limit counts as 16377
        {65535, 7, 65535},         // one byte per fragment, the most fragments the field holds
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + " max " + std::to_string(c.maxPayload));
        const bytes payload = pattern(c.length);
        bytes out;
        formMetadataMessages(payload.data(), c.length, 0x3902, c.maxPayload, out, 1);
        auto fragments = splitFragments(out, 0x3902);
        ASSERT_EQ(fragments.size(), c.span);
        // Repeats the builder's rule: the limit is capped before the header is taken off, so 20000
        // gives 16371 and a payload of 16372 needs a second fragment.
        const size_t capacity = std::min<size_t>(c.maxPayload, 16377) - 6;
        bytes joined;
        for (size_t i = 0; i < fragments.size(); ++i) {
            EXPECT_EQ(fragments[i].id, 1u);
            EXPECT_EQ(fragments[i].span, c.span);
            EXPECT_EQ(fragments[i].index, i + 1);
            // Each fragment but the last must be full; a looser split could rejoin correctly and
            // go unnoticed.
            if (i + 1 < fragments.size()) {
                EXPECT_EQ(fragments[i].data.size(), capacity);
            }
            joined.insert(joined.end(), fragments[i].data.begin(), fragments[i].data.end());
        }
        EXPECT_EQ(joined, payload);
    }
}

// A limit of 6 holds the fragment header and no data. The count must fit 16 bits: 65536 bytes at
// one per fragment is one too many, and 131071 at two per fragment rounds up to 65536 as well.
TEST(FramedMessage, MetadataRefusedWhenNoRoomOrTooManyFragments) {
    struct Case {
        size_t length;
        size_t maxPayload;
        const char *message;
    } cases[] = {
        {10, 6, "formMetadataMessages maximum payload 6 leaves no room for metadata"},
        {10, 0, "formMetadataMessages maximum payload 0 leaves no room for metadata"},
        {65536, 7, "formMetadataMessages metadata payload 65536 needs more than 65535 fragments"},
        {2 * 65535 + 1, 8, "formMetadataMessages metadata payload 131071 needs more than 65535 fragments"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const bytes payload = pattern(c.length);
        // The marker byte shows that the refusal comes before anything is appended, so a caller
        // never finds part of a fragment series in its output.
        bytes out = {0x99};
        try {
            formMetadataMessages(payload.data(), c.length, 0x3902, c.maxPayload, out, 1);
            ADD_FAILURE() << "no throw";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(out, bytes{0x99});
    }
}

} // namespace
