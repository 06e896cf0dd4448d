// The pictures each event's mail carries, handed from the notification service, which makes
// the mails, to the MQTT bridge, which reports the events. A mail's pictures are taken a
// second apart after the event began, so their number is known only some seconds in: the
// bridge takes the event's mail when the event begins and reads it when it tells the event.
// Thread-safe: the mail sender's snapshot threads write the counts.
#pragma once

#include "common/camera_word.h"

#include <array>
#include <memory>
#include <mutex>

namespace vantry::station::notify {

class EventMailPictures {
public:
    // One event's mail while its pictures are taken.
    class Mail {
    public:
        void update(int attached, bool complete);
        // Pictures attached so far.
        int attached() const;
        // No more pictures will come: all are taken, the camera gave no more, or the mail
        // was dropped.
        bool complete() const;

    private:
        mutable std::mutex mutex_;
        int attached_ = 0;
        bool complete_ = false;
    };

    // A mail is being made for the event that begins now on the camera (0-3).
    std::shared_ptr<Mail> mailQueued(int camera);
    // The mail queued for the camera since the last call, or none: the event that begins now
    // has no mail. Every event begin takes, so that a mail never passes to a later event.
    std::shared_ptr<const Mail> takeMail(int camera);

private:
    std::mutex mutex_;
    std::array<std::shared_ptr<Mail>, common::kStationCameraCount> queued_ {};
};

} // namespace vantry::station::notify
