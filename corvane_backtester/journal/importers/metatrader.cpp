/*
 * Turns the bytes of a MetaTrader history report, HTML or workbook, into closed positions and then
 * into normalized import rows. The parse reduces the input to a table of cell texts, finds a
 * header by its column names in English or Spanish, and reads the rows under it until a section
 * title ends the table. Times stay in the broker's server clock through the parse. The conversion
 * to rows is a separate, later step, because it needs the symbol map and time zone mode that the
 * caller supplies; symbol suggestions can help to build that map.
 */
#include "corvane_backtester/journal/importers/metatrader.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"

namespace corvane::journal::importers {

namespace {

constexpr const char* kEmptyReportFile = "el archivo está vacío";
constexpr const char* kNoTables =
    "no se encontraron tablas en el archivo; exporta el informe de historial desde MetaTrader en formato HTML";
// Raised when the file did have table rows, but they gave neither a position nor a row error.
constexpr const char* kNoPositionsTable =
    "no se encontró la tabla de posiciones cerradas; en MT5 usa Historial -> clic derecho -> Informe, y en MT4 "
    "Historial de cuenta -> Guardar como informe detallado";

// What a header cell means. Time and price are expected twice in one header, so a kind alone does
// not tell opening from closing; header_of does that by position.
enum class Kind { none, time, ticket, symbol, type, volume, price, sl, tp, commission, taxes, swap, profit };

// Looks up the whole header text, so an alias has to be spelled as normalize_header leaves it:
// lower case, no accents on vowels, blanks around a slash ("S/L" is found as "s / l"). The ñ is
// not folded there, which is why both "tamaño" and "tamano" are listed.
Kind kind_of(const std::string& normalized) {
    static const std::map<std::string, Kind> kAliases = [] {
        std::map<std::string, Kind> m;
        const auto add = [&m](Kind kind, std::initializer_list<const char*> aliases) {
            for (const char* a : aliases) m.emplace(a, kind);
        };
        add(Kind::time, {"open time", "close time", "fecha / hora", "date", "hora", "time", "fecha", "tiempo"});
        add(Kind::ticket, {"orden", "order", "ticket", "posicion", "position"});
        add(Kind::symbol, {"item", "symbol", "simbolo", "instrumento"});
        add(Kind::type, {"type", "tipo"});
        add(Kind::volume, {"tamaño", "lots", "size", "lotes", "tamano", "volume", "volumen"});
        add(Kind::price, {"price", "precio"});
        add(Kind::sl, {"s / l", "stop loss", "sl"});
        add(Kind::tp, {"t / p", "take profit", "tp"});
        add(Kind::commission, {"commission", "comision"});
        add(Kind::taxes, {"fee", "cargo", "taxes", "impuestos"});
        add(Kind::swap, {"swap"});
        add(Kind::profit, {"p / l", "profit", "ganancia", "beneficio", "resultado"});
        return m;
    }();
    const auto it = kAliases.find(normalized);
    return it == kAliases.end() ? Kind::none : it->second;
}

// Column indexes of a closed-positions header.
struct Header {
    std::size_t open_time = 0, close_time = 0, open_price = 0, close_price = 0;
    std::size_t ticket = 0, symbol = 0, type = 0, volume = 0, profit = 0;
    // Columns a report may lack; an empty optional later reads as a zero amount or as no price
    // level.
    std::optional<std::size_t> sl, tp, commission, taxes, swap;
};

// Recognises a header by what it contains, not by where it stands. With Time, Position, Symbol,
// Type, Volume, Price, S/L, T/P, Time, Price, Commission, Swap, Profit, the times are columns 0
// and 8 and the prices 5 and 9: the left one is the opening, the right one the closing. For the
// other kinds the leftmost column wins.
std::optional<Header> header_of(const std::vector<std::string>& row) {
    std::map<Kind, std::vector<std::size_t>> at;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const Kind k = kind_of(normalize_header(row[i]));
        if (k != Kind::none) at[k].push_back(i);
    }
    const auto count = [&](Kind k) { return at.count(k) ? at[k].size() : std::size_t{0}; };
    for (Kind k : {Kind::ticket, Kind::symbol, Kind::type, Kind::volume, Kind::profit}) {
        if (count(k) < 1) return std::nullopt;
    }
    // A table with a single time or price column, such as a list of orders or deals, is not taken
    // for closed positions. The [0] and [1] lookups below depend on these counts.
    if (count(Kind::time) < 2 || count(Kind::price) < 2) return std::nullopt;
    Header h;
    h.open_time = at[Kind::time][0];
    h.close_time = at[Kind::time][1];
    h.open_price = at[Kind::price][0];
    h.close_price = at[Kind::price][1];
    h.ticket = at[Kind::ticket][0];
    h.symbol = at[Kind::symbol][0];
    h.type = at[Kind::type][0];
    h.volume = at[Kind::volume][0];
    h.profit = at[Kind::profit][0];
    const auto first = [&](Kind k) -> std::optional<std::size_t> {
        if (count(k) == 0) return std::nullopt;
        return at[k][0];
    };
    h.sl = first(Kind::sl);
    h.tp = first(Kind::tp);
    h.commission = first(Kind::commission);
    h.taxes = first(Kind::taxes);
    h.swap = first(Kind::swap);
    return h;
}

// Puts the cells of the first rows into one line of text, so that a label in one cell and its
// value in the next can be found together.
std::string joined(const std::vector<std::vector<std::string>>& rows, std::size_t max_rows) {
    std::string text;
    for (std::size_t r = 0; r < rows.size() && r < max_rows; ++r) {
        for (const auto& cell : rows[r]) {
            if (!text.empty()) text.push_back(' ');
            text += cell;
        }
    }
    return text;
}

// Tells whether a row is the title or total that closes the positions table. Markers go through
// normalize_header like the row does, so "closed p/l" is compared as "closed p / l".
bool is_row_end(const std::vector<std::string>& row) {
    static const std::vector<std::string> kMarkers = [] {
        std::vector<std::string> m;
        for (const char* marker :
             {"open trades", "open positions", "working orders", "orders", "deals", "summary", "operaciones abiertas",
              "posiciones abiertas", "ordenes", "transacciones", "resumen", "closed p/l", "closed trade p/l"}) {
            m.push_back(normalize_header(marker));
        }
        return m;
    }();
    const auto non_empty = std::count_if(row.begin(), row.end(), [](const std::string& c) { return !c.empty(); });
    // A title fills one or two cells; a fuller row is data even if its text begins like a marker.
    if (non_empty > 2) return false;
    std::string text;
    for (const auto& cell : row) {
        if (!text.empty()) text.push_back(' ');
        text += cell;
    }
    const std::string normalized = normalize_header(text);
    // A prefix is enough, so "Orders:" matches "orders". A blank row matches no marker and leaves
    // the table open.
    return std::any_of(kMarkers.begin(), kMarkers.end(),
                       [&](const std::string& m) { return normalized.compare(0, m.size(), m) == 0; });
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
// Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as letters. The cast matters:
// std::isalnum is undefined for a negative char.
bool is_word_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return std::isalnum(b) || c == '_' || b >= 0x80;
}
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && is_blank(s[i])) ++i;
    return i;
}

