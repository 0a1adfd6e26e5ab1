/*
 * Turns the bytes of a CSV export into numeric rows, one line at a time, and checks the parameters
 * that shape them. LineReader hands out views into its block buffer, split_csv_line cuts such a
 * view into fields, and RowParser::parse turns the fields into a UTC timestamp and an array of
 * doubles. Text is passed along as views, so a line and its fields must be used before the next
 * line is read. Column names become positions once, in the RowParser constructor. A line without a
 * readable timestamp is an outcome the caller can count, while a bad value behind a good timestamp
 * throws.
 */
#include "corvane_backtester/data/sqx_csv.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"

namespace corvane::data::sqx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoDataImported = " No se importó ningún dato.";

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Python float() of a field, finite values only. The plain decimal forms take the fast road;
// anything else goes through the shared parser, which knows the rest of the grammar.
std::optional<double> parse_number(std::string_view text) {
    const char* b = text.data();
    const char* e = b + text.size();
    // std::from_chars rejects a leading plus sign, so one is skipped here. A second plus, as in
    // "++5", clears the simple flag below and sends the whole original text to the shared parser.
    if (b < e && *b == '+') ++b;
    bool simple = b < e && *b != '+';
    for (const char* p = b; simple && p < e; ++p) {
        const char c = *p;
        simple = is_digit(c) || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+';
    }
    if (simple && (*b != '-' || (b + 1 < e && b[1] != '-' && b[1] != '+'))) {
        double value = 0.0;
        const auto r = std::from_chars(b, e, value, std::chars_format::general);
        // The fast result counts only if the whole field was consumed. For "1.2.3" from_chars
        // stops after "1.2", and for "1e999" it reports out of range; both then go to the shared
        // parser, whose infinite results are turned into nullopt.
        if (r.ec == std::errc{} && r.ptr == e && std::isfinite(value)) return value;
    }
    auto value = common::parse_py_float(text, false);
    if (value && !std::isfinite(*value)) return std::nullopt;
    return value;
}

[[noreturn]] void throw_damaged(std::int64_t line_number, const std::string& what) {
    throw SqxFormatError("Línea " + std::to_string(line_number) + " del CSV dañada: " + what + "." + kNoDataImported);
}

}  // namespace

// ---- LineReader -----------------------------------------------------------------------------

LineReader::LineReader(const fs::path& path, std::size_t max_line_bytes) : path_(path), max_line_(max_line_bytes) {
    file_ = std::fopen(path.c_str(), "rbe");
    if (file_ == nullptr) {
        throw common::IoError("No se pudo abrir el archivo CSV " + path.string() + ": " + std::strerror(errno));
    }
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A failed size query is not an error: the size becomes 0 and reading goes on. Callers that
    // divide by it need their own lower bound.
    file_size_ = ec ? 0 : static_cast<std::uint64_t>(size);
}

LineReader::~LineReader() {
    if (file_ != nullptr) std::fclose(file_);
}

// Slides the unread tail to the front of the buffer and appends up to one block behind it. This
// moves the bytes that earlier views point at, which is why a line lives only until the following
// call of next(). Since next() calls this only while the tail is at most max_line_ bytes, the
// buffer stays within max_line_ plus kBlockBytes.
bool LineReader::fill() {
    if (eof_) return false;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (buffer_.size() < end_ + kBlockBytes) buffer_.resize(end_ + kBlockBytes);
    const std::size_t n = std::fread(buffer_.data() + end_, 1, kBlockBytes, file_);
    // A short read is normal and keeps going; just a read of zero bytes means the end or an error,
    // and ferror tells the two apart.
    if (n == 0) {
        if (std::ferror(file_) != 0) {
            throw common::IoError("No se pudo leer el archivo CSV " + path_.string());
        }
        eof_ = true;
        return false;
    }
    end_ += n;
    // Both decisions here are made from the first block and then hold for the whole file. The
    // three bytes of the mark are added to consumed_ as well, so that bytes_consumed() keeps
    // matching the position in the file.
    if (first_block_) {
        first_block_ = false;
        if (end_ >= 3 && std::memcmp(buffer_.data(), "\xEF\xBB\xBF", 3) == 0) {
            begin_ = 3;
            consumed_ += 3;
        }
        const char* data = buffer_.data() + begin_;
        const std::size_t size = end_ - begin_;
        if (std::memchr(data, '\n', size) == nullptr && std::memchr(data, '\r', size) != nullptr) {
            terminator_ = '\r';
        }
    }
    return true;
}

