// One contract for every engine: the same operations give the same results
// and the same error texts. SQLite always runs; MongoDB runs when
// KOR_TEST_MONGO_URI names a server.
#include "common/object_id.h"
#include "db/store.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace kor::db {
namespace {

namespace json = boost::json;

// Joins the serialised value of key from each document with a trailing space, so the five seeded
// documents in store order give "1 2 3 4 5 " and no match gives an empty string; at() throws if a
// document lacks the key.
std::string Ids(const std::vector<Document>& documents, const char* key = "n") {
    std::string out;
    for (const auto& d : documents) out += json::serialize(d.at(key)) + " ";
    return out;
}

// Builds the object with the single key "$oid" that the stores use to hold an ObjectId, as the _id
// checks read it.
json::object Oid(const std::string& hex) { return {{"$oid", hex}}; }

// Runs every test once per engine name; the fixture opens that engine, seeds a fresh collection,
// and removes its documents afterwards.
class StoreContract : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "sqlite") {
            auto engine = OpenSqlite((dir_ / "contract.db").string());
            ASSERT_TRUE(engine.ok()) << engine.error();
            engine_ = *engine;
        } else {
            const char* uri = std::getenv("KOR_TEST_MONGO_URI");
            // GTEST_SKIP returns from SetUp and skips the body, so session_ is never set and
            // TearDown's guard leaves it alone.
            if (!uri || !*uri) GTEST_SKIP() << "KOR_TEST_MONGO_URI is not set";
            auto engine = OpenMongo(uri);
            ASSERT_TRUE(engine.ok()) << engine.error();
            engine_ = *engine;
        }
        session_ = engine_->NewSession();
        // A collection of its own per test, so MongoDB runs start clean.
        collection_ = "contract_";
        collection_ += ObjectId::New().Hex();
        // Seeds n = 1..5: odd n get group "odd", each gets its own tag tN plus "all", and only n =
        // 3 gets "extra", which the $exists cases rely on.
        for (int n = 1; n <= 5; ++n) {
            Document d{{"n", n},
                       {"name", "Item " + std::to_string(n)},
                       {"group", n % 2 ? "odd" : "even"},
                       {"tags", json::array{"t" + std::to_string(n), "all"}}};
            if (n == 3) d["extra"] = true;
            ASSERT_TRUE(session_->Insert(collection_, d).ok());
        }
    }

    void TearDown() override {
        // An empty filter with many set removes every document; the result is ignored.
        if (session_) (void)session_->Remove(collection_, {}, true);
    }

    // Fails the test on a store error but still returns an empty list, so Ids can run and show the
    // mismatch.
    std::vector<Document> Find(const Document& filter, const FindOptions& options = {}) {
        auto found = session_->Find(collection_, filter, options);
        EXPECT_TRUE(found.ok()) << found.error();
        return found.ok() ? *found : std::vector<Document>{};
    }

    test::TempDir dir_;
    std::shared_ptr<Engine> engine_;
    std::unique_ptr<Session> session_;
    std::string collection_;
};

TEST_P(StoreContract, InsertPutsANewIdFirst) {
    auto first = session_->FindOne(collection_, {{"n", 1}});
    ASSERT_TRUE(first.ok());
    // The store adds an _id to a document that has none and places it as the first key.
    ASSERT_EQ(first->begin()->key(), "_id");
    EXPECT_TRUE(ObjectId::FromHex(std::string(first->at("_id").at("$oid").as_string())).has_value());
    EXPECT_EQ(Ids(Find({})), "1 2 3 4 5 ") << "natural order is insertion order";
}

TEST_P(StoreContract, FiltersSelectTheSameDocuments) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"group":"odd"})", "1 3 5 "},
        {R"({"tags":"t2"})", "2 "},
        {R"({"tags":"all","group":"even"})", "2 4 "},
        {R"({"n":{"$in":[2,5,9]}})", "2 5 "},
        {R"({"n":{"$nin":[2,5]}})", "1 3 4 "},
        {R"({"group":{"$ne":"odd"}})", "2 4 "},
        {R"({"extra":{"$exists":true}})", "3 "},
        {R"({"extra":{"$exists":false},"n":{"$in":[3,4]}})", "4 "},
        {R"({"name":{"$regex":"item 4","$options":"i"}})", "4 "},
        {R"({"name":{"$regex":"item 4"}})", ""},
        {R"({"missing":null})", "1 2 3 4 5 "},
        {R"({"n":"1"})", ""},
    };
    // Each case pairs a filter in JSON text with the n values it must select. The cases cover
    // matching a value inside an array, $in, $nin, $ne and $exists, and $regex with and without
    // the case-insensitive option. They also cover a null value matching absent fields, and the
    // text "1" not matching the number 1.
    for (const auto& [filter, expected] : cases)
        EXPECT_EQ(Ids(Find(json::parse(filter).as_object())), expected) << filter;
}

