#include "corvane_backtester/common/digest.hpp"

#include <stdexcept>

#include <openssl/evp.h>

#include "corvane_backtester/common/utf8.hpp"

namespace corvane::common {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("no se pudo calcular la suma SHA-256");
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) detail::append_hex(hex, digest[i], 2);
    return hex;
}

}  // namespace corvane::common
