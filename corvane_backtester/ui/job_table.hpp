#pragma once

// The in-memory records of one manager's background jobs, under one lock. Job threads hold the
// table through a shared pointer, so a manager dropped by the wizard's rebuild never leaves a
// running job pointing at freed memory (its records just can no longer be polled). The lock is
// held only to read or change a record, never while a job computes or touches a file.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "corvane_backtester/common/errors.hpp"

namespace corvane::ui {

// Record: any plain record with a `status` text ("running" while its job runs).
template <class Record>
struct JobTable {
    mutable std::mutex mutex;
    std::map<std::string, Record, std::less<>> records;
    int running = 0;
    mutable std::condition_variable idle;

    // A new running job; every begin is matched by one job_finished (or abandon).
    void begin(const std::string& id, Record record) {
        std::lock_guard lock(mutex);
        records.insert_or_assign(id, std::move(record));
        ++running;
    }

    // The job never started: no record may stay "running" for ever.
    void abandon(const std::string& id) {
        {
            std::lock_guard lock(mutex);
            records.erase(id);
        }
        job_finished();
    }

    void job_finished() {
        std::lock_guard lock(mutex);
        --running;
        idle.notify_all();
    }

    // Applies a change to a record under the lock; a record that is gone is left alone.
    template <class Fn>
    void update(const std::string& id, Fn&& fn) {
        std::lock_guard lock(mutex);
        auto it = records.find(id);
        if (it != records.end()) fn(it->second);
    }

    // A copy of the record, taken under the lock.
    std::optional<Record> find(const std::string& id) const {
        std::lock_guard lock(mutex);
        auto it = records.find(id);
        if (it == records.end()) return std::nullopt;
        return it->second;
    }

    // Drops a finished record; a running one stays and ConflictError(conflict_message) is raised,
    // since its job would write the stored folder again after a delete.
    void erase_finished(const std::string& id, const std::string& conflict_message) {
        std::lock_guard lock(mutex);
        auto it = records.find(id);
        if (it == records.end()) return;
        if (it->second.status == "running") throw common::ConflictError(conflict_message);
        records.erase(it);
    }

    void wait_idle() const {
        std::unique_lock lock(mutex);
        idle.wait(lock, [this] { return running == 0; });
    }
};

}  // namespace corvane::ui
