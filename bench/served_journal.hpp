#pragma once

// A served application over a fresh journal in a temporary folder, shared by the journal
// benchmarks: the caller fills the store, then serves it on loopback.

#include <cstdlib>
#include <memory>
#include <string>

#include "corvane_backtester/journal/store.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "process.hpp"

namespace corvane::bench {

// CORVANE_BENCH_JOURNAL_TRADES, 100,000 by default.
inline long long journal_trade_count() {
    const char* env = std::getenv("CORVANE_BENCH_JOURNAL_TRADES");
    return env ? std::atoll(env) : 100000;
}

class ServedJournal {
public:
    ServedJournal() {
        ui::ExplicitRoots roots;
        roots.journal_root = dir_.path() / "journal";
        roots.data_root = dir_.path() / "data";
        roots.sessions_root = dir_.path() / "sessions";
        roots.results_root = dir_.path() / "results";
        roots.update_cache_root = dir_.path() / "updates";
        app_ = ui::create_app(roots);
    }

    ui::JournalManager& manager() { return *app_->state().journal_manager(); }
    journal::JournalStore& store() { return manager().store(); }

    // Starts the server once the journal is filled.
    void serve() {
        server_ = std::make_unique<http::Server>(app_->http(), "127.0.0.1", 0);
        server_->start_background("bench-server");
        base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }
    const std::string& base() const { return base_; }

private:
    testing::TempDir dir_;
    std::unique_ptr<ui::Application> app_;
    std::unique_ptr<http::Server> server_;
    std::string base_;
};

}  // namespace corvane::bench
