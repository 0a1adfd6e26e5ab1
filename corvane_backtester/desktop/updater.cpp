/*
 * Downloads an installer into the cache folder and puts it under its final name only once its
 * SHA-256 matches. download_installer checks its arguments, opens a PartFile and runs the libcurl
 * transfer, during which on_body collects bytes in a Transfer and writes them chunk by chunk.
 * Afterwards the order is fixed: rethrow a stored failure, judge the status, flush the rest,
 * close, hash, rename, release. Leaving at an earlier step makes PartFile delete the temporary
 * file.
 */
#include "corvane_backtester/desktop/updater.hpp"

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "corvane_backtester/common/digest.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/desktop/update_check.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/paths/paths.hpp"

namespace corvane::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIntegrityMessage =
    "El archivo descargado no coincide con el esperado (verificación de integridad fallida) -- descartado, no se va a "
    "ejecutar.";
constexpr std::string_view kTransportPrefix = "No se pudo descargar la actualización: ";

auto logger() { return logging::get_logger("corvane_backtester.updater"); }

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Removed on scope exit unless released: a failed download never leaves its bytes behind.
class PartFile {
public:
    explicit PartFile(fs::path path) : path_(std::move(path)) {}
    ~PartFile() {
        // Closed first because some platforms refuse to delete an open file. The error_code
        // overload keeps a failed removal from throwing out of the destructor, which may run while
        // another exception is unwinding.
        if (out_.is_open()) out_.close();
        if (!released_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    const fs::path& path() const { return path_; }
    std::ofstream& stream() { return out_; }
    void release() { released_ = true; }

private:
    fs::path path_;
    std::ofstream out_;
    bool released_ = false;
};

// What the body callback shares with the code around the transfer.
struct Transfer {
    CURL* curl = nullptr;
    PartFile* file = nullptr;
    const ProgressCallback* progress = nullptr;
    std::vector<char> pending;  // received bytes not yet written, below one chunk
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // Content-Length, 0 when absent
    bool started = false;
    long refused_status = 0;     // a status other than 200, met before the body
    std::exception_ptr failure;  // a disk or progress failure inside the transfer

    void write_out(const char* data, std::size_t size) {
        auto& out = file->stream();
        out.write(data, static_cast<std::streamsize>(size));
        if (!out) throw common::IoError("no se pudo escribir el archivo " + file->path().string());
        // Counts bytes written rather than received, so progress moves in whole chunks: a
        // 2,500,000-byte body reports 1,048,576, then 2,097,152, then 2,500,000 from the final
        // flush.
        done += size;
        if (*progress) (*progress)(done, total);
    }

    void flush() {
        if (pending.empty()) return;
        write_out(pending.data(), pending.size());
        pending.clear();
    }
};

// Returning fewer bytes than were delivered makes libcurl abort the transfer with a write error.
// The real cause is therefore left in refused_status or failure for download_installer to read.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!t.started) {
        t.started = true;
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            t.refused_status = status;
            return 0;  // an error page is never written
        }
        curl_off_t length_header = -1;
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length_header);
        t.total = length_header > 0 ? static_cast<std::uint64_t>(length_header) : 0;
    }
    try {
        std::size_t offset = 0;
        while (offset < length) {
            // pending is below CHUNK_SIZE at the top of each round, so take is at least 1 and the
            // loop advances. With 1,000,000 bytes pending and 100,000 arriving, 48,576 fill the
            // chunk, it is flushed, and 51,424 stay pending.
            const std::size_t take = std::min(CHUNK_SIZE - t.pending.size(), length - offset);
            t.pending.insert(t.pending.end(), data + offset, data + offset + take);
            offset += take;
            if (t.pending.size() == CHUNK_SIZE) t.flush();
        }
    } catch (...) {
        // An exception must not unwind through libcurl's C frames, so it is stored here and
        // rethrown once curl_easy_perform has returned.
        t.failure = std::current_exception();
        return 0;
    }
    return length;
}

