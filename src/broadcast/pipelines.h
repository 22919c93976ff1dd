// The two pipelines a task player runs: an MP3 file turned into RTP packets,
// and a caller's live Opus voice decoded to PCM.
#pragma once

#include "common/result.h"
#include "gst/pipeline.h"

#include <string>

namespace kor::broadcast {

inline constexpr const char* kCallerUrl = "caller";

// filesrc "source" -> mpegaudioparse "parse" -> rtpmpapay "rtp" -> appsink "sink".
Result<gst::Pipeline> createMP3Pipe(const std::string& url);
// appsrc "source" taking RTP Opus (payload 111) -> ... -> appsink "sink" with 48 kHz stereo PCM.
Result<gst::Pipeline> createCallerPipe();
// The caller pipeline for "caller", else the MP3 pipeline of the file.
Result<gst::Pipeline> createPipeline(const std::string& url);

}  // namespace kor::broadcast
