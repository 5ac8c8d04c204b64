// Chunk decodings of the query runner: a reply's rows as records of one type, or as the texts of
// one column. Missing-column WARN events are kept until the reply is known to be complete, so a
// failed reply logs none, as a reply collected whole and then decoded would.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorvane/decode/records.hpp"
#include "quorvane/direct/reply_pipeline.hpp"

namespace quorvane::direct {

template <class R>
struct RecordChunk : ChunkProduct {
    std::vector<R> records;
};

template <class R>
class RecordDecoding final : public ChunkDecoding {
public:
    void resolve(const std::vector<std::string>& headers) override {
        columns_ = decode::resolve_record_columns<R>(headers, &missing_);
    }
    Result<std::unique_ptr<ChunkProduct>> decode(const decode::DataTable& table) const override {
        auto chunk = std::make_unique<RecordChunk<R>>();
        chunk->records = decode::read_records<R>(table, columns_);
        return std::unique_ptr<ChunkProduct>(std::move(chunk));
    }
    const decode::RecordColumns& columns() const { return columns_; }
    // The WARN events of the look-up; once, after the last chunk.
    void report() const { decode::report_missing_columns(missing_); }

private:
    decode::RecordColumns columns_;
    std::vector<std::string_view> missing_;
};

struct TextChunk : ChunkProduct {
    std::vector<std::string> texts;
};

// The texts of the first column named `column` (cells without text are left out).
class TextDecoding final : public ChunkDecoding {
public:
    explicit TextDecoding(std::string_view column) : column_(column) {}
    void resolve(const std::vector<std::string>& headers) override;
    Result<std::unique_ptr<ChunkProduct>> decode(const decode::DataTable& table) const override;
    void report() const {}

private:
    std::string_view column_;
    size_t at_ = 0;
    bool found_ = false;
};

}  // namespace quorvane::direct
