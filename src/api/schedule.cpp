#include "api/schedule.h"

#include "model/model.h"

#include <chrono>

namespace kor::api {
namespace {

using model::Duration;
using std::chrono::seconds;

void FillFromMedia(model::TaskItem& item, const std::string& mediaRoot) {
    auto media = model::GetMediaById(item.Id);
    if (!media) return;  // unreadable: the item stays as stored
    if (!*media) {
        item.Name = kInvalidMediaName;
        return;
    }
    const model::Media& m = **media;
    item.Name = m.Name;
    item.MediaDuration = static_cast<std::int64_t>(m.Duration);
    item.Url = mediaRoot + m.Url;
    item.ScheDuration = item.Duration != 0 ? Duration(seconds(item.Duration))
                                           : Duration(static_cast<Duration::rep>(m.Duration * 1e9));
}

}  // namespace

std::vector<model::TaskItem> GetScheduledTaskList(const std::vector<model::TaskItem>& list,
                                                  const std::string& mediaRoot) {
    std::vector<model::TaskItem> prepared;
    Duration cursor{0};
    for (std::size_t i = 0; i < list.size(); ++i) {
        model::TaskItem item = list[i];
        if (item.Type == "media") FillFromMedia(item, mediaRoot);
        if (item.Type == "control") continue;

        const Duration start = seconds(item.Start);
        if (item.Start == 0) {
            item.ScheTime = cursor;
        } else if (start < cursor) {
            item.ScheTime = Duration(-1);
            item.ScheDuration = Duration(0);
        } else {
            item.ScheTime = start;
            // A fixed start that falls inside this item shortens its plan (not its playback).
            if (i + 1 < list.size() && list[i + 1].Start > 0) {
                const Duration next = seconds(list[i + 1].Start);
                if (next > start && next < start + item.ScheDuration) item.ScheDuration = next - start;
            }
        }
        if (item.ScheTime >= Duration(0)) cursor = item.ScheTime + item.ScheDuration;
        prepared.push_back(std::move(item));
    }
    return prepared;
}

}  // namespace kor::api
