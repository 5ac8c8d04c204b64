/*
 * Bounds the payload bytes and rows that decoding a reply may yield, in proportion to its wire
 * bytes plus a fixed allowance. receive keeps the reply's running byte total. allowances gives
 * each message the tighter of its own bound and what is left of the reply's bound after the totals
 * recorded by spend. least_allowances gives only the growth that new wire bytes add.
 */
#include "quorvane/decode/budget.hpp"

#include <algorithm>

namespace quorvane::decode {
namespace {

size_t bound(size_t per_byte, size_t received, size_t allowance) {
    const size_t most = kUnbounded - allowance;
    // Saturating: the product is capped so the sum never exceeds kUnbounded. For example, per_byte
    // 4, received 10 and allowance 100 give 140.
    return (received > most / per_byte ? most : per_byte * received) + allowance;
}

// The tighter of a message's own bound and what is left of the reply's.
Allowance tighter(size_t per_byte, size_t allowance, size_t message_bytes, size_t reply_bytes,
                  size_t used) {
    const size_t own = bound(per_byte, message_bytes, allowance);
    const size_t reply = bound(per_byte, reply_bytes, allowance);
    // Clamped at zero once spending has passed the reply's bound.
    const size_t reply_left = reply - std::min(used, reply);
    // When the message's own bound is the tighter one, whole_reply is false and the limit is that
    // bound. Otherwise the reply's remainder applies, and the limit is reported against the whole
    // reply's bytes.
    if (own <= reply_left) return {own, own, message_bytes, false};
    return {reply_left, reply, reply_bytes, true};
}

// What `wire_bytes` more bytes received through `received` add to the reply's bound.
Allowance added(size_t per_byte, size_t allowance, size_t wire_bytes, size_t received) {
    // Bytes received before this chunk, clamped at zero. With received 30 and wire 10, and no
    // saturation, left is bound(30) - bound(20) = 10 * per_byte.
    const size_t before = received - std::min(wire_bytes, received);
    const size_t left = bound(per_byte, received, allowance) - bound(per_byte, before, allowance);
    return {left, left, wire_bytes, false};
}

}  // namespace

std::string Allowance::limit_text(std::string_view unit) const {
    // The text reads like "the limit of 140 rows for a reply message of 10 bytes"; for a whole
    // reply, "message" is dropped.
    return "the limit of " + std::to_string(limit) + " " + std::string(unit) + " for a reply" +
           (whole_reply ? "" : " message") + " of " + std::to_string(received) + " bytes";
}

size_t ReplyBudget::receive(size_t wire_bytes) {
    received_ += wire_bytes;
    return received_;
}

MessageAllowances ReplyBudget::allowances(size_t wire_bytes, size_t received) const {
    return {
        tighter(kPayloadBytesPerWireByte, kPayloadAllowance, wire_bytes, received, payload_bytes_),
        tighter(kRowsPerWireByte, kRowAllowance, wire_bytes, received, rows_)};
}

void ReplyBudget::spend(size_t payload_bytes, size_t rows) {
    payload_bytes_ += payload_bytes;
    rows_ += rows;
}

MessageAllowances ReplyBudget::least_allowances(size_t wire_bytes, size_t received) {
    return {added(kPayloadBytesPerWireByte, kPayloadAllowance, wire_bytes, received),
            added(kRowsPerWireByte, kRowAllowance, wire_bytes, received)};
}

}  // namespace quorvane::decode
