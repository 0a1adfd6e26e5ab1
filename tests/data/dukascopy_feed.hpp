#pragma once

// A stand-in for the Dukascopy feed on a loopback port: plain HTTP/1.1 with keep-alive, answers
// set per path (a sequence, the last one repeating), 404 for every other path unless told
// otherwise, and a log of when each path was asked for.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_server.hpp"

namespace corvane::testing {

class FeedStandIn {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };
    using Clock = std::chrono::steady_clock;

    FeedStandIn();
    FeedStandIn(const FeedStandIn&) = delete;
    FeedStandIn& operator=(const FeedStandIn&) = delete;

    // "http://127.0.0.1:{port}/datafeed"
    std::string base_url() const;

    // Answers for one path ("/datafeed/EURUSD/2024/00/02/10h_ticks.bi5"), given in turn.
    void answer(const std::string& path, std::vector<Answer> answers);
    // What every path without its own answers gets (404 unless set).
    void answer_others(Answer answer);

    std::size_t requests(const std::string& path) const;
    std::size_t total_requests() const;
    std::vector<Clock::time_point> arrivals(const std::string& path) const;
    void forget_requests();

private:
    Answer next_answer(const std::string& path);

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Answer>> answers_;
    std::map<std::string, std::size_t> served_;
    Answer others_{404, "not found"};
    std::map<std::string, std::vector<Clock::time_point>> log_;
    LoopbackServer server_;  // last: its threads stop before the answers they read go away
};

}  // namespace corvane::testing
