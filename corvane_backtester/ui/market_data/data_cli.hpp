#pragma once

// The two long imports from the command line, for traders who prefer a terminal or a script:
//   corvane_backtester import-sqx FILE --symbol SYMBOL --tz-offset HOURS [--price-side bid|ask|mid]
//   corvane_backtester download-dukascopy SYMBOL START END [--granularity tick|m1|both]
// Both write into the market-data root (--data-root, else the usual resolution), show progress
// on the error stream and print the readable summary on the output stream.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ui {

inline constexpr std::string_view IMPORT_SQX_COMMAND = "import-sqx";
inline constexpr std::string_view DOWNLOAD_DUKASCOPY_COMMAND = "download-dukascopy";

// Whether the first argument names one of the commands above.
bool is_data_cli_command(std::string_view first_argument);

// args starts with the command name. 0 on success, 1 when the import failed (the message on
// err), 2 for a command line that cannot be read.
int run_data_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace corvane::ui
