// Server-assigned contract ids, shared between the I/O thread (which fills and clears the map as
// frames arrive) and the client's readers. Every access holds the lock for one short step.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "quorvane/wqtr/contract.hpp"

namespace quorvane::wqtr {

class ContractMap {
public:
    using Map = std::unordered_map<int32_t, Contract>;

    // Inserts or replaces the entry of `id`.
    void assign(int32_t id, Contract contract) {
        std::lock_guard lock(mutex_);
        map_.insert_or_assign(id, std::move(contract));
    }
    // Empties the map and gives its memory back; the entries are freed after the lock is released.
    void clear() {
        Map old;
        std::lock_guard lock(mutex_);
        old.swap(map_);
    }
    Map snapshot() const {
        std::lock_guard lock(mutex_);
        return map_;
    }
    std::optional<Contract> lookup(int32_t id) const {
        std::lock_guard lock(mutex_);
        const auto it = map_.find(id);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex mutex_;
    Map map_;
};

}  // namespace quorvane::wqtr
