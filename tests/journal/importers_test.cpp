// The generic CSV and MetaTrader report importers over synthetic files: the fixtures under
// fixtures/ and workbooks built here with libzip.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/journal/importers/cells.hpp"
#include "corvane_backtester/journal/importers/csv_generic.hpp"
#include "corvane_backtester/journal/importers/metatrader.hpp"
#include "workbook.hpp"

namespace fs = std::filesystem;
using namespace corvane::journal::importers;
using corvane::common::from_civil;
using corvane::common::UtcMicros;

namespace {

// The path starts at the source folder fixed at build time, so the tests do not depend on the
// directory they run from.
std::string fixture(const std::string& name) {
    return corvane::common::read_file(fs::path(CORVANE_TEST_SOURCE_DIR) / "tests" / "journal" / "fixtures" / name);
}

// Expected instants are written as UTC civil time; parts left out are zero, so at(2026, 4, 20) is
// midnight.
UtcMicros at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return from_civil({y, mo, d, h, mi, s, 0}); }

// UTF-8 text as UTF-16 little-endian with its byte-order mark, as MetaTrader 5 writes reports.
std::string utf16le_with_bom(const std::string& utf8) {
    std::string out = "\xFF\xFE";
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp;
        const auto b = static_cast<unsigned char>(utf8[i]);
        // The lead byte alone gives the length of the sequence: 0xC3 lies below 0xE0, so two
        // bytes. The input must be valid UTF-8, as neither stray nor missing continuation bytes
        // are checked for.
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // Drops the length bits of the lead byte; each continuation byte then adds six bits. For
        // "é", C3 A9, that is 0x03 shifted by six, plus 0x29, giving 0xE9.
        cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += len;
        // Low byte first, so 0xE9 becomes E9 00. One 16-bit unit is written per character, so the
        // text must stay within U+FFFF.
        out.push_back(static_cast<char>(cp & 0xFF));
        out.push_back(static_cast<char>((cp >> 8) & 0xFF));
    }
    return out;
}

// A sheet of `rows` rows of `per_row` cells, each naming shared text 0.
std::string sheet_of_shared_cells(int rows, int per_row) {
    std::string sheet = std::string("<worksheet xmlns=\"") + corvane::testing::kMainNs + "\"><sheetData>";
    for (int r = 1; r <= rows; ++r) {
        sheet += "<row>";
        for (int c = 1; c <= per_row; ++c) {
            std::string column;
            // Column letters count from 1 with no zero digit, hence the k - 1 in both places.
            // Column 20 is "T", 27 is "AA" and 500 is "SF"; the letters come out last first, so
            // each is inserted in front.
            for (int k = c; k > 0; k = (k - 1) / 26)
                column.insert(column.begin(), static_cast<char>('A' + (k - 1) % 26));
            sheet += "<c r=\"" + column + std::to_string(r) + "\" t=\"s\"><v>0</v></c>";
        }
        sheet += "</row>";
    }
    return sheet + "</sheetData></worksheet>";
}

// Pairs of a journal field and the column header that feeds it, matching the semicolon fixture.
// Commission and gross result are left unmapped, and the test of that file checks what such fields
// hold.
const CsvMapping kSpanishMapping = {
    {"symbol", "Símbolo"}, {"direction", "Dirección"}, {"entry_time", "Apertura"},      {"entry_price", "Precio"},
    {"volume", "Lotes"},   {"exit_time", "Cierre"},    {"exit_price", "Precio cierre"}, {"stop_loss", "SL"},
    {"pnl", "Resultado"},  {"notes", "Notas"}};

}  // namespace

// ---- Numbers and times -----------------------------------------------------------------------

