/*
 * Builds crash reports from C++ exceptions or JavaScript errors, scrubs personal data from them
 * and posts them from a background thread while the settings file allows it. Every builder ends in
 * finish_report, which fingerprints the raw type and frames, then scrubs and cuts the texts.
 * submit refuses a fingerprint this process has already dispatched, limits how many it dispatches,
 * and gives the thread its own URL and body. Two mutexes guard separate state: the dispatched
 * fingerprints, and the count of sends in flight that wait_for_pending_sends waits on.
 * report_exception turns a failure at any stage into a debug log entry and a false result.
 */
#include "corvane_backtester/desktop/crash_reports.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <locale.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <wctype.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "corvane_backtester/common/digest.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/http_fetch.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/utf8.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/paths/paths.hpp"
#include "corvane_backtester/version.hpp"

namespace corvane::crash_reports {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kSendFailedMessage = "no se pudo enviar el reporte de fallo";
constexpr std::string_view kBuildFailedMessage = "falló la construcción del reporte de fallo";
constexpr std::string_view kPackageFolder = "corvane_backtester";
// Lies above the last Unicode code point, 0x10FFFF, so it cannot be confused with a decoded
// character.
constexpr char32_t kInvalidByte = 0xFFFFFFFF;

std::shared_ptr<spdlog::logger> logger() { return logging::get_logger("corvane_backtester.crash_reports"); }

// ---- Character classes ------------------------------------------------------------------------

struct Cp {
    // Holds kInvalidByte when the bytes do not decode; length still says how far to advance.
    char32_t value;
    std::size_t length;
};

Cp cp_at(std::string_view s, std::size_t i) {
    const auto step = common::detail::decode_utf8(s, i);
    return {step.valid ? step.code_point : kInvalidByte, step.length};
}

// The code point that ends just before byte i (kInvalidByte at the start or on a broken sequence).
char32_t cp_before(std::string_view s, std::size_t i) {
    if (i == 0) return kInvalidByte;
    // Steps back over continuation bytes, at most to four bytes before i, the longest UTF-8
    // sequence. The decoded sequence must end exactly at i; otherwise the bytes before i are
    // broken and no character is reported.
    std::size_t start = i - 1;
    while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Cp cp = cp_at(s, start);
    return start + cp.length == i ? cp.value : kInvalidByte;
}

bool is_space(char32_t c) {
    // An undecodable byte is not a space, so it does not end a user name or a path component and
    // is scrubbed along with it.
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F)) return true;
    if (c < 0x80) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Letters and digits of every script: glibc's C.UTF-8 classification; without it every
