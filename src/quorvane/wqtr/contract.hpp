// A streaming contract: a root symbol with its security type and, for options, expiration, right
// and strike. Its byte form names instruments in both directions of the protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quorvane/base/error.hpp"
#include "vxbe/enums.hpp"

namespace quorvane::wqtr {

inline constexpr size_t kMaxRootBytes = 16;
// Root length + 12 for an option with the longest root.
inline constexpr size_t kMaxContractBytes = kMaxRootBytes + 12;

struct ContractParseError;
struct DecodedContract;

struct Contract {
    std::string root;  // UTF-8, at most 16 bytes to be sent
    vxbe::SecType sec_type = vxbe::SecType::Stock;
    std::optional<int32_t> expiration;  // YYYYMMDD, options only
    std::optional<bool> is_call;        // options only; absent counts as a put
    std::optional<int32_t> strike;      // options only, in the protocol's integer units

    static Contract stock(std::string root) {
        return {std::move(root), vxbe::SecType::Stock, {}, {}, {}};
    }
    static Contract option(std::string root, int32_t expiration, bool is_call, int32_t strike) {
        return {std::move(root), vxbe::SecType::Option, expiration, is_call, strike};
    }

    // The byte form: total size, root length, root, security type and, for options, expiration,
    // call flag and strike. A root over 16 bytes is refused with `Error::WqtrProtocol`.
    Result<std::vector<uint8_t>> to_bytes() const;
    // Appends the byte form to `out`; same refusal, `out` unchanged then.
    Result<void> append_bytes(std::vector<uint8_t>& out) const;

    // Decodes a byte form, checking in order: length, total size, root length (at most 16 bytes,
    // as for sending), root text, security type.
    static std::variant<DecodedContract, ContractParseError> from_bytes(
        std::span<const uint8_t> bytes);

    // "AAPL STOCK", "SPY OPTION 20240119 C 470000".
    std::string to_string() const;

    friend bool operator==(const Contract&, const Contract&) = default;
};

struct ContractParseError {
    enum class Kind : uint8_t {
        TooShort,
        InvalidTotalSize,
        RootTooLong,
        InvalidUtf8,
        UnknownSecType
    };

    Kind kind;
    uint8_t byte = 0;  // the total size, root length or security type byte that was refused

    // "contract data too short", "invalid contract total_size: 2", ...
    std::string to_string() const;

    friend bool operator==(const ContractParseError&, const ContractParseError&) = default;
};

struct DecodedContract {
    Contract contract;
    size_t consumed;  // the form's total size byte, whatever the contract used

    friend bool operator==(const DecodedContract&, const DecodedContract&) = default;
};

}  // namespace quorvane::wqtr