TEST(ImportCells, DecimalSeparatorsFollowTheLaterMarkAndTheFilesCommaRule) {
    // `value` is compared only where `kind` is number; the 0.0 in other cases is filler.
    struct Case {
        const char* text;
        LoneComma rule;
        CellValue kind;
        double value;
    };
    // The two rules part on a lone comma followed by exactly three digits: "1,234" is 1234 under
    // decimal_unless_grouping and 1.234 under decimal. "1,0852" is a decimal under both, since
    // four digits are no thousands group, and "1,234,567" is grouped under both, since a number
    // has one decimal mark. Ordinary and no-break spaces are dropped.
    const Case cases[] = {
        // A lone comma is a decimal separator unless it groups thousands, and always in ';' files.
        {"1,0852", LoneComma::decimal_unless_grouping, CellValue::number, 1.0852},
        {"12,5", LoneComma::decimal_unless_grouping, CellValue::number, 12.5},
        {"1,234", LoneComma::decimal_unless_grouping, CellValue::number, 1234.0},
        {"-12,345,678", LoneComma::decimal_unless_grouping, CellValue::number, -12345678.0},
        {"1,0852", LoneComma::decimal, CellValue::number, 1.0852},
        {"1,234", LoneComma::decimal, CellValue::number, 1.234},
        {"1,234,567", LoneComma::decimal, CellValue::number, 1234567.0},
        // With both marks the later one is the decimal separator.
        {"1.234,56", LoneComma::decimal_unless_grouping, CellValue::number, 1234.56},
        {"-1.234,56", LoneComma::decimal, CellValue::number, -1234.56},
        {"1,234.56", LoneComma::decimal, CellValue::number, 1234.56},
        {"1 234.56", LoneComma::decimal, CellValue::number, 1234.56},
        {"\xC2\xA0"
         "2\xC2\xA0"
         "330.50 ",
         LoneComma::decimal, CellValue::number, 2330.5},
        {"", LoneComma::decimal, CellValue::absent, 0.0},
        {"   ", LoneComma::decimal, CellValue::absent, 0.0},
        {"n/a", LoneComma::decimal, CellValue::invalid, 0.0},
        {"nan", LoneComma::decimal, CellValue::invalid, 0.0},
        {"1e999", LoneComma::decimal, CellValue::invalid, 0.0},
        {"1.2.3", LoneComma::decimal, CellValue::invalid, 0.0},
    };
    // A blank cell is absent while unreadable text is invalid, and importers need the difference:
    // an optional field may be blank without a message. "nan" and the overflowing "1e999" count as
    // invalid, so no non-finite number gets into a trade.
    for (const auto& c : cases) {
        const NumberCell cell = read_number_cell(c.text, c.rule);
        EXPECT_EQ(cell.kind, c.kind) << c.text;
        if (c.kind == CellValue::number) {
            EXPECT_DOUBLE_EQ(cell.value, c.value) << c.text;
        }
    }
    // The report reader takes a lone comma as the decimal separator.
    EXPECT_DOUBLE_EQ(read_report_number("12,5").value, 12.5);
    // With both marks present the report reader goes by the later one, as the CSV reader does.
    EXPECT_DOUBLE_EQ(read_report_number("1.234,56").value, 1234.56);
}

