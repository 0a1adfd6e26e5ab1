/*
 * Reads the manifest that lists ready-made M1 Parquet bundles, and downloads a bundle over HTTP
 * into a MarketDataStore. A download first settles which digest to check, then streams the body
 * through on_body into a temporary file, hashing the same bytes as it writes them. Only after the
 * transfer, its length and any known digest have been checked is the file read back and its bars
 * passed to write_partition. Transfer is the state shared by libcurl's callback and the function
 * around it, and it carries failures out of the callback, since an exception must not cross C
 * code.
 */
#include "corvane_backtester/data/bundles.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::data {

namespace fs = std::filesystem;
using common::ojson;

namespace {

// Per connect and per read: a transfer that stalls this long fails, a slow but moving one
// goes on however long the whole file takes.
constexpr long kTimeoutSeconds = 30;
constexpr long kMaxRedirects = 5;
// Size of the writes to the temporary file, and so also the step between two progress calls.
constexpr std::size_t kChunkBytes = 1'048'576;

constexpr std::string_view kUnavailable = "El servidor de datos no está disponible por el momento.";
constexpr std::string_view kManifestMissing = "El manifiesto de paquetes de datos no está disponible.";
constexpr std::string_view kManifestCorrupt = "El manifiesto de paquetes de datos llegó corrupto.";

std::shared_ptr<spdlog::logger> bundles_log() {
    static const auto log = logging::get_logger("corvane_backtester.data.bundles");
    return log;
}

std::string unexpected_answer(long status) {
    return "Respuesta inesperada del servidor de datos (" + std::to_string(status) + ").";
}

// url_path_segment calls this too, because it uses libcurl without creating a handle.
void ensure_curl_ready() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// The library's global set-up runs once, before the first handle.
CURL* new_handle() {
    ensure_curl_ready();
    return curl_easy_init();
}

// One easy handle with the settings every request to the bundle host shares.
class Request {
public:
    // libcurl keeps the address of error_, so a Request must stay where it was built for as long
    // as its handle is used. HTTP error statuses do not make perform() fail with these settings;
    // callers have to look at status() themselves.
    Request(const std::string& url, bool follow_redirects) : curl_(new_handle()) {
        if (!curl_) throw BundleNetworkError("No se pudo preparar la conexión al servidor de datos.");
        CURL* c = curl_.get();
        error_[0] = '\0';
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
        // Together with the next line: fewer than 1 byte per second for 30 seconds ends the
        // transfer. No limit is set on the total time.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kTimeoutSeconds);
        // Keeps libcurl from using signals for its timeouts, which does not work well in a program
        // with several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_);
        curl_easy_setopt(c, CURLOPT_USERAGENT, "CorvaneBacktester");
    }

    CURL* get() const { return curl_.get(); }

    CURLcode perform() { return curl_easy_perform(curl_.get()); }

    // Stays 0 when no response was received.
    long status() const {
        long status = 0;
        curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    // The transport's own account of a failure.
    std::string detail(CURLcode code) const {
        // The constructor empties error_, so text in it comes from this handle's transfer; without
        // any, the general text for the code is used.
        std::string text = error_[0] != '\0' ? std::string(error_) : curl_easy_strerror(code);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }

private:
    CurlPtr curl_;
    char error_[CURL_ERROR_SIZE];
};

// libcurl takes a return value other than the size it handed over as a failure and aborts the
// transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// ---- Manifest fields --------------------------------------------------------------------------

[[noreturn]] void corrupt_manifest() { throw BundleServerError(std::string(kManifestCorrupt)); }

// Accepts a float that holds a whole number, so 120.0 gives 120 while 120.5 makes the manifest
// corrupt.
std::int64_t whole_number(const ojson& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // The bound lies below 2^63 (about 9.22e18), so the cast cannot overflow.
        if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 9.0e18) {
            return static_cast<std::int64_t>(v);
        }
    }
    corrupt_manifest();
}

// An absent key and an explicit null both give nullopt; a value of another type rejects the
// manifest.
std::optional<std::string> optional_text(const ojson& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) corrupt_manifest();
    return it->get<std::string>();
}

bool is_sha256_hex(std::string_view text) { return common::is_hex_id(text, 64); }

