// Server-assigned contract ids, shared between the I/O thread (which fills and clears the map as
// frames arrive) and the client's readers. Every access holds the lock for one short step.
//
// A full-trades stream assigns ~1.5 M ids a session, so entries are kept packed in a flat map
// (about 40 to 50 bytes an id, where a node map of `Contract`s takes some 120) whose pages leave
// the process when the map is cleared at market open and close.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "quorvane/wqtr/contract.hpp"
#include "quorvane/wqtr/flat_map.hpp"

namespace quorvane::wqtr {

class ContractMap {
public:
    using Map = std::unordered_map<int32_t, Contract>;

    // Inserts or replaces the entry of `id`. Throws std::bad_alloc when memory runs out; the map
    // is then as it was.
    void assign(int32_t id, const Contract& contract);
    // Empties the map and gives its memory back.
    void clear();
    // A copy of every entry.
    Map snapshot() const;
    std::optional<Contract> lookup(int32_t id) const;

private:
    // A contract in 28 bytes: the root inline, the optional fields behind flags. Zero bytes are
    // no contract (an entry whose contract is kept in `unpacked_`).
    struct Packed {
        std::array<char, kMaxRootBytes> root;
        int32_t expiration;
        int32_t strike;
        uint8_t root_size;
        uint8_t sec_type;
        uint8_t flags;

        // Empty when the contract does not fit (a root over 16 bytes, a security type beyond one
        // byte), which no decoded contract does.
        static std::optional<Packed> pack(const Contract& contract);
        bool present() const { return flags != 0; }
        Contract unpack() const;
    };

    mutable std::mutex mutex_;
    FlatMap<Packed> packed_;
    Map unpacked_;  // the contracts that do not pack
};

}  // namespace quorvane::wqtr