TEST(ImportCells, DateTimesOfCsvCellsAndReports) {
    const UtcMicros expected = at(2026, 4, 20, 16, 44, 53);
    CsvMapping mapping = {
        {"symbol", "s"}, {"direction", "d"}, {"entry_time", "t"}, {"entry_price", "p"}, {"volume", "v"}};
    // Sends the cell through the whole CSV parser. entry_time is a required field, so a time that
    // cannot be read drops the only row, and no rows therefore means the cell was refused. The
    // quotes keep the cell whole whatever it contains.
    const auto entry_of = [&](const std::string& cell) -> std::optional<UtcMicros> {
        const auto result = parse_csv_rows("s,d,t,p,v\nEURUSD,buy,\"" + cell + "\",1,1\n", mapping);
        if (result.rows.empty()) return std::nullopt;
        return result.rows[0].entry_time;
    };
    // A time without an offset is taken as UTC, and one with an offset is converted:
    // 18:44:53+02:00 is 16:44:53. Dates that match a format but do not exist, such as 30 February
    // or week 54, are refused rather than rolled over.
    const std::pair<const char*, std::optional<UtcMicros>> cases[] = {
        {"2026.04.20 16:44:53", expected},
        {"2026-04-20T16:44:53", expected},
        {"2026-04-20 16:44:53", expected},
        {"20260420T164453", expected},
        {"2026-04-20T18:44:53+02:00", expected},
        {"2026-04-20T16:44:53Z", expected},
        {"2026-W17-1T16:44:53", expected},  // ISO week 17 of 2026 starts on 20 April
        {"20/04/2026 16:44", at(2026, 4, 20, 16, 44)},
        {"20.4.2026", at(2026, 4, 20)},
        {"2026/4/20 7:05", at(2026, 4, 20, 7, 5)},
        {"04/20/2026", std::nullopt},  // a slashed date with the year last is day first
        {"2026-02-30", std::nullopt},
        {"2026-W54", std::nullopt},
        {"mañana", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(entry_of(text), want) << text;

    // Reports write dates with the year or the day first, and the seconds may be missing.
    EXPECT_EQ(read_report_time("2024.07.01 10:00:00"), at(2024, 7, 1, 10));
    EXPECT_EQ(read_report_time("01.07.2024 10:00"), at(2024, 7, 1, 10));
    // Workbook serials count days from 1899-12-30, strictly between 20000 and 80000.
    const double serial_2024 =
        static_cast<double>((at(2024, 1, 1) - at(1899, 12, 30)) / corvane::common::kMicrosPerDay);
    // The serial of 2024-01-01 is 45292 and the fraction is the part of the day, so 45292.5 is
    // noon.
    EXPECT_EQ(read_report_time(std::to_string(serial_2024 + 0.5)), at(2024, 1, 1, 12));
    EXPECT_EQ(read_report_time("20000"), std::nullopt);
    EXPECT_EQ(read_report_time("80000"), std::nullopt);
    // The whole cell has to be a time; text left over after a valid one refuses it.
    EXPECT_EQ(read_report_time("2024.07.01 10:00:00 extra"), std::nullopt);
}

TEST(ImportCells, BrokerTimeRules) {
    struct Case {
        // `server` is the wall clock of the broker's server written as if it were UTC, and `utc`
        // is the true instant expected from it.
        UtcMicros server;
        const char* mode;
        // Hours the server runs ahead of UTC, used by the "fixed" mode.
        double hours;
        UtcMicros utc;
    };
    // Under "ny_close" the server is three hours ahead of UTC during New York daylight saving and
    // two otherwise: 10:00 is 07:00 UTC in July and 08:00 in January. The server's date decides,
    // so 01:00 on 10 March 2024 already takes three hours off and lands on 22:00 the day before.
    // "fixed" subtracts its hours: 10:00 less 2.5 is 07:30, and less -4 is 14:00.
    const Case cases[] = {
        {at(2024, 7, 1, 10), "ny_close", 0.0, at(2024, 7, 1, 7)},
        {at(2024, 1, 15, 10), "ny_close", 0.0, at(2024, 1, 15, 8)},
        {at(2024, 3, 10, 1), "ny_close", 0.0, at(2024, 3, 9, 22)},  // the switch works by server date
        {at(2024, 3, 9, 23), "ny_close", 0.0, at(2024, 3, 9, 21)},
        {at(2024, 11, 2, 23), "ny_close", 0.0, at(2024, 11, 2, 20)},
        {at(2024, 11, 3, 1), "ny_close", 0.0, at(2024, 11, 2, 23)},
        {at(2026, 10, 31, 12), "ny_close", 0.0, at(2026, 10, 31, 9)},
        {at(2026, 11, 1, 12), "ny_close", 0.0, at(2026, 11, 1, 10)},
        {at(2024, 7, 1, 10), "fixed", 2.5, at(2024, 7, 1, 7, 30)},
        {at(2024, 7, 1, 10), "fixed", -4.0, at(2024, 7, 1, 14)},
    };
    for (const auto& c : cases) EXPECT_EQ(server_time_to_utc(c.server, c.mode, c.hours), c.utc) << c.mode << c.hours;
}

TEST(ImportCells, SymbolSuggestions) {
    // Suggestions are judged against this set, so `known` in the cases below depends on what it
    // holds.
    const std::set<std::string> known = {"EURUSD", "GBPUSD", "US100", "US30", "XAUUSD"};
    // Broker suffixes are dropped with or without a dot, and other names of an instrument lead to
    // the listed one, as NAS100 and USTEC do to US100. With no match the result is still a
    // proposal, marked as not known: "XYZ.pro" loses its suffix, but "#ABC" keeps its mark, which
    // "#US30" loses because US30 is listed.
    const std::pair<const char*, SymbolSuggestion> cases[] = {
        {"EURUSD.r", {"EURUSD", true}}, {"EURUSDm", {"EURUSD", true}},   {"eurusd", {"EURUSD", true}},
        {"NAS100", {"US100", true}},    {"USTEC.cash", {"US100", true}}, {"#US30", {"US30", true}},
        {"GOLD.i", {"XAUUSD", true}},   {"XYZ.pro", {"XYZ", false}},     {"#ABC", {"#ABC", false}},
    };
    for (const auto& [raw, want] : cases) {
        const SymbolSuggestion got = suggest_symbol(raw, known);
        EXPECT_EQ(got.symbol, want.symbol) << raw;
        EXPECT_EQ(got.known, want.known) << raw;
    }
}

// ---- Generic CSV -----------------------------------------------------------------------------

TEST(CsvImporter, PreviewDetectsTheDelimiterAndCountsRowsBlankLinesIncluded) {
    // The delimiter is detected from the text; the preview takes no mapping, since it comes before
    // the user has one to confirm.
    const CsvPreview semi = preview_csv(fixture("trades_semicolon.csv"));
    EXPECT_EQ(semi.delimiter, ';');
    EXPECT_EQ(semi.headers[0], "Símbolo");
    EXPECT_EQ(semi.headers.size(), 10u);
    EXPECT_EQ(semi.total_rows, 4);  // two records, a blank line and a record whose notes span two lines
    // The blank line stays in the sample as a row without cells, so the sample and total_rows
    // agree.
    EXPECT_EQ(semi.sample_rows[1].texts(), std::vector<std::string>{});

    // A single column contains no delimiter to detect, and the comma is the fallback.
    EXPECT_EQ(preview_csv("symbol\nEURUSD\nGBPUSD\n").delimiter, ',');
    EXPECT_EQ(preview_csv("a\tb\n1\t2\n3\t4\n").delimiter, '\t');
    const CsvPreview blank = preview_csv("a,b\n\n1,2\n");
    EXPECT_EQ(blank.total_rows, 2);

    // The text with a null byte is built with its length, 8, because a plain literal would end at
    // that byte. In the last case the quote is never closed, so everything after it belongs to
    // record 2 until the size limit stops the reader.
    const std::pair<std::string, std::string> refused[] = {
        {"", "el archivo CSV está vacío"},
        {std::string("a,b\n1,\0\n", 8), "el archivo CSV contiene bytes nulos: no es un archivo de texto"},
        {"a,b\n\"" + std::string(kMaxCsvRecordBytes + 10, 'x'),
         "la fila 2 del archivo CSV supera 1 MB: revisa que sea un CSV de operaciones"},
    };
    for (const auto& [text, message] : refused) {
        try {
            preview_csv(text);
            // Shows only the start of the text, as one of the cases is over a megabyte long.
            ADD_FAILURE() << "accepted: " << text.substr(0, 20);
        } catch (const CsvImportError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(CsvImporter, MappingProblemsRefuseTheFileBeforeAnyRecord) {
    const std::string text = "Symbol,Side,Time,Price,Volume\nEURUSD,buy,2024-01-01 10:00,1.1,1\n";
    // Volume is left out on purpose; the mapping is then changed step by step, so the order of the
    // checks below matters.
    CsvMapping mapping = {
        {"symbol", "Symbol"}, {"direction", "Side"}, {"entry_time", "Time"}, {"entry_price", "Price"}};
    // Turns a refusal into its message, so that each step is a single comparison.
    const auto message_of = [&](const std::string& csv, const CsvMapping& m) -> std::string {
        try {
            parse_csv_rows(csv, m);
        } catch (const CsvImportError& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(message_of(text, mapping), "faltan columnas obligatorias sin mapear: ['volume']");
    EXPECT_EQ(message_of("", mapping), "faltan columnas obligatorias sin mapear: ['volume']");
    mapping.emplace_back("volume", "Lots");
    // The field name is unknown too, yet its column is checked like the others. The message lists
    // the missing columns in sorted order, with Comment before Lots, and not in mapping order.
    mapping.emplace_back("whatever", "Comment");
    EXPECT_EQ(message_of(text, mapping), "columnas mapeadas que no existen en el CSV: ['Comment', 'Lots']");
    mapping.back().second = "";
    // Index 4 is the volume pair, the first one appended to the four above.
    mapping[4].second = "Volume";
    // The header must be the first line; a blank one there is not skipped in search of a later
    // header.
    EXPECT_EQ(message_of("\nEURUSD", mapping), "el archivo CSV no tiene fila de encabezados");
    EXPECT_EQ(message_of(text, mapping), "");
}

TEST(CsvImporter, RowsAreReadWithTheConfirmedMappingAndBadRowsAreReportedByRecordNumber) {
    const CsvImportResult result = parse_csv_rows(fixture("trades_semicolon.csv"), kSpanishMapping);
    ASSERT_EQ(result.rows.size(), 2u);
    const auto& eur = result.rows[0];
    // The header is record 1, so the first trade is record 2.
    EXPECT_EQ(eur.row_number, 2);
    EXPECT_EQ(eur.symbol, "EURUSD");
    EXPECT_EQ(eur.direction, "long");
    EXPECT_EQ(eur.entry_time, at(2026, 4, 20, 16, 44, 53));
    EXPECT_DOUBLE_EQ(eur.entry_price, 1.0852);  // not 10852
    EXPECT_DOUBLE_EQ(*eur.exit_price, 1.0872);
    EXPECT_DOUBLE_EQ(*eur.stop_loss, 1.0832);
    EXPECT_DOUBLE_EQ(*eur.pnl, 12.5);  // not 125
    EXPECT_EQ(eur.exit_time, at(2026, 4, 20, 18, 0));
    EXPECT_EQ(eur.notes, "ruptura; con \"retesteo\"");
    // Neither field is in the mapping: commission falls back to zero, while the gross result stays
    // absent, so an unknown figure is not mistaken for 0.
    EXPECT_EQ(eur.commission, 0.0);
    EXPECT_FALSE(eur.pnl_gross);

    const auto& gbp = result.rows[1];
    EXPECT_EQ(gbp.row_number, 3);  // the blank line before it is no record
    EXPECT_EQ(gbp.direction, "short");
    EXPECT_EQ(gbp.entry_time, at(2026, 4, 21, 7, 0));
    EXPECT_DOUBLE_EQ(gbp.volume, 0.5);
    // The cell held "n/a". An optional field that cannot be read is left out with a message and
    // the trade is kept, whereas a bad required field drops the row.
    EXPECT_FALSE(gbp.exit_price);
    EXPECT_FALSE(gbp.exit_time);
    EXPECT_DOUBLE_EQ(*gbp.pnl, -1234.56);
    EXPECT_EQ(gbp.notes, "nota en\ndos líneas");

    // One row can give several messages: record 4 fails on both symbol and entry_price, and both
    // are named so the user can mend them in one go. error_count counts messages, not rows, hence
    // 3 from two records.
    EXPECT_EQ(result.errors,
              (std::vector<std::string>{
                  "fila 3: 'exit_price' no es un número válido ('n/a') -- se importa la fila igual, sin ese valor",
                  "fila 4: 'symbol' vacío",
                  "fila 4: 'entry_price' no es un número válido ('x')",
              }));
    EXPECT_EQ(result.error_count, 3);

    // Aliases, a refused direction, short rows, a repeated header (the later column counts).
    const std::string text =
        "sym,dir,time,price,vol,price\n"
        "A,BUY,2024-01-01,9,1,1.5\n"
        "B,b,2024-01-01,9,1,2.5\n"
        "C,Short,2024-01-01,9,1,3.5\n"
        "D,compra,2024-01-01,9,1,4.5\n"
        "E,sell,2024-01-01\n";
    // "price" names two columns of this file, and the values differ so that the chosen one shows:
    // row C must give 3.5 and not 9.
    const CsvMapping m = {
        {"symbol", "sym"}, {"direction", "dir"}, {"entry_time", "time"}, {"entry_price", "price"}, {"volume", "vol"}};
    const CsvImportResult aliases = parse_csv_rows(text, m);
    // D is dropped for its direction and E for its missing cells. "compra" is refused here
    // although the report importer reads it as a buy.
    ASSERT_EQ(aliases.rows.size(), 3u);
    EXPECT_EQ(aliases.rows[0].direction, "long");
    EXPECT_EQ(aliases.rows[1].direction, "long");
    EXPECT_EQ(aliases.rows[2].direction, "short");
    EXPECT_DOUBLE_EQ(aliases.rows[2].entry_price, 3.5);
    // Row E ends after the third cell; the cells it lacks are treated as empty instead of refusing
    // the file.
    EXPECT_EQ(aliases.errors, (std::vector<std::string>{
                                  "fila 5: 'direction' no reconocida ('compra') -- usa buy/sell/long/short",
                                  "fila 6: 'entry_price' vacío",
                                  "fila 6: 'volume' vacío",
                              }));
}

TEST(CsvImporter, MessagesOfAFileOfBadRowsAreBounded) {
    std::string text = "s,d,t,p,v\n";
    // Each row lacks only its symbol, so it yields exactly one message.
    for (int i = 0; i < 3000; ++i) text += ",buy,2024-01-01,1,1\n";
    const CsvImportResult result = parse_csv_rows(
        text, {{"symbol", "s"}, {"direction", "d"}, {"entry_time", "t"}, {"entry_price", "p"}, {"volume", "v"}});
    EXPECT_EQ(result.error_count, 3000);
    // The first 1000 messages are kept and one closing line stands for the rest: 3000 - 1000 =
    // 2000. error_count still gives the full number.
    ASSERT_EQ(result.errors.size(), 1001u);
    EXPECT_EQ(result.errors.back(), "… y 2000 mensajes más de otras filas");
}

// ---- MetaTrader reports -----------------------------------------------------------------------

TEST(MtReport, Mt5HtmlInUtf16WithHiddenCellsLinesUpWithItsHeader) {
    // The fixture is stored as UTF-8 and converted here, so a single file serves both encodings.
    const MtReport report = parse_mt_report(utf16le_with_bom(fixture("mt5_positions.html")));
    EXPECT_EQ(report.platform, "mt5");
    EXPECT_EQ(report.account, "51234567");
    EXPECT_EQ(report.currency, "USD");
    ASSERT_EQ(report.positions.size(), 2u);
    const MtPosition& eur = report.positions[0];
    EXPECT_EQ(eur.ticket, "700001");
    // The broker's own spelling is kept at this stage; to_normalized_rows puts the journal's
    // symbol in its place later.
    EXPECT_EQ(eur.symbol_raw, "EURUSD.r");
    EXPECT_EQ(eur.direction, "long");
    EXPECT_DOUBLE_EQ(eur.volume, 1.0);
    EXPECT_DOUBLE_EQ(eur.open_price, 1.085);
    EXPECT_DOUBLE_EQ(*eur.stop_loss, 1.083);
    EXPECT_FALSE(eur.take_profit);  // 0.00000
    EXPECT_EQ(eur.close_time, at(2024, 7, 1, 12, 30));
    EXPECT_DOUBLE_EQ(eur.profit, 200.0);
    const MtPosition& gold = report.positions[1];
    EXPECT_EQ(gold.direction, "short");
    EXPECT_DOUBLE_EQ(gold.open_price, 2330.5);
    EXPECT_DOUBLE_EQ(gold.close_price, 2320.5);
    EXPECT_EQ(report.raw_symbols, (std::vector<std::string>{"EURUSD.r", "GOLD.i"}));
    EXPECT_TRUE(report.errors.empty());
    // The same report saved as UTF-8 reads alike.
    EXPECT_EQ(parse_mt_report(fixture("mt5_positions.html")).positions.size(), 2u);
}

TEST(MtReport, Mt4ClosedTransactionsSkipOtherTypesEndAtTheTotalAndNameMissingCells) {
    const MtReport report = parse_mt_report(fixture("mt4_closed_transactions.html"));
    EXPECT_EQ(report.platform, "mt4");
    EXPECT_EQ(report.account, "2101234");
    EXPECT_EQ(report.currency, "EUR");
    EXPECT_EQ(report.skipped_rows, 2);  // balance and buy limit
    // A row lacking a required cell costs only itself: it is named in the errors and the positions
    // around it are still read.
    EXPECT_EQ(report.errors, std::vector<std::string>{"fila 7: falta o no se entiende hora de apertura"});
    ASSERT_EQ(report.positions.size(), 2u);  // the row after Closed P/L is not read
    EXPECT_DOUBLE_EQ(report.positions[0].commission, -0.75);
    EXPECT_DOUBLE_EQ(report.positions[1].profit, 1234.56);  // not 1.23456
    EXPECT_FALSE(report.positions[1].stop_loss);

    // The mapped name is trimmed and upper-cased, so " eurusd " becomes EURUSD. GBPUSD has no
    // entry in the map and passes through under its own name.
    const auto rows = to_normalized_rows(report, {{"eurusd", " eurusd "}}, "ny_close");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].ticket, "1001");
    EXPECT_EQ(rows[0].row.symbol, "EURUSD");
    // The first position is numbered 1 here, whereas the first trade of a CSV file is 2.
    EXPECT_EQ(rows[0].row.row_number, 1);
    EXPECT_EQ(rows[0].row.entry_time, at(2024, 1, 15, 8));
    // The net result includes costs such as the -0.75 commission and is rounded to cents; the
    // gross result keeps the report's profit of 10.0 before them.
    EXPECT_DOUBLE_EQ(*rows[0].row.pnl, 9.13);  // 9.127 rounded
    EXPECT_DOUBLE_EQ(*rows[0].row.pnl_gross, 10.0);
    EXPECT_EQ(rows[1].row.symbol, "GBPUSD");
    // The same instant as the "ny_close" case for 01:00 on 10 March 2024, so the daylight saving
    // rule is applied to whole reports as well.
    EXPECT_EQ(rows[1].row.entry_time, at(2024, 3, 9, 22));

    // A Windows-1252 report with accented letters decodes before it is read.
    std::string ansi = fixture("mt4_closed_transactions.html");
    // 16 is the length of the replaced name. 0xE9 and 0xF1 are accented letters in Windows-1252,
    // and as they stand here they are not valid UTF-8, which is what tells the two encodings
    // apart.
    ansi.replace(ansi.find("Synthetic Trader"), 16, "Jos\xE9 Mu\xF1oz");
    EXPECT_EQ(decode_report_text(ansi).find("José Muñoz") != std::string::npos, true);
    EXPECT_EQ(parse_mt_report(ansi).positions.size(), 2u);
}

TEST(MtReport, SpanishWorkbookWithSharedAndInlineStringsAndDateSerials) {
    // Cells refer to these texts by position, so the order is part of the test: 0 to 10 are
    // headers and 11 is the direction "compra".
    const std::vector<std::string> shared = {"Fecha/Hora", "Posición", "Símbolo",  "Tipo", "Tamaño",    "Precio",
                                             "S / L",      "T / P",    "Comisión", "Swap", "Beneficio", "compra"};
    // Advances with each call of `s`, which therefore has to be called from left to right and only
    // for row 2.
    int column = 0;
    const auto s = [&column](int i) {
        const char ref[] = {static_cast<char>('A' + column++), '2', 0};
        return std::string("<x:c r=\"") + ref + "\" t=\"s\"><x:v>" + std::to_string(i) + "</x:v></x:c>";
    };
    // Writes a cell without a type at a given reference, for numbers as well as for plain text
    // such as a symbol.
    const auto c = [](const std::string& ref, const std::string& v) {
        return "<x:c r=\"" + ref + "\"><x:v>" + v + "</x:v></x:c>";
    };
    std::string header;
    for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 0, 5, 8, 9, 10}) header += s(i);
    // The main namespace is bound to the prefix x, so elements have to be recognised by namespace
    // and not by a bare tag name. The row in the other namespace must be ignored without taking a
    // row number: the last row is still reported as row 4. The account text is split into three
    // runs that must be joined, with the blank between them kept.
    std::string sheet = std::string("<x:worksheet xmlns:x=\"") + corvane::testing::kMainNs +
                        "\" xmlns:o=\"urn:other\"><x:sheetData>"
                        "<x:row><x:c r=\"A1\" t=\"inlineStr\"><x:is><x:r><x:t>Cuenta:</x:t></x:r>"
                        "<x:r><x:t xml:space=\"preserve\"> </x:t></x:r><x:r><x:t>77001234</x:t></x:r></x:is></x:c>"
                        "<x:c r=\"B1\" t=\"inlineStr\"><x:is><x:t>Divisa: EUR</x:t></x:is></x:c></x:row>"
                        "<o:row><o:c><o:v>ignorada</o:v></o:c></o:row>"
                        "<x:row>" +
                        header +
                        "</x:row>"
                        "<x:row>" +
                        c("A3", "45292.5") + c("B3", "900001") + c("C3", "EURUSD") +
                        "<x:c r=\"D3\" t=\"s\"><x:v>11</x:v></x:c>" + c("E3", "1") + c("F3", "1.1") + c("G3", "0") +
                        c("H3", "0") + c("I3", "45292.75") + c("J3", "1.101") + c("K3", "-1") + c("L3", "0") +
                        c("M3", "99") + c("M3", "100") + "</x:row><x:row>" + c("A4", "20000") + c("B4", "900002") +
                        c("C4", "EURUSD") + c("D4", "venta") + c("E4", "1") + c("F4", "1.1") + c("I4", "80000") +
                        c("J4", "1.1") + c("M4", "5") + "</x:row></x:sheetData></x:worksheet>";
    const MtReport report = parse_mt_report(corvane::testing::workbook(sheet, shared));
    EXPECT_EQ(report.platform, "mt5");
    EXPECT_EQ(report.account, "77001234");
    EXPECT_EQ(report.currency, "EUR");
    // The second data row has 20000 and 80000 as its times, the two excluded ends of the serial
    // range, so it is dropped.
    ASSERT_EQ(report.positions.size(), 1u);
    const MtPosition& p = report.positions[0];
    // 45292.5 is noon on 1 January 2024 and 45292.75 is 18:00. Both are still server time, since
    // parsing a report does not convert to UTC.
    EXPECT_EQ(p.open_time, at(2024, 1, 1, 12));
    EXPECT_EQ(p.close_time, at(2024, 1, 1, 18));
    EXPECT_EQ(p.direction, "long");
    EXPECT_DOUBLE_EQ(p.profit, 100.0);  // a later cell of the same column wins
    EXPECT_DOUBLE_EQ(p.commission, -1.0);
    EXPECT_EQ(report.errors,
              std::vector<std::string>{"fila 4: falta o no se entiende hora de apertura, hora de cierre"});

    // Headers are compared in this form: lower case, no accents, outer blanks gone and a space on
    // each side of a slash. "Tamaño" and "Tamano" can then name the same column.
    EXPECT_EQ(normalize_header("Tamano"), "tamano");
    EXPECT_EQ(normalize_header(" Fecha/Hora "), "fecha / hora");
    EXPECT_EQ(normalize_header("COMISIÓN"), "comision");
}

TEST(MtReport, FilesThatAreNoReportAreRefusedWithTheirMessage) {
    const std::string sheet_header = std::string("<worksheet xmlns=\"") + corvane::testing::kMainNs + "\"><sheetData>";
    // One byte over the limit for an unpacked entry. A run of blanks compresses to very little, so
    // the archive stays small and only its unpacked size can give it away.
    const std::string bomb(kMaxWorkbookEntryBytes + 1, ' ');
    const std::pair<std::string, std::string> refused[] = {
        {"", "el archivo está vacío"},
        {"PK\x03\x04 no es un zip", "el archivo Excel está dañado o no es un .xlsx"},
        {corvane::testing::zip_archive({{"xl/workbook.xml", "<workbook/>"}}), "el archivo Excel no tiene hojas"},
        {corvane::testing::zip_archive(
             {{"xl/worksheets/sheet1.xml", sheet_header + bomb + "</sheetData></worksheet>"}}),
         "el archivo Excel se descomprime en más de 64 MB: no parece un informe de MetaTrader"},
        {corvane::testing::zip_archive({{"xl/worksheets/sheet1.xml", sheet_header + std::string(300, ' ') +
                                                                         [] {
                                                                             // XFD is the last column a sheet can have, number
                                                                             // 16384. Each row holds one real cell, but laid out
                                                                             // by column the 300 rows would take 300 x 16384, or
                                                                             // 4,915,200 cells, so counting only the cells
                                                                             // written would miss it.
                                                                             std::string rows;
                                                                             for (int i = 0; i < 300; ++i)
                                                                                 rows += "<row><c r=\"XFD" +
                                                                                         std::to_string(i + 1) +
                                                                                         "\"><v>1</v></c></row>";
                                                                             return rows;
                                                                         }() +
                                                                         "</sheetData></worksheet>"}}),
         "el archivo Excel tiene demasiadas celdas: no parece un informe de MetaTrader"},
        // 256 KB of shared text named by 160 cells: a 3 KB file that would unfold into 40 MB.
        {corvane::testing::workbook(sheet_of_shared_cells(8, 20), {std::string(256 << 10, 'x')}),
         "el archivo Excel tiene más de 32 MB de texto en sus celdas: no parece un informe de MetaTrader"},
        {"<html><body><p>sin tablas</p></body></html>",
         "no se encontraron tablas en el archivo; exporta el informe de historial desde MetaTrader en formato HTML"},
        {"<table><tr><td>Deals</td></tr><tr><td>Time</td><td>Price</td></tr></table>",
         "no se encontró la tabla de posiciones cerradas; en MT5 usa Historial -> clic derecho -> Informe, y en MT4 "
         "Historial de cuenta -> Guardar como informe detallado"},
    };
    // Messages are compared whole, since they tell the user what to do next. Only MtImportError is
    // caught, so an unrelated kind of exception fails the test instead of passing for a refusal.
    for (const auto& [bytes, message] : refused) {
        try {
            parse_mt_report(bytes);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const MtImportError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // Below the text budget a shared text reaches every cell that names it.
    const std::string text(1 << 10, 'y');
    // 8 rows of 500 cells naming about 1 KB each unfold to roughly 4 MB, well under the 32 MB
    // limit. The blanks around the shared text must be trimmed from the cells.
    const auto rows = xlsx_rows(corvane::testing::workbook(sheet_of_shared_cells(8, 500), {" " + text + " "}));
    ASSERT_EQ(rows.size(), 8u);
    for (const auto& row : rows) {
        // Cells are placed by the letters of their reference, so 500 entries also show that names
        // up to "SF" are read correctly.
        ASSERT_EQ(row.size(), 500u);
        EXPECT_EQ(std::count(row.begin(), row.end(), text), 500);
    }
    // Damaged content is a lower-level failure, which the journal manager wraps.
    EXPECT_THROW(parse_mt_report(corvane::testing::workbook(
                     sheet_header + "<row><c t=\"s\"><v>7</v></c></row></sheetData></worksheet>", {})),
                 MtReadFailure);
    // The row is never closed, so the sheet is not well-formed XML.
    EXPECT_THROW(parse_mt_report(corvane::testing::workbook(sheet_header + "<row>", {})), MtReadFailure);
    // After the byte-order mark, 00 D8 is the unit 0xD800, which is only valid as the first half
    // of a pair. The length is given because the text contains a null byte.
    EXPECT_THROW(parse_mt_report(std::string("\xFF\xFE\x00\xD8", 4)),
                 MtReadFailure);  // a lone surrogate despite the mark
}
