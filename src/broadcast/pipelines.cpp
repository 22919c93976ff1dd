/*
 * Builds the GStreamer pipeline for one playlist item: element by element for an MP3 file, and
 * from a launch description for live caller voice. Both end in an appsink named sink, which the
 * player pulls samples from. The caller pipeline also has an appsrc named source that takes pushed
 * packets.
 */
#include "broadcast/pipelines.h"

#include "common/log.h"

#include <vector>

namespace kor::broadcast {

Result<gst::Pipeline> createMP3Pipe(const std::string& url) {
    auto pipeline = gst::PipelineNew("");
    if (!pipeline) return Error{pipeline.error()};
    const std::pair<const char*, const char*> kinds[] = {
        {"filesrc", "source"}, {"mpegaudioparse", "parse"}, {"rtpmpapay", "rtp"}, {"appsink", "sink"}};
    std::vector<gst::Element> chain;
    for (const auto& [factory, name] : kinds) {
        auto element = gst::ElementFactoryMake(factory, name);
        if (!element) return Error{element.error()};
        chain.push_back(std::move(*element));
    }
    // Only the file source needs a property: its location is the item's URL, used as a file path.
    chain[0].SetObject("location", url);
    for (const auto& element : chain) pipeline->Add(element);
    // Elements are linked in chain order, and the first pair that fails is named in the error.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i)
        if (!chain[i].Link(chain[i + 1])) return Error{"can not link " + chain[i].Name() + " and " + chain[i + 1].Name()};
    return pipeline;
}

Result<gst::Pipeline> createCallerPipe() {
    auto pipeline = gst::ParseLaunch(
        "appsrc name=source format=time is-live=true do-timestamp=true ! "
        "application/x-rtp,media=audio,payload=111,encoding-name=OPUS ! rtpopusdepay ! opusdec  ! audioconvert ! "
        "audio/x-raw, rate=48000, channels=2 ! appsink  name=sink");
    if (!pipeline) log::Plain("create pipe line failed {}", pipeline.error());
    return pipeline;
}

Result<gst::Pipeline> createPipeline(const std::string& url) {
    return url == kCallerUrl ? createCallerPipe() : createMP3Pipe(url);
}

}  // namespace kor::broadcast
