/*
 * Builds the request schema from the serialised descriptor files embedded in the generated code,
 * into a descriptor pool and dynamic factory of its own, with every message's prototype made up
 * front. build() parses and builds the files in dependency order. If anything throws, the
 * half-built Parts is pushed onto a static list, never destroyed, and the exception is rethrown.
 * shared() builds once under a mutex with double-checked loading and keeps the result; new_message
 * looks a type up under the package prefix.
 */
#include "quorvane/direct/request_schema.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include "query_info.pb.h"
#include "quorvane/base/error.hpp"
#include "quorvane/base/fault.hpp"
#include "request.pb.h"
#include "request_query.pb.h"

namespace quorvane::direct {

namespace pb = google::protobuf;

struct RequestSchema::Parts {
    pb::DescriptorPool pool;
    pb::DynamicMessageFactory factory{&pool};
    // Links failed builds into the list whose head is the static in build().
    Parts* next_set_aside = nullptr;
};

namespace {

// Prepended in new_message, so "StockHistoryEodRequest" is looked up as
// "BetaEndpoints.StockHistoryEodRequest".
constexpr std::string_view kPackage = "BetaEndpoints.";

// The request files as protoc wrote them into the generated code, dependencies first.
const pb::internal::DescriptorTable* const kFiles[] = {&descriptor_table_query_5finfo_2eproto,
                                                       &descriptor_table_request_5fquery_2eproto,
                                                       &descriptor_table_request_2eproto};

// Makes the prototype of `type` and of every type nested in it, so that no later call builds one.
void make_prototypes(pb::DynamicMessageFactory& factory, const pb::Descriptor& type) {
    factory.GetPrototype(&type);
    for (int i = 0; i < type.nested_type_count(); ++i)
        make_prototypes(factory, *type.nested_type(i));
}

}  // namespace

RequestSchema::RequestSchema(Key, std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
RequestSchema::~RequestSchema() = default;

std::unique_ptr<RequestSchema> RequestSchema::build() {
    // Builds that failed part-way, kept reachable and never used again.
    static std::atomic<Parts*> set_aside{nullptr};
    auto parts = std::make_unique<Parts>();
    try {
        // BuildFile needs a file's dependencies already in the pool, hence the order of kFiles.
        for (const pb::internal::DescriptorTable* table : kFiles) {
            pb::FileDescriptorProto proto;
            if (!proto.ParseFromArray(table->descriptor, table->size))
                throw FatalError(std::string("request schema: cannot read ") + table->filename);
            const pb::FileDescriptor* file = parts->pool.BuildFile(proto);
            if (!file)
                throw FatalError(std::string("request schema: cannot build ") + table->filename);
            for (int i = 0; i < file->message_type_count(); ++i)
                make_prototypes(parts->factory, *file->message_type(i));
            fault::fail_alloc_at("request schema");
        }
    } catch (...) {
        Parts* failed = parts.release();
        failed->next_set_aside = set_aside.load();
        // A failed compare_exchange_weak reloads the current head into next_set_aside, so the loop
        // retries until the push lands.
        while (!set_aside.compare_exchange_weak(failed->next_set_aside, failed)) {
        }
        // built stays null in shared(), so the next call builds anew.
        throw;
    }
    return std::make_unique<RequestSchema>(Key(), std::move(parts));
}

const RequestSchema& RequestSchema::shared() {
    static std::mutex build_mutex;
    static std::atomic<const RequestSchema*> built{nullptr};
    // Acquire pairs with the release store below, so a reader that sees the pointer sees the whole
    // schema.
    if (const RequestSchema* s = built.load(std::memory_order_acquire)) return *s;
    std::lock_guard lock(build_mutex);
    if (const RequestSchema* s = built.load(std::memory_order_relaxed)) return *s;
    // Released and never deleted, so references stay valid for the life of the process.
    const RequestSchema* s = build().release();
    built.store(s, std::memory_order_release);
    return *s;
}

std::unique_ptr<pb::Message> RequestSchema::new_message(std::string_view type) const {
    std::string name(kPackage);
    name += type;
    const pb::Descriptor* d = parts_->pool.FindMessageTypeByName(name);
    if (!d) return nullptr;
    return std::unique_ptr<pb::Message>(parts_->factory.GetPrototype(d)->New());
}

}  // namespace quorvane::direct
