/*
 * Passes each camera's latest queued mail record from the code that queues mails to the code that
 * reports events, while the mail side keeps updating the record it holds. A mutex guards each
 * record and the per-camera slots, since the two sides may run on different threads.
 */
#include "station/notify/event_mail_pictures.h"

#include <algorithm>
#include <utility>

namespace vantry::station::notify {

void EventMailPictures::Mail::update(int attached, bool complete)
{
    std::lock_guard lock(mutex_);
    // Counts only grow and completeness only turns on, so a late or repeated update never lowers
    // what a reader sees.
    attached_ = std::max(attached_, attached);
    complete_ = complete_ || complete;
}

int EventMailPictures::Mail::attached() const
{
    std::lock_guard lock(mutex_);
    return attached_;
}

bool EventMailPictures::Mail::complete() const
{
    std::lock_guard lock(mutex_);
    return complete_;
}

std::shared_ptr<EventMailPictures::Mail> EventMailPictures::mailQueued(int camera)
{
    auto mail = std::make_shared<Mail>();
    if (!common::isStationCamera(camera))
        return mail;
    std::lock_guard lock(mutex_);
    queued_[static_cast<std::size_t>(camera)] = mail;
    return mail;
}

std::shared_ptr<const EventMailPictures::Mail> EventMailPictures::takeMail(int camera)
{
    if (!common::isStationCamera(camera))
        return nullptr;
    std::lock_guard lock(mutex_);
    // Taking empties the slot, so each queued mail goes to at most one event.
    return std::exchange(queued_[static_cast<std::size_t>(camera)], nullptr);
}

} // namespace vantry::station::notify