// One bad field throws, and parse_manifest does not catch it, so a single malformed entry rejects
// the whole manifest. Fields that are absent or null keep the defaults of BundleManifestEntry.
BundleManifestEntry parse_entry(const std::string& symbol, const ojson& entry) {
    if (!entry.is_object()) corrupt_manifest();
    BundleManifestEntry out;
    out.symbol = symbol;
    out.description = optional_text(entry, "description").value_or("");
    if (auto it = entry.find("size_bytes"); it != entry.end() && !it->is_null()) {
        out.size_bytes = whole_number(*it);
    }
    if (auto it = entry.find("rows"); it != entry.end() && !it->is_null()) {
        out.rows = whole_number(*it);
    }
    out.min_timestamp = optional_text(entry, "min_timestamp");
    out.max_timestamp = optional_text(entry, "max_timestamp");
    if (auto it = entry.find("symbol_spec"); it != entry.end() && !it->is_null()) {
        if (!it->is_object()) corrupt_manifest();
        out.symbol_spec = *it;
    }
    if (auto digest = optional_text(entry, "sha256")) {
        // Stored in lower case because download_bundle compares it as plain text with
        // Sha256::hex(), which writes lower-case digits.
        std::string lower = common::to_lower_ascii(*digest);
        if (!is_sha256_hex(lower)) corrupt_manifest();
        out.sha256 = std::move(lower);
    }
    return out;
}

// ---- Download ---------------------------------------------------------------------------------

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            throw common::IoError("no se pudo preparar el cálculo de la suma SHA-256");
        }
    }
    void update(const char* data, std::size_t size) {
        if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) {
            throw common::IoError("no se pudo calcular la suma SHA-256 del paquete");
        }
    }
    // Finalises the context, so call it once and only after the last update(). Each byte becomes
    // two digits, high half first: 0x3F gives "3f", and the 32 bytes of a SHA-256 give 64
    // characters.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) {
            throw common::IoError("no se pudo calcular la suma SHA-256 del paquete");
        }
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        out.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i) {
            out += kHex[digest[i] >> 4];
            out += kHex[digest[i] & 0x0F];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
};

// The temporary file of one download; removed however the download ends.
class TempFile {
public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
    ~TempFile() {
        // Closed before the removal because Windows does not normally delete a file that is still
        // open. The error_code overload keeps a failed removal from throwing out of the
        // destructor.
        if (out_.is_open()) out_.close();
        std::error_code ec;
        fs::remove(path_, ec);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const fs::path& path() const { return path_; }
    std::ofstream& stream() { return out_; }

private:
    fs::path path_;
    std::ofstream out_;
};

// What the body callback shares with the code around the transfer.
struct Transfer {
    // These pointers own nothing; what they point to must outlive the transfer and finish().
    // progress itself must be set, though the callback it points to may be empty.
    CURL* curl = nullptr;
    TempFile* file = nullptr;
    Sha256* digest = nullptr;
    const BundleProgressCallback* progress = nullptr;
    std::string pending;         // bytes received and not yet written, below one chunk
    std::uint64_t written = 0;   // bytes in the temporary file
    std::uint64_t received = 0;  // bytes the host sent
    std::uint64_t total = 0;     // Content-Length, 0 when absent
    bool started = false;
    long refused_status = 0;     // a status other than 200 met before the body
    std::exception_ptr failure;  // a disk or callback failure inside the transfer

    // The only place that writes bundle bytes, so file, digest and written advance over the same
    // data in the same order. Progress is reported after the write and may throw: on_body stores
    // that exception, while during finish() it goes straight to the caller.
    void write_out(const char* data, std::size_t size) {
        auto& out = file->stream();
        out.write(data, static_cast<std::streamsize>(size));
        if (!out) {
            throw common::IoError("no se pudo escribir el archivo temporal " + file->path().string());
        }
        digest->update(data, size);
        written += size;
        if (*progress) (*progress)(written, total);
    }

    // Writes the tail shorter than one chunk. A bundle under 1 MiB is written entirely here, and a
    // 2.5 MiB one reports progress at 1, 2 and finally 2.5 MiB.
    void finish() {
        if (!pending.empty()) {
            write_out(pending.data(), pending.size());
            pending.clear();
        }
    }
};

// Regroups the pieces libcurl delivers into chunks of kChunkBytes. With 1,048,000 bytes pending
// and 16,384 arriving, 576 complete the chunk, which is written, and the other 15,808 wait in
// pending.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // The status is known by the time the first body bytes arrive, so the answer is judged once,
    // before anything is stored.
    if (!t.started) {
        t.started = true;
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            t.refused_status = status;
            return 0;  // an error page is never stored as a bundle
        }
        // libcurl reports -1 when the length is unknown; total then stays 0, which also turns off
        // the length comparison in download_bundle.
        curl_off_t length_header = -1;
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length_header);
        t.total = length_header > 0 ? static_cast<std::uint64_t>(length_header) : 0;
    }
    try {
        t.received += length;
        std::size_t offset = 0;
        if (!t.pending.empty()) {
            const std::size_t take = std::min(kChunkBytes - t.pending.size(), length);
            t.pending.append(data, take);
            offset = take;
            if (t.pending.size() == kChunkBytes) {
                t.write_out(t.pending.data(), t.pending.size());
                t.pending.clear();
            }
        }
        // Whole chunks go out straight from libcurl's buffer without a copy through pending, which
        // is empty whenever this loop runs.
        while (length - offset >= kChunkBytes) {
            t.write_out(data + offset, kChunkBytes);
            offset += kChunkBytes;
        }
        t.pending.append(data + offset, length - offset);
    } catch (...) {
        // The exception is kept for download_bundle to rethrow once perform() has returned;
        // returning 0 makes libcurl stop.
        t.failure = std::current_exception();
        return 0;
    }
    return length;
}

