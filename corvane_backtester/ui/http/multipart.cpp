/*
 * Turns a multipart/form-data body into text fields and files on disk, and moves an uploaded file
 * to its final place. parse_multipart() takes the boundary from the Content-Type header, pulls the
 * body through a Source in chunks and cuts it at each delimiter. Field values collect in memory
 * under a size limit, while file parts are written out as they arrive. Field text and file
 * metadata are checked for UTF-8 once the closing delimiter has been reached. store_upload() needs
 * a copy of the form to be alive, because the last one to go deletes the temporary files.
 */
#include "corvane_backtester/ui/http/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/ui/http/errors.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::http {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 64 * 1024;
// Limits what may be buffered while the blank line that ends the part headers is still missing; it
// is tested before each further read.
constexpr std::size_t kMaxPartHeaders = 16 * 1024;
constexpr std::size_t kMaxFieldBytes = 1024 * 1024;
constexpr std::size_t kMaxParts = 1000;

constexpr const char* kNotMultipart = "La solicitud no es un formulario multipart/form-data.";
constexpr const char* kBrokenForm = "El formulario enviado está incompleto o dañado.";
constexpr const char* kFieldTooLarge = "Un campo del formulario es demasiado grande.";

[[noreturn]] void refuse(const char* text) { throw HttpError(400, text); }

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Parameters of a header value such as `form-data; name="a"; filename="b.csv"`, names in
// lower case. Quoted strings may hold ';' and backslash escapes.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> out;
    // Each round starts on a ';'. For the value shown above, i is 9, then 19, then npos, which
    // ends the loop. A value without ';' gives an empty list.
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        const std::size_t eq = value.find('=', i);
        if (eq == std::string_view::npos) break;
        std::string name = lower(trim(value.substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
        std::string param;
        if (j < value.size() && value[j] == '"') {
            ++j;
            while (j < value.size() && value[j] != '"') {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the string. Without a closing quote the rest of the value is taken.
                if (value[j] == '\\' && j + 1 < value.size()) ++j;
                param.push_back(value[j]);
                ++j;
            }
            if (j < value.size()) ++j;  // closing quote
            // The search resumes after the closing quote, so a ';' inside the quotes does not
            // split the parameter.
            i = value.find(';', j);
        } else {
            const std::size_t end = value.find(';', j);
            // When no ';' follows, npos serves as the length and substr() takes everything up to
            // the end.
            param = std::string(trim(value.substr(j, end == std::string_view::npos ? end : end - j)));
            i = end;
        }
        out.emplace_back(std::move(name), std::move(param));
    }
    return out;
}

