#include "corvane_backtester/engine/batch_pool.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "corvane_backtester/common/folder_stamp.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/detail/batch_bars.hpp"
#include "corvane_backtester/engine/detail/batch_pool.hpp"
#include "corvane_backtester/workers/line_channel.hpp"

namespace corvane::engine {

namespace {

using batch_workers::Worker;
using batch_workers::WorkerPool;
using workers::send_all;

}  // namespace

std::string strategy_code_version(const StrategyClassRef& ref) {
    std::string version = ref.module_path + '\n' + ref.class_name + '\n' + ref.package_dir + '\n';
    if (!ref.package_dir.empty()) version += common::folders_stamp({ref.package_dir});
    return version;
}

IdleBatchWorkers::IdleBatchWorkers(std::size_t limit, std::chrono::milliseconds linger)
    : limit_(limit), linger_(linger), parked_(std::make_unique<BatchWorkers::Pool>()) {
    expirer_ = std::thread([this] { expire_loop(); });
}

IdleBatchWorkers::~IdleBatchWorkers() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    expirer_.join();
    release();
}

void IdleBatchWorkers::park(BatchWorkers& workers) {
    // A hand-out replaced here goes outside the lock (its folder is removed).
    std::unique_ptr<BatchWorkers::BarsHandOut> replaced;
    BatchWorkers::Pool& from = workers.pool();
    from.drop_ended();
    WorkerPool surplus;
    const std::string forget = std::string(WORKER_FORGET_LINE) + "\n";
    // Workers that may have loaded another version of the code than the one they were lent for
    // (or a class nobody named) serve nobody else.
    const std::string code = workers.bars_ ? workers.bars_->code_version : std::string();
    const bool parkable = !code.empty() && !from.ran_several && (!from.ran || *from.ran == workers.bars_->ref) &&
                          strategy_code_version(workers.bars_->ref) == code;
    {
        const std::lock_guard lock(mutex_);
        if (parkable && code != parked_code_) {
            // One version's workers at a time: those of the version before are ended.
            for (Worker& w : parked_->workers()) surplus.workers().push_back(std::move(w));
            parked_->workers().clear();
            replaced = std::move(parked_bars_);
            parked_code_ = code;
        }
        for (Worker& w : from.workers()) {
            // Only a worker with nothing in flight can wait for a caller that knows nothing of it.
            const bool idle = w.jobs.empty() && !w.reader->holds_input();
            if (parkable && idle && parked_->workers().size() < limit_ && send_all(w.fd(), forget)) {
                parked_->workers().push_back(std::move(w));
            } else {
                surplus.workers().push_back(std::move(w));
            }
        }
        from.workers().clear();
        if (!parked_->workers().empty()) deadline_ = std::chrono::steady_clock::now() + linger_;
        // The bars file stays with the parked workers, for a next caller over the same bars.
        if (parkable && !parked_->workers().empty() && workers.bars_->file) {
            if (!replaced) replaced = std::move(parked_bars_);
            parked_bars_ = std::move(workers.bars_);
        }
    }
    wake_.notify_all();
    surplus.finish();
}

void IdleBatchWorkers::lend(BatchWorkers& workers) {
    // Borrowing starts no worker: a fork server killed since is noticed here.
    detail::reap_dead_fork_server();
    std::unique_ptr<BatchWorkers::BarsHandOut> kept_bars;
    std::filesystem::path executable;
    try {
        executable = worker_executable();
    } catch (const BatchError&) {
        // The batch meets the same failure when it starts its own.
    }
    BatchWorkers::BarsHandOut* const into = workers.bars_.get();
    WorkerPool stale;
    {
        const std::lock_guard lock(mutex_);
        // Workers of another program than the one now chosen are not what anyone asks for.
        std::erase_if(parked_->workers(), [&](Worker& w) {
            if (w.executable == executable) return false;
            stale.workers().push_back(std::move(w));
            return true;
        });
        // Their interpreters took in one version of one class's code: the caller gets them only
        // for that same code.
        if (into && !into->code_version.empty() && into->code_version == parked_code_) {
            for (Worker& w : parked_->workers()) workers.pool().workers().push_back(std::move(w));
            parked_->workers().clear();
            kept_bars.swap(parked_bars_);
        }
    }
    stale.finish();
    // A caller that shares its bars and has no file yet takes the kept one, checked against the
    // store before its first use.
    if (kept_bars && !into->folder && !into->file) {
        kept_bars->ref = std::move(into->ref);
        kept_bars->code_version = std::move(into->code_version);
        kept_bars->symbol = std::move(into->symbol);
        kept_bars->timeframe = std::move(into->timeframe);
        kept_bars->recheck_store = true;
        workers.bars_ = std::move(kept_bars);
    }
}

std::size_t IdleBatchWorkers::size() const {
    const std::lock_guard lock(mutex_);
    return parked_->workers().size();
}

void IdleBatchWorkers::release() {
    WorkerPool ending;
    std::unique_ptr<BatchWorkers::BarsHandOut> bars;
    {
        const std::lock_guard lock(mutex_);
        ending.workers().swap(parked_->workers());
        bars.swap(parked_bars_);
    }
    ending.finish();
}

void IdleBatchWorkers::expire_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (parked_->workers().empty()) {
            wake_.wait(lock);
            continue;
        }
        wake_.wait_until(lock, deadline_);
        if (stopping_ || parked_->workers().empty() || std::chrono::steady_clock::now() < deadline_) continue;
        WorkerPool expired;
        expired.workers().swap(parked_->workers());
        std::unique_ptr<BatchWorkers::BarsHandOut> bars;
        bars.swap(parked_bars_);
        lock.unlock();
        expired.finish();
        bars.reset();
        lock.lock();
    }
}

}  // namespace corvane::engine
