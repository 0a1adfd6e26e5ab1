/*
 * Guesses the separator of a CSV sample in two stages. The sample is cut into lines, and the
 * non-empty ones go through a consistency test that looks for a candidate occurring equally often
 * on nearly every line. If that test settles on nothing, the first line alone decides by plain
 * frequency. The lines are views into the caller's text, so the sample must stay alive only for
 * the duration of the call.
 */
#include "corvane_backtester/common/csv_sniff.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace corvane::common {

namespace {

// The consistency sniffer: per candidate, how many lines show each count of it; a candidate
// qualifies when one non-zero count dominates nearly every line. Lines are taken ten at a time
// and the first group in which exactly one candidate qualifies decides.
std::optional<char> sniff_consistent(const std::vector<std::string_view>& lines) {
    static constexpr char kCandidates[4] = {'\t', ',', ';', '|'};  // character order
    struct Counts {
        std::vector<std::pair<std::size_t, std::size_t>> items;  // count -> lines, first seen first
    };
    // Counts pile up over the groups and are not reset, so each new group is judged together with
    // the lines before it.
    Counts freq[4];
    std::vector<std::pair<char, std::pair<std::size_t, long long>>> delims;
    const std::size_t n = lines.size();
    const std::size_t chunk = std::min<std::size_t>(10, n);
    std::size_t start = 0;
    std::size_t end = chunk;
    std::size_t iteration = 0;
    while (start < n) {
        ++iteration;
        for (std::size_t l = start; l < std::min(end, n); ++l) {
            for (std::size_t c = 0; c < 4; ++c) {
                const auto count =
                    static_cast<std::size_t>(std::count(lines[l].begin(), lines[l].end(), kCandidates[c]));
                auto& items = freq[c].items;
                auto it = std::find_if(items.begin(), items.end(), [count](const auto& p) { return p.first == count; });
                if (it == items.end()) {
                    items.emplace_back(count, 1);
                } else {
                    ++it->second;
                }
            }
        }
        std::vector<std::pair<char, std::pair<std::size_t, long long>>> modes;
        for (std::size_t c = 0; c < 4; ++c) {
            const auto& items = freq[c].items;
            // A candidate seen on no line so far has nothing but a zero count and cannot be a
            // separator.
            if (items.empty() || (items.size() == 1 && items[0].first == 0)) continue;
            std::size_t best = 0;
            for (std::size_t k = 1; k < items.size(); ++k) {
                if (items[k].second > items[best].second) best = k;
            }
            // Lines that disagree count against the commonest count. With 10 lines, nine showing 3
            // commas and one showing 2, the score is 9 - 1 = 8, and 8 / 10 stays below the 0.9
            // floor. With 30 lines and one odd one it is 28 / 30, which qualifies once the bar has
            // dropped to about 0.93.
            long long adjusted = static_cast<long long>(items[best].second);
            for (std::size_t k = 0; k < items.size(); ++k) {
                if (k != best) adjusted -= static_cast<long long>(items[k].second);
            }
            modes.push_back({kCandidates[c], {items[best].first, adjusted}});
        }
        const double total = static_cast<double>(std::min(chunk * iteration, n));
        double consistency = 1.0;
        // The bar drops in steps of 0.01 and stops at the first level that admits a candidate.
        // Entries stay in delims, so once several qualify together later groups add none and the
        // preference order below chooses.
        while (delims.empty() && consistency >= 0.9) {
            for (const auto& [c, mode] : modes) {
                if (mode.first > 0 && mode.second > 0 && static_cast<double>(mode.second) / total >= consistency) {
                    delims.push_back({c, mode});
                }
            }
            consistency -= 0.01;
        }
        if (delims.size() == 1) return delims[0].first;
        start = end;
        end += chunk;
    }
    if (delims.empty()) return std::nullopt;
    for (char preferred : {',', '\t', ';'}) {
        for (const auto& d : delims) {
            if (d.first == preferred) return preferred;
        }
    }
    return delims.back().first;
}

}  // namespace

std::optional<char> sniff_csv_delimiter(std::string_view sample_text) {
    std::vector<std::string_view> lines;
    std::string_view first_line;
    bool have_first = false;
    std::size_t pos = 0;
    while (pos <= sample_text.size()) {
        std::size_t nl = sample_text.find('\n', pos);
        if (nl == std::string_view::npos) nl = sample_text.size();
        std::string_view line = sample_text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The first line is kept even when blank; the fallback then finds no separator, whatever
        // the later lines hold.
        if (!have_first) {
            first_line = line;
            have_first = true;
        }
        if (!line.empty()) lines.push_back(line);
        pos = nl + 1;
    }
    if (const auto d = sniff_consistent(lines)) return *d;
    char best = 0;
    std::size_t best_count = 0;
    for (char c : {',', ';', '\t', '|'}) {
        const auto count = static_cast<std::size_t>(std::count(first_line.begin(), first_line.end(), c));
        // Strictly greater, so a tie goes to the earlier candidate: a header "a;b,c" gives ','.
        if (count > best_count) {
            best = c;
            best_count = count;
        }
    }
    if (best_count == 0) return std::nullopt;
    return best;
}

}  // namespace corvane::common
