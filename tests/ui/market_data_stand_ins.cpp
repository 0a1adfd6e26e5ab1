#include "market_data_stand_ins.hpp"

#include <lzma.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "corvane_backtester/common/json.hpp"

namespace corvane::testing {

namespace {

// Shifts give the same byte order on any host: 110002 is 0x0001ADB2 and goes out as 00 01 AD B2.
void put_be32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xff));
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
}

// Copies the bits instead of casting the pointer, which would break the aliasing rules; 1.0f gives
// 0x3F800000.
std::uint32_t float_bits(float f) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

}  // namespace

// Each tick becomes 20 bytes, ask before bid, so three ticks make 60 raw bytes. An empty list
// still yields a valid container, not an empty string.
std::string encode_bi5(const std::vector<FeedTick>& ticks) {
    std::string raw;
    for (const auto& t : ticks) {
        put_be32(raw, static_cast<std::uint32_t>(t.millis));
        put_be32(raw, static_cast<std::uint32_t>(t.ask));
        put_be32(raw, static_cast<std::uint32_t>(t.bid));
        put_be32(raw, float_bits(t.ask_volume));
        put_be32(raw, float_bits(t.bid_volume));
    }
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 6) != 0) throw std::runtime_error("lzma preset");
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&stream, &options) != LZMA_OK) throw std::runtime_error("lzma encoder");
    // The whole body is encoded in one call, so the buffer must hold it all; the margin covers the
    // container's header and input that does not shrink. Output that did not fit would return
    // LZMA_OK and throw below.
    std::string out(raw.size() + 1024, '\0');
    stream.next_in = reinterpret_cast<const std::uint8_t*>(raw.data());
    stream.avail_in = raw.size();
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    stream.avail_out = out.size();
    const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    if (ret != LZMA_STREAM_END) {
        // lzma_stream has no destructor, so the encoder's memory must be released before the throw
        // as well as on success.
        lzma_end(&stream);
        throw std::runtime_error("lzma code");
    }
    // avail_out is now the unused space; cutting it off keeps the zero padding out of the body.
    out.resize(out.size() - stream.avail_out);
    lzma_end(&stream);
    return out;
}

// Prices shift by 10 per hour, so hours can be told apart: hour 3 with base 110000 starts at bid
// 110030 and ask 110032, and its last tick is at 2730000 ms.
std::vector<FeedTick> standard_hour_ticks(int hour, std::int32_t base) {
    const std::int32_t start = base + 10 * hour;
    return {
        FeedTick{0, start + 2, start, 1.0f, 1.0f},
        FeedTick{15 * 60 * 1000, start + 9, start + 7, 2.0f, 2.0f},
        FeedTick{45 * 60 * 1000 + 30 * 1000, start + 5, start + 3, 1.0f, 2.0f},
    };
}

FeedStandIn::FeedStandIn() : app_("feed", "1") {
    // Set before the server starts, so no request can meet an empty function. Only the hour
    // matters here: all symbols and days get the same ticks.
    answer_ = [](const FeedRequest& r) {
        return http::Response::text(encode_bi5(standard_hour_ticks(r.hour)), "application/octet-stream");
    };
    app_.get("/datafeed/{symbol}/{year}/{month}/{day}/{file}", [this](http::Request& request) {
        FeedRequest r;
        r.feed_symbol = request.param("symbol");
        r.year = std::atoi(request.param("year").c_str());
        r.month0 = std::atoi(request.param("month").c_str());
        r.day = std::atoi(request.param("day").c_str());
        // atoi stops at the first character that is not a digit, so "13h_ticks.bi5" gives 13; a
        // name without leading digits gives 0.
        r.hour = std::atoi(request.param("file").c_str());
        Answer answer;
        {
            std::unique_lock lock(mutex_);
            // Recorded before the wait, so a test can see that a held request has arrived. The
            // wait gives up the mutex, which keeps requests(), set_answer() and release() usable
            // meanwhile.
            requests_.push_back(r);
            paths_.push_back(request.path);
            released_.wait(lock, [this] { return !held_; });
            // Copied after the wait, so an answer set during a hold applies to the held requests
            // too. It runs outside the lock, so a slow answer does not block other requests and
            // may itself call this object's methods.
            answer = answer_;
        }
        return answer(r);
    });
    server_ = std::make_unique<http::Server>(app_, "127.0.0.1", 0, 8);
    server_->start_background("feed-stand-in");
}

FeedStandIn::~FeedStandIn() {
    // Handlers still parked by hold() must be let go before the server stops, or they would never
    // return.
    release();
    server_->stop();
}

std::string FeedStandIn::base_url() const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/datafeed";
}

void FeedStandIn::set_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

std::vector<FeedRequest> FeedStandIn::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FeedStandIn::requested_paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