// Expects a status other than 200, since each path throws.
[[noreturn]] void throw_bundle_status(long status, std::string_view symbol) {
    if (status == 404) {
        throw BundleNotFoundError("No hay un paquete pre-cargado disponible para " + std::string(symbol) + ".");
    }
    if (status >= 500) throw BundleServerError(std::string(kUnavailable));
    throw BundleServerError(unexpected_answer(status));
}

std::string url_path_segment(std::string_view text) {
    // No handle is passed to the escape call below, so the global set-up has to be ensured here.
    ensure_curl_ready();
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr) throw common::BadInputError("Símbolo no válido: " + common::py_repr_str(text));
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

// The digest to check: the caller's, else the manifest's, else none.
std::optional<std::string> expected_digest(std::string_view symbol, const BundleDownloadOptions& options) {
    // A digest from the caller is checked for form and used as it is, which also saves the
    // manifest request.
    if (options.expected_sha256) {
        std::string lower = common::to_lower_ascii(*options.expected_sha256);
        if (!is_sha256_hex(lower)) {
            throw common::BadInputError("Suma SHA-256 no válida: " + common::py_repr_str(*options.expected_sha256));
        }
        return lower;
    }
    try {
        for (const auto& entry : fetch_manifest(options.base_url)) {
            // The entry may carry no digest, in which case nullopt is returned just as for a
            // symbol the manifest does not list.
            if (entry.symbol == symbol) return entry.sha256;
        }
    } catch (const BundleError& e) {
        bundles_log()->warn("paquete de {}: sin manifiesto, no se verificará la suma SHA-256: {}", symbol, e.what());
    }
    return std::nullopt;
}

}  // namespace

// ---- Public -----------------------------------------------------------------------------------

