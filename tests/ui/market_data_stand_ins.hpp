#pragma once

// Loopback stand-ins for the services outside this machine, each speaking the real wire
// format: the Dukascopy hourly tick feed (.bi5 bodies in the LZMA-alone container), the
// dataset-bundle host (manifest and Parquet files), and the Claude Messages API.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "process.hpp"

namespace corvane::testing {

// One tick of a .bi5 record: milliseconds into the hour and scaled integer prices.
struct FeedTick {
    std::int32_t millis = 0;
    std::int32_t ask = 0;
    std::int32_t bid = 0;
    float ask_volume = 1.0f;
    float bid_volume = 1.0f;
};

// An hourly body: the records big-endian, compressed in the LZMA-alone container.
std::string encode_bi5(const std::vector<FeedTick>& ticks);

// The three ticks the feed stand-in serves by default for an hour: at 00:00.000, 15:00.000 and
// 45:30.000 into the hour, bids base + 10*hour + {0, 7, 3}, asks two points above, volumes 1 and 2.
std::vector<FeedTick> standard_hour_ticks(int hour, std::int32_t base = 110000);

struct FeedRequest {
    std::string feed_symbol;
    int year = 0;
    int month0 = 0;  // as in the address, January = 0
    int day = 0;
    int hour = 0;
};

class FeedStandIn {
public:
    // (request) -> response; the default serves standard_hour_ticks for every hour.
    using Answer = std::function<http::Response(const FeedRequest&)>;

    FeedStandIn();
    ~FeedStandIn();

    // "http://127.0.0.1:PORT/datafeed", the value for CORVANE_DUKASCOPY_BASE_URL.
    std::string base_url() const;
    void set_answer(Answer answer);
    std::vector<FeedRequest> requests() const;
    std::vector<std::string> requested_paths() const;

    // While held, every request waits until release().
    void hold();
    void release();

private:
    http::App app_;
    std::unique_ptr<http::Server> server_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    Answer answer_;
    std::vector<FeedRequest> requests_;
    std::vector<std::string> paths_;
};

class BundleHostStandIn {
public:
    BundleHostStandIn();
    ~BundleHostStandIn();

    // "http://127.0.0.1:PORT/datasets", the value for CORVANE_DATASET_BUNDLES_BASE_URL.
    std::string base_url() const;
    void set_manifest(int status, std::string body);
    void set_bundle(const std::string& symbol, std::string parquet_bytes);

private:
    http::App app_;
    std::unique_ptr<http::Server> server_;
    std::mutex mutex_;
    int manifest_status_ = 404;
    std::string manifest_body_;
    std::map<std::string, std::string> bundles_;
};

struct MessagesRequest {
    std::string api_key;
    std::string anthropic_version;
    std::string content_type;
    std::string body;
};

// POST /v1/messages. Answers 200 with a message object unless told otherwise.
class ClaudeStandIn {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };

    ClaudeStandIn();
    ~ClaudeStandIn();

    // "http://127.0.0.1:PORT", the value for CORVANE_CLAUDE_BASE_URL.
    std::string base_url() const;
    // The answer of every request once the queue is empty.
    void answer_with(int status, std::string body);
    // Answers taken in turn, one per request, before the standing one.
    void queue_answer(int status, std::string body);
    // While stalled, every request is held without a byte of answer until release() or the
    // stand-in's end.
    void stall();
    void release();
    // A key the stand-in accepts; any other key gets 401 authentication_error.
    void accept_only(std::string key);
    std::vector<MessagesRequest> requests() const;

    static std::string message_object();
    // A message whose first text block is `text`, with its usage and stop reason.
    static std::string text_message(const std::string& text, int input_tokens = 100, int output_tokens = 20,
                                    const std::string& stop_reason = "end_turn");
    static std::string error_object(const std::string& type, const std::string& message);

private:
    http::App app_;
    std::unique_ptr<http::Server> server_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stalled_ = false;
    bool closing_ = false;
    int status_ = 200;
    std::string body_;
    std::vector<Answer> queued_;
    std::optional<std::string> accepted_key_;
    std::vector<MessagesRequest> requests_;
};

}  // namespace corvane::testing