// Ignores ASCII case in the text only, so the keyword must be given in lower case. No word
// boundary is asked for on either side.
bool keyword_at(std::string_view text, std::size_t i, std::string_view lower_keyword) {
    if (i + lower_keyword.size() > text.size()) return false;
    for (std::size_t k = 0; k < lower_keyword.size(); ++k) {
        const char c = text[i + k];
        const char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lc != lower_keyword[k]) return false;
    }
    return true;
}

// After a keyword: optional blanks, an optional colon, optional blanks.
std::size_t after_label(std::string_view s, std::size_t i) {
    i = skip_blanks(s, i);
    if (i < s.size() && s[i] == ':') ++i;
    return skip_blanks(s, i);
}

// The first "account" or "cuenta" followed by at least three digits wins: "Account: 12345678"
// gives "12345678". A keyword followed by anything else is passed over and the scan goes on.
OptText find_account(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (std::string_view keyword : {std::string_view("account"), std::string_view("cuenta")}) {
            if (!keyword_at(text, i, keyword)) continue;
            const std::size_t start = after_label(text, i + keyword.size());
            std::size_t end = start;
            while (end < text.size() && is_ascii_digit(text[end])) ++end;
            if (end - start >= 3) return std::string(text.substr(start, end - start));
        }
    }
    return std::nullopt;
}

