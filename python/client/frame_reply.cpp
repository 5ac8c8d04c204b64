// DataFrames of historical replies straight from the wire: the chunks' column segments are
// gathered while the reply arrives (small ones appended into shared runs), then copied into the
// frame's two blocks (int64 and float64, one row per column, as pandas lays out a consolidated
// frame) and the frame is made around those blocks without another copy.
#include "client/frame_reply.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "client/frame_columns.hpp"
#include "client/query_stream.hpp"
#include "convert/dataframes.hpp"
#include "quorvane/direct/decode_pool.hpp"

namespace quorvane::python {
namespace {

// Below this many bytes the copy runs on the calling thread alone.
constexpr size_t kParallelCopyBytes = size_t{32} << 20;

// Bytes of a run, the buffer that gathers small chunks.
constexpr size_t kRunBytes = size_t{1} << 20;

using Chunks = std::vector<std::unique_ptr<FrameChunk>>;

// The reply's chunks as the frame copies them, gathered while they arrive: a chunk in mapped
// memory as it came, smaller ones appended in order into runs (each dropped once appended). A
// reply of many small messages so keeps about its rows' bytes until the frame is made, not a
// buffer and an object per message.
template <class R>
class ChunkRuns {
    static constexpr auto& kStarts = kSegmentStarts<R>;
    static constexpr size_t kColumns = kStarts.size() - 1;
    // Any chunk kept on the heap fits an empty run.
    static constexpr size_t kRunRows = kRunBytes / kStarts.back();
    static_assert(kRunBytes >= SegmentBuffer::kMapBytes);

public:
    void take(std::unique_ptr<direct::ChunkProduct> product) {
        std::unique_ptr<FrameChunk> chunk(static_cast<FrameChunk*>(product.release()));
        if (chunk->rows == 0) return;
        rows_ += chunk->rows;
        if (chunk->values.mapped()) {
            chunks_.push_back(std::move(chunk));
            run_ = nullptr;
            return;
        }
        if (!run_ || run_->rows + chunk->rows > run_->stride) {
            chunks_.push_back(
                std::make_unique<FrameChunk>(kRunRows, kStarts.data(), kStarts.back()));
            run_ = chunks_.back().get();
        }
        for (size_t c = 0; c < kColumns; ++c)
            std::memcpy(run_->column(c) + run_->rows * run_->width(c), chunk->column(c),
                        chunk->rows * chunk->width(c));
        run_->rows += chunk->rows;
    }

    Chunks& chunks() { return chunks_; }
    size_t rows() const { return rows_; }

private:
    Chunks chunks_;
    FrameChunk* run_ = nullptr;  // the last of chunks_ while it takes small chunks
    size_t rows_ = 0;
};

// A writable view of a C-contiguous array, released with the GIL held.
class WritableView {
public:
    bool open(PyObject* array) {
        if (PyObject_GetBuffer(array, &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0)
            return false;
        open_ = true;
        return true;
    }
    ~WritableView() {
        if (open_) PyBuffer_Release(&view_);
    }
    std::byte* data() const { return static_cast<std::byte*>(view_.buf); }

private:
    Py_buffer view_{};
    bool open_ = false;
};

// The frame's layout: which block holds each column, at which row of it.
template <class R>
struct BlockPlan {
    static constexpr auto& kCols = layout::Layout<R>::cols;
    std::array<bool, kCols.size()> is_float{};
    std::array<size_t, kCols.size()> row{};
    std::array<std::vector<long>, 2> positions;  // [int64, float64]: frame column of each row

