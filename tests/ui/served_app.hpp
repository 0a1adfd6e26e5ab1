#pragma once

// The application over the folders of one temporary directory, served on a loopback port, for the
// route tests of the ui suite; and a wave of EURUSD M1 bars for its market-data store.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "http_client.hpp"

namespace corvane::testing {

// Every root in a folder of its own under `dir` (the user strategies in "strategies_user").
inline ui::ExplicitRoots roots_under(const std::filesystem::path& dir) {
    ui::ExplicitRoots roots;
    roots.data_root = dir / "data";
    roots.results_root = dir / "results";
    roots.user_strategies_root = dir / "strategies_user";
    roots.sessions_root = dir / "sessions";
    roots.news_root = dir / "news";
    roots.ai_root = dir / "ai";
    roots.journal_root = dir / "journal";
    roots.update_cache_root = dir / "updates";
    roots.progression_root = dir / "progression";
    roots.campaign_root = dir / "campaign";
    roots.rewards_root = dir / "rewards";
    roots.strategies_root = dir / "visual_strategies";
    roots.learning_root = dir / "learning";
    roots.ascension_root = dir / "ascension";
    return roots;
}

class ServedApp {
public:
    void start(const ui::ExplicitRoots& roots) {
        // A test binary has no worker program beside it; one that chose a worker keeps it.
        if (engine::worker_executable().filename() != engine::WORKER_PROGRAM_NAME) {
            engine::set_worker_executable(CORVANE_WORKER_PROGRAM);
        }
        app_ = ui::create_app(roots);
        server_ = std::make_unique<http::Server>(app_->http(), "127.0.0.1", 0);
        server_->start_background("test-server");
        base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }
    void stop() {
        server_->stop();
        server_.reset();
        app_.reset();
    }

    ui::Application& app() { return *app_; }
    const std::string& base() const { return base_; }

    HttpResult get(const std::string& path) const { return http_get(base_ + path); }
    HttpResult post(const std::string& path, const common::ojson& body) const {
        return http_request("POST", base_ + path, body.dump(), {"Content-Type: application/json"});
    }
    HttpResult del(const std::string& path) const { return http_request("DELETE", base_ + path); }

private:
    std::unique_ptr<ui::Application> app_;
    std::unique_ptr<http::Server> server_;
    std::string base_;
};

// `days` days of M1 bars of `symbol` from the day `first`, on a four-hour wave of 40 pips around
// 1.10 (every price times `scale`, for an index), so that fast and slow averages cross again and
// again.
inline void seed_wave(const std::filesystem::path& data_root, const std::string& symbol, common::UtcMicros first,
                      int days, double scale = 1.0) {
    data::MarketDataStore store(data_root);
    data::BarColumns bars;
    const auto price = [scale](int minute) { return scale * (1.10 + 0.0040 * std::sin(2.0 * M_PI * minute / 240.0)); };
    for (int i = 0; i < days * 1440; ++i) {
        const double open = price(i);
        const double close = price(i + 1);
        const double high = std::max(open, close) + scale * 0.00005;
        const double low = std::min(open, close) - scale * 0.00005;
        const double spread = scale * 0.00002;
        bars.push_back(first + i * common::kMicrosPerMinute, {open, high, low, close},
                       {open + spread, high + spread, low + spread, close + spread}, 10.0);
    }
    store.write_partition(symbol, bars);
}

// `days` days of EURUSD M1 bars from 2024-01-08 on that wave.
inline void seed_eurusd_wave(const std::filesystem::path& data_root, int days) {
    seed_wave(data_root, "EURUSD", common::from_civil({2024, 1, 8, 0, 0, 0, 0}), days);
}

// EURUSD stored on 2-3 and 22-23 January 2024 only: a hole of 18 days inside one year file.
inline void seed_eurusd_with_a_hole(const std::filesystem::path& data_root) {
    seed_wave(data_root, "EURUSD", common::from_civil({2024, 1, 2, 0, 0, 0, 0}), 2);
    seed_wave(data_root, "EURUSD", common::from_civil({2024, 1, 22, 0, 0, 0, 0}), 2);
}

// A replay session's body over the first two days of seed_eurusd_wave, warmed up on the day before.
inline common::ojson session_body(const std::string& name = "Práctica") {
    return common::ojson{{"name", name},
                         {"symbol", "EURUSD"},
                         {"start", "2024-01-09T00:00:00+00:00"},
                         {"end", "2024-01-11T00:00:00+00:00"},
                         {"initial_balance", 10000},
                         {"leverage", 500},
                         {"warmup_lookback_days", 1}};
}

// The error answer's `detail` as text (an object or list as its JSON).
inline std::string detail_of(const HttpResult& r) {
    const common::ojson body = common::ojson::parse(r.body);
    return body["detail"].is_string() ? body["detail"].get<std::string>() : body["detail"].dump();
}

// The problems of a refused body in order, each as "loc type: msg" with the loc's leading
// "body" left out (an empty loc for the body as a whole).
inline std::vector<std::string> problem_list(const HttpResult& r) {
    std::vector<std::string> out;
    const common::ojson body = common::ojson::parse(r.body);
    if (!body["detail"].is_array()) return {"no problem list: " + r.body};
    for (const common::ojson& problem : body["detail"]) {
        std::string loc;
        for (std::size_t i = 1; i < problem["loc"].size(); ++i) {
            const common::ojson& item = problem["loc"][i];
            if (!loc.empty()) loc += '.';
            loc += item.is_string() ? item.get<std::string>() : item.dump();
        }
        out.push_back(loc + " " + problem["type"].get<std::string>() + ": " + problem["msg"].get<std::string>());
    }
    return out;
}

}  // namespace corvane::testing