std::string resolve_dataset_bundles_base_url(const std::optional<std::string>& base_url) {
    std::string value;
    // An empty argument or environment value counts as unset, and the argument wins over the
    // environment. Trailing slashes are removed because callers append "/" and a file name; the
    // default is returned untouched, so that constant should end without one.
    if (base_url && !base_url->empty()) {
        value = *base_url;
    } else if (const char* env = std::getenv(std::string(kBundlesBaseUrlEnv).c_str()); env != nullptr && *env != '\0') {
        value = env;
    } else {
        return std::string(kDefaultBundlesBaseUrl);
    }
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

std::vector<BundleManifestEntry> parse_manifest(std::string_view body) {
    ojson doc;
    try {
        doc = ojson::parse(body.begin(), body.end());
    } catch (const ojson::exception&) {
        corrupt_manifest();
    }
    if (!doc.is_object()) corrupt_manifest();
    std::vector<BundleManifestEntry> entries;
    const auto symbols = doc.find("symbols");
    // A manifest without symbols is valid and gives an empty list, unlike a "symbols" value of the
    // wrong type.
    if (symbols == doc.end() || symbols->is_null()) return entries;
    if (!symbols->is_object()) corrupt_manifest();
    entries.reserve(symbols->size());
    for (const auto& [symbol, entry] : symbols->items()) entries.push_back(parse_entry(symbol, entry));
    // Gives callers an order by symbol that does not depend on how the manifest was written.
    std::sort(entries.begin(), entries.end(),
              [](const BundleManifestEntry& a, const BundleManifestEntry& b) { return a.symbol < b.symbol; });
    return entries;
}

std::vector<BundleManifestEntry> fetch_manifest(const std::optional<std::string>& base_url) {
    const std::string url = resolve_dataset_bundles_base_url(base_url) + "/manifest.json";
    // Redirects are not followed here, so a 3xx answer ends below as an unexpected status.
    Request request(url, /*follow_redirects=*/false);
    std::string body;
    curl_easy_setopt(request.get(), CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(request.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode code = request.perform();
    if (code != CURLE_OK) {
        throw BundleNetworkError("No se pudo conectar al servidor de datos: " + request.detail(code));
    }
    const long status = request.status();
    if (status == 404) throw BundleNotFoundError(std::string(kManifestMissing));
    if (status >= 500) throw BundleServerError(std::string(kUnavailable));
    if (status != 200) throw BundleServerError(unexpected_answer(status));
    return parse_manifest(body);
}

WriteStats download_bundle(std::string_view symbol, MarketDataStore& store, const BundleDownloadOptions& options) {
    // Comes first because the symbol becomes part of a file name and of the URL.
    validate_symbol(symbol);
    const std::string base = resolve_dataset_bundles_base_url(options.base_url);
    // May itself request the manifest, so it is settled before the temporary file exists and the
    // bundle transfer begins.
    const std::optional<std::string> digest_wanted = expected_digest(symbol, options);

    const fs::path& root = store.data_root();
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
        throw common::IoError("no se pudo crear la carpeta de datos " + root.string() + ": " + ec.message());
    }
    // A name of this download alone: a second download of the symbol running at the same time
    // must never write into or delete this file.
    TempFile temp(common::unique_temp_sibling(root / (".bundle_download_" + std::string(symbol)), ".tmp.parquet"));
    temp.stream().open(temp.path(), std::ios::binary | std::ios::trunc);
    if (!temp.stream()) {
        throw common::IoError("no se pudo crear el archivo temporal " + temp.path().string());
    }

    const std::string url = base + "/" + url_path_segment(symbol) + "-m1.parquet";
    const std::string cut_short = "No se pudo descargar el paquete de " + std::string(symbol) + ": ";
    // Transfer points at temp, digest, the request's handle and options.progress. Being locals of
    // this function, the first three live through perform() and finish(), and destruction in
    // reverse order ends the request before the temporary file is removed.
    Sha256 digest;
    Transfer transfer;
    Request request(url, /*follow_redirects=*/true);
    transfer.curl = request.get();
    transfer.file = &temp;
    transfer.digest = &digest;
    transfer.progress = &options.progress;
    transfer.pending.reserve(kChunkBytes);
    curl_easy_setopt(request.get(), CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(request.get(), CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = request.perform();
    // Both checks come before the one on code: on_body stops the transfer by returning 0, which
    // libcurl reports only as a write error, and that would hide the real cause.
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.refused_status != 0) throw_bundle_status(transfer.refused_status, symbol);
    if (code == CURLE_PARTIAL_FILE) {
        throw BundleNetworkError(cut_short + "la transferencia se cortó después de " +
                                 std::to_string(transfer.received) + " de " + std::to_string(transfer.total) +
                                 " bytes.");
    }
    if (code != CURLE_OK) throw BundleNetworkError(cut_short + request.detail(code));
    // on_body sees the status only when a body arrives, so an error answer without one is caught
    // here.
    if (const long status = request.status(); status != 200) throw_bundle_status(status, symbol);
    if (transfer.total > 0 && transfer.received != transfer.total) {
        throw BundleNetworkError(cut_short + "la transferencia se cortó después de " +
                                 std::to_string(transfer.received) + " de " + std::to_string(transfer.total) +
                                 " bytes.");
    }
    // Has to follow the transfer checks and precede both the close and digest.hex(), or the last
    // bytes would be missing from the file and from the digest.
    transfer.finish();
    // Closing flushes the stream's buffer, so a full disk may show up only now; the state is
    // therefore tested after the close. The file must also be complete before the store reads it.
    temp.stream().close();
    if (!temp.stream()) {
        throw common::IoError("no se pudo escribir el archivo temporal " + temp.path().string());
    }

    const std::string damaged = "El paquete de " + std::string(symbol) + " llegó dañado: ";
    if (digest_wanted) {
        // Computed only when there is a digest to compare with. It covers the bytes as they were
        // received, not the file read back.
        const std::string got = digest.hex();
        if (got != *digest_wanted) {
            bundles_log()->warn("paquete de {}: SHA-256 {} en lugar de {}", symbol, got, *digest_wanted);
            throw BundleCorruptError(damaged + "su suma SHA-256 no coincide con la del manifiesto. No se guardó nada.");
        }
    }

    BarColumns bars;
    try {
        bars = store.read_m1_file(temp.path());
    } catch (const common::BadInputError&) {
        throw;  // a readable file without the M1 columns says so itself
    } catch (const common::IoError& e) {
        // The reader's own message goes to the log, and the caller gets a BundleCorruptError that
        // names the symbol.
        bundles_log()->warn("paquete de {} ilegible: {}", symbol, e.what());
        throw BundleCorruptError(damaged + "no es un archivo Parquet legible. No se guardó nada.");
    }
    // The bars are already in memory and this is the function's only call that stores them, so a
    // failure in an earlier step leaves nothing of the bundle in the store. The temporary file is
    // removed on return.
    return store.write_partition(symbol, bars);
}

WriteStats download_bundle(std::string_view symbol, const std::optional<fs::path>& data_root,
                           const BundleDownloadOptions& options) {
    // Checked here as well, so that a bad symbol fails before a store is built for data_root.
    validate_symbol(symbol);
    MarketDataStore store(data_root);
    return download_bundle(symbol, store, options);
}

}  // namespace corvane::data