    BlockPlan() {
        for (size_t c = 0; c < kCols.size(); ++c) {
            is_float[c] = is_float_column(kCols[c].kind);
            auto& p = positions[is_float[c]];
            row[c] = p.size();
            p.push_back(static_cast<long>(c));
        }
    }
};

// Chunk column `c` as 8-byte values at `out` (32-bit segments widened).
void copy_column(const FrameChunk& chunk, size_t c, std::byte* out) {
    if (chunk.width(c) == 8) {
        std::memcpy(out, chunk.column(c), chunk.rows * 8);
        return;
    }
    const std::byte* in = chunk.column(c);
    for (size_t i = 0; i < chunk.rows; ++i) {
        int32_t v;
        std::memcpy(&v, in + i * 4, 4);
        const int64_t wide = v;
        std::memcpy(out + i * 8, &wide, 8);
    }
}

// Copies chunks [first, last) into the blocks one column at a time, so each thread writes the
// blocks front to back and the large pages it touches are filled before it moves on; each chunk's
// column is given back once copied, so the chunks shrink as fast as the blocks grow.
template <class R>
void copy_chunks(Chunks& chunks, size_t first, size_t last, const std::vector<size_t>& offsets,
                 const BlockPlan<R>& plan, const std::array<std::byte*, 2>& blocks, size_t rows) {
    for (size_t c = 0; c < plan.kCols.size(); ++c)
        for (size_t i = first; i < last; ++i) {
            FrameChunk& chunk = *chunks[i];
            copy_column(chunk, c, blocks[plan.is_float[c]] + (plan.row[c] * rows + offsets[i]) * 8);
            chunk.release_column(c);
        }
    for (size_t i = first; i < last; ++i) chunks[i].reset();
}

// The copy, split into runs of chunks of about equal rows over the decode threads and this one.
template <class R>
void fill_blocks(Chunks& chunks, const BlockPlan<R>& plan, const std::array<std::byte*, 2>& blocks,
                 size_t rows) {
    std::vector<size_t> offsets(chunks.size() + 1, 0);
    for (size_t i = 0; i < chunks.size(); ++i) offsets[i + 1] = offsets[i] + chunks[i]->rows;
    direct::DecodePool& pool = direct::DecodePool::shared();
    const size_t parts = rows * plan.kCols.size() * 8 < kParallelCopyBytes
                             ? 1
                             : std::min(pool.size() + 1, chunks.size());
    std::vector<size_t> bounds{0};
    for (size_t p = 1; p < parts; ++p) {
        const size_t target = rows * p / parts;
        bounds.push_back(
            static_cast<size_t>(std::lower_bound(offsets.begin() + static_cast<long>(bounds.back()),
                                                 offsets.end() - 1, target) -
                                offsets.begin()));
    }
    bounds.push_back(chunks.size());

    std::mutex mutex;
    std::condition_variable done;
    size_t left = bounds.size() - 2;
    for (size_t p = 1; p + 1 < bounds.size(); ++p) {
        const auto copy_part = [&, p] {
            copy_chunks(chunks, bounds[p], bounds[p + 1], offsets, plan, blocks, rows);
            std::lock_guard lock(mutex);
            if (--left == 0) done.notify_one();
        };
        // The parts already handed out use this frame's locals: a part that cannot be queued is
        // copied here rather than leaving them behind.
        try {
            pool.submit(copy_part);
        } catch (const std::bad_alloc&) {
            copy_part();
        }
    }
    copy_chunks(chunks, bounds[0], bounds[1], offsets, plan, blocks, rows);
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return left == 0; });
}

// Asks for large pages over a block: each copying thread writes its share of the block front to
// back, so a large page is filled soon after its first touch.
void use_large_pages(std::byte* base, size_t bytes) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(base) + bytes) & ~(page - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// numpy.empty((n, rows), dtype)
py::Ref empty_block(PyObject* numpy, size_t n, size_t rows, const char* dtype) {
    py::Ref empty = py::attr(numpy, "empty");
    if (!empty) return {};
    return py::call_function(empty.get(), "(nn)s", static_cast<Py_ssize_t>(n),
                             static_cast<Py_ssize_t>(rows), dtype);
}

py::Ref int_list(const std::vector<long>& values) {
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return {};
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* v = PyLong_FromLong(values[i]);
        if (!v) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    }
    return list;
}

// pandas' constructor of a frame around given blocks; None (no exception) where this pandas has
// none: its module or function is missing.
py::Ref block_constructor() {
    py::Ref internals = py::import("pandas.api.internals");
    py::Ref found =
        internals ? py::attr(internals.get(), "create_dataframe_from_blocks") : py::Ref();
    if (found) return found;
    if (!PyErr_ExceptionMatches(PyExc_ImportError) && !PyErr_ExceptionMatches(PyExc_AttributeError))
        return {};
    PyErr_Clear();
    return py::Ref::borrow(Py_None);
}

