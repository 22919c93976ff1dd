// The player of one broadcast task: a worker that walks the prepared
// playlist item by item, waits for scheduled starts, runs a pipeline per item
// and sends each of its samples as a datagram through the task's
// transmitter, announcing its state on every change and every 5 seconds.
#pragma once

#include "broadcast/mailbox.h"
#include "broadcast/mcast.h"
#include "model/records.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kor::broadcast {

class player : public std::enable_shared_from_this<player> {
public:
    using StateCallback = std::function<void(const std::string& taskId, const std::string& state)>;
    using MediaCallback = std::function<void(const std::string& taskId, const std::string& name)>;

    // newPlayer: stopped, with a transmitter on the task's port.
    static std::shared_ptr<player> New(std::string taskId, int port);

    // Prepares and keeps the playlist; "player is busy" unless stopped.
    Status setPlayList(const std::vector<model::TaskItem>& list, const std::string& mediaRoot);
    // Makes this a caller task: its items are live voice, taken through PushPacket.
    void setSourceChan();
    // Hands one RTP packet of live voice to the worker, waiting until it took it;
    // false when the player is not a caller task or has finished.
    bool PushPacket(std::string packet);

    // Starts the worker when stopped; resumes when paused.
    void play();
    void pause();
    void stop();

    // "stop", "play", "pause" or "sleep".
    std::string State() const;
    const std::string& TaskId() const { return TaskId_; }
    MCastList& Transmitter() { return Transmitter_; }

    StateCallback OnState;  // bind before play()
    MediaCallback OnMedia;

private:
    enum class Published { Stop, Play, Pause, Sleep };
    player(std::string taskId, int port);

    void PlaySrv();
    void setState(Published state);
    void setItem(const model::TaskItem* item);
    void SendControl();

    const std::string TaskId_;
    std::vector<model::TaskItem> List;
    std::atomic<Published> State_{Published::Stop};
    bool caller_ = false;
    bool started_ = false;  // a player runs its worker once
    const model::TaskItem* item = nullptr;
    MCastList Transmitter_;
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    std::mutex lock;

    friend class PlaybackLoop;
};

}  // namespace kor::broadcast