// non-space character beyond ASCII counts, which errs towards scrubbing more.
bool is_unicode_alnum(char32_t c) {
    if (c < 0x80) return is_ascii_alnum(c);
    if (c == kInvalidByte) return false;
    // Created once on first use and kept for the life of the process; initialisation of a local
    // static is thread-safe.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) return !is_space(c);
    return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

bool is_word(char32_t c) { return c == '_' || is_unicode_alnum(c); }

bool is_slash(char32_t c) { return c == '/' || c == '\\'; }

bool is_quote(char32_t c) { return c == '"' || c == '\''; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// End of the run of code points from i that satisfy pred.
template <class Pred>
std::size_t run_end(std::string_view s, std::size_t i, Pred pred) {
    // Broken bytes reach pred as kInvalidByte. Predicates written as exclusions accept them, those
    // asking for a word character reject them.
    while (i < s.size()) {
        const Cp cp = cp_at(s, i);
        if (!pred(cp.value)) break;
        i += cp.length;
    }
    return i;
}

// One scrubbing rule: at byte i (with the code point before it), the end of a match, or npos.
struct Match {
    // The default npos means no match, which is why matchers can simply return {}.
    std::size_t end = std::string_view::npos;
    std::string replacement;
};

// Leftmost, non-overlapping replacement over the whole text, as a regular-expression
// substitution does; lookbehinds see the original text.
template <class Matcher>
std::string replace_all(std::string_view s, Matcher&& matcher) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        Match m = matcher(s, i);
        // Requiring the end to lie beyond i rejects empty matches and guarantees progress. Text
        // that does not match is copied one code point at a time, so matchers never start in the
        // middle of a character.
        if (m.end != std::string_view::npos && m.end > i) {
            out += m.replacement;
            i = m.end;
            continue;
        }
        const std::size_t len = cp_at(s, i).length;
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// ---- Rule 1: home folders ----------------------------------------------------------------------

bool ieq_ascii(std::string_view s, std::size_t i, std::string_view word) {
    if (i + word.size() > s.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
        // Only s is lowered, so word must be given in lower case.
        char a = s[i + k];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != word[k]) return false;
    }
    return true;
}

Match windows_home(std::string_view s, std::size_t i) {
    // Drive, "users" and the name are replaced together, with any run of either slash between them
    // and any letter case: "C:\\Users\\ana\\docs" becomes "<user>\\docs". Without a name after the
    // last separator nothing matches.
    if (!is_ascii_letter(s[i]) || i + 1 >= s.size() || s[i + 1] != ':') return {};
    std::size_t j = i + 2;
    const std::size_t after_drive = j;
    while (j < s.size() && (s[j] == '/' || s[j] == '\\')) ++j;
    if (j == after_drive || !ieq_ascii(s, j, "users")) return {};
    j += 5;
    const std::size_t after_users = j;
    while (j < s.size() && (s[j] == '/' || s[j] == '\\')) ++j;
    if (j == after_users) return {};
    const std::size_t end = run_end(s, j, [](char32_t c) { return !is_slash(c) && !is_space(c) && !is_quote(c); });
    if (end == j) return {};
    return {end, "<user>"};
}

Match posix_home(std::string_view s, std::size_t i, std::string_view prefix) {
    // The prefix is compared with exact case and may appear anywhere, also inside a longer path.
    // The name must not be empty; the slash after it stays in the text.
    if (s.compare(i, prefix.size(), prefix) != 0) return {};
    const std::size_t j = i + prefix.size();
    const std::size_t end = run_end(s, j, [](char32_t c) { return c != '/' && !is_space(c) && !is_quote(c); });
    if (end == j) return {};
    return {end, "<user>"};
}

// ---- Rule 2: absolute paths ---------------------------------------------------------------------

bool is_component_char(char32_t c) {
    // Excluding ':' ends the path before a position, so "/opt/app/main.cpp:12" keeps its ":12".
    // Excluding '<' and '>' keeps placeholders of earlier rules from being taken as components.
    switch (c) {
        case '/':
        case '\\':
        case '"':
        case '\'':
        case '<':
        case '>':
        case '|':
        case ':':
        case '*':
        case '?':
            return false;
        default:
            return !is_space(c);
    }
}

Match absolute_path(std::string_view s, std::size_t i) {
    std::size_t j;
    if (s[i] == '/') {
        j = i + 1;
    } else if (is_ascii_letter(s[i]) && i + 2 < s.size() && s[i + 1] == ':' && (s[i + 2] == '/' || s[i + 2] == '\\')) {
        j = i + 3;
    } else {
        return {};
    }
    const char32_t before = cp_before(s, i);
    // A slash after a word character or a dot belongs to a relative path such as "src/a/b" or
    // "./a/b", which is left as it is.
    if (before != kInvalidByte && (is_word(before) || before == '.')) return {};
    // Components each ended by one separator, then a last one; with no last one after the final
    // separator, the component before it is the last (a regex engine backtracks the same way).
    std::size_t pairs = 0;
    // Bounds of the latest component that was followed by a separator, needed when the path turns
    // out to end in one.
    std::size_t last_begin = 0;
    std::size_t last_end = 0;
    while (true) {
        const std::size_t end = run_end(s, j, is_component_char);
        if (end == j) break;
        if (end < s.size() && (s[end] == '/' || s[end] == '\\')) {
            ++pairs;
            last_begin = j;
            last_end = end;
            j = end + 1;
            continue;
        }
        // At least one folder must precede the last component: "/tmp/x.log" becomes
        // "<path>/x.log", while "/tmp" stays.
        if (pairs >= 1) return {end, "<path>/" + std::string(s.substr(j, end - j))};
        return {};
    }
    // "/opt/app/" reaches this point with two pairs and gives "<path>/app"; the final slash is
    // outside the match and is copied afterwards. "/opt/" has one pair and stays.
    if (pairs >= 2) return {last_end, "<path>/" + std::string(s.substr(last_begin, last_end - last_begin))};
    return {};
}

// ---- Rule 3: e-mail addresses -------------------------------------------------------------------

bool is_local_char(char32_t c) { return is_word(c) || c == '.' || c == '+' || c == '-'; }
bool is_domain_char(char32_t c) { return is_word(c) || c == '-'; }

std::string scrub_emails(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t local_end = run_end(s, i, is_local_char);
        if (local_end == i) {
            const std::size_t len = cp_at(s, i).length;
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        // Every start inside one run of local characters meets the same '@', so one try per run.
        std::size_t end = std::string_view::npos;
        if (local_end < s.size() && s[local_end] == '@') {
            std::size_t j = run_end(s, local_end + 1, is_domain_char);
            if (j > local_end + 1) {
                std::size_t groups = 0;
                while (j < s.size() && s[j] == '.') {
                    const std::size_t g = run_end(s, j + 1, is_domain_char);
                    // A dot with nothing usable behind it is not part of the domain, so the full
                    // stop ending a sentence survives the replacement.
                    if (g == j + 1) break;
                    ++groups;
                    j = g;
                }
                // At least one dot group is required; a name and host without a dot are not
                // treated as an address.
                if (groups > 0) end = j;
            }
        }
        if (end != std::string_view::npos) {
            out += "<email>";
            i = end;
        } else {
            // The whole run is copied and not tried again from its later characters, which keeps
            // the scan from repeating work on long runs.
            out.append(s.substr(i, local_end - i));
            i = local_end;
        }
    }
    return out;
}

// ---- Rule 4: secret keys ------------------------------------------------------------------------

bool is_key_char(char c) { return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

std::string scrub_secrets(std::string_view s) {
    // A run of key characters and its last word boundary do not depend on where a key starts in
    // it, so they are found once per run.
    std::size_t run_begin = std::string_view::npos;
    std::size_t run_stop = 0;
    std::size_t last_boundary = 0;
    // True where exactly one side is a word character, like \b in a regular expression; the ends
    // of the text count as non-word.
    auto boundary_at = [&](std::size_t pos) {
        const char32_t left = cp_before(s, pos);
        const bool lw = left != kInvalidByte && is_word(left);
        const bool rw = pos < s.size() && is_word(cp_at(s, pos).value);
        return lw != rw;
    };
    return replace_all(s, [&](std::string_view text, std::size_t i) -> Match {
        // Three prefix characters plus at least 16 more. The size test comes first because it
        // makes the reads at i + 1 and i + 2 valid.
        if (text.size() - i < 3 + 16 || (text[i] != 's' && text[i] != 'p') || text[i + 1] != 'k' || text[i + 2] != '-')
            return {};
        const char32_t before = cp_before(text, i);
        if (before != kInvalidByte && is_word(before)) return {};
        // The cached run is recomputed only once i has left it, so repeated prefixes inside one
        // long run do not each scan to its end.
        if (run_begin == std::string_view::npos || i >= run_stop || i < run_begin) {
            run_begin = i;
            run_stop = i;
            while (run_stop < text.size() && is_key_char(text[run_stop])) ++run_stop;
            // The match backs off to the last word boundary. Hyphens trailing the key therefore
            // stay in the text, and they do not count towards the minimum length checked below.
            last_boundary = run_stop;
            while (last_boundary > i && !boundary_at(last_boundary)) --last_boundary;
        }
        if (last_boundary < i + 3 + 16) return {};
        return {last_boundary, "<secret>"};
    });
}

// ---- Frames, fingerprint, report ----------------------------------------------------------------

std::string cut(std::string_view text, std::size_t max_chars) { return common::truncate_code_points(text, max_chars); }

std::string os_text() {
    struct utsname u {};
    if (uname(&u) != 0) return "";
    return cut(std::string(u.sysname) + " " + u.release, MAX_OS_CHARS);
}

CrashReport finish_report(std::string_view error_type, std::string_view message, std::string_view stack,
                          const std::vector<std::string>& frames, std::string_view source) {
    CrashReport report;
    // Uses the type and frames before scrubbing and cutting; only their hash enters the report.
    report.fingerprint = fingerprint(error_type, frames);
    report.source = std::string(source);
    // Scrubbing must precede cutting: a cut through the middle of an address or key could leave a
    // remainder that no rule recognises.
    report.error_type = cut(sanitize_text(error_type), MAX_ERROR_TYPE_CHARS);
    report.message = cut(sanitize_text(message), MAX_MESSAGE_CHARS);
    report.stack = cut(sanitize_text(stack), MAX_STACK_CHARS);
    report.app_version = std::string(kVersion);
    report.os = os_text();
    return report;
}

std::string demangle(const char* name) {
    // dladdr can find a module without finding a symbol, and the name is then null.
    if (name == nullptr) return "??";
    int status = 0;
    // __cxa_demangle allocates with malloc, hence free as the deleter. Names that are not mangled,
    // such as plain C functions, fail to demangle and are returned unchanged.
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

const fs::path& own_executable() {
    static const fs::path exe = [] {
        std::error_code ec;
        fs::path p = fs::read_symlink("/proc/self/exe", ec);
        // An unreadable link yields an empty path, which the callers must test for before
        // comparing.
        return ec ? fs::path() : p;
    }();
    return exe;
}

bool is_own_module(const fs::path& module) {
    // An address without a module name is attributed to the program itself; capture_stack then
    // labels it with the executable's name.
    if (module.empty()) return true;
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(module, ec);
    // If the module's path cannot be resolved, the path as given is compared instead.
    if (!own_executable().empty() && (ec ? module : resolved) == own_executable()) return true;
    return module.filename().string().rfind("libcorvane_", 0) == 0;
}

// The calling thread's stack, innermost last, without the frames of this component (the
// capture and the report building above it, which are never inlined).
[[gnu::noinline]] std::vector<StackFrame> capture_stack() {
    constexpr int kMaxDepth = 128;
    // Index 0 is capture_stack and index 1 the build_backend_report that calls it. Adding a
    // function between them, or calling from elsewhere, changes this number.
    constexpr int kOwnFrames = 2;
    void* addresses[kMaxDepth];
    const int depth = backtrace(addresses, kMaxDepth);
    std::vector<StackFrame> frames;
    // backtrace lists the innermost call first; walking it backwards puts that call last, the
    // order in which fingerprint and the frame limit expect it.
    for (int k = depth - 1; k >= kOwnFrames; --k) {
        Dl_info info{};
        StackFrame frame;
        // Return addresses point after the call; one byte back stays inside the caller.
        void* pc = static_cast<char*>(addresses[k]) - 1;
        if (dladdr(pc, &info) != 0) {
            const fs::path module = info.dli_fname != nullptr ? fs::path(info.dli_fname) : fs::path();
            if (is_own_module(module)) {
                const fs::path& named = module.empty() ? own_executable() : module;
                // The package folder is put in front so that frame_path keeps it. Frames of other
                // modules are later reduced to the bare file name.
                frame.file = std::string(kPackageFolder) + "/" + named.filename().string();
            } else {
                frame.file = module.string();
            }
            frame.function = demangle(info.dli_sname);
        } else {
            frame.file = "??";
            frame.function = "??";
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::string current_exception_type_name() {
    // Valid only inside a catch handler, where an exception is current; otherwise the type is
    // null.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? demangle(type->name()) : std::string("unknown");
}

// ---- Sending ------------------------------------------------------------------------------------

std::mutex g_dispatch_mutex;
// Guarded by g_dispatch_mutex. Entries stay until the process ends, except when tests reset them.
std::set<std::string> g_dispatched;

std::mutex g_pending_mutex;
std::condition_variable g_pending_done;
// Guarded by g_pending_mutex; counts sends that were started and have not finished, whether they
// succeed or fail.
int g_pending = 0;

void send_report(const std::string& url, const std::string& body) {
    common::HttpCall call;
    call.method = "POST";
    call.url = url;
    call.headers = {"Content-Type: application/json"};
    call.body = body;
    call.total_timeout_s = SEND_TIMEOUT_SECONDS;
    // The answer is never read; a bound keeps a chatty one from growing in memory.
    call.max_body_bytes = 4096;
    call.beyond_max = common::BodyCap::truncate;
    const common::HttpAnswer answer = common::perform(call);
    if (answer.no_handle) throw std::runtime_error("libcurl no pudo crear la conexión");
    // Only transport failures throw. The HTTP status is not examined, so an answer with an error
    // status ends the send like any other.
    if (!answer.transport_ok) throw std::runtime_error(answer.transport_detail);
}

}  // namespace

// ---- Public ---------------------------------------------------------------------------------------

std::string resolve_web_api_base_url(const std::optional<std::string>& base_url) {
    std::string url;
    // The explicit argument wins over the environment variable, and that over the default; an
    // empty value counts as absent. Trailing slashes are removed because callers append a path to
    // the result.
    if (base_url && !base_url->empty()) {
        url = *base_url;
    } else if (const char* env = std::getenv(std::string(WEB_API_BASE_URL_ENV).c_str());
               env != nullptr && *env != '\0') {
        url = env;
    } else {
        url = std::string(DEFAULT_WEB_API_BASE_URL);
    }
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string sanitize_text(std::string_view text) {
    // Home folders must go before absolute paths, since that rule keeps the last component:
    // "/home/ana" would turn into "<path>/ana" and reveal the name. In this order
    // "/home/ana/work/run.log" first becomes "<user>/work/run.log" and then
    // "<user><path>/run.log".
    std::string s = replace_all(text, windows_home);
    s = replace_all(s, [](std::string_view t, std::size_t i) { return posix_home(t, i, "/Users/"); });
    s = replace_all(s, [](std::string_view t, std::size_t i) { return posix_home(t, i, "/home/"); });
    s = replace_all(s, absolute_path);
    s = scrub_emails(s);
    return scrub_secrets(s);
}

fs::path settings_path() { return paths::crash_reporting_settings_path(); }

bool is_enabled() {
    // Anything but a readable JSON object whose "enabled" is the boolean true means off, including
    // a missing or damaged file.
    try {
        const json parsed = json::parse(common::read_file(settings_path()));
        if (!parsed.is_object()) return false;
        const auto it = parsed.find("enabled");
        return it != parsed.end() && it->is_boolean() && it->get<bool>();
    } catch (...) {
        return false;
    }
}

void set_enabled(bool enabled) {
    json body;
    body["enabled"] = enabled;
    common::write_file_atomic(settings_path(), body.dump());
}

json to_json(const CrashReport& report) {
    json out;
    out["fingerprint"] = report.fingerprint;
    out["source"] = report.source;
    out["error_type"] = report.error_type;
    out["message"] = report.message;
    out["stack"] = report.stack;
    out["app_version"] = report.app_version;
    out["os"] = report.os;
    return out;
}

std::string fingerprint(std::string_view error_type, const std::vector<std::string>& frames) {
    std::string text(error_type);
    // Takes the three innermost frames: type T with frames a, b, c, d hashes "T|b|c|d". With fewer
    // than three, all are used.
    const std::size_t first = frames.size() > 3 ? frames.size() - 3 : 0;
    for (std::size_t k = first; k < frames.size(); ++k) {
        text += '|';
        text += frames[k];
    }
    // The first 32 hexadecimal digits keep 128 bits of the hash.
    return common::sha256_hex(text).substr(0, 32);
}

std::string frame_path(std::string_view file) {
    std::string path(file);
    for (char& c : path)
        if (c == '\\') c = '/';
    const std::string folder = std::string(kPackageFolder) + "/";
    for (std::size_t pos = path.find(folder); pos != std::string::npos; pos = path.find(folder, pos + 1)) {
        // The folder must begin a path component. "/src/corvane_backtester/data/a.cpp" is kept
        // from the folder on, whereas "/src/my_corvane_backtester/a.cpp" matches only after an
        // underscore and falls through to "a.cpp".
        if (pos == 0 || path[pos - 1] == '/') return folder + path.substr(pos + folder.size());
    }
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

CrashReport build_backend_report(std::string_view error_type, std::string_view message,
                                 const std::vector<StackFrame>& frames, std::string_view source) {
    // Frames arrive with the innermost last, so a deep stack loses its outermost ones.
    const std::size_t first = frames.size() > MAX_STACK_FRAMES ? frames.size() - MAX_STACK_FRAMES : 0;
    std::vector<std::string> frame_texts;
    std::string stack;
    for (std::size_t k = first; k < frames.size(); ++k) {
        const std::string path = frame_path(frames[k].file);
        // The text used for the fingerprint omits the line number, so a shift of lines alone does
        // not make a new fingerprint; the readable stack includes it.
        frame_texts.push_back(path + ":" + frames[k].function);
        if (!stack.empty()) stack += '\n';
        stack += path + ":" + std::to_string(frames[k].line) + " in " + frames[k].function;
    }
    return finish_report(error_type, message, stack, frame_texts, source);
}

// A C++ exception carries no traceback: the type is the exception's dynamic type, demangled, and
// the frames are the reporting thread's own stack (module file and exported function name; no
// line numbers, so every line is 0).
[[gnu::noinline]] CrashReport build_backend_report(std::exception_ptr error, std::string_view source) {
    // Rethrowing a null exception_ptr is undefined behaviour, so it is refused beforehand.
    if (!error) throw std::invalid_argument("no hay excepción que reportar");
    std::string type;
    std::string message;
    try {
        // Rethrowing is how the dynamic type and message are obtained. Something not derived from
        // std::exception gets a type but an empty message.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        type = current_exception_type_name();
        message = e.what();
    } catch (...) {
        type = current_exception_type_name();
    }
    return build_backend_report(type, message, capture_stack(), source);
}

CrashReport build_javascript_report(std::string_view name, std::string_view message, std::string_view stack) {
    // Web addresses become the file name at their end, line and column dropped with them.
    const std::string reduced = replace_all(stack, [](std::string_view s, std::size_t i) -> Match {
        std::size_t scheme_end;
        if (s.compare(i, 7, "http://") == 0) {
            scheme_end = i + 5;  // the slashes of "//" may end the address as well
        } else if (s.compare(i, 8, "https://") == 0) {
            scheme_end = i + 6;
        } else {
            return {};
        }
        // The address extends to the next space or ')', and the name is looked for only within it.
        const std::size_t extent = run_end(s, i, [](char32_t c) { return !is_space(c) && c != ')'; });
        auto is_name_char = [](char32_t c) { return c != '/' && !is_space(c) && c != ')' && c != ':' && c != '?'; };
        // Searches from the last slash backwards, skipping slashes with no name behind them. An
        // address ending in "/static/app.js:10:5" finds "app.js", and the loop below then takes
        // ":10" and ":5" into the match without copying them.
        for (std::size_t slash = extent; slash-- > scheme_end;) {
            if (s[slash] != '/') continue;
            const std::size_t name_end = run_end(s, slash + 1, is_name_char);
            if (name_end == slash + 1) continue;
            std::size_t end = name_end;
            while (end + 1 < s.size() && s[end] == ':' && is_digit(s[end + 1])) {
                ++end;
                while (end < s.size() && is_digit(s[end])) ++end;
            }
            return {end, std::string(s.substr(slash + 1, name_end - slash - 1))};
        }
        return {};
    });

    std::vector<std::string> lines;
    std::size_t start = 0;
    // "\r\n" produces an extra empty line, which is dropped like any blank one. The limit counts
    // the lines kept, not the lines read.
    while (start <= reduced.size() && lines.size() < MAX_STACK_FRAMES) {
        std::size_t stop = reduced.find_first_of("\r\n", start);
        if (stop == std::string::npos) stop = reduced.size();
        std::string line = common::strip(std::string_view(reduced).substr(start, stop - start));
        if (!line.empty()) lines.push_back(std::move(line));
        start = stop + 1;
    }

    std::vector<std::string> frames;
    std::string joined;
    for (const auto& line : lines) {
        // Drop a trailing ":line", ":line:col" and an optional ")".
        std::size_t end = line.size();
        // In "at f (app.js:10:5)" the ')' is skipped, c1 finds ":5" and c2 finds ":10", leaving
        // "at f (app.js" as the frame. With a single number c2 is npos and the cut is made at c1.
        // These shortened frames serve the fingerprint only; the report's stack keeps the full
        // lines.
        if (end > 0 && line[end - 1] == ')') --end;
        auto digits_before = [&](std::size_t pos) -> std::size_t {  // start of ":<digits>" ending at pos, or npos
            std::size_t d = pos;
            while (d > 0 && is_digit(line[d - 1])) --d;
            if (d == pos || d == 0 || line[d - 1] != ':') return std::string::npos;
            return d - 1;
        };
        std::string frame = line;
        if (const std::size_t c1 = digits_before(end); c1 != std::string::npos) {
            const std::size_t c2 = digits_before(c1);
            frame = line.substr(0, c2 != std::string::npos ? c2 : c1);
        }
        frames.push_back(std::move(frame));
        if (!joined.empty()) joined += '\n';
        joined += line;
    }

    const std::string error_type = "JS " + (name.empty() ? std::string("Error") : std::string(name));
    return finish_report(error_type, message, joined, frames, SOURCE_JAVASCRIPT);
}

bool submit(const CrashReport& report) {
    if (!is_enabled()) return false;
    {
        std::lock_guard lock(g_dispatch_mutex);
        // The check and the insertion share one lock, so two threads with the same failure cannot
        // both pass. The fingerprint is recorded before sending, and a failed send is therefore
        // not repeated.
        if (g_dispatched.count(report.fingerprint) != 0 || g_dispatched.size() >= MAX_REPORTS_PER_PROCESS) return false;
        g_dispatched.insert(report.fingerprint);
    }
    std::string url = resolve_web_api_base_url() + std::string(CRASH_REPORT_PATH);
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
    std::string body = to_json(report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    {
        std::lock_guard lock(g_pending_mutex);
        // Raised before the thread starts, so that a wait beginning right after submit cannot miss
        // this send. URL and body are built earlier, and a failure there leaves the count
        // untouched.
        ++g_pending;
    }
    auto finished = [] {
        {
            std::lock_guard lock(g_pending_mutex);
            --g_pending;
        }
        g_pending_done.notify_all();
    };
    try {
        logging::start_daemon_thread("crash-report", [url = std::move(url), body = std::move(body), finished] {
            try {
                send_report(url, body);
            } catch (...) {
                logging::log_exception(*logger(), spdlog::level::debug, kSendFailedMessage, std::current_exception());
            }
            finished();
        });
    } catch (...) {
        // The thread did not start and will never lower the count itself; without this call every
        // later wait would run into its timeout.
        finished();
        logging::log_exception(*logger(), spdlog::level::debug, kSendFailedMessage, std::current_exception());
        return false;
    }
    return true;
}

bool report_exception(std::exception_ptr error, std::string_view source) {
    try {
        // Tested here as well as in submit, to spare the stack capture and scrubbing when
        // reporting is off.
        if (!is_enabled()) return false;
        return submit(build_backend_report(error, source));
    } catch (...) {
        try {
            // Logging can fail too; its exception is swallowed so that reporting a failure does
            // not raise another in the caller.
            logging::log_exception(*logger(), spdlog::level::debug, kBuildFailedMessage, std::current_exception());
        } catch (...) {
        }
        return false;
    }
}

bool wait_for_pending_sends(double timeout_seconds) {
    std::unique_lock lock(g_pending_mutex);
    // Returns true at once when nothing is in flight and false if sends remain at the timeout.
    // Those sends are not cancelled.
    return g_pending_done.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [] { return g_pending == 0; });
}

void reset_dispatched_for_tests() {
    std::lock_guard lock(g_dispatch_mutex);
    g_dispatched.clear();
}

}  // namespace corvane::crash_reports