// With `word_end` the code must not run on into a longer word: "USD" is accepted, "USDT" is not.
// Lower case letters do not match, so the text must come in its original case.
OptText three_capitals_at(std::string_view s, std::size_t i, bool word_end) {
    if (i + 3 > s.size()) return std::nullopt;
    for (std::size_t k = 0; k < 3; ++k) {
        if (!is_ascii_upper(s[i + k])) return std::nullopt;
    }
    if (word_end && i + 3 < s.size() && is_word_byte(s[i + 3])) return std::nullopt;
    return std::string(s.substr(i, 3));
}

// A labelled currency anywhere in the text goes before the unlabelled heading form, which is tried
// in a second pass.
OptText find_currency(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (std::string_view keyword :
             {std::string_view("currency"), std::string_view("divisa"), std::string_view("moneda")}) {
            if (!keyword_at(text, i, keyword)) continue;
            if (auto code = three_capitals_at(text, after_label(text, i + keyword.size()), true)) return code;
        }
    }
    // The MetaTrader 5 heading: "12345678 (USD, ...".
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Starts only at the first digit of a run, so that the tail of a number is not tried as a
        // number of its own.
        if (!is_ascii_digit(text[i]) || (i > 0 && is_ascii_digit(text[i - 1]))) continue;
        std::size_t end = i;
        while (end < text.size() && is_ascii_digit(text[end])) ++end;
        if (end - i < 3) continue;
        std::size_t p = skip_blanks(text, end);
        if (p >= text.size() || text[p] != '(') continue;
        p = skip_blanks(text, p + 1);
        // The word end is not checked here because the comma required after the code does that
        // work.
        const auto code = three_capitals_at(text, p, false);
        if (!code) continue;
        p = skip_blanks(text, p + 3);
        if (p < text.size() && text[p] == ',') return code;
    }
    return std::nullopt;
}

// A row shorter than its header reads as having empty cells at the end, so callers need no bounds
// check.
std::string cell_at(const std::vector<std::string>& row, std::size_t index) {
    return index < row.size() ? common::strip(row[index]) : std::string();
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

// Gives headers, section titles and trade types one spelling to compare: "Posición" becomes
// "posicion", and "S/L" and "S / L" both become "s / l". Accents go before the case folding, which
// is why the capitals are in the switch too.
std::string normalize_header(std::string_view text) {
    std::string folded;
    folded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // á é í ó ú and their capitals (two-byte UTF-8, lead byte C3) become the plain vowel.
        if (text[i] == '\xC3' && i + 1 < text.size()) {
            const char plain = [](unsigned char b) -> char {
                switch (b) {
                    case 0xA1:
                    case 0x81:
                        return 'a';
                    case 0xA9:
                    case 0x89:
                        return 'e';
                    case 0xAD:
                    case 0x8D:
                        return 'i';
                    case 0xB3:
                    case 0x93:
                        return 'o';
                    case 0xBA:
                    case 0x9A:
                        return 'u';
                    default:
                        // Zero means the pair is not an accented vowel; its bytes are then copied
                        // unchanged, as for ñ.
                        return 0;
                }
            }(static_cast<unsigned char>(text[i + 1]));
            if (plain != 0) {
                folded.push_back(plain);
                ++i;
                continue;
            }
        }
        // Pads the slash whether or not it already has blanks; the whitespace collapse at the end
        // removes the surplus.
        if (text[i] == '/') {
            folded += " / ";
        } else {
            folded.push_back(text[i]);
        }
    }
    return common::collapse_whitespace(common::casefold(folded));
}

NumberCell read_report_number(std::string_view text) { return read_number_cell(text, LoneComma::decimal); }

// The result holds the server's wall clock, despite its type; server_time_to_utc makes it UTC.
// Text formats are tried before the serial number, and empty or unreadable text gives nullopt.
std::optional<common::UtcMicros> read_report_time(std::string_view text) {
    static const WallClockFormats kFormats{"%Y.%m.%d %H:%M:%S", "%Y.%m.%d %H:%M",    "%Y-%m-%d %H:%M:%S",
                                           "%Y-%m-%d %H:%M",    "%d.%m.%Y %H:%M:%S", "%d.%m.%Y %H:%M"};
    const std::string trimmed = common::strip(text);
    if (trimmed.empty()) return std::nullopt;
    if (auto t = kFormats.parse(trimmed)) return t;
    // A workbook's date serial: days since 1899-12-30, the fraction giving the time of day.
    const auto serial = common::parse_py_float(trimmed);
    // Keeps ordinary numbers from passing as dates: the range covers roughly 1954 to 2119. Written
    // as a negated range, it also refuses NaN. A serial of 45000.5 is 2023-03-15 at 12:00.
    if (!serial || !(*serial > 20000.0 && *serial < 80000.0)) return std::nullopt;
    static const common::UtcMicros kSerialEpoch = common::from_civil({1899, 12, 30, 0, 0, 0, 0});
    return kSerialEpoch +
           static_cast<common::UtcMicros>(std::nearbyint(*serial * static_cast<double>(common::kMicrosPerDay)));
}