// The frame around `blocks` ([int64, float64] arrays, either may be None): through pandas' block
// constructor, or where pandas has none, pandas.DataFrame of the blocks' rows (which copies).
template <class R>
PyObject* frame_of_blocks(PyObject* pandas, PyObject* numpy, const BlockPlan<R>& plan,
                          const std::array<py::Ref, 2>& blocks, size_t rows) {
    py::Ref keys = py::Ref::steal(PyList_New(0));
    if (!keys) return nullptr;
    for (const auto& c : plan.kCols) {
        py::Ref k = py::Ref::steal(PyUnicode_InternFromString(c.key));
        if (!k || PyList_Append(keys.get(), k.get()) < 0) return nullptr;
    }
    py::Ref from_blocks = block_constructor();
    if (!from_blocks) return nullptr;
    if (from_blocks.get() == Py_None) {
        py::Ref columns = py::Ref::steal(PyDict_New());
        if (!columns) return nullptr;
        for (size_t c = 0; c < plan.kCols.size(); ++c) {
            py::Ref column = py::Ref::steal(PySequence_GetItem(
                blocks[plan.is_float[c]].get(), static_cast<Py_ssize_t>(plan.row[c])));
            if (!column || PyDict_SetItem(columns.get(),
                                          PyList_GET_ITEM(keys.get(), static_cast<Py_ssize_t>(c)),
                                          column.get()) < 0)
                return nullptr;
        }
        py::Ref frame_type = py::attr(pandas, "DataFrame");
        return frame_type ? py::call_function(frame_type.get(), "(O)", columns.get()).release()
                          : nullptr;
    }
    py::Ref array = py::attr(numpy, "array");
    py::Ref block_list = py::Ref::steal(PyList_New(0));
    if (!array || !block_list) return nullptr;
    for (size_t kind = 0; kind < 2; ++kind) {
        if (plan.positions[kind].empty()) continue;
        py::Ref positions = int_list(plan.positions[kind]);
        py::Ref placement =
            positions ? py::call_function(array.get(), "(Os)", positions.get(), "intp") : py::Ref();
        py::Ref pair = placement
                           ? py::Ref::steal(PyTuple_Pack(2, blocks[kind].get(), placement.get()))
                           : py::Ref();
        if (!pair || PyList_Append(block_list.get(), pair.get()) < 0) return nullptr;
    }
    py::Ref range_index = py::attr(pandas, "RangeIndex");
    py::Ref index_type = py::attr(pandas, "Index");
    if (!range_index || !index_type) return nullptr;
    py::Ref index = py::call_function(range_index.get(), "(n)", static_cast<Py_ssize_t>(rows));
    py::Ref columns = index ? py::call_function(index_type.get(), "(O)", keys.get()) : py::Ref();
    if (!columns) return nullptr;
    return py::call_function(from_blocks.get(), "(OOO)", block_list.get(), index.get(),
                             columns.get())
        .release();
}

template <class R>
PyObject* frame_of_chunks(ChunkRuns<R>& runs) {
    const size_t rows = runs.rows();
    py::Ref pandas = import_pandas();
    if (!pandas) return nullptr;
    if (rows == 0) {
        // The shape pandas gives an empty list of dicts (no columns).
        py::Ref empty = py::Ref::steal(PyList_New(0));
        py::Ref frame_type = py::attr(pandas.get(), "DataFrame");
        return empty && frame_type
                   ? py::call_function(frame_type.get(), "(O)", empty.get()).release()
                   : nullptr;
    }
    py::Ref numpy = py::import("numpy");
    if (!numpy) return nullptr;
    const BlockPlan<R> plan;
    std::array<py::Ref, 2> blocks;
    std::array<WritableView, 2> views;
    std::array<std::byte*, 2> bases{};
    for (size_t kind = 0; kind < 2; ++kind) {
        if (plan.positions[kind].empty()) {
            blocks[kind] = py::Ref::borrow(Py_None);
            continue;
        }
        blocks[kind] =
            empty_block(numpy.get(), plan.positions[kind].size(), rows, kind ? "float64" : "int64");
        if (!blocks[kind] || !views[kind].open(blocks[kind].get())) return nullptr;
        bases[kind] = views[kind].data();
        use_large_pages(bases[kind], plan.positions[kind].size() * rows * 8);
    }
    // The blocks are ours alone until the frame is made: filled without the GIL.
    if (!without_gil([&] { fill_blocks(runs.chunks(), plan, bases, rows); })) return nullptr;
    return frame_of_blocks(pandas.get(), numpy.get(), plan, blocks, rows);
}

}  // namespace

template <class R>
PyObject* frame_from_reply(const direct::DirectClient& client, const direct::Query& q,
                           std::span<const direct::ArgValue> args) {
    if constexpr (numeric_frame<R>()) {
        Reply<FrameDecoding<R>> reply;
        ChunkRuns<R> runs;
        if (!reply.open(client, q, args) ||
            !reply.drain([&](auto chunk) { runs.take(std::move(chunk)); }) || !reply.finish())
            return nullptr;
        return frame_of_chunks<R>(runs);
    } else {
        // Text columns: through the records (no query of such records has a DataFrame variant).
        Reply<direct::RecordDecoding<R>> reply;
        std::vector<R> records;
        const auto take = [&](std::unique_ptr<direct::ChunkProduct> chunk) {
            const auto& part = static_cast<const direct::RecordChunk<R>&>(*chunk).records;
            records.insert(records.end(), part.begin(), part.end());
        };
        if (!reply.open(client, q, args) || !reply.drain(take) || !reply.finish()) return nullptr;
        return ticks_to_dataframe(std::span<const R>(records));
    }
}

template <class... Rs>
struct FrameInstantiations {
    static inline const auto table = std::make_tuple(&frame_from_reply<Rs>...);
};
template struct FrameInstantiations<
    vxbe::TradeTick, vxbe::QuoteTick, vxbe::OhlcTick, vxbe::EodTick, vxbe::GreeksTick, vxbe::IvTick,
    vxbe::PriceTick, vxbe::MarketValueTick, vxbe::InterestRateTick, vxbe::OpenInterestTick,
    vxbe::TradeQuoteTick, vxbe::OptionContract, vxbe::CalendarDay>;

}  // namespace quorvane::python
