#pragma once

// Dataset bundles: ready-made M1 histories of one symbol, one Parquet file for the whole
// history, served by the bundle host together with a manifest of what it offers. A download is
// streamed to a temporary file under the data root, checked, read as M1 bars and merged into
// the store's year partitions like any other import.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/data/store.hpp"

namespace corvane::data {

inline constexpr std::string_view kBundlesBaseUrlEnv = "CORVANE_DATASET_BUNDLES_BASE_URL";
inline constexpr std::string_view kDefaultBundlesBaseUrl = "https://files.corvanebacktester.com/datasets";

// Every failure of the bundle host or of the way there. Outside-service failures (502).
class BundleError : public common::UpstreamError {
public:
    using UpstreamError::UpstreamError;
};

// No connection, a time-out, a transfer cut short.
class BundleNetworkError : public BundleError {
public:
    using BundleError::BundleError;
};

// The manifest or the bundle does not exist on the host (404).
class BundleNotFoundError : public BundleError {
public:
    using BundleError::BundleError;
};

// A 5xx or any other unexpected answer, or a corrupt manifest.
class BundleServerError : public BundleError {
public:
    using BundleError::BundleError;
};

// A bundle that arrived whole but damaged: a digest that does not match the manifest's, or a
// file that is no readable Parquet.
class BundleCorruptError : public BundleServerError {
public:
    using BundleServerError::BundleServerError;
};

struct BundleManifestEntry {
    std::string symbol;
    std::string description;
    std::int64_t size_bytes = 0;
    std::int64_t rows = 0;
    std::optional<std::string> min_timestamp;  // ISO text, passed on as the host wrote it
    std::optional<std::string> max_timestamp;
    // A full instrument spec for a symbol the shipped catalogue may lack.
    std::optional<common::ojson> symbol_spec;
    // SHA-256 of the bundle file, lowercase hex, when the host publishes one.
    std::optional<std::string> sha256;
};

// The explicit value when given and not empty, else CORVANE_DATASET_BUNDLES_BASE_URL when set
// and not empty, else the built-in host; trailing '/' removed.
std::string resolve_dataset_bundles_base_url(const std::optional<std::string>& base_url = std::nullopt);

// The manifest's entries sorted by symbol. One GET, redirects not followed. BundleNetworkError
// "No se pudo conectar al servidor de datos: ...", BundleNotFoundError for 404,
// BundleServerError for 5xx, any other status but 200, and a body that is not a JSON object
// with well-typed entries.
std::vector<BundleManifestEntry> fetch_manifest(const std::optional<std::string>& base_url = std::nullopt);

// Parses a manifest body; BundleServerError "El manifiesto de paquetes de datos llegó
// corrupto." when it is not one.
std::vector<BundleManifestEntry> parse_manifest(std::string_view body);

// (bytes received so far, bytes in total); the total is 0 when the host sends no length.
using BundleProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct BundleDownloadOptions {
    std::optional<std::string> base_url;
    BundleProgressCallback progress;  // after every 1 MiB written, and after the last piece
    // The SHA-256 (hex) the file must have. When absent, the manifest is asked and its entry's
    // digest checked when it has one; a manifest that cannot be had leaves the file unchecked.
    std::optional<std::string> expected_sha256;
};

// Downloads `{base}/{symbol}-m1.parquet` (redirects followed) and merges its M1 bars into the
// store. The body goes to a temporary file of this download alone,
// `{data_root}/.bundle_download_{symbol}.<random>.tmp.parquet`, removed in every case, so two
// downloads of one symbol never write the same file. A failed or damaged download writes
// nothing to the store: BundleNotFoundError "No hay un paquete pre-cargado disponible para
// {symbol}.", BundleServerError for 5xx and other statuses, BundleNetworkError "No se pudo
// descargar el paquete de {symbol}: ..." for connection failures and cut transfers,
// BundleCorruptError for a wrong digest or a file that is no Parquet. A file without the M1
// columns fails with the store's "Faltan columnas del esquema m1: [...]"; errors of the store's
// write pass on as they are. A symbol that is no plain name is refused before any request.
WriteStats download_bundle(std::string_view symbol, MarketDataStore& store, const BundleDownloadOptions& options = {});

// The same on a store built on data_root (resolved when not given).
WriteStats download_bundle(std::string_view symbol, const std::optional<std::filesystem::path>& data_root,
                           const BundleDownloadOptions& options = {});

}  // namespace corvane::data
