// A contract's byte form as the server sends it, alone and inside a CONTRACT message. A decoded
// contract the client could send back must encode and decode to itself.
#include "quorvane/wqtr/contract.hpp"
#include "common.hpp"
#include "quorvane/wqtr/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    using namespace quorvane::wqtr;
    const std::span<const uint8_t> bytes(data, size);
    (void)protocol::parse_contract_message(bytes);
    auto decoded = Contract::from_bytes(bytes);
    if (const auto* failure = std::get_if<ContractParseError>(&decoded)) {
        fuzz::require(!failure->to_string().empty());
        return 0;
    }
    const Contract& contract = std::get<DecodedContract>(decoded).contract;
    fuzz::require(!contract.to_string().empty());
    Result<std::vector<uint8_t>> again = contract.to_bytes();
    if (!again) return 0;  // a root longer than the client may send
    auto redecoded = Contract::from_bytes(*again);
    const auto* same = std::get_if<DecodedContract>(&redecoded);
    fuzz::require(same != nullptr && same->contract == contract && same->consumed == again->size());
    return 0;
}