std::optional<std::string> find_param(const std::vector<std::pair<std::string, std::string>>& params,
                                      std::string_view name) {
    // The first match wins when a parameter is repeated.
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// Where the body bytes come from. read() copies at most n bytes and returns how many; 0 means the
// end, and Reader relies on that.
class Source {
public:
    virtual ~Source() = default;
    virtual std::size_t read(char* out, std::size_t n) = 0;
};

// Keeps a reference to the text, so the request's body must outlive the source.
class StringSource : public Source {
public:
    explicit StringSource(const std::string& text) : text_(text) {}
    std::size_t read(char* out, std::size_t n) override {
        const std::size_t take = std::min(n, text_.size() - pos_);
        std::copy_n(text_.data() + pos_, take, out);
        pos_ += take;
        return take;
    }

private:
    const std::string& text_;
    std::size_t pos_ = 0;
};

class FileSource : public Source {
public:
    explicit FileSource(const fs::path& path) : in_(path, std::ios::binary) {
        if (!in_) throw common::IoError("no se pudo leer el cuerpo recibido: " + path.string());
    }
    std::size_t read(char* out, std::size_t n) override {
        in_.read(out, static_cast<std::streamsize>(n));
        // The last read usually comes up short and sets the stream's fail state, but gcount()
        // still reports the bytes delivered. Reads after that give 0.
        return static_cast<std::size_t>(in_.gcount());
    }

private:
    std::ifstream in_;
};

// Owned through MultipartForm::cleanup. A file that store_upload() has already moved away is
// simply not found, and the error_code overload keeps a failed removal from throwing in the
// destructor.
struct TempFiles {
    std::vector<fs::path> paths;
    ~TempFiles() {
        for (const auto& path : paths) {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
};

// Holds the bytes read but not yet consumed. The parser searches buf and erases what it has used;
// fill() appends at most one chunk and, once the source is exhausted, keeps returning false.
class Reader {
public:
    explicit Reader(Source& source) : source_(source) {}
    std::string buf;
    bool fill() {
        if (eof_) return false;
        char chunk[kChunk];
        const std::size_t n = source_.read(chunk, sizeof chunk);
        if (n == 0) {
            eof_ = true;
            return false;
        }
        buf.append(chunk, n);
        return true;
    }

private:
    Source& source_;
    bool eof_ = false;
};

std::string boundary_of(const Request& request) {
    const std::string content_type = request.header("Content-Type");
    const std::size_t semi = content_type.find(';');
    // Without a ';' the npos length takes the whole header, so a bare media type passes this test
    // and is refused below for its missing boundary.
    if (lower(trim(std::string_view(content_type).substr(0, semi))) != "multipart/form-data") {
        refuse(kNotMultipart);
    }
    const auto boundary = find_param(header_params(content_type), "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 200) refuse(kNotMultipart);
    return *boundary;
}

// Form text that is no UTF-8 is refused here, for every form alike, as the validation of a body
// refuses it: 422 with one "string_unicode" problem per field at ["body", name], quoting the
// field (a file's: its name) with the bad bytes replaced.
void refuse_text_that_is_not_utf8(const MultipartForm& form) {
    std::vector<ValidationProblem> problems;
    // Hides the refuse() above within this function: it collects a problem instead of throwing, so
    // one answer can list every bad field and file.
    const auto refuse = [&](const std::string& name, const std::string& shown) {
        problems.push_back(ValidationProblem{Loc{std::string("body"), common::replace_invalid_utf8(name)},
                                             "Input should be a valid string, unable to parse raw data as a unicode "
                                             "string",
                                             "string_unicode", common::ojson(common::replace_invalid_utf8(shown)),
                                             std::nullopt});
    };
    for (const auto& [name, value] : form.fields) {
        if (!common::is_valid_utf8(name) || !common::is_valid_utf8(value)) refuse(name, value);
    }
    for (const auto& file : form.files) {
        if (!common::is_valid_utf8(file.field) || !common::is_valid_utf8(file.filename) ||
            !common::is_valid_utf8(file.content_type)) {
            refuse(file.field, file.filename);
        }
    }
    if (!problems.empty()) throw RequestValidationError(std::move(problems));
}

}  // namespace

// Returns a copy of the first field with this name, or nothing. Later duplicates are reachable
// only through fields.
std::optional<std::string> MultipartForm::field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// The pointer refers into files, so it is valid only while the form lives and that vector is not
// changed. Null means no file part has this name.
const UploadedFile* MultipartForm::file(std::string_view name) const {
    for (const auto& f : files) {
        if (f.field == name) return &f;
    }
    return nullptr;
}

MultipartForm parse_multipart(const Request& request, const std::filesystem::path& spool_dir) {
    const std::string boundary = boundary_of(request);
    std::unique_ptr<Source> source;
    if (request.body_file) {
        source = std::make_unique<FileSource>(*request.body_file);
    } else {
        source = std::make_unique<StringSource>(request.body);
    }

    MultipartForm form;
    auto temps = std::make_shared<TempFiles>();
    // Attached before any part is read, so an exception leaving the parser also removes the files
    // written so far.
    form.cleanup = temps;

    // The line end belongs to the delimiter, not to the content before it, so it is never stored
    // as part of a field or file.
    const std::string delim = "\r\n--" + boundary;
    Reader in(*source);
    // A line end before the first delimiter makes every delimiter look alike.
    in.buf = "\r\n";
    std::size_t pos;
    while ((pos = in.buf.find(delim)) == std::string::npos) {
        // Drops text ahead of the first delimiter but keeps the last delim.size() - 1 bytes, since
        // a delimiter may be split between two reads.
        if (in.buf.size() >= delim.size()) in.buf.erase(0, in.buf.size() - delim.size() + 1);
        if (!in.fill()) refuse(kBrokenForm);
    }
    in.buf.erase(0, pos + delim.size());

    std::size_t parts = 0;
    for (;;) {
        // The two bytes after a delimiter decide what follows: "--" closes the form, and what
        // comes after it is ignored; a line end opens another part. They may not be buffered yet.
        while (in.buf.size() < 2) {
            if (!in.fill()) refuse(kBrokenForm);
        }
        if (in.buf.compare(0, 2, "--") == 0) break;
        if (in.buf.compare(0, 2, "\r\n") != 0) refuse(kBrokenForm);
        in.buf.erase(0, 2);
        if (++parts > kMaxParts) refuse(kBrokenForm);

        // Part headers, up to the blank line.
        std::string headers_text;
        for (;;) {
            // A line end right here means the part has no headers. It then has no name either and
            // is refused below.
            if (in.buf.size() >= 2 && in.buf.compare(0, 2, "\r\n") == 0) {
                in.buf.erase(0, 2);
                break;
            }
            pos = in.buf.find("\r\n\r\n");
            if (pos != std::string::npos) {
                headers_text = in.buf.substr(0, pos);
                in.buf.erase(0, pos + 4);
                break;
            }
            if (in.buf.size() > kMaxPartHeaders || !in.fill()) refuse(kBrokenForm);
        }
        std::optional<std::string> name;
        std::optional<std::string> filename;
        std::string part_type;
        std::size_t line_start = 0;
        // On the last line line_end equals the size, so adding 2 moves line_start past it and ends
        // the loop. With a text of 4 bytes and no line end, line_start goes from 0 to 6.
        while (line_start <= headers_text.size()) {
            std::size_t line_end = headers_text.find("\r\n", line_start);
            if (line_end == std::string::npos) line_end = headers_text.size();
            const std::string_view line(headers_text.data() + line_start, line_end - line_start);
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                const std::string key = lower(trim(line.substr(0, colon)));
                const std::string_view value = trim(line.substr(colon + 1));
                if (key == "content-disposition") {
                    const auto params = header_params(value);
                    name = find_param(params, "name");
                    filename = find_param(params, "filename");
                } else if (key == "content-type") {
                    part_type = std::string(value);
                }
            }
            line_start = line_end + 2;
        }
        if (!name) refuse(kBrokenForm);

        std::ofstream out;
        std::string value;
        std::uintmax_t size = 0;
        fs::path temp_path;
        // The presence of a filename parameter, even an empty one, makes the part a file; all
        // others become text fields.
        if (filename) {
            std::error_code ec;
            // The error is not checked here because a missing folder makes the open below fail,
            // which is reported.
            fs::create_directories(spool_dir, ec);
            temp_path = spool_dir / ("upload-" + common::random_hex12() + ".part");
            // Registered before the file is opened, so it is removed even if opening or writing
            // fails.
            temps->paths.push_back(temp_path);
            out.open(temp_path, std::ios::binary | std::ios::trunc);
            if (!out) {
                throw common::IoError("no se pudo crear el archivo temporal de la subida: " + temp_path.string());
            }
        }
        // Stores the first n bytes of the buffer but leaves them there; the caller erases them
        // afterwards.
        auto emit = [&](std::size_t n) {
            if (n == 0) return;
            size += n;
            if (filename) {
                out.write(in.buf.data(), static_cast<std::streamsize>(n));
            } else {
                // Checked before appending, so the value never grows past the limit. File parts
                // have no such limit here.
                if (value.size() + n > kMaxFieldBytes) refuse(kFieldTooLarge);
                value.append(in.buf.data(), n);
            }
        };
        for (;;) {
            pos = in.buf.find(delim);
            if (pos != std::string::npos) {
                emit(pos);
                in.buf.erase(0, pos + delim.size());
                break;
            }
            // The tail could be the start of a delimiter, so it stays until more bytes arrive.
            // With boundary "abc" the delimiter has 7 bytes and 6 are kept: of 65536 buffered
            // bytes, 65530 are emitted.
            const std::size_t keep = delim.size() - 1;
            if (in.buf.size() > keep) {
                const std::size_t n = in.buf.size() - keep;
                emit(n);
                in.buf.erase(0, n);
            }
            if (!in.fill()) refuse(kBrokenForm);
        }
        if (filename) {
            out.close();
            // Stream errors are sticky and close() flushes, so this one test catches a failure in
            // any earlier write as well as in the last one.
            if (!out) {
                throw common::IoError("no se pudo escribir el archivo temporal de la subida: " + temp_path.string());
            }
            form.files.push_back(UploadedFile{*name, *filename, part_type, temp_path, size});
        } else {
            form.fields.emplace_back(*name, std::move(value));
        }
    }
    // A throw here discards the form and, with it, the temporary files.
    refuse_text_that_is_not_utf8(form);
    return form;
}

std::filesystem::path store_upload(const UploadedFile& file, const std::filesystem::path& dir,
                                   std::string_view fixed_name) {
    // Rejects separators and the like before the name is joined to dir; a bad name is a caller's
    // mistake, hence not an HttpError.
    if (!common::is_plain_name(fixed_name)) {
        throw std::invalid_argument("upload target must be a plain file name");
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        throw common::IoError("no se pudo crear la carpeta de destino: " + dir.string());
    }
    const fs::path target = dir / std::string(fixed_name);
    // Any failure of this rename, whatever its cause, leads to the copy below.
    fs::rename(file.temp_path, target, ec);
    if (!ec) return target;

    // Another file system: copy beside the target first so the target only ever appears whole.
    const fs::path staged = dir / ("." + std::string(fixed_name) + "." + common::random_hex12() + ".tmp");
    fs::copy_file(file.temp_path, staged, fs::copy_options::overwrite_existing, ec);
    // staged lies in the same folder as target, so this rename does not cross file systems.
    if (!ec) fs::rename(staged, target, ec);
    if (ec) {
        // A separate error_code, so the result of the clean-up does not replace the one that led
        // here.
        std::error_code ignored;
        fs::remove(staged, ignored);
        throw common::IoError("no se pudo guardar el archivo subido: " + target.string());
    }
    // The target is already complete, so a failed removal is not reported; the form's cleanup
    // tries again.
    fs::remove(file.temp_path, ec);
    return target;
}

}  // namespace corvane::http
