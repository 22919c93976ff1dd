/*
 * Lays out the items of a playlist on a task clock counted in nanosecond ticks, after filling
 * media items from their media records. ReadMedia gathers the distinct media ids of one or more
 * lists and reads them in one query into an index. Schedule copies a list, fills its media items
 * from that index and gives each item a planned start and length by moving a cursor through the
 * items. GetScheduledTaskList does this for one list; PrepareTaskLists does it for many tasks that
 * share a single index.
 */
#include "api/schedule.h"

#include "api/media.h"
#include "model/model.h"

#include <chrono>
#include <map>
#include <set>

namespace kor::api {
namespace {

using model::Duration;
using std::chrono::seconds;

// The media records a set of playlists names, read at once; an error when they cannot be read.
using MediaIndex = Result<std::map<ObjectId, model::Media>>;

// Items of other types and media items with an empty id are skipped; the set removes duplicates so
// each record is asked for once, and no query runs when nothing is wanted.
MediaIndex ReadMedia(const std::vector<const std::vector<model::TaskItem>*>& lists) {
    std::set<ObjectId> wanted;
    for (const auto* list : lists)
        for (const auto& item : *list)
            if (item.Type == "media" && !item.Id.empty()) wanted.insert(item.Id);
    std::map<ObjectId, model::Media> index;
    if (wanted.empty()) return index;
    auto found = GetMediaByIds(std::vector<ObjectId>(wanted.begin(), wanted.end()));
    // A failed read makes the whole index an error, and FillFromMedia then leaves every item as
    // stored.
    if (!found) return Error{found.error()};
    for (auto& media : *found) index.emplace(media.Id, std::move(media));
    return index;
}

void FillFromMedia(model::TaskItem& item, const std::string& mediaRoot, const MediaIndex& media) {
    if (!media) return;  // unreadable: the item stays as stored
    const auto found = media->find(item.Id);
    if (found == media->end()) {
        // An id without a record gets the invalid-media name and keeps its stored length and plan.
        item.Name = kInvalidMediaName;
        return;
    }
    const model::Media& m = found->second;
    item.Name = m.Name;
    // The media length is cut to whole seconds; the planned length below keeps the fraction.
    item.MediaDuration = static_cast<std::int64_t>(m.Duration);
    item.Url = mediaRoot + m.Url;
    // A stored item duration, in seconds, overrides the file length; otherwise the file length
    // becomes ticks, so 12.5 s gives 12500000000.
    item.ScheDuration = item.Duration != 0 ? Duration(seconds(item.Duration))
                                           : Duration(static_cast<Duration::rep>(m.Duration * 1e9));
}

std::vector<model::TaskItem> Schedule(const std::vector<model::TaskItem>& list, const std::string& mediaRoot,
                                      const MediaIndex& media) {
    std::vector<model::TaskItem> prepared;
    Duration cursor{0};
    for (std::size_t i = 0; i < list.size(); ++i) {
        model::TaskItem item = list[i];
        if (item.Type == "media") FillFromMedia(item, mediaRoot, media);
        // Control items are dropped only after filling, so they take no time and do not move the
        // cursor.
        if (item.Type == "control") continue;

        const Duration start = seconds(item.Start);
        // A start of 0 means the item follows the one before it and begins wherever the cursor
        // stands.
        if (item.Start == 0) {
            item.ScheTime = cursor;
        } else if (start < cursor) {
            // A fixed start earlier than the cursor has already passed, so a start of -1 and zero
            // length mark the item as never played.
            item.ScheTime = Duration(-1);
            item.ScheDuration = Duration(0);
        } else {
            item.ScheTime = start;
            // A fixed start that falls inside this item shortens its plan (not its playback).
            if (i + 1 < list.size() && list[i + 1].Start > 0) {
                const Duration next = seconds(list[i + 1].Start);
                // An item fixed at 100 s that lasts 60 s, followed by one fixed at 130 s, gets a
                // planned length of 30 s, so the cursor ends at 130 s.
                if (next > start && next < start + item.ScheDuration) item.ScheDuration = next - start;
            }
        }
        // Unplayable items, with a start of -1, leave the cursor where it was.
        if (item.ScheTime >= Duration(0)) cursor = item.ScheTime + item.ScheDuration;
        prepared.push_back(std::move(item));
    }
    return prepared;
}

}  // namespace

std::vector<model::TaskItem> GetScheduledTaskList(const std::vector<model::TaskItem>& list,
                                                  const std::string& mediaRoot) {
    return Schedule(list, mediaRoot, ReadMedia({&list}));
}

void PrepareTaskLists(std::vector<model::Task>& tasks, const std::string& mediaRoot) {
    std::vector<const std::vector<model::TaskItem>*> lists;
    for (const auto& task : tasks)
        if (task.Playlist) lists.push_back(&*task.Playlist);
    const MediaIndex media = ReadMedia(lists);
    for (auto& task : tasks)
        if (task.Playlist) task.Playlist = Schedule(*task.Playlist, mediaRoot, media);
}

}  // namespace kor::api
