#include "corvane_backtester/journal/importers/csv_import.hpp"

#include <array>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/json_stream.hpp"
#include "corvane_backtester/journal/ingestion.hpp"

namespace corvane::journal::importers {

namespace {

void append_csv_row_json(std::string& out, const CsvRow& row) {
    out.push_back('[');
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out.push_back(',');
        common::json_text::append_string(out, row[i]);
    }
    out.push_back(']');
}

template <std::size_t N>
ojson field_names_json(const std::array<std::string_view, N>& items) {
    ojson out = ojson::array();
    for (std::string_view i : items) out.push_back(std::string(i));
    return out;
}

// Whether two scores write the same breakdown text (compared bit for bit, as they are printed).
bool same_breakdown_parts(const ExecutionScoreParts& a, const ExecutionScoreParts& b) {
    const auto same = [](double x, double y) {
        return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    };
    return same(a.disciplina, b.disciplina) && same(a.riesgo, b.riesgo) && same(a.entrada, b.entrada) &&
           same(a.salida, b.salida) && same(a.cumplimiento, b.cumplimiento);
}

// New-trade rows built on a thread of their own, a few batches ahead of the writer, through a
// bounded queue: the batches go back and forth, so their rows' storage is reused. A failure of
// the builder reaches the writer at the row where it happened; a writer that stops early (or
// fails) stops the builder when this is destroyed.
class CsvRowsAhead {
public:
    using Row = JournalStore::NewTradeRow;
    using Build = std::function<bool(Row&)>;

    explicit CsvRowsAhead(Build build) : build_(std::move(build)) {
        for (auto& batch : batches_) free_.push_back(&batch);
        thread_ = std::thread([this] { produce(); });
    }
    ~CsvRowsAhead() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    CsvRowsAhead(const CsvRowsAhead&) = delete;
    CsvRowsAhead& operator=(const CsvRowsAhead&) = delete;

    // The next row into `out` (its former storage goes back to the builder); false at the end.
    bool next(Row& out) {
        if (current_ == nullptr || at_ == current_->count) {
            if (current_ != nullptr) {
                if (current_->last) return finished_row();
                give_back(current_);
            }
            current_ = take_full();
            at_ = 0;
            if (current_->count == 0) return finished_row();  // only the last batch is empty
        }
        std::swap(out, current_->rows[at_++]);
        return true;
    }
    // Waits for the builder, which has then ended: what it read may be asked of the reader.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

private:
    static constexpr std::size_t kRows = 256;
    struct Batch {
        std::vector<Row> rows;
        std::size_t count = 0;
        bool last = false;
        std::exception_ptr failure;
    };

    bool finished_row() {
        if (current_->failure) std::rethrow_exception(current_->failure);
        return false;
    }

    Batch* take_full() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !full_.empty(); });
        Batch* batch = full_.front();
        full_.pop_front();
        lock.unlock();
        changed_.notify_all();
        return batch;
    }
    void give_back(Batch* batch) {
        {
            const std::lock_guard lock(mutex_);
            free_.push_back(batch);
        }
        changed_.notify_all();
    }

    void produce() {
        for (;;) {
            Batch* batch = nullptr;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || !free_.empty(); });
                if (stopping_) return;
                batch = free_.front();
                free_.pop_front();
            }
            batch->count = 0;
            try {
                for (; batch->count < kRows; ++batch->count) {
                    if (batch->rows.size() == batch->count) batch->rows.emplace_back();
                    if (!build_(batch->rows[batch->count])) {
                        batch->last = true;
                        break;
                    }
                }
            } catch (...) {
                batch->failure = std::current_exception();
                batch->last = true;
            }
            const bool last = batch->last;
            {
                const std::lock_guard lock(mutex_);
                full_.push_back(batch);
            }
            changed_.notify_all();
            if (last) return;
        }
    }

    Build build_;
    std::array<Batch, 4> batches_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch*> free_, full_;
    bool stopping_ = false;
    std::thread thread_;
    Batch* current_ = nullptr;  // the writer's own
    std::size_t at_ = 0;
};

}  // namespace

std::string preview_csv_json(std::string_view text) {
    const CsvPreview preview = preview_csv(text);
    // The bytes of dump_tight over the object, keys in this order.
    std::string out = "{\"delimiter\":";
    common::json_text::append_string(out, std::string_view(&preview.delimiter, 1));
    out += ",\"headers\":";
    append_csv_row_json(out, preview.headers);
    out += ",\"sample_rows\":[";
    for (std::size_t i = 0; i < preview.sample_rows.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_csv_row_json(out, preview.sample_rows[i]);
    }
    out += "],\"total_rows\":" + std::to_string(preview.total_rows);
    out += ",\"required_fields\":" + common::dump_tight(field_names_json(REQUIRED_FIELDS));
    out += ",\"optional_fields\":" + common::dump_tight(field_names_json(OPTIONAL_FIELDS));
    out.push_back('}');
    return out;
}

CsvImport::CsvImport(std::string_view text, const CsvMapping& mapping)
    : reader_(text, mapping), row_bound_(reader_.row_bound()) {}

ImportBatch CsvImport::write(JournalStore& store, const ImportBatch& batch, const Account& account,
                             const ExecutionScoreConfig& weights, const config::SymbolCatalog* catalog,
                             const std::function<void(TradeRecord&&)>& stored) {
    const ImportBatch created = store.create_import_batch(batch);
    NormalizedTradeImportRow parsed;
    std::optional<ExecutionScoreParts> last_score;
    std::string breakdown;
    const auto build = [&](JournalStore::NewTradeRow& out) {
        if (!reader_.next(parsed)) return false;
        out.record = from_normalized_row(parsed, account.id, account.currency, created.id, catalog);
        // A new row has no plan yet: its score is known before the one write that stores it. Rows
        // of one file mostly score alike: the breakdown's text is written again only when its
        // parts change.
        const ExecutionScoreParts score = compute_execution_score_parts(out.record, std::nullopt, weights);
        out.record.execution_score = score.score;
        if (!last_score || !same_breakdown_parts(score, *last_score)) {
            breakdown.clear();
            score.append_breakdown_json(breakdown);
            last_score = score;
        }
        if (!out.breakdown_json) out.breakdown_json.emplace();
        out.breakdown_json->assign(breakdown);
        return true;
    };
    CsvRowsAhead ahead(build);
    const long long count = store.insert_new_trades(
        row_bound_, [&](JournalStore::NewTradeRow& out) { return ahead.next(out); }, stored);
    ahead.finish();
    return store.update_import_batch_counts(created.id, count, 0, reader_.error_count(), reader_.take_errors());
}

}  // namespace corvane::journal::importers
