/*
 * Runs one task's playback on a detached worker thread that owns a PlaybackLoop; the shared
 * pointer captured by that thread keeps the player alive. Control calls from other threads never
 * touch the pipeline: they post events to the mailbox, while puller threads push samples and
 * PushPacket hands over voice. The loop advances a task clock, starts items at their scheduled
 * offsets, forwards each sample as a media datagram, and announces state through the callbacks and
 * a control datagram. On exit it closes the transmitter and the mailbox.
 */
#include "broadcast/player.h"

#include "api/schedule.h"
#include "broadcast/pipelines.h"
#include "common/log.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <thread>

namespace kor::broadcast {

using Clock = Mailbox::Clock;
using model::Duration;

namespace {

constexpr auto kTickInterval = std::chrono::seconds(5);
constexpr auto kStartPause = std::chrono::milliseconds(100);

// Pulls every sample of one pipeline into the mailbox, then the end mark.
void StartPuller(std::shared_ptr<Mailbox> mailbox, gst::Element sink) {
    // The puller holds its own share of the mailbox, so it may outlive the worker; after Close its
    // next push fails and it exits.
    std::thread([mailbox = std::move(mailbox), sink = std::move(sink)] {
        for (;;) {
            auto sample = sink.PullSample();
            if (!sample) {
                log::Plain(sample.error());
                (void)mailbox->PushSample(EndOfItem{});
                return;
            }
            if (!mailbox->PushSample(std::move(*sample))) return;  // the worker has finished
        }
    }).detach();
}

}  // namespace

// The worker's private state: its clocks, its loop state and the current pipeline.
class PlaybackLoop {
public:
    explicit PlaybackLoop(player& p) : p_(p) {}

    void Run() {
        // The first control tick is due five seconds after the start.
        nextTick_ = Clock::now() + kTickInterval;
        current_ = NextItem(nullptr);
        p_.setItem(current_);
        std::this_thread::sleep_for(kStartPause);
        // The mark is taken after the pause, so the pause counts towards neither clock.
        mark_ = Clock::now();
        p_.setState(player::Published::Play);

        while (current_) {
            UpdateClocks();
            if (!BeforeWaiting()) continue;
            // The wait ends at the next tick or the scheduled wake-up, whichever comes first, so
            // ticks continue while the loop is sleeping or paused.
            const auto deadline = wakeAt_ ? std::min(nextTick_, *wakeAt_) : nextTick_;
            if (auto input = p_.mailbox_->WaitUntil(deadline))
                Handle(std::move(*input));
            else
                OnDeadline();
        }
        ReleasePipeline();
        {
            std::lock_guard lock(p_.lock);
            p_.Transmitter_.Close();
        }
        p_.setState(player::Published::Stop);
        // Closing the mailbox last wakes any puller or PushPacket caller still waiting and makes
        // their pushes fail.
        p_.mailbox_->Close();
    }

private:
    enum class Loop { Ready, Next, Play, Pause, Sleep };

    void UpdateClocks() {
        const auto now = Clock::now();
        // Clock readings that do not move forward are ignored, so neither clock can shrink.
        if (now <= mark_) return;
        const auto passed = std::chrono::duration_cast<Duration>(now - mark_);
        // The task clock runs in every state except Pause, including Sleep and Ready, while the
        // item clock runs only while playing; e.g. 3 s of play then 2 s of pause adds 3 s to each.
        if (loop_ != Loop::Pause) taskClock_ += passed;
        if (loop_ == Loop::Play) itemPlayTime_ += passed;
        mark_ = now;
    }

    // What the loop state asks for before the worker waits; false: go round again.
    bool BeforeWaiting() {
        switch (loop_) {
            case Loop::Next:
                ReleasePipeline();
                // The search starts after the current item; a caller task gets its caller item
                // again every time, so it never runs out of items.
                current_ = NextItem(current_);
                p_.setItem(current_);
                loop_ = Loop::Ready;
                itemPlayTime_ = Duration(0);
                return false;
            case Loop::Play:
                // An item with a positive Duration in seconds is cut once its play time exceeds
                // that; a Duration of 0 plays to the end of the file.
                if (current_->Duration > 0 && itemPlayTime_ > std::chrono::seconds(current_->Duration) && pipeline_)
                    pipeline_->SetState(gst::StateNull);  // its puller then ends the item
                return true;
            case Loop::Ready:
                loop_ = StartItem();
                // A Ready state that leads to Next goes round at once to fetch the next item,
                // while Play or Sleep goes on to wait.
                return loop_ != Loop::Next;
            case Loop::Sleep:
                // Sleep also ends through OnDeadline when wakeAt_ passes; this check catches the
                // task clock reaching ScheTime first.
                if (taskClock_ < current_->ScheTime) return true;
                loop_ = Loop::Ready;
                return false;
            case Loop::Pause:
                return true;
        }
        return true;
    }