bool LineReader::next(std::string_view& line) {
    for (;;) {
        const char* start = buffer_.data() + begin_;
        const std::size_t available = end_ - begin_;
        const void* hit = available == 0 ? nullptr : std::memchr(start, terminator_, available);
        // At the end of the file the remaining bytes form a last line even without a terminator. A
        // file that does end with its terminator leaves nothing available, so no extra empty line
        // appears.
        if (hit != nullptr || (eof_ && available > 0)) {
            const std::size_t length =
                hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - start) : available;
            // The step covers the terminator, the view does not. For "a,b\r\n" length is 4 and
            // step is 5, and dropping the '\r' leaves "a,b". The length limit above is applied
            // while that '\r' still counts.
            const std::size_t step = hit != nullptr ? length + 1 : length;
            ++line_number_;
            if (length > max_line_) {
                throw SqxFormatError("Línea " + std::to_string(line_number_) + " del CSV demasiado larga (más de " +
                                     std::to_string(max_line_) + " bytes)." + kNoDataImported);
            }
            line = std::string_view(start, length);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            begin_ += step;
            consumed_ += step;
            return true;
        }
        if (eof_) return false;
        // The tail already exceeds the limit without showing a terminator, so the read stops
        // before the buffer grows further. The line has not been counted yet, hence the + 1 in the
        // message.
        if (available > max_line_) {
            throw SqxFormatError("Línea " + std::to_string(line_number_ + 1) + " del CSV demasiado larga (más de " +
                                 std::to_string(max_line_) + " bytes)." + kNoDataImported);
        }
        // The result can be ignored: at the end of the file eof_ is set, and the next turn either
        // returns the unterminated rest or false.
        fill();
    }
}

// ---- Fields ---------------------------------------------------------------------------------

