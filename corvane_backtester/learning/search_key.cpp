// The glossary search key through ICU: full case folding, NFKD, then every combining mark
// (general category M) removed.

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <stdexcept>

#include "corvane_backtester/learning/service.hpp"

namespace corvane::learning {

std::string search_key(std::string_view text) {
    icu::UnicodeString folded =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Folding comes before decomposition, so a letter is already in its folded case when its mark
    // splits off: "Índice" becomes "índice", then i, a combining accent and "ndice", and ends as
    // "indice".
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("normalización Unicode no disponible");
    const icu::UnicodeString decomposed = nfkd->normalize(folded, status);
    if (U_FAILURE(status)) throw std::runtime_error("normalización Unicode no disponible");
    icu::UnicodeString kept;
    for (int32_t i = 0; i < decomposed.length();) {
        // char32At gives a whole code point even where it takes two UTF-16 units, so the index
        // moves by U16_LENGTH; a fixed step of 1 would land inside the pair.
        const UChar32 c = decomposed.char32At(i);
        if ((U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) kept.append(c);
        i += U16_LENGTH(c);
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

}  // namespace corvane::learning
