// Our reply decoder against bytes written by libprotobuf itself: random tables are encoded through
// the reply schema (given here as a descriptor, so the test needs no code generation) and must
// decode to exactly the table that was encoded.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <zstd.h>

#include "quorvane/decode/reply_decoder.hpp"
#include "quorvane/decode/table.hpp"
#include "table_fixtures.hpp"

namespace pb = google::protobuf;
using namespace quorvane::decode;
using quorvane::testing::Cell;
using quorvane::testing::dump;
using quorvane::testing::Null;

namespace {

constexpr const char* kReplySchema = R"pb(
  name: "reply_roundtrip.proto" package: "rt" syntax: "proto3"
  message_type {
    name: "ResponseData"
    field { name: "compressed_data" number: 1 label: LABEL_OPTIONAL type: TYPE_BYTES }
    field { name: "compression_description" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE
            type_name: ".rt.CompressionDescription" }
    field { name: "original_size" number: 3 label: LABEL_OPTIONAL type: TYPE_INT32 }
  }
  message_type {
    name: "CompressionDescription"
    field { name: "algo" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
    field { name: "level" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 }
  }
  message_type {
    name: "DataTable"
    field { name: "headers" number: 1 label: LABEL_REPEATED type: TYPE_STRING }
    field { name: "data_table" number: 2 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".rt.DataValueList" }
  }
  message_type {
    name: "DataValueList"
    field { name: "values" number: 1 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".rt.DataValue" }
  }
  message_type {
    name: "DataValue"
    field { name: "text" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
    field { name: "number" number: 2 label: LABEL_OPTIONAL type: TYPE_INT64 oneof_index: 0 }
    field { name: "price" number: 3 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".rt.Price" oneof_index: 0 }
    field { name: "timestamp" number: 4 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".rt.ZonedDateTime"
            oneof_index: 0 }
    field { name: "null_value" number: 5 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".rt.NullValue"
            oneof_index: 0 }
    oneof_decl { name: "data_type" }
  }
  message_type {
    name: "Price"
    field { name: "value" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
    field { name: "type" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 }
  }
  message_type {
    name: "ZonedDateTime"
    field { name: "epoch_ms" number: 1 label: LABEL_OPTIONAL type: TYPE_UINT64 }
    field { name: "zone" number: 2 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".rt.Zone" }
  }
  enum_type { name: "Zone" value { name: "NewYork" number: 0 } value { name: "Utc" number: 1 } }
  enum_type { name: "NullValue" value { name: "NULL_VALUE" number: 0 } }
)pb";

// The schema, loaded once, and messages made from it.
class ReplySchema {
public:
    ReplySchema() {
        pb::FileDescriptorProto file;
        if (!pb::TextFormat::ParseFromString(kReplySchema, &file)) throw std::runtime_error("schema text");
        file_ = pool_.BuildFile(file);
        if (!file_) throw std::runtime_error("schema build");
    }
    std::unique_ptr<pb::Message> make(const char* name) {
        return std::unique_ptr<pb::Message>(
            factory_.GetPrototype(pool_.FindMessageTypeByName(std::string("rt.") + name))->New());
    }

private:
    pb::DescriptorPool pool_;
    const pb::FileDescriptor* file_ = nullptr;
    pb::DynamicMessageFactory factory_{&pool_};
};

ReplySchema& schema() {
    static ReplySchema s;
    return s;
}

void set_cell(pb::Message& value, const Cell& c) {
    const pb::Descriptor* d = value.GetDescriptor();
    const pb::Reflection* r = value.GetReflection();
    switch (c.index()) {
        case 0: break;
        case 1: r->SetString(&value, d->FindFieldByName("text"), std::get<1>(c)); break;
        case 2: r->SetInt64(&value, d->FindFieldByName("number"), std::get<2>(c)); break;
        case 3: {
            pb::Message* p = r->MutableMessage(&value, d->FindFieldByName("price"));
            p->GetReflection()->SetInt32(p, p->GetDescriptor()->FindFieldByName("value"), std::get<3>(c).value);
            p->GetReflection()->SetInt32(p, p->GetDescriptor()->FindFieldByName("type"), std::get<3>(c).type);
            break;
        }
        case 4: {
            pb::Message* t = r->MutableMessage(&value, d->FindFieldByName("timestamp"));
            t->GetReflection()->SetUInt64(t, t->GetDescriptor()->FindFieldByName("epoch_ms"),
                                          std::get<4>(c).epoch_ms);
            t->GetReflection()->SetEnumValue(t, t->GetDescriptor()->FindFieldByName("zone"), std::get<4>(c).zone);
            break;
        }
        case 5: r->SetEnumValue(&value, d->FindFieldByName("null_value"), std::get<5>(c).value); break;
    }
}

std::string encode_table(const std::vector<std::string>& headers, const std::vector<std::vector<Cell>>& rows) {
    auto table = schema().make("DataTable");
    const pb::Descriptor* d = table->GetDescriptor();
    const pb::Reflection* r = table->GetReflection();
    for (const std::string& h : headers) r->AddString(table.get(), d->FindFieldByName("headers"), h);
    for (const auto& row : rows) {
        pb::Message* list = r->AddMessage(table.get(), d->FindFieldByName("data_table"));
        const pb::FieldDescriptor* values = list->GetDescriptor()->FindFieldByName("values");
        for (const Cell& c : row) set_cell(*list->GetReflection()->AddMessage(list, values), c);
    }
    return table->SerializeAsString();
}

// Random text of 0..12 code points from one- to four-byte UTF-8 sequences.
std::string random_text(std::mt19937_64& rng) {
    static const char* const pieces[] = {"a", "Z", "0", " ", "\"", "é", "€", "𝄞", "\xf4\x8f\xbf\xbf"};
    std::string s;
    for (size_t n = rng() % 13; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
}

Cell random_cell(std::mt19937_64& rng) {
    switch (rng() % 6) {
        case 0: return std::monostate{};
        case 1: return random_text(rng);
        case 2: return static_cast<int64_t>(rng() >> (rng() % 64));  // every magnitude, both signs
        case 3: {
            const auto type = static_cast<int32_t>(rng() % 4 == 0 ? rng() : rng() % 25 - 3);
            return Price{static_cast<int32_t>(rng()), type};
        }
        case 4: {
            const auto zone = static_cast<int32_t>(rng() % 4 == 0 ? rng() : rng() % 3 == 2 ? 7 : rng() % 2);
            return ZonedDateTime{rng() >> (rng() % 64), zone};
        }
        default: return Null{static_cast<int32_t>(rng() % 2 * 3)};
    }
}

}  // namespace

TEST(ReplyRoundTrip, RandomTablesDecodeExactly) {
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> headers;
        for (size_t n = rng() % 6; n > 0; --n) headers.push_back(random_text(rng));
        std::vector<std::vector<Cell>> rows(rng() % 40);
        for (auto& row : rows)
            for (size_t n = rng() % 20; n > 0; --n) row.push_back(random_cell(rng));

        auto decoded = decode_table(encode_table(headers, rows));
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(dump(*decoded), dump(quorvane::testing::make_table(headers, rows))) << "round " << round;
    }
}

TEST(ReplyRoundTrip, CompressedResponseThroughTheWholePath) {
    std::mt19937_64 rng(7);
    std::vector<std::vector<Cell>> rows(5000);
    for (auto& row : rows)
        for (int i = 0; i < 8; ++i) row.push_back(random_cell(rng));
    const std::string table = encode_table({"a", "b"}, rows);
    std::string compressed(ZSTD_compressBound(table.size()), '\0');
    compressed.resize(ZSTD_compress(compressed.data(), compressed.size(), table.data(), table.size(), 3));

    auto msg = schema().make("ResponseData");
    const pb::Descriptor* d = msg->GetDescriptor();
    const pb::Reflection* r = msg->GetReflection();
    r->SetString(msg.get(), d->FindFieldByName("compressed_data"), compressed);
    pb::Message* desc = r->MutableMessage(msg.get(), d->FindFieldByName("compression_description"));
    desc->GetReflection()->SetInt32(desc, desc->GetDescriptor()->FindFieldByName("algo"), 1);
    desc->GetReflection()->SetInt32(desc, desc->GetDescriptor()->FindFieldByName("level"), 3);
    r->SetInt32(msg.get(), d->FindFieldByName("original_size"), static_cast<int32_t>(table.size()));

    auto chunk = decode_response_data(msg->SerializeAsString());
    ASSERT_TRUE(chunk) << chunk.error().to_string();
    EXPECT_EQ(chunk->compression_description->level, 3);
    auto decoded = decode_data_table(*chunk);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(dump(*decoded), dump(quorvane::testing::make_table({"a", "b"}, rows)));
}
