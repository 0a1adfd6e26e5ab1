#pragma once

// What the journal's views share between requests: one read of every trade and each view's
// answer, both for one state of the trades. Concurrent requests for the same thing wait for the
// one read or calculation in flight instead of doing their own.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/journal/records.hpp"
#include "corvane_backtester/journal/store.hpp"

namespace corvane::ui {

// Every trade as the store lists it (newest entry first, ties by id), for one state of the trades.
struct TradeSnapshot {
    std::vector<journal::TradeRecord> trades;
};

// The store's listing order: newest entry first, ties by id.
bool listed_before(const journal::TradeRecord& a, const journal::TradeRecord& b);

// `fresh` trades (as the store lists them) put in their places among `trades` (in listing order),
// each replacing a held trade of its id; of one id given twice, the later one is kept.
void place_trades(std::vector<journal::TradeRecord>& trades, std::vector<journal::TradeRecord> fresh);

// The filters as part of a key: equal texts for equal filters only.
std::string trade_filters_key(const journal::TradeFilters& filters);

// Values by key for the current generation of the trades, computed once each. A generation older
// than the current one (a request that began before a write) is computed for its caller alone;
// a newer one drops everything held. At most `capacity` values, and about `byte_budget` bytes as
// `size_of` counts them, stay; the least recently used go first.
template <class T>
class SharedResults {
public:
    using Value = std::shared_ptr<const T>;

    SharedResults(std::size_t capacity, std::size_t byte_budget, std::function<std::size_t(const T&)> size_of)
        : capacity_(capacity), byte_budget_(byte_budget), size_of_(std::move(size_of)) {}

    Value get(std::uint64_t generation, const std::string& key, const std::function<Value()>& compute) {
        std::shared_ptr<Slot> slot;
        bool mine = false;
        bool stale = false;
        std::vector<std::shared_ptr<Slot>> dropped;  // released once the lock is
        {
            std::lock_guard lock(mutex_);
            if (generation < generation_) {
                stale = true;
            } else {
                if (generation > generation_) {
                    generation_ = generation;
                    dropped = take_all();
                }
                auto it = slots_.find(key);
                if (it != slots_.end()) {
                    slot = it->second.slot;
                    order_.splice(order_.end(), order_, it->second.position);
                } else {
                    slot = std::make_shared<Slot>();
                    order_.push_back(key);
                    slots_.emplace(key, Entry{slot, std::prev(order_.end())});
                    mine = true;
                }
            }
        }
        dropped.clear();
        if (stale) return compute();
        if (!mine) return wait(*slot);
        Value value;
        try {
            value = compute();
        } catch (...) {
            {
                std::lock_guard lock(slot->mutex);
                slot->error = std::current_exception();
                slot->done = true;
            }
            slot->cv.notify_all();
            std::lock_guard lock(mutex_);
            forget(key, slot);
            throw;
        }
        {
            std::lock_guard lock(slot->mutex);
            slot->value = value;
            slot->done = true;
        }
        slot->cv.notify_all();
        const std::size_t bytes = value ? size_of_(*value) : 0;
        {
            std::lock_guard lock(mutex_);
            auto it = slots_.find(key);
            if (it != slots_.end() && it->second.slot == slot) {
                it->second.bytes = bytes;
                held_bytes_ += bytes;
                dropped = evict();
            }
        }
        return value;
    }

    // Whether a finished value of `key` is held for the current generation.
    bool holds(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(key);
        if (it == slots_.end()) return false;
        std::lock_guard slot_lock(it->second.slot->mutex);
        return it->second.slot->done && it->second.slot->value != nullptr;
    }

    // Called after every write of trades: what is held belongs to the state before it.
    void advance(std::uint64_t generation) {
        std::vector<std::shared_ptr<Slot>> dropped;  // released once the lock is
        std::lock_guard lock(mutex_);
        if (generation <= generation_) return;
        generation_ = generation;
        dropped = take_all();
    }

