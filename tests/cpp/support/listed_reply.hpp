// A reply read from memory as a call gives its messages: the reply pipeline driven without a
// server (tests, the fuzzer).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/direct/reply_pipeline.hpp"
#include "quorvane/direct/service.hpp"

namespace quorvane::testing {

// `messages` one at a time, then the end. The read of message `throw_at` (messages.size(): the
// read that would find the end) throws std::bad_alloc instead, as a reader that could not hold
// it. Cancelling changes nothing: the pipeline stops reading by itself.
class ListedReply final : public direct::MessageReader {
public:
    explicit ListedReply(const std::vector<std::string>& messages,
                         std::optional<size_t> throw_at = std::nullopt)
        : messages_(messages), throw_at_(throw_at) {}
    Result<std::optional<std::string_view>> read() override;

private:
    const std::vector<std::string>& messages_;
    std::optional<size_t> throw_at_;
    size_t next_ = 0;
};

// Opens a ListedReply of `messages`, which must outlive the pipeline.
direct::ReplyOpener listed_reply(const std::vector<std::string>& messages,
                                 std::optional<size_t> throw_at = std::nullopt);

}  // namespace quorvane::testing