// Tries encodings from the most to the least recognisable: a UTF-16 byte order mark, UTF-16
// without one, UTF-8, then the single-byte code pages. The order matters, since a single-byte
// reading would also accept most UTF-8 text and garble its accents.
std::string decode_report_text(std::string_view bytes) {
    if (bytes.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(bytes[0]);
        const auto b1 = static_cast<unsigned char>(bytes[1]);
        if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
            auto text = common::utf16_to_utf8(bytes.substr(2), b0 == 0xFF, true);
            if (!text) throw MtReadFailure("UTF-16 inválido", "el texto no es UTF-16 válido pese a su marca de orden");
            return std::move(*text);
        }
    }
    const std::string_view head = bytes.substr(0, std::min<std::size_t>(bytes.size(), 2000));
    const auto zeros = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\0'));
    // Mostly ASCII text in UTF-16 has a zero in about every second byte, near 1000 of the 2000
    // looked at, well over the quarter needed here. Single-byte text and UTF-8 have practically
    // none.
    if (zeros > head.size() / 4) return *common::utf16_to_utf8(bytes, true, false);
    std::string_view body = bytes;
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    if (common::is_valid_utf8(body)) return std::string(body);
    if (auto text = common::cp1252_to_utf8(bytes)) return std::move(*text);
    // Latin-1 gives a character to every byte value, so this last resort has no input it must
    // refuse.
    return common::latin1_to_utf8(bytes);
}