    // advance() that hands back the finished value of `key` instead of dropping it, so that the
    // caller can make the next generation's from it. Only a value no request is about to take is
    // handed back: a slot held by a waiter stays theirs.
    Value advance_taking(std::uint64_t generation, const std::string& key) {
        std::vector<std::shared_ptr<Slot>> dropped;  // released once the lock is
        std::lock_guard lock(mutex_);
        if (generation <= generation_) return nullptr;
        generation_ = generation;
        Value kept;
        if (auto it = slots_.find(key); it != slots_.end() && it->second.slot.use_count() == 1) {
            std::lock_guard slot_lock(it->second.slot->mutex);
            if (it->second.slot->done) kept = std::move(it->second.slot->value);
        }
        dropped = take_all();
        return kept;
    }

    // Holds a value made for `generation` elsewhere, unless a later generation began or the key is
    // held (or in flight) already.
    void put(std::uint64_t generation, const std::string& key, Value value) {
        auto slot = std::make_shared<Slot>();
        slot->value = std::move(value);
        slot->done = true;
        std::vector<std::shared_ptr<Slot>> dropped;  // released once the lock is
        std::lock_guard lock(mutex_);
        if (generation != generation_ || slots_.count(key) != 0) {
            dropped.push_back(std::move(slot));
            return;
        }
        const std::size_t bytes = slot->value ? size_of_(*slot->value) : 0;
        order_.push_back(key);
        slots_.emplace(key, Entry{std::move(slot), std::prev(order_.end()), bytes});
        held_bytes_ += bytes;
        dropped = evict();
    }

private:
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        Value value;
        std::exception_ptr error;
    };
    struct Entry {
        std::shared_ptr<Slot> slot;
        std::list<std::string>::iterator position;
        std::size_t bytes = 0;
    };

    static Value wait(Slot& slot) {
        std::unique_lock lock(slot.mutex);
        slot.cv.wait(lock, [&] { return slot.done; });
        if (slot.error) std::rethrow_exception(slot.error);
        return slot.value;
    }

    void forget(const std::string& key, const std::shared_ptr<Slot>& slot) {
        auto it = slots_.find(key);
        if (it == slots_.end() || it->second.slot != slot) return;
        held_bytes_ -= it->second.bytes;
        order_.erase(it->second.position);
        slots_.erase(it);
    }

    std::vector<std::shared_ptr<Slot>> take_all() {
        std::vector<std::shared_ptr<Slot>> out;
        out.reserve(slots_.size());
        for (auto& [key, entry] : slots_) out.push_back(std::move(entry.slot));
        slots_.clear();
        order_.clear();
        held_bytes_ = 0;
        return out;
    }

    // The oldest finished values beyond the bounds; one in flight stays until it is done.
    std::vector<std::shared_ptr<Slot>> evict() {
        std::vector<std::shared_ptr<Slot>> out;
        for (auto it = order_.begin();
             it != order_.end() && (slots_.size() > capacity_ || held_bytes_ > byte_budget_);) {
            auto found = slots_.find(*it);
            const auto next = std::next(it);
            if (found->second.bytes != 0 || slots_.size() > capacity_) {
                bool finished = false;
                {
                    std::lock_guard lock(found->second.slot->mutex);
                    finished = found->second.slot->done;
                }
                if (finished) {
                    held_bytes_ -= found->second.bytes;
                    out.push_back(std::move(found->second.slot));
                    slots_.erase(found);
                    order_.erase(it);
                }
            }
            it = next;
        }
        return out;
    }

    std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::size_t capacity_;
    std::size_t byte_budget_;
    std::function<std::size_t(const T&)> size_of_;
    std::size_t held_bytes_ = 0;
    std::list<std::string> order_;  // least recently used first
    std::map<std::string, Entry> slots_;
};

}  // namespace corvane::ui
