// Our decoder of the reply messages from their protocol-buffer bytes. It reads the wire format
// directly into the flat DataTable (no message objects), and names the failing message and field
// path in its failure text, e.g.
//   "DataTable.data_table: DataValueList.values: DataValue.data_type: Price.type:
//    invalid wire type: LengthDelimited (expected Varint)".
#pragma once

#include <string_view>

#include "quorvane/base/error.hpp"
#include "quorvane/decode/budget.hpp"
#include "quorvane/decode/reply.hpp"

namespace quorvane::decode {

// Decodes one reply message of the stream. A message that is not a valid ResponseData gives an
// Error of kind Status holding gRPC code 13 (internal) with the decoder's text as its message.
Result<ResponseData> decode_response_data(std::string_view message);

// Decodes a serialized DataTable; a malformed one gives an Error of kind Decode.
Result<DataTable> decode_table(std::string_view bytes);

// Decodes a serialized DataTable and appends its rows to `into`, after the rows already there.
// Its headers become into's headers only when into has none yet (even if they are empty);
// otherwise they are checked and dropped. On failure `into` is left exactly as it was. More rows
// than `rows` allows fail with an Error of kind Decode naming the limit; a failed allocation
// throws std::bad_alloc. (Every decoder here throws std::bad_alloc when memory runs out.)
Result<void> append_table(std::string_view bytes, DataTable& into, const Allowance& rows = {});

}  // namespace quorvane::decode