void FeedStandIn::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void FeedStandIn::release() {
    {
        // Changing the flag under the mutex keeps a handler from missing the wake-up between
        // testing the flag and going to sleep.
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    released_.notify_all();
}

BundleHostStandIn::BundleHostStandIn() : app_("bundles", "1") {
    app_.get("/datasets/manifest.json", [this](http::Request&) {
        std::lock_guard lock(mutex_);
        return http::Response::text(manifest_body_, "application/json", manifest_status_);
    });
    app_.get("/datasets/{file}", [this](http::Request& request) {
        const std::string file = request.param("file");
        const std::string suffix = "-m1.parquet";
        std::lock_guard lock(mutex_);
        // The strict comparison rejects a bare suffix, which would mean an empty symbol.
        // "EURUSD-m1.parquet" has 17 characters, 11 of them suffix, leaving the key "EURUSD".
        if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
            auto it = bundles_.find(file.substr(0, file.size() - suffix.size()));
            if (it != bundles_.end()) return http::Response::text(it->second, "application/octet-stream");
        }
        return http::Response::text("not found", "text/plain", 404);
    });
    server_ = std::make_unique<http::Server>(app_, "127.0.0.1", 0, 4);
    server_->start_background("bundle-stand-in");
}

BundleHostStandIn::~BundleHostStandIn() { server_->stop(); }

std::string BundleHostStandIn::base_url() const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/datasets";
}

void BundleHostStandIn::set_manifest(int status, std::string body) {
    std::lock_guard lock(mutex_);
    manifest_status_ = status;
    manifest_body_ = std::move(body);
}

void BundleHostStandIn::set_bundle(const std::string& symbol, std::string parquet_bytes) {
    std::lock_guard lock(mutex_);
    bundles_[symbol] = std::move(parquet_bytes);
}

ClaudeStandIn::ClaudeStandIn() : app_("claude", "1"), body_(message_object()) {
    app_.post("/v1/messages", [this](http::Request& request) {
        MessagesRequest seen{request.header("x-api-key"), request.header("anthropic-version"),
                             request.header("content-type"), request.body};
        std::unique_lock lock(mutex_);
        requests_.push_back(seen);
        // The checks below run after the wait, so keys and answers set during a stall apply to the
        // stalled requests.
        released_.wait(lock, [this] { return !stalled_ || closing_; });
        if (seen.anthropic_version.empty()) {
            return http::Response::text(error_object("invalid_request_error", "anthropic-version: header is required"),
                                        "application/json", 400);
        }
        if (accepted_key_ && seen.api_key != *accepted_key_) {
            return http::Response::text(error_object("authentication_error", "invalid x-api-key"), "application/json",
                                        401);
        }
        // Requests refused above do not use up a queued answer. With two queued, the third
        // accepted request gets the standing one.
        if (!queued_.empty()) {
            Answer next = std::move(queued_.front());
            queued_.erase(queued_.begin());
            return http::Response::text(std::move(next.body), "application/json", next.status);
        }
        return http::Response::text(body_, "application/json", status_);
    });
    // Enough workers to hold more stalled calls than the served application has workers.
    server_ = std::make_unique<http::Server>(app_, "127.0.0.1", 0, 16);
    server_->start_background("claude-stand-in");
}

ClaudeStandIn::~ClaudeStandIn() {
    {
        std::lock_guard lock(mutex_);
        // Separate from stalled_, and never reset, so even a request arriving during shutdown does
        // not park.
        closing_ = true;
    }
    released_.notify_all();
    server_->stop();
}

void ClaudeStandIn::queue_answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    queued_.push_back({status, std::move(body)});
}

void ClaudeStandIn::stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
}

void ClaudeStandIn::release() {
    {
        std::lock_guard lock(mutex_);
        stalled_ = false;
    }
    released_.notify_all();
}

std::string ClaudeStandIn::text_message(const std::string& text, int input_tokens, int output_tokens,
                                        const std::string& stop_reason) {
    common::ojson body;
    body["id"] = "msg_01";
    body["type"] = "message";
    body["role"] = "assistant";
    body["model"] = "claude-opus-4-8";
    // The thinking block comes first, so a client that reads content[0] as the text fails; it has
    // to pick the block by type.
    body["content"] = common::ojson::array(
        {common::ojson{{"type", "thinking"}, {"thinking", "..."}}, common::ojson{{"type", "text"}, {"text", text}}});
    body["stop_reason"] = stop_reason;
    body["stop_sequence"] = nullptr;
    body["usage"] = common::ojson{{"input_tokens", input_tokens}, {"output_tokens", output_tokens}};
    return common::dump_tight(body);
}

std::string ClaudeStandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

void ClaudeStandIn::answer_with(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
}

void ClaudeStandIn::accept_only(std::string key) {
    std::lock_guard lock(mutex_);
    accepted_key_ = std::move(key);
}

// Returns a copy that includes stalled and refused requests, in order of arrival.
std::vector<MessagesRequest> ClaudeStandIn::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string ClaudeStandIn::message_object() {
    return R"({"id":"msg_01","type":"message","role":"assistant","model":"claude-haiku-4-5",)"
           R"("content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","stop_sequence":null,)"
           R"("usage":{"input_tokens":12,"output_tokens":2}})";
}

std::string ClaudeStandIn::error_object(const std::string& type, const std::string& message) {
    common::ojson error;
    error["type"] = type;
    error["message"] = message;
    common::ojson body;
    body["type"] = "error";
    body["error"] = error;
    return common::dump_tight(body);
}

}  // namespace corvane::testing
