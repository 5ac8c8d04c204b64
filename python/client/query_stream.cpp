// Historical queries to Python while the reply arrives: the caller waits for each decoded chunk
// with the GIL released and converts it with the GIL held, as soon as it is ready, while the call
// and the decoding of later chunks go on. Nothing Python is made or dropped without the GIL.
#include "client/query_stream.hpp"

#include <string>

#include "client/frame_reply.hpp"
#include "convert/convert.hpp"

namespace quorvane::python {
namespace {

using direct::ChunkProduct;

// Messages decoded at once for results built chunk by chunk with the GIL: building Python
// objects is several times slower than decoding, so one decoder ahead keeps the builder busy.
constexpr size_t kDecodersForObjects = 2;

// Each chunk's items are appended to a new list by `append(list, chunk)`.
template <class Decoding, class Chunk, class Append>
PyObject* collect_list(Reply<Decoding>& reply, Append append) {
    py::Ref list = py::Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (;;) {
        bool failed = false;
        ChunkProduct* chunk = reply.next(failed);
        if (failed) return nullptr;
        if (!chunk) break;
        if (!append(list.get(), static_cast<Chunk&>(*chunk))) return nullptr;
    }
    if (!reply.finish()) return nullptr;
    return list.release();
}

bool append_texts(PyObject* list, const direct::TextChunk& chunk) {
    for (const std::string& text : chunk.texts) {
        py::Ref s = py::Ref::steal(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        if (!s || PyList_Append(list, s.get()) < 0) return false;
    }
    return true;
}

}  // namespace

PyObject* query_to_python(const direct::DirectClient& client, const direct::Query& q,
                          std::span<const direct::ArgValue> args, bool dataframe) {
    if (q.result == direct::ResultKind::Text) {
        Reply<direct::TextDecoding> reply(q.text_column);
        if (!reply.open(client, q, args, kDecodersForObjects)) return nullptr;
        return collect_list<direct::TextDecoding, direct::TextChunk>(reply, append_texts);
    }
    return direct::visit_record_type(q.result, [&]<class R>() -> PyObject* {
        if (dataframe) return frame_from_reply<R>(client, q, args);
        Reply<direct::RecordDecoding<R>> reply;
        if (!reply.open(client, q, args, kDecodersForObjects)) return nullptr;
        return collect_list<direct::RecordDecoding<R>, direct::RecordChunk<R>>(
            reply, [](PyObject* list, const direct::RecordChunk<R>& chunk) {
                return append_dicts(list, std::span<const R>(chunk.records));
            });
    });
}

}  // namespace quorvane::python
