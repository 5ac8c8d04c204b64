/*
 * Replays a fixed list of messages as a MessageReader: read() hands out messages_[next_] and
 * advances next_, and listed_reply returns a ReplyOpener that ignores its canceller and builds a
 * ListedReply on each call.
 */
#include "support/listed_reply.hpp"

#include <memory>
#include <new>

namespace quorvane::testing {

Result<std::optional<std::string_view>> ListedReply::read() {
    // This check comes before the end check, so a throw_at equal to messages.size() throws in
    // place of reporting the end.
    if (throw_at_ == next_) throw std::bad_alloc();
    if (next_ == messages_.size()) return std::optional<std::string_view>();
    return std::optional<std::string_view>(messages_[next_++]);
}

direct::ReplyOpener listed_reply(const std::vector<std::string>& messages,
                                 std::optional<size_t> throw_at) {
    return [&messages,
            throw_at](direct::CallCanceller&) -> Result<std::unique_ptr<direct::MessageReader>> {
        return std::unique_ptr<direct::MessageReader>(
            std::make_unique<ListedReply>(messages, throw_at));
    };
}

}  // namespace quorvane::testing
