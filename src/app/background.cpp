#include "app/background.h"

#include <QMetaObject>
#include <QThreadPool>

namespace ostrelle {

void HandBack::post(std::function<void()> call) {
    // Under the lock: the owner cannot be destroyed while the call is queued
    // to it, and the queue drops the calls of an owner that is gone.
    std::lock_guard lock(mutex_);
    if (owner_) QMetaObject::invokeMethod(owner_, std::move(call), Qt::QueuedConnection);
}

void HandBack::close() {
    std::lock_guard lock(mutex_);
    owner_ = nullptr;
}

Background::Background(QObject* owner) : back_(std::make_shared<HandBack>(owner)) {}

Background::~Background() {
    stop_.request_stop();
    back_->close();
}

void Background::start(std::function<void(const JobContext&)> task, std::stop_token also) {
    // Qt's shared pool: a bounded number of threads for the whole window,
    // waited for when the application ends.
    QThreadPool::globalInstance()->start([task = std::move(task), back = back_,
                                          owner_gone = stop_.get_token(), also = std::move(also)] {
        std::stop_source stop;
        const auto raise = [&stop] { stop.request_stop(); };
        const std::stop_callback on_owner_gone(owner_gone, raise);
        const std::stop_callback on_given_up(also, raise);
        task(JobContext{stop.get_token(), back});
    });
}

}  // namespace ostrelle
