// An open-addressing hash map from non-zero 64-bit keys to small values, for the per-tick look-ups
// of the I/O thread: one probe into contiguous memory in the common case, no allocation once the
// table has grown to the number of contracts in play.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane::wqtr {

template <class Value>
class FlatMap {
public:
    struct Entry {
        Value& value;
        bool inserted;
    };

    // The value of `key` (never 0), inserted value-initialised when missing. The reference stays
    // valid until the next insertion.
    Entry find_or_insert(uint64_t key) {
        if ((size_ + 1) * 2 > keys_.size()) grow();
        size_t i = slot_of(key);
        while (keys_[i] != 0) {
            if (keys_[i] == key) return {values_[i], false};
            i = (i + 1) & mask_;
        }
        keys_[i] = key;
        values_[i] = Value{};
        ++size_;
        return {values_[i], true};
    }

    Value* find(uint64_t key) {
        const size_t i = index_of(key);
        return i == kNone ? nullptr : &values_[i];
    }
    const Value* find(uint64_t key) const {
        const size_t i = index_of(key);
        return i == kNone ? nullptr : &values_[i];
    }

    // Empties the map; the table keeps its size.
    void clear() {
        std::fill(keys_.begin(), keys_.end(), 0);
        size_ = 0;
    }
    size_t size() const { return size_; }

private:
    static constexpr size_t kNone = SIZE_MAX;

    size_t index_of(uint64_t key) const {
        if (size_ == 0) return kNone;
        for (size_t i = slot_of(key); keys_[i] != 0; i = (i + 1) & mask_) {
            if (keys_[i] == key) return i;
        }
        return kNone;
    }

    size_t slot_of(uint64_t key) const {
        // Fibonacci hashing spreads consecutive contract ids over the table.
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    void grow() {
        std::vector<uint64_t> old_keys = std::move(keys_);
        std::vector<Value> old_values = std::move(values_);
        const size_t capacity = old_keys.empty() ? 64 : old_keys.size() * 2;
        keys_.assign(capacity, 0);
        values_.assign(capacity, Value{});
        mask_ = capacity - 1;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        size_ = 0;
        for (size_t i = 0; i < old_keys.size(); ++i) {
            if (old_keys[i] == 0) continue;
            find_or_insert(old_keys[i]).value = std::move(old_values[i]);
        }
    }

    std::vector<uint64_t> keys_;
    std::vector<Value> values_;
    size_t size_ = 0;
    size_t mask_ = 0;
    unsigned shift_ = 64;
};

}  // namespace quorvane::wqtr
