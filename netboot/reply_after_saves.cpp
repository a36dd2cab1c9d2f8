#include "netboot/reply_after_saves.hpp"

namespace velmio {

std::shared_ptr<ReplyAfterSaves> ReplyAfterSaves::start(http::ResponseWriter& w) {
    http::DeferredReply reply = w.deferReply();
    if (!reply) return nullptr;
    return std::make_shared<ReplyAfterSaves>(std::move(reply));
}

Store::Durable ReplyAfterSaves::expect() {
    ++left_;
    // A failed save does not change these replies: the change stays in
    // memory and goes with the next save.
    return [self = shared_from_this()](const Error&) { self->arrive(); };
}

void ReplyAfterSaves::send(http::DeferredReply::Finish finish) {
    finish_ = std::move(finish);
    arrive();
}

void ReplyAfterSaves::arrive() {
    if (--left_ == 0) reply_.complete(finish_);
}

}  // namespace velmio
