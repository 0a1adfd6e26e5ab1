/*
 * Runs the two long market data jobs, an import of an exported CSV and a download of a range of
 * days, as terminal commands. `run_data_cli` declares the options of the chosen command, parses
 * the arguments and passes the values to `run_import_sqx` or `run_download`, which fill an options
 * struct, report progress on `err` and print a summary on `out`. The exit code is 0 on success or
 * help, 2 for wrong arguments and 1 when the job itself fails.
 */
#include "corvane_backtester/ui/market_data/data_cli.hpp"

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cmath>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <ostream>

#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/data/dukascopy.hpp"
#include "corvane_backtester/data/sqx_import.hpp"
#include "corvane_backtester/paths/paths.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;

namespace {

// Progress on a terminal rewrites one line; into a file or pipe it appends a line per step.
class ProgressLine {
public:
    // Rewriting needs both the real `std::cerr` and a terminal behind it; any other stream passed
    // in gets plain lines without control codes.
    explicit ProgressLine(std::ostream& err) : err_(err), terminal_(&err == &std::cerr && ::isatty(STDERR_FILENO)) {}
    void show(const std::string& text, bool step) {
        if (terminal_) {
            // The carriage return goes back to the start of the line and the escape sequence
            // erases what remains after the new text, so a shorter text leaves no tail of the
            // longer one. `step` plays no part here.
            err_ << '\r' << text << "\x1b[K" << std::flush;
            shown_ = true;
        } else if (step) {
            err_ << text << '\n' << std::flush;
        }
    }
    // Ends the rewritten line so that the next output starts on its own. Clearing `shown_` makes a
    // second call print nothing.
    void finish() {
        if (terminal_ && shown_) err_ << '\n' << std::flush;
        shown_ = false;
    }

private:
    std::ostream& err_;
    bool terminal_;
    bool shown_ = false;
};

// Throws the parser's own error type, so `run_data_cli` answers a malformed date with exit code 2,
// as it does for any other wrong argument.
data::CalendarDate date_argument(const std::string& text, const char* name) {
    auto date = data::parse_date(text);
    if (!date) throw CLI::ValidationError(name, "fecha inválida '" + text + "' (se espera AAAA-MM-DD)");
    return *date;
}

int run_import_sqx(const fs::path& file, const std::string& symbol, double tz_offset,
                   const std::optional<std::string>& price_side, const std::optional<fs::path>& data_root,
                   const std::optional<double>& gap_threshold, std::ostream& out, std::ostream& err) {
    ProgressLine progress(err);
    // Starts at a value no real step has, so the first report, even at 0 %, counts as a new step.
    int last_step = -1;
    data::SqxImportOptions options;
    options.price_side = price_side;
    options.data_root = data_root;
    options.gap_threshold_minutes = gap_threshold;
    options.progress = [&](double fraction) {
        // Rounding down keeps 100 % from showing early: 0.999 gives 99. A log gets a line when the
        // tens change, so 29 to 30 writes one and 30 to 39 writes none.
        const int percent = static_cast<int>(std::floor(fraction * 100.0));
        const int step = percent / 10;
        progress.show("Importando " + symbol + ": " + std::to_string(percent) + " %", step != last_step);
        last_step = step;
    };
    const data::ImportResult result = data::import_sqx_csv(file, symbol, tz_offset, options);
    progress.finish();
    data::print_summary(result.report, out);
    return 0;
}

int run_download(const std::string& symbol, const data::CalendarDate& start, const data::CalendarDate& end,
                 const std::string& granularity, const std::optional<fs::path>& data_root,
                 const std::optional<std::string>& feed_symbol, int concurrency, std::ostream& out, std::ostream& err) {
    data::DownloadOptions options;
    options.data_root = data_root;
    // Dereferenced without a test because the option accepts just tick, m1 and both, and defaults
    // to tick. A value added to that list must also be known to `parse_download_granularity`.
    options.granularity = *data::parse_download_granularity(granularity);
    options.max_concurrency = concurrency;
    // A feed name given on the command line wins over the one in the catalogue. For a symbol the
    // catalogue lacks, the option keeps its default.
    if (feed_symbol) {
        options.dukascopy_symbol = feed_symbol;
    } else if (const config::SymbolSpec* spec = config::load_symbols()->find(symbol)) {
        options.dukascopy_symbol = spec->dukascopy_symbol();
    }
    ProgressLine progress(err);
    std::optional<data::CalendarDate> last_day;
    options.progress = [&](std::int64_t completed, std::int64_t total, data::CalendarDate day) {
        // Limits a log to one line per change of day, plus the final count. For one day with a
        // total of 24, lines appear at the first report and at 24/24.
        const bool new_day = !last_day || *last_day != day || completed == total;
        last_day = day;
        progress.show("Descargando " + symbol + ": " + std::to_string(completed) + "/" + std::to_string(total) +
                          " horas (" + data::format_date(day) + ")",
                      new_day);
    };
    try {
        const data::DownloadReport report = data::download_range(symbol, start, end, options);
        progress.finish();
        data::print_download_summary(report, out);
        return 0;
    } catch (const data::DukascopyDownloadError& failure) {
        // A failed download still carries a report, so its summary is printed before the error
        // goes on to `run_data_cli`; rethrowing keeps the run from returning 0.
        progress.finish();
        data::print_download_summary(failure.report(), out);
        throw;
    }
}

}  // namespace