TEST_P(StoreContract, FindByObjectIdAndLimitsAndSorts) {
    auto third = session_->FindOne(collection_, {{"n", 3}});
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(Ids(Find({{"_id", third->at("_id")}})), "3 ");
    EXPECT_EQ(Ids(Find({{"_id", Oid(ObjectId::New().Hex())}})), "");
    auto first = session_->FindOne(collection_, {{"n", 1}});
    ASSERT_TRUE(first.ok());
    const json::array some{third->at("_id"), Oid(ObjectId::New().Hex()), first->at("_id"), third->at("_id")};
    EXPECT_EQ(Ids(Find({{"_id", {{"$in", some}}}})), "1 3 ") << "store order, each once, unknown ids skipped";
    EXPECT_EQ(Ids(Find({{"_id", {{"$in", some}}}, {"n", 3}})), "3 ");
    EXPECT_EQ(Ids(Find({{"_id", {{"$in", json::array{}}}}})), "");
    EXPECT_EQ(Ids(Find({{"_id", {{"$nin", json::array{third->at("_id")}}}}})), "1 2 4 5 ");

    // Sorting by group ascending puts "even" before "odd", and within each group n descends: 4 2,
    // then 5 3 1.
    EXPECT_EQ(Ids(Find({}, {.sort = {{"group", 1}, {"n", -1}}})), "4 2 5 3 1 ");
    EXPECT_EQ(Ids(Find({}, {.sort = {{"n", -1}}, .limit = 2})), "5 4 ");
    auto projected = Find({{"n", 2}}, {.fields = {"name"}});
    ASSERT_EQ(projected.size(), 1u);
    // A projection keeps the named fields plus _id, so two keys remain.
    EXPECT_EQ(projected[0].size(), 2u);
    EXPECT_TRUE(projected[0].contains("_id"));
    EXPECT_EQ(projected[0].at("name"), "Item 2");
}

TEST_P(StoreContract, CountsAndMisses) {
    EXPECT_EQ(*session_->Count(collection_, {{"group", "odd"}}), 3);
    EXPECT_EQ(*session_->Count(collection_, {{"group", "none"}}), 0);
    auto missing = session_->FindOne(collection_, {{"n", 42}});
    ASSERT_FALSE(missing.ok());
    // A missing single document is an error with the text "not found", not an empty value.
    EXPECT_EQ(missing.error(), "not found");
}

TEST_P(StoreContract, UpdatesOneOrMany) {
    // With many false, only the first match in store order changes, here n = 1.
    auto one = session_->Update(collection_, {{"group", "odd"}}, {{"flag", "x"}}, false);
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_EQ(*one, 1);
    EXPECT_EQ(Ids(Find({{"flag", "x"}})), "1 ");
    // A dotted key is written so that the same dotted key in a filter then finds it.
    auto many = session_->Update(collection_, {{"group", "odd"}}, {{"flag", "y"}, {"sub.key", 7}}, true);
    ASSERT_TRUE(many.ok());
    EXPECT_EQ(*many, 3);
    EXPECT_EQ(Ids(Find({{"sub.key", 7}})), "1 3 5 ");
    // No match is "not found" when many is false, but a count of 0 when it is true; Remove keeps
    // the same rule.
    auto none = session_->Update(collection_, {{"n", 42}}, {{"flag", "z"}}, false);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "not found");
    EXPECT_EQ(*session_->Update(collection_, {{"n", 42}}, {{"flag", "z"}}, true), 0);
}