// Walks the rows with one piece of state, the current header: unset, rows are ignored; set, they
// are read as positions. A file it can't use throws, while a bad row only adds a message and the
// walk continues.
MtReport parse_mt_report(std::string_view data) {
    if (data.empty()) throw MtImportError(kEmptyReportFile);
    // "PK" opens a zip archive, which is what an xlsx workbook is; anything else is decoded and
    // read as HTML.
    const std::vector<std::vector<std::string>> rows =
        data.substr(0, 2) == "PK" ? xlsx_rows(data) : html_rows(decode_report_text(data));
    if (rows.empty()) throw MtImportError(kNoTables);

    MtReport report;
    std::optional<Header> header;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        // Tested before the end markers and even inside a table, so a repeated header replaces the
        // column positions for the rows after it.
        if (auto h = header_of(row)) {
            header = h;
            continue;
        }
        if (!header) continue;
        if (is_row_end(row)) {
            header.reset();
            continue;
        }
        const std::string type = normalize_header(cell_at(row, header->type));
        std::string direction;
        if (type == "buy" || type == "compra") {
            direction = "long";
        } else if (type == "sell" || type == "venta") {
            direction = "short";
        } else {
            // Rows whose type is neither buy nor sell, such as balance entries, are counted but
            // are not errors. A blank row inside the table lands here too.
            ++report.skipped_rows;
            continue;
        }
        MtPosition p;
        p.direction = direction;
        // Collects the names of all required cells that fail, so that one message covers the whole
        // row.
        std::vector<std::string> missing;
        p.ticket = cell_at(row, header->ticket);
        if (p.ticket.empty()) missing.emplace_back("ticket");
        p.symbol_raw = cell_at(row, header->symbol);
        if (p.symbol_raw.empty()) missing.emplace_back("símbolo");
        const auto time_cell = [&](std::size_t column, const char* name, common::UtcMicros& out) {
            if (auto t = read_report_time(cell_at(row, column))) {
                out = *t;
            } else {
                missing.emplace_back(name);
            }
        };
        const auto number_cell = [&](std::size_t column, const char* name, double& out) {
            const NumberCell v = read_report_number(cell_at(row, column));
            if (v.kind == CellValue::number) {
                out = v.value;
            } else {
                missing.emplace_back(name);
            }
        };
        time_cell(header->open_time, "hora de apertura", p.open_time);
        time_cell(header->close_time, "hora de cierre", p.close_time);
        number_cell(header->volume, "volumen", p.volume);
        number_cell(header->open_price, "precio de apertura", p.open_price);
        number_cell(header->close_price, "precio de cierre", p.close_price);
        number_cell(header->profit, "resultado", p.profit);
        if (!missing.empty()) {
            std::string names;
            for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
            // The number is the row's place, from 1, among all the rows extracted from the file,
            // not within the positions table.
            report.errors.push_back("fila " + std::to_string(r + 1) + ": falta o no se entiende " + names);
            continue;
        }
        // Costs are optional: a missing column or an unreadable cell counts as zero and does not
        // reject the position.
        const auto amount = [&](const std::optional<std::size_t>& column) {
            if (!column) return 0.0;
            const NumberCell v = read_report_number(cell_at(row, *column));
            return v.kind == CellValue::number ? v.value : 0.0;
        };
        // A stop or target of zero stands for none set, so it becomes nullopt instead of a price
        // level of 0.
        const auto level = [&](const std::optional<std::size_t>& column) -> OptNumber {
            if (!column) return std::nullopt;
            const NumberCell v = read_report_number(cell_at(row, *column));
            if (v.kind == CellValue::number && v.value > 0.0) return v.value;
            return std::nullopt;
        };
        // Fees and taxes join the commission, so they reach the net result computed in
        // to_normalized_rows. Signs are kept as the report has them.
        p.commission = amount(header->commission) + amount(header->taxes);
        p.swap = amount(header->swap);
        p.stop_loss = level(header->sl);
        p.take_profit = level(header->tp);
        report.positions.push_back(std::move(p));
    }
    // When rows were found but each was faulty, the report is returned, so that the caller can
    // show their messages.
    if (report.positions.empty() && report.errors.empty()) throw MtImportError(kNoPositionsTable);

    // Left unnormalized because find_currency needs the capitals; the platform phrases below are
    // compared in normalized text instead.
    const std::string head = joined(rows, 40);
    report.account = find_account(head);
    report.currency = find_currency(head);
    const std::string heading = normalize_header(joined(rows, 60));
    report.platform = heading.find("closed transactions") != std::string::npos ||
                              heading.find("operaciones cerradas") != std::string::npos
                          ? "mt4"
                          : "mt5";
    // The set leaves each broker symbol once, in sorted order, spelled as in the report because
    // symbol_map is looked up by that spelling.
    std::set<std::string> symbols;
    for (const auto& p : report.positions) symbols.insert(p.symbol_raw);
    report.raw_symbols.assign(symbols.begin(), symbols.end());
    return report;
}

// Hours the server clock runs ahead of UTC. In "ny_close" mode they follow the United States
// daylight saving dates, 3 in summer and 2 in winter; with another mode the fixed offset is
// returned as given.
double broker_offset_hours(common::UtcMicros server_time, std::string_view tz_mode, double fixed_offset_hours) {
    if (tz_mode != "ny_close") return fixed_offset_hours;
    const common::CivilDateTime c = common::to_civil(server_time);
    // Adds the days left until Sunday, none if the day is one. For 2024, March 8 is a Friday (4),
    // so 2 days more give March 10; November 1 gives November 3 the same way.
    const auto sunday_on_or_after = [](int year, unsigned month, unsigned day) {
        const std::int64_t d = common::days_from_civil(year, month, day);
        const std::int64_t weekday = common::floor_mod(d + 3, 7);  // Monday = 0; the epoch was a Thursday
        return d + (6 - weekday);
    };
    const std::int64_t today =
        common::days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
    const std::int64_t summer_start = sunday_on_or_after(c.year, 3, 8);  // the second Sunday of March
    const std::int64_t summer_end = sunday_on_or_after(c.year, 11, 1);   // the first Sunday of November
    // Compares whole dates of the server clock, so the offset changes at server midnight: the
    // starting Sunday is already summer, the ending one is already winter.
    return today >= summer_start && today < summer_end ? 3.0 : 2.0;
}

