#include "model/records.h"

#include <gtest/gtest.h>

namespace kor::model {
namespace {

// Every body must fail with its fragment somewhere in the error. Paths use dots for nested objects
// and [n] for array items, and empty or blank text fails with EOF.
TEST(TaskFromJson, RejectsWhatDoesNotDecode) {
    struct Case {
        const char* body;
        const char* errorPart;
    } cases[] = {
        {R"({"priority": -1})", "\"priority\": number out of range"},
        {R"({"priority": 1.5})", "\"priority\": expected an integer"},
        {R"({"create_time": 1e3})", "\"create_time\": expected an integer"},
        {R"({"create_time": 18446744073709551615})", "\"create_time\": number out of range"},
        {R"({"create_time": "1"})", "\"create_time\": expected an integer, got a string"},
        {R"({"id": "5f1a2b3c4d5e6f7a8b9c0d1"})", "\"id\": invalid object id"},
        {R"({"id": 5})", "\"id\": expected an object id"},
        {R"({"receiver": [1]})", "\"receiver[0]\": expected a string"},
        {R"({"playlist": {}})", "\"playlist\": expected an array"},
        {R"({"playlist": [{"id": "zz"}]})", "\"playlist[0].id\": invalid object id"},
        {R"({"playsetting": {"execute_date": "monday"}})", "\"playsetting.execute_date\": expected an array"},
        {R"({"Type": false})", "\"Type\": expected a string"},
        {R"([])", "expected an object"},
        {"", "EOF"},
        {" \n ", "EOF"},
    };
    for (const auto& c : cases) {
        auto task = FromJsonText<Task>(c.body);
        ASSERT_FALSE(task.ok()) << c.body;
        EXPECT_NE(task.error().find(c.errorPart), std::string::npos) << c.body << " gave " << task.error();
    }
    // A body cut off after a key must fail with some non-empty message.
    auto broken = FromJsonText<Task>("{\"name\": ");
    ASSERT_FALSE(broken.ok());
    EXPECT_FALSE(broken.error().empty());
}

// Empty text, null and an absent key all give an empty ObjectId. An uppercase hex id is accepted,
// and Hex() returns it lowercased.
TEST(TaskFromJson, ObjectIdsEmptyFromEmptyTextOrNull) {
    for (const char* body : {R"({"id": ""})", R"({"id": null})", R"({})"}) {
        auto task = FromJsonText<Task>(body);
        ASSERT_TRUE(task.ok()) << body << ": " << task.error();
        EXPECT_TRUE(task->Id.empty());
    }
    auto upper = FromJsonText<Task>(R"({"id": "5F1A2B3C4D5E6F7A8B9C0D1E"})");
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(upper->Id.Hex(), "5f1a2b3c4d5e6f7a8b9c0d1e");
}

// Priority accepts the full unsigned 64-bit maximum that create_time rejects above, so these two
// integer fields differ in range. The "name" pair shows that the last duplicate key wins.
TEST(TaskFromJson, KeysMatchWithoutLetterCaseAndUnknownKeysAreIgnored) {
    auto task = FromJsonText<Task>(R"({"NAME": "bell", "type": "caller", "Priority": 18446744073709551615,
                                       "PlaySetting": {"Execute_Time": "08:00:00"}, "colour": "red"})");
    ASSERT_TRUE(task.ok()) << task.error();
    EXPECT_EQ(task->Name, "bell");
    EXPECT_EQ(task->Type, "caller");
    EXPECT_EQ(task->Priority, 18446744073709551615ull);
    EXPECT_EQ(task->PlaySetting.ExecuteTime, "08:00:00");
    // Later keys overwrite earlier ones, whatever their case.
    auto twice = FromJsonText<Task>(R"({"name": "first", "Name": "second"})");
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice->Name, "second");
}

// execute_date always has seven slots. A shorter array leaves the rest empty, and items past the
// seventh are dropped without a type check, so the trailing 9 raises no error.
TEST(TaskFromJson, ExecuteDateLength) {
    auto shorter = FromJsonText<Task>(R"({"playsetting": {"execute_date": ["insert", "loop"]}})");
    ASSERT_TRUE(shorter.ok());
    EXPECT_EQ(shorter->PlaySetting.ExecuteDate, (std::array<std::string, 7>{"insert", "loop", "", "", "", "", ""}));
    auto longer = FromJsonText<Task>(
        R"({"playsetting": {"execute_date": ["1", "2", "3", "4", "5", "6", "7", "8", 9]}})");
    ASSERT_TRUE(longer.ok()) << longer.error();
    EXPECT_EQ(longer->PlaySetting.ExecuteDate, (std::array<std::string, 7>{"1", "2", "3", "4", "5", "6", "7"}));
}

// A list missing from the input stays disengaged and is written as null, while an explicit [] is
// kept and written back as [].
TEST(ListFields, NeverFilledIsNullAndEmptyIsEmpty) {
    auto absent = FromJsonText<Task>(R"({})");
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->Receiver.has_value());
    EXPECT_TRUE(ToJson(*absent).at("receiver").is_null());
    auto empty = FromJsonText<Task>(R"({"receiver": []})");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(json::serialize(ToJson(*empty).at("receiver")), "[]");
}

// Whole JSON numbers fill double fields, even though fractions are refused for integer fields.
TEST(MediaFromJson, WholeNumbersFillFloatFields) {
    auto media = FromJsonText<Media>(R"({"duration": 3, "bit_rate": 128000.5})");
    ASSERT_TRUE(media.ok()) << media.error();
    EXPECT_DOUBLE_EQ(media->Duration, 3.0);
    EXPECT_DOUBLE_EQ(media->BitRate, 128000.5);
}

TEST(FromDocument, StoredFormIsStrictAboutObjectIds) {
    auto good = FromDocument<Media>({{"_id", {{"$oid", "5f1a2b3c4d5e6f7a8b9c0d1e"}}}, {"size", 12.0}});
    ASSERT_TRUE(good.ok()) << good.error();
    EXPECT_EQ(good->Id.Hex(), "5f1a2b3c4d5e6f7a8b9c0d1e");
    EXPECT_EQ(good->Size, 12);
    auto text = FromDocument<Media>({{"_id", "5f1a2b3c4d5e6f7a8b9c0d1e"}});
    EXPECT_FALSE(text.ok());
    auto fraction = FromDocument<Media>({{"size", 1.5}});
    EXPECT_FALSE(fraction.ok());
}

// A playlist item whose id was never set cannot be stored, and the error gives the item's path.
TEST(ToDocument, RequiredObjectIdMustBeSet) {
    Task task;
    task.Playlist = std::vector<TaskItem>{TaskItem{.Type = "media"}};
    auto document = ToDocument(task);
    ASSERT_FALSE(document.ok());
    EXPECT_NE(document.error().find("playlist[0].id"), std::string::npos) << document.error();
}

}  // namespace
}  // namespace kor::model
