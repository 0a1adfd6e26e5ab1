#pragma once

// The HTTP side of the tick download, kept apart so libcurl stays out of every other header.
// One client is shared by the download's worker threads (DNS answers and TLS sessions); each
// worker holds its own connection, which keeps its sockets alive from one hour to the next.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace corvane::data::dukascopy_detail {

// Per connect and per read: a transfer fails when it cannot connect within this time or when
// no byte arrives for this long, however long the whole answer takes.
inline constexpr std::chrono::seconds kFeedTimeout{30};
inline constexpr long kMaxRedirects = 3;

class FeedHttpClient {
public:
    FeedHttpClient();
    ~FeedHttpClient();
    FeedHttpClient(const FeedHttpClient&) = delete;
    FeedHttpClient& operator=(const FeedHttpClient&) = delete;

    class Connection {
    public:
        explicit Connection(FeedHttpClient& client);
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // GET over http or https (no other protocol, also after a redirect). On an answer, body
        // holds it (replaced, its capacity reused) and the HTTP status is returned; on a
        // transport failure (connect, time-out, ...) nullopt, with the reason in error.
        std::optional<long> get(const std::string& url, std::string& body, std::string& error);

    private:
        void* handle_ = nullptr;
    };

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

}  // namespace corvane::data::dukascopy_detail
