#pragma once
// The reply of a call that changes the store, sent once every change it
// made is durable, without holding the handler's thread while the saves
// are written: the handler defers its reply, each change gets a completion
// from expect(), and send() hands over the finished reply.
#include "platform/http_types.hpp"
#include "store/store.hpp"

#include <atomic>
#include <memory>

namespace velmio {

class ReplyAfterSaves : public std::enable_shared_from_this<ReplyAfterSaves> {
public:
    // Null when the writer cannot defer: the handler then saves and replies
    // on its own thread, as usual.
    static std::shared_ptr<ReplyAfterSaves> start(http::ResponseWriter& w);

    explicit ReplyAfterSaves(http::DeferredReply reply) : reply_(std::move(reply)) {}
    // The completion of one more change (called before the change is made).
    Store::Durable expect();
    // The reply, written once the changes expected are durable (perhaps at
    // once, perhaps on the thread that wrote the last of them). Once only.
    void send(http::DeferredReply::Finish finish);

private:
    void arrive();

    http::DeferredReply reply_;
    http::DeferredReply::Finish finish_;
    std::atomic<int> left_{1};  // send() counts as one
};

// expect() of the reply when there is one, else no completion (the store
// then waits on this thread).
inline Store::Durable expectSave(const std::shared_ptr<ReplyAfterSaves>& r) {
    return r ? r->expect() : Store::Durable{};
}

}  // namespace velmio
