// ICU-backed Unicode normalisation and case mapping, and ASCII case mapping.
#include "lumatrove/util/unicode.h"

#include <limits>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/utf8.h"

namespace lumatrove::util {
namespace {

// Runs UTF-8 text through ICU by converting it to UTF-16, applying one ICU operation and
// converting back. Mark removal and digit parsing instead decode to code points with utf8_to_u32
// and ask ICU about each, while the two ASCII mappings work on bytes alone. Results can differ
// from the input in length, so offsets into the input do not carry over.
icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The instances are ICU's own shared, immutable singletons: callers borrow the reference and must
// not delete it.
const icu::Normalizer2& normalizer(NormalForm form) {
  // ICU calls return at once when the status they are given already holds a failure, so it has to
  // start as U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalForm::NFC:
      n = icu::Normalizer2::getNFCInstance(status);
      break;
    case NormalForm::NFD:
      n = icu::Normalizer2::getNFDInstance(status);
      break;
    case NormalForm::NFKC:
      n = icu::Normalizer2::getNFKCInstance(status);
      break;
    case NormalForm::NFKD:
      n = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  if (U_FAILURE(status) || n == nullptr) {
    throw RuntimeError(std::string("Unicode normaliser unavailable: ") + u_errorName(status));
  }
  return *n;
}

}  // namespace

std::string normalize(std::string_view text, NormalForm form) {
  // Empty text returns before ICU's normalisation data is needed, so it cannot throw for a missing
  // normaliser.
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = normalizer(form).normalize(from_utf8(text), status);
  if (U_FAILURE(status)) {
    throw RuntimeError(std::string("Unicode normalisation failed: ") + u_errorName(status));
  }
  return to_utf8(out);
}

std::string nfkd(std::string_view text) {
  return normalize(text, NormalForm::NFKD);
}

bool is_combining_mark(char32_t cp) {
  return u_getCombiningClass(static_cast<UChar32>(cp)) != 0;
}

// Drops only marks that stand as their own code points. A precomposed "é" (U+00E9) has combining
// class 0 and stays, whereas "e" + U+0301 loses its accent.
std::string remove_combining_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : utf8_to_u32(text)) {
    if (!is_combining_mark(cp)) append_utf8(out, cp);
  }
  return out;
}

std::string case_fold(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  // The default folding leaves out the special Turkic mappings, so "I" folds to "i" everywhere.
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return to_utf8(s);
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  // The root locale keeps the result independent of the machine's settings: under Turkish rules
  // "I" would lower to a dotless "ı".
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  s.toUpper(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences lie outside A to Z whether char is signed or not, so
    // they pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::int64_t> parse_decimal_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (char32_t cp : utf8_to_u32(digits)) {
    // The category test refuses superscripts and Roman numerals, and also the U+FFFD that an
    // invalid byte decodes to. Digits of different scripts may be mixed.
    if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    const int d = u_charDigitValue(static_cast<UChar32>(cp));
    // Tests before multiplying, since signed overflow is undefined. With value 922337203685477580
    // a next digit 7 still fits (the 64-bit maximum), but for 8 the bound drops to
    // 922337203685477579 and the number is refused.
    if (d < 0 || value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace lumatrove::util