fs::path prepared_cache_dir(const std::optional<fs::path>& cache_dir) {
    const fs::path dir = paths::resolve_update_cache_dir(cache_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A folder that already exists sets no error.
    if (ec)
        throw common::IoError("no se pudo crear la carpeta de actualizaciones " + dir.string() + ": " + ec.message());
    return dir;
}

}  // namespace

std::string installer_file_name(std::string_view version) {
    return std::string(INSTALLER_PREFIX) + std::string(version) + std::string(INSTALLER_SUFFIX);
}

std::string sha256_file(const fs::path& file) { return common::file_sha256_hex(file); }

fs::path download_installer(const std::string& url, const std::string& version, const std::string& expected_sha256,
                            const std::optional<fs::path>& cache_dir, long timeout_seconds,
                            const ProgressCallback& progress) {
    // The version names the file: a text of another form could leave the cache folder.
    if (!update_check::is_acceptable_version(version)) {
        throw UpdaterError("La versión de la actualización no es válida: " + version);
    }
    // The comparison with the computed lowercase digest is exact, so surrounding spaces and
    // capitals are removed here. An empty result is refused before any file or connection is
    // opened.
    const std::string expected = common::to_lower_ascii(common::strip(expected_sha256));
    if (expected.empty()) throw UpdaterError("Falta la suma SHA-256 publicada del instalador.");

    const fs::path dir = prepared_cache_dir(cache_dir);
    const fs::path installer = dir / installer_file_name(version);
    PartFile part(common::unique_temp_sibling(installer, ".part"));
    part.stream().open(part.path(), std::ios::binary | std::ios::trunc);
    if (!part.stream()) throw common::IoError("no se pudo crear el archivo " + part.path().string());

    static std::once_flag once;
    // Keeps simultaneous first downloads from running libcurl's global initialisation at the same
    // time.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw UpdaterNetworkError(std::string(kTransportPrefix) + "no se pudo preparar la conexión.");
    CURL* c = curl.get();
    char error_text[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.curl = c;
    transfer.file = &part;
    transfer.progress = &progress;
    transfer.pending.reserve(CHUNK_SIZE);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets have their own protocol list, so both options are set to keep the transfer
    // on HTTP or HTTPS.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout_seconds);
    // Per-read time-out: the transfer fails when less than a byte a second arrives for that long.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_seconds);
    // Stops libcurl from using signals for time-outs, which would be a problem in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "CorvaneBacktester");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(c);
    // Comes before the other checks because an aborted callback also shows up as a curl error; a
    // full disk would otherwise be reported as a network problem.
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    long status = transfer.refused_status;
    // A response without a body may never reach on_body, so its status is fetched here; an empty
    // 404 is still refused.
    if (status == 0 && code == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0 && status != 200) {
        throw UpdaterNetworkError("El servidor de actualizaciones respondió " + std::to_string(status) + ".");
    }
    if (code != CURLE_OK) {
        const std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
        throw UpdaterNetworkError(std::string(kTransportPrefix) + detail);
    }
    // Writes the remainder shorter than a chunk. When the body is an exact multiple of CHUNK_SIZE
    // nothing is pending, and progress is not called again.
    transfer.flush();
    // Closing pushes buffered bytes to the file before it is hashed, and a failure to do so shows
    // in the stream state.
    part.stream().close();
    if (!part.stream()) throw common::IoError("no se pudo escribir el archivo " + part.path().string());

    const std::string got = sha256_file(part.path());
    if (got != expected) {
        logger()->warn("instalador {}: SHA-256 {} en lugar de {}", version, got, expected);
        throw UpdaterIntegrityError(std::string(kIntegrityMessage));
    }
    std::error_code ec;
    fs::rename(part.path(), installer, ec);
    if (ec) throw common::IoError("no se pudo guardar el instalador " + installer.string() + ": " + ec.message());
    // Only after the rename has succeeded: if it fails, the destructor still has to remove the
    // temporary file.
    part.release();
    return installer;
}

// This build never runs on Windows, the one platform with a silent installer, so applying is
// refused before the file is even looked at.
void launch_installer(const fs::path&) {
    throw UpdaterPlatformError("La actualización automática solo está disponible en Windows por ahora.");
}

}  // namespace corvane::updater
