// Both importers fed mutated copies of the synthetic files from a fixed seed, through the journal
// manager as the routes call it: every input gives a result or a refusal in Spanish, never a
// crash or an unmapped error, and a refused import stores nothing.
#include <gtest/gtest.h>

#include <random>

#include "../journal/workbook.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;

namespace {

// The seeds are the fixtures the journal tests share, so editing one also changes the fuzzed
// inputs: mutate picks its positions modulo the text's size.
std::string fuzz_seed_file(const std::string& name) {
    return corvane::common::read_file(fs::path(CORVANE_TEST_SOURCE_DIR) / "tests" / "journal" / "fixtures" / name);
}

std::string sheet_xml() {
    const std::string ns = corvane::testing::kMainNs;
    std::string xml = "<worksheet xmlns=\"" + ns +
                      "\"><sheetData><row><c r=\"A1\" t=\"inlineStr\"><is><t>Account: 123456</t></is></c></row><row>";
    xml +=
        "</row><row><c r=\"A3\"><v>45292.5</v></c><c r=\"B3\"><v>77</v></c><c r=\"C3\" "
        "t=\"inlineStr\"><is><t>EURUSD</t></is></c>"
        "<c r=\"D3\" t=\"inlineStr\"><is><t>buy</t></is></c><c r=\"E3\"><v>1</v></c><c r=\"F3\"><v>1.1</v></c>"
        "<c r=\"I3\"><v>45292.6</v></c><c r=\"J3\"><v>1.2</v></c><c "
        "r=\"M3\"><v>10</v></c></row></sheetData></worksheet>";
    return xml;
}

const std::vector<std::string> kSharedHeaders = {"Time",       "Position", "Symbol", "Type", "Volume",
                                                 "Price",      "S / L",    "T / P",  "Time", "Price",
                                                 "Commission", "Swap",     "Profit"};

std::string mutate(std::string s, std::mt19937_64& rng) {
    // The null byte is built with a count because the literal "\0" would convert to an empty
    // string. "\xFF" cannot occur in UTF-8, and "\xC3" opens a two-byte character that the next
    // byte may not complete.
    static const std::vector<std::string> kPieces = {
        "<",    ">",   "\"",    ";",    ",",    "\n",     std::string(1, '\0'),
        "\xFF", "&#",  "</td>", "<tr>", "<td>", "\xC3",   "\"\"",
        "PK",   "1,5", "1.2,3", "buy",  "sell", "</row>", "<c r=\"ZZZZZZ9\">"};
    const int ops = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < ops; ++k) {
        // Drawing from size + 1 values allows the end as a position and never divides by zero: 10
        // bytes give 0 to 10. Inserting at 10 is valid but overwriting is not, hence the bound
        // check in case 0.
        const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 6) {
            case 0:
                if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng() & 0xFF);
                break;
            case 1:
                s.insert(pos, kPieces[rng() % kPieces.size()]);
                break;
            case 2: {
                // The length is cut to what follows pos: with 100 bytes, pos 90 and a draw of 40,
                // ten bytes go.
                const std::size_t n = std::min<std::size_t>(s.size() - std::min(pos, s.size()), rng() % 64);
                s.erase(std::min(pos, s.size()), n);
                break;
            }
            case 3: {
                const std::size_t n = std::min<std::size_t>(s.size() - std::min(pos, s.size()), rng() % 128);
                s.insert(rng() % (s.size() + 1), s.substr(std::min(pos, s.size()), n));
                break;
            }
            case 4:
                s.resize(std::min(s.size(), pos));
                break;
            default:
                s.insert(pos, std::string(1 + rng() % 8, static_cast<char>(rng() & 0xFF)));
                break;
        }
    }
    return s;
}

// Looks for text leaked from a library, such as a message starting with "[json.exception", and not
// for the language of the message.
bool is_finished_message(const std::string& message) {
    return !message.empty() && corvane::common::is_valid_utf8(message) && message.find("std::") == std::string::npos &&
           message.find("exception") == std::string::npos && message.find("json.") == std::string::npos;
}

}  // namespace

