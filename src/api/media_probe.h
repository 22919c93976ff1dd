// What an audio file holds, read by running ffprobe on it.
#pragma once

#include "common/result.h"
#include "model/records.h"

#include <filesystem>

namespace kor::api {

// Runs "ffprobe -v quiet -show_format -print_format json -show_streams FILE"
// (no shell; found through PATH) and decodes its output. A program that
// cannot start or ends unsuccessfully gives its reason as the error.
Result<model::MediaInfo> ProbeMedia(const std::filesystem::path& file);

// Copies what the probe found into the record: bit rate, duration and track
// from their texts (0 for a text that is not a number, as "3/12" is), sample
// rate and channels from the last MP3 stream (0 and 1 without one), and the tags.
void FillFromProbe(const model::MediaInfo& info, model::Media& media);

}  // namespace kor::api
