// Every record goes JSON -> stored document -> JSON through a real store,
// and both forms are compared byte for byte: keys, their order and omissions.
#include "db/store.h"
#include "model/records.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kor::model {
namespace {

// Both forms of one round trip as plain strings, so each case can compare them exactly.
struct Trip {
    std::string stored;  // the document as read back, its generated "_id" shown as ID
    std::string output;  // the JSON written from it
};

// Decodes input as R, stores its document in a fresh SQLite file, reads the single document back
// with an empty filter, decodes it and writes JSON again. Each call gets a new directory and
// engine, so FindOne can only see the document just inserted.
template <Record R>
Trip RoundTrip(const char* input, const char* collection) {
    test::TempDir dir;
    // The engine is opened directly instead of through db::GetSession, so these round trips need
    // no shared session.
    auto engine = db::OpenSqlite((dir / "store.db").string());
    EXPECT_TRUE(engine.ok());
    auto session = (*engine)->NewSession();
    auto record = FromJsonText<R>(input);
    EXPECT_TRUE(record.ok()) << record.error();
    auto document = ToDocument(*record);
    EXPECT_TRUE(document.ok()) << document.error();
    EXPECT_TRUE(session->Insert(collection, *document).ok());
    auto found = session->FindOne(collection, {});
    EXPECT_TRUE(found.ok());
    auto back = FromDocument<R>(*found);
    EXPECT_TRUE(back.ok()) << back.error();

    // Serializing the document as found shows what the store holds, including key order and which
    // empty fields were left out.
    Trip trip{json::serialize(*found), json::serialize(ToJson(*back))};
    // An id generated by the store is unknown in advance, so it is replaced with ID in both
    // strings. A non-object _id, such as the root section's empty string, leaves nothing to
    // replace.
    const json::value& id = found->at("_id");
    const std::string generated = id.is_object() ? std::string(id.at("$oid").as_string()) : "";
    // An id that appears in the input stays literal, as in "full task". Each replacement restarts
    // the search from the beginning; the loop ends because "ID" cannot contain the 24-digit hex.
    if (!generated.empty() && std::string_view(input).find(generated) == std::string_view::npos) {
        for (std::string* text : {&trip.stored, &trip.output})
            for (auto at = text->find(generated); at != std::string::npos; at = text->find(generated))
                text->replace(at, generated.size(), "ID");
    }
    return trip;
}

// One row holds the round trip for a record type, the collection to store in, the input, and the
// two exact expected strings.
struct Case {
    const char* name;
    Trip (*trip)(const char*, const char*);
    const char* collection;
    const char* input;
    const char* stored;
    const char* output;
};

// The rows record what each direction keeps. Task playlist items store only start, type, id,
// duration and force; playstate is never stored and comes back empty; "Type" is stored as "type".
// The media file row stores owner as empty and drops url. An empty pwd, task playlist or media
// list is left out of both forms, while an unset receiver is written as null. Doubles use E
// notation, ids come back lowercased, and users store their id as _id and read it back as uid.
const Case kCases[] = {
    {"full task", RoundTrip<Task>, kBroadcastCollection,
     R"({"id":"5f1a2b3c4d5e6f7a8b9c0d1e","name":"Morning bell","receiver":["dev1","dev2"],
        "playlist":[{"start":0,"type":"media","id":"5f1a2b3c4d5e6f7a8b9c0d1f","name":"ignored","duration":30,
                     "media_duration":99,"schedule_time":5,"force":true}],
        "playsetting":{"execute_time":"08:00:00","execute_date":["insert","","","","","","loop"]},
        "creator":"admin","priority":3,"create_time":1700000000,"Type":"","playstate":{"state":"play","name":"n"}})",
     R"({"_id":{"$oid":"5f1a2b3c4d5e6f7a8b9c0d1e"},"name":"Morning bell","receiver":["dev1","dev2"],)"
     R"("playlist":[{"start":0,"type":"media","id":{"$oid":"5f1a2b3c4d5e6f7a8b9c0d1f"},"duration":30,"force":true}],)"
     R"("playsetting":{"execute_time":"08:00:00","execute_date":["insert","","","","","","loop"]},)"
     R"("creator":"admin","priority":3,"create_time":1700000000,"type":""})",
     R"({"id":"5f1a2b3c4d5e6f7a8b9c0d1e","name":"Morning bell","receiver":["dev1","dev2"],)"
     R"("playlist":[{"start":0,"type":"media","id":"5f1a2b3c4d5e6f7a8b9c0d1f","name":"","duration":30,)"
     R"("media_duration":0,"schedule_time":0,"force":true}],)"
     R"("playsetting":{"execute_time":"08:00:00","execute_date":["insert","","","","","","loop"]},)"
     R"("creator":"admin","priority":3,"create_time":1700000000,"Type":"","playstate":{"state":"","name":""}})"},
    {"task without playlist", RoundTrip<Task>, kBroadcastCollection, R"({"name":"t","Type":"caller","playlist":[]})",
     R"({"_id":{"$oid":"ID"},"name":"t","receiver":null,"playsetting":{"execute_time":"","execute_date":["","","","","","",""]},)"
     R"("creator":"","priority":0,"create_time":0,"type":"caller"})",
     R"({"id":"ID","name":"t","receiver":null,"playsetting":{"execute_time":"","execute_date":["","","","","","",""]},)"
     R"("creator":"","priority":0,"create_time":0,"Type":"caller","playstate":{"state":"","name":""}})"},
    {"media file", RoundTrip<Media>, kMediaCollection,
     R"({"pid":"p","name":"a.mp3","type":"mp3","size":1234,"create_time":1,"sample_rate":44100,"duration":3.5,)"
     R"("bit_rate":128000,"title":"T","artist":"A","album":"B","track":3,"channels":2,"genre":"G","url":"x","owner":"o"})",
     R"({"_id":{"$oid":"ID"},"pid":"p","name":"a.mp3","type":"mp3","size":1234,"create_time":1,"sample_rate":44100,)"
     R"("duration":3.5E0,"bit_rate":1.28E5,"title":"T","artist":"A","album":"B","track":3,"channels":2,"genre":"G",)"
     R"("owner":"","shared":false})",
     R"({"id":"ID","pid":"p","name":"a.mp3","type":"mp3","size":1234,"create_time":1,"sample_rate":44100,)"
     R"("duration":3.5E0,"bit_rate":1.28E5,"title":"T","artist":"A","album":"B","track":3,"channels":2,"genre":"G"})"},
    {"media folder", RoundTrip<Media>, kMediaCollection, R"({"name":"admin","type":"folder"})",
     R"({"_id":{"$oid":"ID"},"pid":"","name":"admin","type":"folder","channels":0,"owner":"","shared":false})",
     R"({"id":"ID","pid":"","name":"admin","type":"folder","size":0,"create_time":0,"sample_rate":0,"duration":0E0,)"
     R"("bit_rate":0E0,"title":"","artist":"","album":"","track":0,"channels":0,"genre":""})"},
    {"user", RoundTrip<User>, kUserCollection, R"({"uid":"","uname":"Ann","pwd":"","tid":2,"alias":"ann","sync":true})",
     R"({"_id":{"$oid":"ID"},"uname":"Ann","tid":2,"alias":"ann","sync":true,"permission":null,"device":null})",
     R"({"uid":"ID","uname":"Ann","tid":2,"alias":"ann","phone":"","num":"","ic":"","dep":"","sync":true,)"
     R"("permission":null,"device":null})"},
    {"user with rights", RoundTrip<User>, kUserCollection,
     R"({"uname":"B","pwd":"d41d8cd98f00b204e9800998ecf8427e","tid":1,"phone":"1","num":"2","ic":"3","dep":"4",)"
     R"("permission":["media"],"device":[]})",
     R"({"_id":{"$oid":"ID"},"uname":"B","pwd":"d41d8cd98f00b204e9800998ecf8427e","tid":1,"phone":"1","num":"2",)"
     R"("ic":"3","dep":"4","sync":false,"permission":["media"],"device":[]})",
     R"({"uid":"ID","uname":"B","pwd":"d41d8cd98f00b204e9800998ecf8427e","tid":1,"alias":"","phone":"1","num":"2",)"
     R"("ic":"3","dep":"4","sync":false,"permission":["media"],"device":[]})"},
    {"root section", RoundTrip<Section>, kSectionCollection, R"({"id":"","pid":"","name":"","type":"section"})",
     R"({"_id":"","pid":"","name":"","type":"section"})", R"({"id":"","pid":"","name":"","type":"section"})"},
    {"playlist", RoundTrip<PlayList>, kPlayListCollection,
     R"({"user":"u","name":"p","medias":["5f1a2b3c4d5e6f7a8b9c0d1e","5F1A2B3C4D5E6F7A8B9C0D1F"]})",
     R"({"_id":{"$oid":"ID"},"user":"u","name":"p","medias":[{"$oid":"5f1a2b3c4d5e6f7a8b9c0d1e"},)"
     R"({"$oid":"5f1a2b3c4d5e6f7a8b9c0d1f"}]})",
     R"({"id":"ID","user":"u","name":"p","medias":["5f1a2b3c4d5e6f7a8b9c0d1e","5f1a2b3c4d5e6f7a8b9c0d1f"]})"},
    {"empty playlist", RoundTrip<PlayList>, kPlayListCollection, R"({"name":"p","medias":[]})",
     R"({"_id":{"$oid":"ID"},"name":"p"})", R"({"id":"ID","user":"","name":"p"})"},
    {"course", RoundTrip<Course>, kCourseCollection, R"({"date":"2026/09/01","week":6})",
     R"({"_id":{"$oid":"ID"},"date":"2026/09/01","week":6})", R"({"id":"ID","date":"2026/09/01","week":6})"},
};

// Each row gets its own trace so that a mismatch names the case. Both strings are checked even
// when the first one differs.
TEST(RecordRoundTrip, JsonToStoreToJson) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Trip trip = c.trip(c.input, c.collection);
        EXPECT_EQ(trip.stored, c.stored);
        EXPECT_EQ(trip.output, c.output);
    }
}

}  // namespace
}  // namespace kor::model