    Loop StartItem() {
        const model::TaskItem& item = *current_;
        // A media item without a file is skipped.
        if (item.Url.empty() && item.Type == "media") return Loop::Next;
        if (taskClock_ < item.ScheTime) {
            // The wake-up is the remaining offset from now; e.g. a ScheTime of 60 s with 45 s on
            // the task clock wakes in 15 s.
            wakeAt_ = Clock::now() + (item.ScheTime - taskClock_);
            p_.setState(player::Published::Sleep);
            return Loop::Sleep;
        }
        // Only media and caller items are played; any other type moves on.
        if (item.Type != "media" && item.Type != "caller") return Loop::Next;
        auto pipeline = createPipeline(item.Url);
        if (!pipeline) return Loop::Next;
        auto sink = pipeline->GetByName("sink");
        if (!sink) return Loop::Next;
        // A pipeline that cannot even start (no such file) would only end again at once.
        if (pipeline->SetState(gst::StatePlaying) == gst::StateChangeFailure) {
            pipeline->SetState(gst::StateNull);
            return Loop::Next;
        }
        pipeline_ = std::move(*pipeline);
        // Counted per pipeline, so OnEndOfItem can tell a file that produced samples from one that
        // produced none.
        samplesOfPipeline_ = 0;
        p_.setState(player::Published::Play);
        StartPuller(p_.mailbox_, std::move(*sink));
        // Only the caller pipeline gets a source; for media items source_ stays empty, and Handle
        // drops packets.
        if (item.Type == "caller") source_ = pipeline_->GetByName("source");
        return Loop::Play;
    }

    void ReleasePipeline() {
        if (pipeline_) pipeline_->SetState(gst::StateNull);
        pipeline_.reset();
        source_.reset();
    }

    const model::TaskItem* NextItem(const model::TaskItem* current) {
        if (p_.caller_) {
            callerItem_ = model::TaskItem{.Type = "caller", .Url = kCallerUrl};
            return &callerItem_;
        }
        const auto& list = p_.List;
        std::size_t from = 0;
        // Only a pointer into List gives a position; the caller item or null starts the search
        // from the top.
        if (current && current >= list.data() && current < list.data() + list.size())
            from = static_cast<std::size_t>(current - list.data()) + 1;
        for (std::size_t i = from; i < list.size(); ++i)
            if (list[i].ScheTime >= Duration(0)) return &list[i];
        return nullptr;
    }

    void Handle(Input&& input) {
        if (auto* sample = std::get_if<gst::Sample>(&input)) {
            ++samplesOfPipeline_;
            // Each sample goes out as one media datagram; a sample larger than 65535 bytes fails
            // to frame and is dropped.
            if (auto datagram = SerializePacket(PacketType::Media, sample->Data)) p_.Transmitter_.Transmit(*datagram);
        } else if (std::holds_alternative<EndOfItem>(input)) {
            OnEndOfItem();
        } else if (auto* event = std::get_if<Event>(&input)) {
            OnEvent(event->name);
        } else if (auto* packet = std::get_if<Packet>(&input)) {
            if (source_)
                (void)source_->PushBuffer({reinterpret_cast<const std::uint8_t*>(packet->bytes.data()), packet->bytes.size()});
        }
    }

    void OnEndOfItem() {
        const auto limit = std::chrono::seconds(current_->Duration);
        // A file that gave nothing is not replayed: it would only end again at once.
        if (current_->Duration > 0 && itemPlayTime_ <= limit && samplesOfPipeline_ > 0) {
            ReleasePipeline();
            loop_ = StartItem();
        } else {
            loop_ = Loop::Next;
        }
    }

