/*
 * Loads and saves small JSON settings files, keeping an absent file apart from one that is present
 * but cannot be parsed.
 */
#include "corvane_backtester/journal/settings_files.hpp"

#include <system_error>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/journal/errors.hpp"

namespace corvane::journal {

namespace fs = std::filesystem;

std::optional<common::ojson> read_settings_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    // Reading stays outside the try, so a failure here keeps its own exception and is not reported
    // as invalid JSON.
    const std::string text = common::read_file(file);
    try {
        return common::parse_ordered(text, 8, 64);
    } catch (const std::exception&) {
        throw JournalValueError("el archivo " + file.filename().string() + " no es JSON válido");
    }
}

void write_settings_file(const fs::path& file, const common::ojson& settings) {
    common::write_file_atomic(file, common::dump_pretty(settings));
}

}  // namespace corvane::journal