// `main` uses this to decide whether to start the shell, so a new command must be added here as
// well as in `run_data_cli`.
bool is_data_cli_command(std::string_view first_argument) {
    return first_argument == IMPORT_SQX_COMMAND || first_argument == DOWNLOAD_DUKASCOPY_COMMAND;
}

int run_data_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty() || !is_data_cli_command(args.front())) {
        err << "Orden desconocida. Usa " << IMPORT_SQX_COMMAND << " o " << DOWNLOAD_DUKASCOPY_COMMAND << ".\n";
        return 2;
    }
    const std::string command = args.front();
    CLI::App app(command == IMPORT_SQX_COMMAND ? "Importa un CSV exportado por StrategyQuant X (ticks o M1)."
                                               : "Descarga ticks históricos de Dukascopy para un rango de días UTC.",
                 "corvane_backtester " + command);
    std::optional<std::string> data_root_text;
    app.add_option("--data-root", data_root_text, "Carpeta de datos de mercado (por defecto la de la aplicación)");

    // CLI11 writes parsed values into these variables by reference, so they must outlive the
    // `parse` call. Values set here are the defaults for options left out.
    std::string file, symbol, start_text, end_text, granularity = "tick";
    std::optional<std::string> price_side, feed_symbol;
    std::optional<double> gap_threshold;
    double tz_offset = 0.0;
    int concurrency = 8;
    // Each command declares only its own options, so one belonging to the other command is
    // rejected as unknown.
    if (command == IMPORT_SQX_COMMAND) {
        app.add_option("file", file, "CSV exportado")->required();
        app.add_option("--symbol", symbol, "Símbolo del catálogo (p. ej. EURUSD)")->required();
        app.add_option("--tz-offset", tz_offset, "Desfase UTC de la exportación en horas (p. ej. 2 o -5.5)")
            ->required();
        // A series stored as ask alone would never be shown nor simulated: the import refuses it.
        const CLI::Validator single_sides(
            [](const std::string& side) {
                // A CLI11 validator signals success with an empty result; any text returned
                // becomes the error message.
                return side == "bid" || side == "mid" ? std::string()
                                                      : "'" + side + "' no es un lado admitido (usa bid o mid)";
            },
            "{bid,mid}");
        app.add_option("--price-side", price_side, "bid o mid, para una serie única OHLC")->check(single_sides);
        app.add_option("--gap-threshold", gap_threshold, "Minutos a partir de los cuales un hueco se informa");
    } else {
        app.add_option("symbol", symbol, "Símbolo del catálogo (p. ej. EURUSD)")->required();
        app.add_option("start", start_text, "Primer día UTC, AAAA-MM-DD")->required();
        app.add_option("end", end_text, "Último día UTC, AAAA-MM-DD (incluido)")->required();
        app.add_option("--granularity", granularity, "tick, m1 o both")->check(CLI::IsMember({"tick", "m1", "both"}));
        app.add_option("--dukascopy-symbol", feed_symbol, "Nombre del instrumento en el feed, si difiere");
        app.add_option("--concurrency", concurrency, "Descargas simultáneas")->check(CLI::Range(1, 64));
    }

    // This `parse` overload expects the arguments in reverse order. Stopping one short of `rend`
    // leaves out the command name: command, EURUSD, start, end becomes end, start, EURUSD.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // Help also arrives as a `ParseError`, with code 0. CLI11's various nonzero codes are
        // folded into 2.
        return app.exit(e, out, err) == 0 ? 0 : 2;
    }

    std::optional<fs::path> data_root;
    if (data_root_text) data_root = fs::path(*data_root_text);
    try {
        if (command == IMPORT_SQX_COMMAND) {
            return run_import_sqx(file, symbol, tz_offset, price_side, data_root, gap_threshold, out, err);
        }
        const data::CalendarDate start = date_argument(start_text, "start");
        const data::CalendarDate end = date_argument(end_text, "end");
        return run_download(symbol, start, end, granularity, data_root, feed_symbol, concurrency, out, err);
    } catch (const CLI::ParseError& e) {
        // This handler must precede the general one: `ParseError` is itself a `std::exception`,
        // and a bad date would otherwise return 1.
        err << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        err << "Error: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace corvane::ui
