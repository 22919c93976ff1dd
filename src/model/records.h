// The records the system keeps in the document store and exchanges with the
// console, each with its JSON keys and stored keys in field order.
#pragma once

#include "model/codec.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

namespace kor::model {

// Names of the document-store collections, kept as shared constants so that every reader and
// writer spells a collection the same way.
inline constexpr const char* kBroadcastCollection = "broadcast";
inline constexpr const char* kMediaCollection = "media";
inline constexpr const char* kPlayListCollection = "playlist";
inline constexpr const char* kCourseCollection = "course";
inline constexpr const char* kSectionCollection = "section";
inline constexpr const char* kUserCollection = "user";

// One entry of a Task's Playlist. The fields up to Url say what to play and for how long, the two
// Sche fields hold a planned placement, and Force is a flag kept in both forms.
struct TaskItem {
    std::int64_t Start = 0;  // seconds after the task's start; 0: right after the previous item
    std::string Type;        // "media", "control" or "caller"
    ObjectId Id;             // the Media record
    std::string Name;
    std::int64_t Duration = 0;  // seconds; 0: the whole media
    std::int64_t MediaDuration = 0;
    std::string Url;
    model::Duration ScheTime{0};  // planned start offset; -1 marks a skipped item
    model::Duration ScheDuration{0};
    bool Force = false;
};

// Each F gives a member, then its JSON key, then its stored key, then an optional flag. Name,
// MediaDuration and ScheTime have a JSON key but no stored key, and Url and ScheDuration have
// neither. The pointer parameter is unnamed; it serves only as a tag that picks this overload by
// type.
constexpr auto FieldsOf(const TaskItem*) {
    return std::make_tuple(F(&TaskItem::Start, "start", "start"), F(&TaskItem::Type, "type", "type"),
                           F(&TaskItem::Id, "id", "id"), F(&TaskItem::Name, "name", nullptr),
                           F(&TaskItem::Duration, "duration", "duration"),
                           F(&TaskItem::MediaDuration, "media_duration", nullptr), F(&TaskItem::Url, nullptr, nullptr),
                           F(&TaskItem::ScheTime, "schedule_time", nullptr),
                           F(&TaskItem::ScheDuration, nullptr, nullptr), F(&TaskItem::Force, "force", "force"));
}

// When a task runs: one clock time, plus one mode string for each of the seven weekdays.
struct PlaySetting {
    std::string ExecuteTime;                 // "HH:MM:SS"
    std::array<std::string, 7> ExecuteDate;  // mode per weekday, 0 = Monday
};

constexpr auto FieldsOf(const PlaySetting*) {
    return std::make_tuple(F(&PlaySetting::ExecuteTime, "execute_time", "execute_time"),
                           F(&PlaySetting::ExecuteDate, "execute_date", "execute_date"));
}

struct PlayState {
    std::string State;
    std::string Name;
};

// PlayState has JSON keys and no stored keys.
constexpr auto FieldsOf(const PlayState*) {
    return std::make_tuple(F(&PlayState::State, "state", nullptr), F(&PlayState::Name, "name", nullptr));
}

// A broadcast task: who receives it, what it plays, when it runs, and its current play state.
struct Task {
    ObjectId Id;
    std::string Name;
    List<std::string> Receiver;
    List<TaskItem> Playlist;
    model::PlaySetting PlaySetting;
    std::string Creator;
    std::uint64_t Priority = 0;
    std::int64_t CreateTime = 0;
    std::string Type;  // "caller" for the caller console's task
    model::PlayState PlayState;
    std::int64_t Port = 0;
};

// Id is stored as "_id" with kStoreOmitEmpty, and Playlist carries kOmitEmpty. The JSON key for
// Type is spelled "Type", capitalised, while its stored key is "type". PlayState has only a JSON
// key, and Port has no key in either form.
constexpr auto FieldsOf(const Task*) {
    return std::make_tuple(F(&Task::Id, "id", "_id", kStoreOmitEmpty), F(&Task::Name, "name", "name"),
                           F(&Task::Receiver, "receiver", "receiver"),
                           F(&Task::Playlist, "playlist", "playlist", kOmitEmpty),
                           F(&Task::PlaySetting, "playsetting", "playsetting"), F(&Task::Creator, "creator", "creator"),
                           F(&Task::Priority, "priority", "priority"),
                           F(&Task::CreateTime, "create_time", "create_time"), F(&Task::Type, "Type", "type"),
                           F(&Task::PlayState, "playstate", nullptr), F(&Task::Port, nullptr, nullptr));
}

struct Media {
    ObjectId Id;
    std::string Pid;
    std::string Name;
    std::string Type;  // "folder", or the file's kind
    std::int64_t Size = 0;
    std::int64_t CreateTime = 0;
    std::int64_t SampleRate = 0;
    // Duration and BitRate are numbers here, whereas MediaFormat holds the probe's values as
    // decimal text.
    double Duration = 0;
    double BitRate = 0;
    std::string Title;
    std::string Artist;
    std::string Album;
    std::int64_t Track = 0;
    std::int64_t Channels = 0;
    std::string Genre;
    std::string Url;  // relative to the media root
    std::string Owner;
    bool Shared = false;
};

// Url, Owner and Shared have stored keys only and no JSON key. Every field except Pid, Name, Type,
// Channels, Owner and Shared carries kStoreOmitEmpty.
constexpr auto FieldsOf(const Media*) {
    return std::make_tuple(
        F(&Media::Id, "id", "_id", kStoreOmitEmpty), F(&Media::Pid, "pid", "pid"), F(&Media::Name, "name", "name"),
        F(&Media::Type, "type", "type"), F(&Media::Size, "size", "size", kStoreOmitEmpty),
        F(&Media::CreateTime, "create_time", "create_time", kStoreOmitEmpty),
        F(&Media::SampleRate, "sample_rate", "sample_rate", kStoreOmitEmpty),
        F(&Media::Duration, "duration", "duration", kStoreOmitEmpty),
        F(&Media::BitRate, "bit_rate", "bit_rate", kStoreOmitEmpty), F(&Media::Title, "title", "title", kStoreOmitEmpty),
        F(&Media::Artist, "artist", "artist", kStoreOmitEmpty), F(&Media::Album, "album", "album", kStoreOmitEmpty),
        F(&Media::Track, "track", "track", kStoreOmitEmpty), F(&Media::Channels, "channels", "channels"),
        F(&Media::Genre, "genre", "genre", kStoreOmitEmpty), F(&Media::Url, nullptr, "url", kStoreOmitEmpty),
        F(&Media::Owner, nullptr, "owner"), F(&Media::Shared, nullptr, "shared"));
}

// What the media probe reports about a file; only these keys are read.
struct MediaStream {
    std::int64_t Index = 0;
    std::string CodecName;
    std::int64_t Channels = 0;
    std::string SampleRate;  // Hz, as decimal text
};

// The four probe records, MediaStream, MediaTags, MediaFormat and MediaInfo, have JSON keys only;
// none of their fields has a stored key.
constexpr auto FieldsOf(const MediaStream*) {
    return std::make_tuple(F(&MediaStream::Index, "index", nullptr), F(&MediaStream::CodecName, "codec_name", nullptr),
                           F(&MediaStream::Channels, "channels", nullptr),
                           F(&MediaStream::SampleRate, "sample_rate", nullptr));
}

struct MediaTags {
    std::string Title;
    std::string Artist;
    std::string Album;
    std::string Track;  // "3" or "3/12"
    std::string Genre;
};

constexpr auto FieldsOf(const MediaTags*) {
    return std::make_tuple(F(&MediaTags::Title, "title", nullptr), F(&MediaTags::Artist, "artist", nullptr),
                           F(&MediaTags::Album, "album", nullptr), F(&MediaTags::Track, "track", nullptr),
                           F(&MediaTags::Genre, "genre", nullptr));
}

struct MediaFormat {
    std::string FormatName;
    std::string Duration;  // seconds, as decimal text
    std::string BitRate;   // bit/s, as decimal text
    MediaTags Tags;
};

constexpr auto FieldsOf(const MediaFormat*) {
    return std::make_tuple(F(&MediaFormat::FormatName, "format_name", nullptr),
                           F(&MediaFormat::Duration, "duration", nullptr), F(&MediaFormat::BitRate, "bit_rate", nullptr),
                           F(&MediaFormat::Tags, "tags", nullptr));
}

// The whole probe report: one entry per stream, plus the container's format with its tags.
struct MediaInfo {
    List<MediaStream> Streams;
    MediaFormat Format;
};

constexpr auto FieldsOf(const MediaInfo*) {
    return std::make_tuple(F(&MediaInfo::Streams, "streams", nullptr), F(&MediaInfo::Format, "format", nullptr));
}

struct User {
    ObjectId Uid;
    std::string Uname;
    std::string Pwd;  // password digest
    std::int64_t Tid = 0;
    std::string Alias;
    std::string Phone;
    std::string Num;
    std::string IC;
    std::string Dep;
    bool Sync = false;
    // Names taken from the Permissions vocabulary below, such as "media" or "log".
    List<std::string> Permission;
    List<std::string> Device;
};

// Uid maps to "_id". Uid and Pwd carry kOmitEmpty, and the personal details from Uname to Dep
// carry kStoreOmitEmpty. Tid, Sync, Permission and Device carry no flag.
constexpr auto FieldsOf(const User*) {
    return std::make_tuple(F(&User::Uid, "uid", "_id", kOmitEmpty), F(&User::Uname, "uname", "uname", kStoreOmitEmpty),
                           F(&User::Pwd, "pwd", "pwd", kOmitEmpty), F(&User::Tid, "tid", "tid"),
                           F(&User::Alias, "alias", "alias", kStoreOmitEmpty),
                           F(&User::Phone, "phone", "phone", kStoreOmitEmpty), F(&User::Num, "num", "num", kStoreOmitEmpty),
                           F(&User::IC, "ic", "ic", kStoreOmitEmpty), F(&User::Dep, "dep", "dep", kStoreOmitEmpty),
                           F(&User::Sync, "sync", "sync"), F(&User::Permission, "permission", "permission"),
                           F(&User::Device, "device", "device"));
}

// The permission vocabulary; carried on users, never consulted.
inline const std::map<std::string, int> Permissions = {
    {"devices", 1}, {"user", 1},     {"section", 1}, {"operation", 1}, {"firmware", 1},
    {"scenario", 1}, {"media", 1},   {"log", 1},     {"course", 1},    {"system", 1},
};

struct Section {
    std::string Id;  // for a device node, the device id; "" is the root
    std::string Pid;
    std::string Name;
    std::string Type;  // "section" or "device"
};

// Id is a plain string rather than an ObjectId, yet it is stored as "_id", so a device's own id
// can serve as the document key.
constexpr auto FieldsOf(const Section*) {
    return std::make_tuple(F(&Section::Id, "id", "_id"), F(&Section::Pid, "pid", "pid"),
                           F(&Section::Name, "name", "name"), F(&Section::Type, "type", "type"));
}

// A named list of Media ids; User is held as plain text, not as an ObjectId.
struct PlayList {
    ObjectId Id;
    std::string User;
    std::string Name;
    List<ObjectId> Medias;
};

// Id and Medias carry kOmitEmpty, User carries kStoreOmitEmpty, and Name carries no flag.
constexpr auto FieldsOf(const PlayList*) {
    return std::make_tuple(F(&PlayList::Id, "id", "_id", kOmitEmpty), F(&PlayList::User, "user", "user", kStoreOmitEmpty),
                           F(&PlayList::Name, "name", "name"), F(&PlayList::Medias, "medias", "medias", kOmitEmpty));
}

struct Course {
    ObjectId Id;
    std::string Date;  // "YYYY/MM/DD"
    std::int64_t Week = 0;  // the weekday (0 = Monday) whose schedule applies
};

// Like Task and Media, the id is stored as "_id" with kStoreOmitEmpty.
constexpr auto FieldsOf(const Course*) {
    return std::make_tuple(F(&Course::Id, "id", "_id", kStoreOmitEmpty), F(&Course::Date, "date", "date"),
                           F(&Course::Week, "week", "week"));
}

}  // namespace kor::model