// Subtracts because the offset is how far the server is ahead: 15:00 at 3 hours is 12:00 UTC.
// Fractional offsets such as 5.5 work, rounded to a whole microsecond.
common::UtcMicros server_time_to_utc(common::UtcMicros server_time, std::string_view tz_mode,
                                     double fixed_offset_hours) {
    const double hours = broker_offset_hours(server_time, tz_mode, fixed_offset_hours);
    return server_time -
           static_cast<common::UtcMicros>(std::nearbyint(hours * static_cast<double>(common::kMicrosPerHour)));
}

// Proposes a catalog symbol for a broker's name, with true only if the proposal is in `known`. The
// candidates are in upper case, so `known` has to be as well.
SymbolSuggestion suggest_symbol(std::string_view raw, const std::set<std::string>& known) {
    static const std::map<std::string, std::string> kAliases = {
        {"NAS100", "US100"},    {"USTEC", "US100"},  {"NDX100", "US100"}, {"NQ100", "US100"},   {"USTECH", "US100"},
        {"US100CASH", "US100"}, {"NASDAQ", "US100"}, {"SPX500", "US500"}, {"SP500", "US500"},   {"US500CASH", "US500"},
        {"USA500", "US500"},    {"DJ30", "US30"},    {"WS30", "US30"},    {"US30CASH", "US30"}, {"DOW30", "US30"},
        {"USA30", "US30"},      {"GOLD", "XAUUSD"},  {"SILVER", "XAGUSD"}};
    const std::string upper = upper_ascii(common::strip(raw));
    std::string compact;
    for (char c : upper) {
        if (is_ascii_upper(c) || is_ascii_digit(c)) compact.push_back(c);
    }
    // Cuts a broker suffix at the first separator: "US100.cash" gives "US100". It is empty when
    // the name starts with one, as in "#US30", where `compact` still yields "US30".
    const std::string base = upper.substr(0, upper.find_first_of(".-_#+!"));
    const auto alias = [&](const std::string& s) {
        const auto it = kAliases.find(s);
        return it == kAliases.end() ? std::string() : it->second;
    };
    // From the most literal reading to the loosest, the first known one wins. "GOLD#" is unknown
    // as such and as "GOLD", then matches through its alias "XAUUSD", provided that is known.
    for (const std::string& candidate : {upper, base, compact, alias(compact), alias(base)}) {
        if (!candidate.empty() && known.count(candidate)) return {candidate, true};
    }
    // Catches suffixes without a separator on six-letter pairs: "EURUSDm" becomes "EURUSD".
    if (compact.size() > 6 && known.count(compact.substr(0, 6))) return {compact.substr(0, 6), true};
    return {base.empty() ? upper : base, false};
}

std::vector<MtNormalizedRow> to_normalized_rows(const MtReport& report,
                                                const std::map<std::string, std::string>& symbol_map,
                                                std::string_view tz_mode, double fixed_offset_hours) {
    std::vector<MtNormalizedRow> out;
    out.reserve(report.positions.size());
    long long number = 0;
    for (const auto& p : report.positions) {
        MtNormalizedRow n;
        n.ticket = p.ticket;
        NormalizedTradeImportRow& row = n.row;
        // Counts positions from 1, so it differs from the row numbers in the report's error
        // messages.
        row.row_number = ++number;
        // The map is keyed by the report's own spelling; a missing or empty entry falls back to
        // that spelling.
        const auto mapped = symbol_map.find(p.symbol_raw);
        row.symbol = upper_ascii(
            common::strip(mapped != symbol_map.end() && !mapped->second.empty() ? mapped->second : p.symbol_raw));
        row.direction = p.direction;
        // Opening and closing are converted separately, since a trade held over a daylight saving
        // change has a different offset at each end.
        row.entry_time = server_time_to_utc(p.open_time, tz_mode, fixed_offset_hours);
        row.exit_time = server_time_to_utc(p.close_time, tz_mode, fixed_offset_hours);
        row.entry_price = p.open_price;
        row.exit_price = p.close_price;
        row.volume = p.volume;
        row.stop_loss = p.stop_loss;
        row.take_profit = p.take_profit;
        row.commission = p.commission;
        row.swap = p.swap;
        // Costs are added, not subtracted, because they carry their own sign: a profit of 100 with
        // commission -7 and swap -1.25 nets 91.75. The profit before costs is kept beside it.
        row.pnl = common::py_round(p.profit + p.commission + p.swap, 2);
        row.pnl_gross = p.profit;
        out.push_back(std::move(n));
    }
    return out;
}

}  // namespace corvane::journal::importers