TEST(ImportFuzz, MutatedFilesGiveAResultOrASpanishRefusal) {
    // Declared before the manager and so destroyed after it: the directory outlives the open
    // journal.
    corvane::testing::TempDir tmp;
    corvane::ui::JournalManager manager(tmp.path() / "journal", nullptr, tmp.path() / "results", tmp.path() / "data",
                                        nullptr, tmp.path() / "sessions");
    const corvane::journal::importers::CsvMapping mapping = {
        {"symbol", "Símbolo"}, {"direction", "Dirección"},      {"entry_time", "Apertura"}, {"entry_price", "Precio"},
        {"volume", "Lotes"},   {"exit_price", "Precio cierre"}, {"pnl", "Resultado"},       {"notes", "Notas"}};
    const std::string csv = fuzz_seed_file("trades_semicolon.csv");
    const std::string mt4 = fuzz_seed_file("mt4_closed_transactions.html");
    const std::string mt5 = fuzz_seed_file("mt5_positions.html");
    const std::string sheet = sheet_xml();
    const std::string book = corvane::testing::workbook(sheet, kSharedHeaders);

    // One generator serves all rounds, so an input depends on the draws before it. Adding,
    // removing or reordering a draw changes the inputs that follow.
    std::mt19937_64 rng(20261215);
    constexpr int kRounds = 150;
    int results = 0, refusals = 0;
    const auto stored = [&] {
        return std::pair(manager.store().count_trades(), manager.store().list_import_batches().size());
    };
    // Successful imports stay in the store and the counts grow, so a refusal is compared with the
    // counts taken just before its own call and not with zero. Failures are recorded without
    // stopping the loop.
    const auto attempt = [&](const char* what, const std::string& input, const std::function<void()>& run) {
        const auto before = stored();
        try {
            run();
            ++results;
        } catch (const corvane::common::BadInputError& refusal) {
            ++refusals;
            EXPECT_TRUE(is_finished_message(refusal.what())) << what << ": " << refusal.what();
            EXPECT_EQ(stored(), before) << what << " stored something before refusing";
        } catch (const std::exception& e) {
            ADD_FAILURE() << what << " failed without a refusal: " << e.what() << "\ninput: "
                          << corvane::common::py_repr_str(corvane::common::replace_invalid_utf8(input.substr(0, 300)));
        }
    };
    for (int round = 0; round < kRounds; ++round) {
        const std::string text = mutate(csv, rng);
        // The routes refuse text that is not UTF-8 before the manager sees it.
        if (corvane::common::is_valid_utf8(text)) {
            attempt("preview_csv", text, [&] { manager.preview_csv(text); });
            attempt("import_csv", text, [&] { manager.import_csv(text, mapping, std::nullopt, std::nullopt); });
        }
        for (const std::string* seed : {&mt4, &mt5, &book}) {
            const std::string bytes = mutate(*seed, rng);
            attempt("preview_mt_report", bytes, [&] { manager.preview_mt_report(bytes, std::nullopt); });
            attempt("import_mt_report", bytes,
                    [&] { manager.import_mt_report(bytes, {}, "ny_close", 0.0, std::nullopt, std::nullopt); });
        }
        // The sheet is damaged first and packed afterwards, so the mutation sits in the XML of an
        // intact workbook; mutating book above hits the packed bytes instead.
        const std::string damaged_sheet = corvane::testing::workbook(mutate(sheet, rng), kSharedHeaders);
        attempt("import_mt_report", damaged_sheet,
                [&] { manager.import_mt_report(damaged_sheet, {}, "fixed", 2.0, std::nullopt, std::nullopt); });
    }
    // The mutations reach both outcomes, so the run exercises reading and refusing alike.
    EXPECT_GT(results, kRounds);
    EXPECT_GT(refusals, kRounds / 2);
}