bool is_blank_line(std::string_view line) {
    for (char c : line) {
        // A '\r' counts as blank too, because next() removes just one from the end of a line.
        if (!is_blank(c) && c != '\r') return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

void split_csv_line(std::string_view line, char delimiter, std::vector<std::string_view>& fields,
                    std::string& scratch) {
    // Clearing scratch invalidates the quoted fields of the previous call, so fields and scratch
    // must be reused as a pair and read before the next split.
    fields.clear();
    scratch.clear();
    // Unquoted text never exceeds the line, so views into scratch stay put.
    scratch.reserve(line.size());
    const std::size_t n = line.size();
    std::size_t i = 0;
    for (;;) {
        // A quote has meaning only as the very first character of a field. In a field such as 5"x,
        // or one with a space before the quote, the quotes stay as plain text and the view points
        // straight into the line.
        if (i < n && line[i] == '"') {
            const std::size_t from = scratch.size();
            ++i;
            for (;;) {
                const std::size_t q = line.find('"', i);
                if (q == std::string_view::npos) {
                    scratch.append(line.substr(i));
                    i = n;
                    break;
                }
                // A doubled quote stands for one, so the text is copied up to and including the
                // first of the pair and the second is skipped. For "a ""b""" the appended pieces
                // are a " and then b" and then nothing, which gives a "b".
                if (q + 1 < n && line[q + 1] == '"') {
                    scratch.append(line.substr(i, q + 1 - i));
                    i = q + 2;
                    continue;
                }
                scratch.append(line.substr(i, q - i));
                i = q + 1;
                break;
            }
            // Text between the closing quote and the delimiter stays part of the field.
            const std::size_t d = line.find(delimiter, i);
            const std::size_t stop = d == std::string_view::npos ? n : d;
            // With the input "ab"cd, this adds cd, so the field reads abcd. A delimiter inside the
            // quotes was already passed over, because this search starts behind the closing quote.
            scratch.append(line.substr(i, stop - i));
            fields.emplace_back(scratch.data() + from, scratch.size() - from);
            i = stop;
        } else {
            const std::size_t d = line.find(delimiter, i);
            const std::size_t stop = d == std::string_view::npos ? n : d;
            fields.push_back(line.substr(i, stop - i));
            i = stop;
        }
        if (i >= n) return;
        ++i;  // the delimiter
        // A delimiter at the very end opens one more, empty field: "a,b," gives three fields.
        // Without this branch the last column would look missing instead of empty.
        if (i == n) {
            fields.emplace_back();
            return;
        }
    }
}

int header_index(const std::vector<std::string>& header, std::string_view name) {
    // Runs backwards so that the last of several equal names wins, the same choice detect_columns
    // makes for repeated headers. The decrement inside the condition lets the unsigned index stop
    // cleanly at zero, also for an empty header.
    for (std::size_t i = header.size(); i-- > 0;) {
        if (header[i] == name) return static_cast<int>(i);
    }
    return -1;
}

std::string shorten_for_message(std::string_view text) {
    constexpr std::size_t kMax = 80;
    // Counts code points rather than bytes, so a multi-byte character is not cut in half. The
    // ellipsis comes on top of the 80.
    if (common::code_point_length(text) <= kMax) return std::string(text);
    return common::truncate_code_points(text, kMax) + "…";
}

// ---- Parameters -------------------------------------------------------------------------------

namespace {

[[noreturn]] void refuse_side_text(const std::string& side, const char* accepted) {
    throw SqxFormatError("price_side no válido: " + common::py_repr_str(shorten_for_message(side)) + " (se esperaba " +
                         accepted + ").");
}

}  // namespace

void check_side_text(const std::optional<std::string>& side) {
    if (!side || *side == "bid" || *side == "ask" || *side == "mid") return;
    refuse_side_text(*side, "'bid', 'ask' o 'mid'");
}

std::string_view checked_single_side(const std::optional<std::string>& side) {
    // A single series accepts only what the missing-side refusal names: 'ask' is refused below
    // with its reason, so it is not offered here either.
    if (side && *side != "bid" && *side != "ask" && *side != "mid") refuse_side_text(*side, "'bid' o 'mid'");
    if (!side) {
        throw SqxFormatError(
            "El CSV solo trae una serie de precio (Open/High/Low/Close) sin distinguir bid/ask. "
            "Pasa price_side='bid'|'mid' explícitamente — el importador no asume cuál es.");
    }
    if (*side == "ask") {
        throw SqxFormatError(
            "price_side='ask' no se puede importar: los gráficos, el backtest y el replay leen "
            "solo los precios bid, así que una serie guardada solo como ask nunca se mostraría ni "
            "se simularía. Usa price_side='bid' para guardarla como bid o price_side='mid' para "
            "replicarla en bid y ask.");
    }
    // The view points into the caller's string, which has to outlive it.
    return *side;
}

std::int64_t offset_micros(double tz_offset_hours) {
    // NaN would pass both range comparisons, so finiteness is tested explicitly. Exactly -24 and
    // 24 are accepted.
    if (!std::isfinite(tz_offset_hours) || tz_offset_hours < -24.0 || tz_offset_hours > 24.0) {
        throw SqxFormatError("tz_offset_hours debe ser un número de horas entre -24 y 24, no " +
                             common::py_repr(tz_offset_hours) + ".");
    }
    // Rounds to whole microseconds, so fractional offsets work: 5.5 hours become 19,800,000,000.
    return std::llround(tz_offset_hours * static_cast<double>(common::kMicrosPerHour));
}

// ---- RowParser --------------------------------------------------------------------------------

namespace {

int required_column(const SqxDialect& dialect, const std::vector<std::string>& header, const std::string& role) {
    const auto it = dialect.columns.find(role);
    if (it == dialect.columns.end()) {
        throw SqxFormatError("El formato indicado no asigna columna al rol " + common::py_repr_str(role) + ".");
    }
    const int index = header_index(header, it->second);
    // Reached when a dialect names a column that this file's header does not have, which can
    // happen if the caller supplied the dialect instead of having it detected.
    if (index < 0) {
        throw SqxFormatError("Falta la columna " + common::py_repr_str(it->second) + " en la cabecera del CSV.");
    }
    return index;
}

int optional_column(const SqxDialect& dialect, const std::vector<std::string>& header, const std::string& role) {
    // Only a role absent from the dialect falls back. A role that is assigned but whose column is
    // not in the header still throws.
    if (dialect.columns.find(role) == dialect.columns.end()) return -1;
    return required_column(dialect, header, role);
}

}  // namespace

RowParser::RowParser(const SqxDialect& dialect, const std::vector<std::string>& header, std::int64_t tz_offset_micros,
                     std::optional<std::string_view> side)
    : dialect_(dialect), header_(header), offset_micros_(tz_offset_micros) {
    auto pattern = DateTimePattern::compile(dialect.date_format);
    if (!pattern) {
        throw SqxFormatError("Formato de fecha/hora no soportado: " + common::py_repr_str(dialect.date_format) + ".");
    }
    pattern_ = std::move(*pattern);
    // A combined column takes precedence over separate date and time columns, as it does in
    // detect_dialect, so the format found there is applied to the same text here.
    if (dialect.columns.count("datetime") != 0) {
        datetime_field_ = required_column(dialect, header, "datetime");
    } else {
        date_field_ = required_column(dialect, header, "date");
        time_field_ = required_column(dialect, header, "time");
    }
    auto src = [&](const char* role) { return Source{required_column(dialect, header, role), 0.0}; };
    auto opt = [&](const char* role, double fallback) {
        return Source{optional_column(dialect, header, role), fallback};
    };
    // The slots of sources_ follow the order of the schema's value columns, because append_values
    // later pairs them by index alone. Reordering one side without the other would put prices in
    // the wrong columns without an error.
    if (dialect.granularity == Granularity::tick) {
        value_count_ = TickColumns::value_count;
        sources_[0] = src("bid");
        sources_[1] = src("ask");
        sources_[2] = opt("bid_volume", 0.0);
        sources_[3] = opt("ask_volume", 0.0);
    } else if (dialect.price_layout == SqxPriceLayout::dual) {
        value_count_ = BarColumns::value_count;
        const char* roles[8] = {"bid_open", "bid_high", "bid_low", "bid_close",
                                "ask_open", "ask_high", "ask_low", "ask_close"};
        for (std::size_t i = 0; i < 8; ++i) sources_[i] = src(roles[i]);
        sources_[8] = opt("volume", 0.0);
    } else {
        value_count_ = BarColumns::value_count;
        const char* roles[4] = {"open", "high", "low", "close"};
        const bool mid = side && *side == "mid";
        for (std::size_t i = 0; i < 4; ++i) {
            sources_[i] = src(roles[i]);
            // With "mid" the ask slot reads the same column as the bid slot: if Open is field 2,
            // slots 0 and 4 both point at 2. Otherwise the ask slots have no field and each row
            // gets kNull there.
            sources_[4 + i] = mid ? src(roles[i]) : Source{-1, kNull};
        }
        sources_[8] = opt("volume", 0.0);
    }
}

bool RowParser::read_timestamp() {
    std::string_view text;
    if (datetime_field_ >= 0) {
        if (static_cast<std::size_t>(datetime_field_) >= fields_.size()) return false;
        text = trim_blanks(fields_[static_cast<std::size_t>(datetime_field_)]);
    } else {
        if (static_cast<std::size_t>(date_field_) >= fields_.size() ||
            static_cast<std::size_t>(time_field_) >= fields_.size()) {
            return false;
        }
        const std::string_view date = trim_blanks(fields_[static_cast<std::size_t>(date_field_)]);
        const std::string_view time = trim_blanks(fields_[static_cast<std::size_t>(time_field_)]);
        if (date.empty() || time.empty()) return false;
        // Date and time are joined with one space, the form detect_dialect tested its patterns on.
        // The member string is reused from row to row, and text views it until the parse below.
        joined_.assign(date);
        joined_.push_back(' ');
        joined_.append(time);
        text = joined_;
    }
    const auto local = pattern_.parse(text, false);
    if (!local) return false;
    // The file holds local time, so the offset is subtracted: with +2 hours, 14:00 in the file is
    // 12:00 UTC.
    timestamp_ = *local - offset_micros_;
    return true;
}

RowParser::Outcome RowParser::parse(std::string_view line, std::int64_t line_number) {
    if (is_blank_line(line)) return Outcome::blank;
    split_csv_line(line, dialect_.delimiter, fields_, scratch_);
    // The timestamp is read before the values, and this order separates the two kinds of bad line:
    // without a timestamp the line is merely reported, with one every value has to be good.
    // timestamp() and values() belong to this line only after Outcome::row.
    if (!read_timestamp()) return Outcome::unparsable;
    for (std::size_t i = 0; i < value_count_; ++i) {
        const Source& s = sources_[i];
        if (s.field < 0) {
            values_[i] = s.fallback;
            continue;
        }
        const auto index = static_cast<std::size_t>(s.field);
        // A line too short to reach the column is treated like an empty cell, and both throw. The
        // fallback does not help here: an optional volume column that is assigned must be filled
        // in on each row.
        const std::string_view text = index < fields_.size() ? trim_blanks(fields_[index]) : "";
        if (text.empty()) {
            throw_damaged(line_number,
                          "falta el valor de la columna " + common::py_repr_str(shorten_for_message(header_[index])));
        }
        const auto value = parse_number(text);
        if (!value) {
            throw_damaged(line_number,
                          "el valor " + common::py_repr_str(shorten_for_message(text)) + " de la columna " +
                              common::py_repr_str(shorten_for_message(header_[index])) + " no es un número válido");
        }
        values_[i] = *value;
    }
    return Outcome::row;
}

}  // namespace corvane::data::sqx
