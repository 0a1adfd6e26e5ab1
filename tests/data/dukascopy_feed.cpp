/*
 * Answers HTTP requests with scripted replies and logs when each path was asked for. The server's
 * handler goes through next_answer, which logs the request, picks the reply and advances that
 * path's counter under the one mutex the setters and readers also take, so concurrent requests
 * each use up their own turn.
 */
#include "dukascopy_feed.hpp"

#include <algorithm>

namespace corvane::testing {

FeedStandIn::FeedStandIn()
    : server_([this](const LoopbackRequest& request) {
          Answer a = next_answer(request.path);
          return LoopbackResponse{a.status, "application/octet-stream", std::move(a.body)};
      }) {}

std::string FeedStandIn::base_url() const { return server_.base_url() + "/datafeed"; }

void FeedStandIn::answer(const std::string& path, std::vector<Answer> answers) {
    const std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = std::move(answers);
    // A new sequence starts from its first answer even if the path was asked for before; the
    // request log stays.
    served_[path] = 0;
}

void FeedStandIn::answer_others(Answer answer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    others_ = std::move(answer);
}

std::size_t FeedStandIn::requests(const std::string& path) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = log_.find(path);
    return it == log_.end() ? 0 : it->second.size();
}

std::size_t FeedStandIn::total_requests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& [path, times] : log_) n += times.size();
    return n;
}

std::vector<FeedStandIn::Clock::time_point> FeedStandIn::arrivals(const std::string& path) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = log_.find(path);
    return it == log_.end() ? std::vector<Clock::time_point>{} : it->second;
}

void FeedStandIn::forget_requests() {
    const std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

FeedStandIn::Answer FeedStandIn::next_answer(const std::string& path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    log_[path].push_back(Clock::now());
    const auto it = answers_.find(path);
    if (it == answers_.end() || it->second.empty()) return others_;
    std::size_t& served = served_[path];
    // With two answers, served values 0, 1, 2 pick indexes 0, 1, 1. The empty list was handled
    // above, so size() - 1 cannot wrap.
    const Answer a = it->second[std::min(served, it->second.size() - 1)];
    ++served;
    return a;
}

}  // namespace corvane::testing