TEST_P(StoreContract, UpsertInsertsThenUpdates) {
    // The first call inserts under the given _id. The second changes name but keeps pid, which it
    // does not mention, and keeps the key order of the first insert.
    ASSERT_TRUE(session_->Upsert(collection_, {{"_id", "dev-1"}}, {{"name", "A"}, {"type", "device"}, {"pid", ""}}).ok());
    ASSERT_TRUE(session_->Upsert(collection_, {{"_id", "dev-1"}}, {{"name", "B"}, {"type", "device"}}).ok());
    auto node = session_->FindOne(collection_, {{"_id", "dev-1"}});
    ASSERT_TRUE(node.ok());
    EXPECT_EQ(json::serialize(*node), R"({"_id":"dev-1","name":"B","type":"device","pid":""})");
    EXPECT_EQ(*session_->Count(collection_, {}), 6);
}

TEST_P(StoreContract, ReplaceKeepsTheId) {
    auto before = session_->FindOne(collection_, {{"n", 2}});
    ASSERT_TRUE(before.ok());
    ASSERT_TRUE(session_->Replace(collection_, {{"n", 2}}, {{"n", 20}, {"name", "new"}}).ok());
    auto after = session_->FindOne(collection_, {{"n", 20}});
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->at("_id"), before->at("_id"));
    EXPECT_FALSE(after->contains("group")) << "fields absent from the replacement are gone";
    auto missing = session_->Replace(collection_, {{"n", 42}}, {{"n", 1}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "not found");
}

TEST_P(StoreContract, RemovesOneOrMany) {
    EXPECT_EQ(*session_->Remove(collection_, {{"group", "even"}}, false), 1);
    EXPECT_EQ(Ids(Find({})), "1 3 4 5 ");
    // $in matches n of 1 and 5, and both go because many is true.
    EXPECT_EQ(*session_->Remove(collection_, {{"n", {{"$in", {1, 5}}}}}, true), 2);
    EXPECT_EQ(Ids(Find({})), "3 4 ");
    auto none = session_->Remove(collection_, {{"n", 42}}, false);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "not found");
    EXPECT_EQ(*session_->Remove(collection_, {{"n", 42}}, true), 0);
}

TEST_P(StoreContract, UniqueSparseIndex) {
    ASSERT_TRUE(session_->EnsureUniqueSparseIndex(collection_, "code").ok());
    ASSERT_TRUE(session_->EnsureUniqueSparseIndex(collection_, "code").ok());
    EXPECT_TRUE(session_->Insert(collection_, {{"code", "A"}}).ok());
    auto duplicate = session_->Insert(collection_, {{"code", "A"}});
    ASSERT_FALSE(duplicate.ok());
    // Both engines must give this error text, with database korsrv, the collection name and the
    // index name code_1.
    EXPECT_EQ(duplicate.error(), "E11000 duplicate key error collection: korsrv." + collection_ + " index: code_1");
    // The unique index also holds on update, with the same error text, and "A" stays on one
    // document only.
    auto viaUpdate = session_->Update(collection_, {{"n", 1}}, {{"code", "A"}}, false);
    ASSERT_FALSE(viaUpdate.ok());
    EXPECT_EQ(viaUpdate.error(), duplicate.error());
    EXPECT_EQ(*session_->Count(collection_, {{"code", "A"}}), 1);
}

TEST_P(StoreContract, DuplicateIdIsRefused) {
    const Document d{{"_id", "same"}, {"n", 100}};
    ASSERT_TRUE(session_->Insert(collection_, d).ok());
    auto again = session_->Insert(collection_, d);
    ASSERT_FALSE(again.ok());
    // The _id key has its own unique index, named _id_ in the error.
    EXPECT_EQ(again.error(), "E11000 duplicate key error collection: korsrv." + collection_ + " index: _id_");
}

// Range operators, $or, an $in that is not an array, and a regex that does not compile must all be
// refused as errors rather than ignored.
TEST_P(StoreContract, UnsupportedQueriesAreRefusedAlike) {
    const char* filters[] = {R"({"n":{"$gt":1}})", R"({"$or":[{"n":1}]})", R"({"n":{"$in":5}})",
                             R"({"name":{"$regex":"("}})"};
    for (const char* filter : filters) {
        auto found = session_->Find(collection_, json::parse(filter).as_object());
        EXPECT_FALSE(found.ok()) << filter;
    }
}

// The name generator makes each parameter the test-name suffix, as in
// Engines/StoreContract.CountsAndMisses/sqlite.
INSTANTIATE_TEST_SUITE_P(Engines, StoreContract, testing::Values("sqlite", "mongodb"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kor::db