    void OnEvent(const std::string& name) {
        // Events that do not match the current state are ignored, e.g. pause while sleeping.
        if (name == "play" && loop_ == Loop::Pause) {
            if (pipeline_) pipeline_->SetState(gst::StatePlaying);
            p_.setState(player::Published::Play);
            mark_ = Clock::now();
            loop_ = Loop::Play;
        } else if (name == "pause" && loop_ == Loop::Play) {
            if (pipeline_) pipeline_->SetState(gst::StatePaused);
            p_.setState(player::Published::Pause);
            loop_ = Loop::Pause;
        } else if (name == "stop") {
            ReleasePipeline();
            p_.setState(player::Published::Stop);
            // A null current item ends the loop at its next check.
            current_ = nullptr;
        }
    }

    void OnDeadline() {
        const auto now = Clock::now();
        if (now >= nextTick_) {
            // A late wake sends only one tick, and the next tick is due five seconds after the
            // previous due time, not after now.
            p_.SendControl();
            nextTick_ += kTickInterval;
        }
        if (wakeAt_ && now >= *wakeAt_) {
            wakeAt_.reset();
            // Only a sleeping loop is made ready; in any other state the wake-up is simply
            // dropped.
            if (loop_ == Loop::Sleep) loop_ = Loop::Ready;
        }
    }

    player& p_;
    const model::TaskItem* current_ = nullptr;
    model::TaskItem callerItem_;
    Loop loop_ = Loop::Ready;
    Clock::time_point mark_, nextTick_;
    std::optional<Clock::time_point> wakeAt_;
    Duration taskClock_{0}, itemPlayTime_{0};
    std::optional<gst::Pipeline> pipeline_;
    std::optional<gst::Element> source_;
    std::size_t samplesOfPipeline_ = 0;
};

player::player(std::string taskId, int port) : TaskId_(std::move(taskId)), Transmitter_(port) {}

std::shared_ptr<player> player::New(std::string taskId, int port) {
    return std::shared_ptr<player>(new player(std::move(taskId), port));
}

Status player::setPlayList(const std::vector<model::TaskItem>& list, const std::string& mediaRoot) {
    // A playing, paused or sleeping player keeps its list; otherwise the list is replaced, under
    // the lock, by what GetScheduledTaskList returns.
    if (State_ != Published::Stop) return Error{"player is busy"};
    std::lock_guard guard(lock);
    List = api::GetScheduledTaskList(list, mediaRoot);
    return {};
}

void player::setSourceChan() {
    std::lock_guard guard(lock);
    caller_ = true;
}

bool player::PushPacket(std::string packet) {
    if (!caller_) return false;
    return mailbox_->PushPacket(std::move(packet));
}

void player::play() {
    std::lock_guard guard(lock);
    if (!started_) {
        started_ = true;
        // The thread keeps a shared pointer, so the player lives until its worker finishes.
        std::thread([self = shared_from_this()] { PlaybackLoop(*self).Run(); }).detach();
    } else if (State_ == Published::Pause) {
        (void)mailbox_->PostEvent("play");
    }
}

void player::pause() {
    std::lock_guard guard(lock);
    // Posting waits for room while holding the player lock, so with 16 events pending the caller
    // blocks until the worker takes one.
    if (State_ == Published::Play) (void)mailbox_->PostEvent("pause");
}

void player::stop() {
    std::lock_guard guard(lock);
    // From the moment the worker runs, even before it first publishes "play".
    if (started_) (void)mailbox_->PostEvent("stop");
}

std::string player::State() const {
    switch (State_.load()) {
        case Published::Play: return "play";
        case Published::Pause: return "pause";
        case Published::Sleep: return "sleep";
        case Published::Stop: break;
    }
    return "stop";
}

void player::setState(Published state) {
    State_ = state;
    // Each state change calls OnState first, then sends a control datagram.
    if (OnState) OnState(TaskId_, State());
    SendControl();
}

void player::setItem(const model::TaskItem* current) {
    item = current;
    if (OnMedia) OnMedia(TaskId_, item ? item->Name : "");
}

void player::SendControl() {
    // The control payload is a JSON object of state, mediaName and mediaType, with empty names
    // when there is no item.
    const boost::json::object control{
        {"state", State()}, {"mediaName", item ? item->Name : ""}, {"mediaType", item ? item->Type : ""}};
    if (auto datagram = SerializePacket(PacketType::Control, boost::json::serialize(control)))
        Transmitter_.Transmit(*datagram);
}

}  // namespace kor::broadcast
