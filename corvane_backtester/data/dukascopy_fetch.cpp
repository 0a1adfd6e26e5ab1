/*
 * Performs HTTP GET requests with libcurl for several threads at once. The client owns a share
 * object holding the DNS and TLS session caches, guarded by mutexes that libcurl takes through
 * callbacks. Each connection wraps one easy handle that is configured once and attached to that
 * share, and each request then sets only its URL, output string and error buffer. Connections have
 * to be destroyed before the client they were built from.
 */
#include "corvane_backtester/data/dukascopy_fetch.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <stdexcept>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/version.hpp"

namespace corvane::data::dukascopy_detail {

namespace {

// If initialisation throws, call_once leaves the flag unset, so the next client to be constructed
// tries again.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw common::IoError("no se pudo inicializar el cliente HTTP (libcurl)");
        }
    });
}

// libcurl may deliver an answer in many pieces, hence the append. Returning anything other than
// the byte count received would make it abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

const std::string& user_agent() {
    static const std::string agent = std::string("CorvaneBacktester/") + std::string(kVersion);
    return agent;
}

}  // namespace

struct FeedHttpClient::Shared {
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, as libcurl asks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // The access kind is ignored: readers and writers alike take the mutex exclusively.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

FeedHttpClient::FeedHttpClient() : shared_(std::make_unique<Shared>()) {
    // Global initialisation has to come before any other libcurl call, including the creation of
    // the share.
    ensure_curl_initialised();
    shared_->share = curl_share_init();
    if (shared_->share == nullptr) throw common::IoError("no se pudo crear el cliente HTTP");
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // The callbacks find their mutexes through this pointer, so Shared must keep its address as
    // long as the share exists; the unique_ptr provides that.
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    // Connections themselves are not shared: libcurl does not support one connection cache used
    // by concurrent threads. Each worker's handle keeps its own connections alive instead.
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

FeedHttpClient::~FeedHttpClient() {
    // libcurl refuses to free a share that still has easy handles attached. The cleanup runs here,
    // before shared_ is destroyed, because it can still call the lock callbacks.
    if (shared_ && shared_->share != nullptr) curl_share_cleanup(shared_->share);
}

FeedHttpClient::Connection::Connection(FeedHttpClient& client) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw common::IoError("no se pudo crear una conexión HTTP");
    handle_ = curl;
    curl_easy_setopt(curl, CURLOPT_SHARE, client.shared_->share);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for time-outs
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kFeedTimeout.count()));
    // Together with the next option this aborts a transfer whose speed stays below 1 byte per
    // second for 30 seconds. No limit is set on the total duration.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kFeedTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
}

FeedHttpClient::Connection::~Connection() {
    if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::optional<long> FeedHttpClient::Connection::get(const std::string& url, std::string& body, std::string& error) {
    CURL* curl = static_cast<CURL*>(handle_);
    body.clear();
    error.clear();
    char curl_error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
    const CURLcode code = curl_easy_perform(curl);
    // The error buffer lives on this stack frame, so the handle must drop its pointer before the
    // method returns.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
        // libcurl does not fill the buffer for every failure; the generic text of the code stands
        // in when it is empty.
        error = curl_error[0] != '\0' ? std::string(curl_error) : std::string(curl_easy_strerror(code));
        return std::nullopt;
    }
    // Any HTTP answer gets here, error statuses too: a 404 returns 404 with its page in body, so
    // the caller must check the status.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace corvane::data::dukascopy_detail
