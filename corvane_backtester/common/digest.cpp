/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for bytes in memory and piece by
 * piece for files. Both paths end in the same hex conversion, so equal content gives equal text.
 * The file path holds its descriptor and digest context in owning objects, which release them on
 * each return or throw.
 */
#include "corvane_backtester/common/digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/utf8.hpp"

namespace corvane::common {

namespace {

std::string hex_of(const unsigned char* digest, unsigned int length) {
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) detail::append_hex(hex, digest[i], 2);
    return hex;
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Closes on scope exit. It must be built only from a valid descriptor and not copied, or the same
// number would be closed twice.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Failure here is a plain std::runtime_error, not the IoError that file_sha256_hex throws.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("no se pudo calcular la suma SHA-256");
    return hex_of(digest, length);
}

std::string file_sha256_hex(const std::filesystem::path& file) {
    const std::string unreadable = "no se pudo leer el archivo " + file.string();
    // Without O_NONBLOCK, opening a pipe would wait for a writer.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw IoError(unreadable);
    const FdCloser closer{fd};
    struct stat st {};
    // The type is checked on the open descriptor rather than the path, so the file examined is the
    // one read even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw IoError(unreadable);
    const std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw IoError("no se pudo calcular la suma SHA-256");
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // Only zero means the end; a short read is hashed as it is and the loop goes on. An empty
        // file yields the digest of no bytes.
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            throw IoError(unreadable);
        }
        if (EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(got)) != 1) {
            throw IoError("no se pudo calcular la suma SHA-256");
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) throw IoError("no se pudo calcular la suma SHA-256");
    return hex_of(digest, length);
}

}  // namespace corvane::common
