#pragma once

// The separator of a CSV sample, shared by the market-data importer and the journal's CSV import.

#include <optional>
#include <string_view>

namespace corvane::common {

// The separator of a sample (header line first, then data lines, one per line), among ',',
// ';', tab and '|': the candidate that splits the lines consistently (',' then tab then ';'
// when several do), else the most frequent one in the header line; nullopt when none occurs.
std::optional<char> sniff_csv_delimiter(std::string_view sample_text);

}  // namespace corvane::common
