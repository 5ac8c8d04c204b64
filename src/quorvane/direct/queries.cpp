/*
 * Turns a query table entry and its argument values into a reflected protobuf request, then runs
 * it. build_request fills the request by field path: the identity block first, then each argument
 * into one or two fields, then the fixed fields. QueryStream::open checks the process, the
 * argument count and the dates before it waits for a semaphore permit and starts the reply
 * pipeline. run_query picks the decoding from the result kind, and collect drains the stream into
 * one vector.
 */
#include "quorvane/direct/queries.hpp"

#include <array>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "quorvane/base/error.hpp"
#include "quorvane/base/lifetime.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/thread_start.hpp"
#include "quorvane/decode/records.hpp"
#include "quorvane/decode/table.hpp"
#include "quorvane/direct/args.hpp"
#include "quorvane/direct/client.hpp"
#include "quorvane/direct/record_chunks.hpp"
#include "quorvane/direct/request_schema.hpp"

namespace quorvane::direct {
namespace {

namespace pb = google::protobuf;

// Concatenates the eight families in the order queries() promises. The static in queries() calls
// it once.
std::vector<Query> all_queries() {
    std::vector<Query> all;
    for (auto family : {stock_queries(), option_reference_queries(), option_history_queries(),
                        option_greeks_queries(), option_at_time_queries(), index_queries(),
                        calendar_queries(), interest_rate_queries()})
        all.insert(all.end(), family.begin(), family.end());
    return all;
}

// The message and field at `path` below `root` ("contract.symbol"), making parents present.
std::pair<pb::Message*, const pb::FieldDescriptor*> resolve(pb::Message& root,
                                                            std::string_view path) {
    // Handles one dotted segment per loop. For "contract.symbol", it finds "contract" on root and
    // makes it present through MutableMessage. It then resolves "symbol" inside it and returns
    // that field with its parent.
    pb::Message* msg = &root;
    for (;;) {
        const size_t dot = path.find('.');
        const std::string name(path.substr(0, dot));
        const pb::FieldDescriptor* field = msg->GetDescriptor()->FindFieldByName(name);
        // A path that names no field is an error in the table, so it throws FatalError rather than
        // returning an error Result.
        if (!field) throw FatalError("query table names an unknown field: " + std::string(path));
        if (dot == std::string_view::npos) return {msg, field};
        msg = msg->GetReflection()->MutableMessage(msg, field);
        path = path.substr(dot + 1);
    }
}

// A text sent into a repeated field is its one element (an empty text included).
void set_text(pb::Message& query, std::string_view path, const std::string& value) {
    auto [msg, field] = resolve(query, path);
    if (field->is_repeated()) msg->GetReflection()->AddString(msg, field, value);
    else msg->GetReflection()->SetString(msg, field, value);
}

// Appends one element per value, so an empty list sends no element, unlike set_text, which always
// sends one.
void set_list(pb::Message& query, std::string_view path, const std::vector<std::string>& values) {
    auto [msg, field] = resolve(query, path);
    for (const std::string& v : values) msg->GetReflection()->AddString(msg, field, v);
}

std::unique_ptr<pb::Message> new_request(std::string_view type) {
    auto request = RequestSchema::shared().new_message(type);
    if (!request) throw FatalError("unknown request type " + std::string(type));
    return request;
}

// Every chunk's product, in order, as one vector.
template <class Decoding, class Chunk, class T>
Result<QueryResult> collect(const DirectClient& client, const Query& q,
                            std::span<const ArgValue> args, Decoding& decoding,
                            std::vector<T> Chunk::*items) {
    auto stream = QueryStream::open(client, q, args, decoding);
    if (!stream) return std::move(stream).error();
    std::vector<T> all;
    for (;;) {
        auto chunk = (*stream)->next();
        if (!chunk) return std::move(chunk).error();
        // A null product marks the end of the reply.
        if (!*chunk) break;
        std::vector<T>& part = static_cast<Chunk&>(**chunk).*items;
        // The first chunk's vector is moved in whole. Later chunks are moved element by element
        // onto its end, which keeps reply order.
        if (all.empty()) all = std::move(part);
        else
            all.insert(all.end(), std::make_move_iterator(part.begin()),
                       std::make_move_iterator(part.end()));
    }
    // Reached only after a complete reply, because every error returns earlier.
    decoding.report();
    return QueryResult(std::move(all));
}

}  // namespace

std::unique_ptr<google::protobuf::Message> build_request(const DirectClient& client, const Query& q,
                                                         std::span<const ArgValue> args) {
    // The request type is looked up by name in the runtime schema. An unknown name throws
    // FatalError.
    auto request = new_request(q.request);
    const pb::Descriptor* d = request->GetDescriptor();
    const pb::Reflection* r = request->GetReflection();
    // The identity block is a generated message and the request is not: copied as bytes.
    if (!r->MutableMessage(request.get(), d->FindFieldByName("query_info"))
             ->ParseFromString(client.query_info().SerializeAsString()))
        throw FatalError("the identity block does not fit the request schema");
    // Always present, so an empty query still goes out as its two bytes.
    pb::Message& query = *r->MutableMessage(request.get(), d->FindFieldByName("params"));
    for (size_t i = 0; i < q.args.size(); ++i) {
        const QueryArg& a = q.args[i];
        // Each argument fills its field and, when also_field is set, a second one. For example,
        // the option expiration fills both contract.expiration and expiration. An empty path is
        // skipped.
        for (std::string_view path : {a.field, a.also_field}) {
            if (path.empty()) continue;
            // The variant alternative must match the kind: a list for TextList, otherwise a text.
            // Otherwise std::get throws std::bad_variant_access.
            if (a.kind == ArgKind::TextList)
                set_list(query, path, std::get<std::vector<std::string>>(args[i]));
            else if (a.kind == ArgKind::Interval)
                set_text(query, path, normalize_interval(std::get<std::string>(args[i])));
            else set_text(query, path, std::get<std::string>(args[i]));
        }
    }
    // Fixed fields are set after the arguments, so on a shared path the fixed text is appended to
    // a repeated field or overwrites a singular one.
    for (const FixedField& f : q.fixed) set_text(query, f.field, std::string(f.value));
    return request;
}

std::span<const Query> queries() {
    static const lifetime::NeverDestroyed<std::vector<Query>> all(all_queries());
    return *all;
}

const Query* find_query(std::string_view name) {
    for (const Query& q : queries())
        if (q.name == name) return &q;
    return nullptr;
}

Result<std::unique_ptr<QueryStream>> QueryStream::open(const DirectClient& client, const Query& q,
                                                       std::span<const ArgValue> args,
                                                       ChunkDecoding& decoding, size_t decoders) {
    thread_start::prepare_caller_thread();
    // Before anything the parent's threads may hold at the fork (the semaphore's lock).
    if (auto here = client.check_process(); !here) return std::move(here).error();
    // A wrong count is the caller's error, so it throws instead of returning a Result.
    if (args.size() != q.args.size())
        throw FatalError("query called with the wrong number of arguments");
    // All dates are checked before the permit is taken, so a bad date never waits on the
    // semaphore. The first bad date, in argument order, is the one returned.
    for (size_t i = 0; i < q.args.size(); ++i)
        if (q.args[i].kind == ArgKind::Date)
            if (auto ok = validate_date(std::get<std::string>(args[i])); !ok)
                return std::move(ok).error();
    log::debug(log::Target::Direct, "gRPC request", log::kv("endpoint", q.name));

    // Blocks until a permit is free. The permit moves into the stream and is released only when
    // the stream is destroyed.
    auto permit = client.request_semaphore().acquire();
    auto pipeline =
        ReplyPipeline::start(client, *build_request(client, q, args), decoding, decoders);
    return std::make_unique<QueryStream>(std::move(permit), std::move(pipeline));
}

Result<QueryResult> run_query(const DirectClient& client, const Query& q,
                              std::span<const ArgValue> args) {
    // Text results have no record type (visit_record_type would throw), so they use their own
    // decoding of the named column.
    if (q.result == ResultKind::Text) {
        TextDecoding decoding(q.text_column);
        return collect(client, q, args, decoding, &TextChunk::texts);
    }
    return visit_record_type(q.result, [&]<class R>() -> Result<QueryResult> {
        RecordDecoding<R> decoding;
        return collect(client, q, args, decoding, &RecordChunk<R>::records);
    });
}

}  // namespace quorvane::direct
