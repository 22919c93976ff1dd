/*
 * Spot-checks small utilities: GetMd5Sum against fixed digests, WorkList as a FIFO whose Pop
 * yields an empty optional when nothing is queued, and ObjectId parsing, formatting and
 * generation.
 */
#include "common/md5.h"
#include "common/object_id.h"
#include "common/work_list.h"

#include <gtest/gtest.h>

#include <set>

namespace kor {
namespace {

TEST(GetMd5Sum, KnownDigests) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"admin", "21232f297a57a5a743894a0e4a801fc3"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
    };
    // The last case holds an embedded NUL, so the digest must cover all three bytes of the string.
    for (const auto& [input, digest] : cases) EXPECT_EQ(GetMd5Sum(input), digest) << input;
}

TEST(WorkList, FifoAndEmptyPop) {
    WorkList<std::string> list;
    EXPECT_FALSE(list.Pop().has_value());
    EXPECT_EQ(list.Len(), 0u);
    list.Push("a");
    list.Push("b");
    EXPECT_EQ(list.Len(), 2u);
    EXPECT_EQ(list.Pop(), "a");
    EXPECT_EQ(list.Pop(), "b");
    EXPECT_FALSE(list.Pop().has_value());
    EXPECT_EQ(list.Len(), 0u);
}

TEST(ObjectId, HexForms) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"5f1a2b3c4d5e6f7a8b9c0d1e", true},  {"5F1A2B3C4D5E6F7A8B9C0D1E", true},
        {"5f1a2b3c4d5e6f7a8b9c0d1", false},  {"5f1a2b3c4d5e6f7a8b9c0d1e0", false},
        {"5f1a2b3c4d5e6f7a8b9c0d1g", false}, {"", false},
    };
    // FromHex takes exactly 24 hex digits in either case and formats them back in lower case; 23
    // or 25 digits, a non-hex letter, or empty text gives no id.
    for (const auto& c : cases) {
        auto id = ObjectId::FromHex(c.text);
        EXPECT_EQ(id.has_value(), c.valid) << c.text;
        if (id) {
            EXPECT_EQ(id->Hex(), "5f1a2b3c4d5e6f7a8b9c0d1e");
        }
    }
    // A default-made id is empty and formats as empty text.
    EXPECT_EQ(ObjectId().Hex(), "");
    EXPECT_TRUE(ObjectId().empty());
}

TEST(ObjectId, NewIdsAreDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(ObjectId::New().Hex());
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace kor
