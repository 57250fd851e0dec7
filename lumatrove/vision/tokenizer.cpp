// The byte-pair tokenizer.
#include "lumatrove/vision/tokenizer.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::vision {

namespace {

// Alternatives are tried left to right at each position, so the two markers and the contractions
// must come before the letter and symbol runs that would otherwise split them. Digits match one at
// a time, and whitespace matches nothing, so it only separates words. "it's 42!" gives "it", "'s",
// "4", "2", "!".
constexpr const char* kWordPattern =
    R"(<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+)";
// Glued to the last symbol of a word, so a piece that ends a word gets a different vocabulary
// entry from the same letters inside one.
constexpr const char* kEndOfWord = "</w>";

// Encodes one code point as one to four UTF-8 bytes, chosen by range. Surrogates and values past
// U+10FFFF are not checked here; numeric_reference() replaces them before it calls. U+0100 gives
// 0xc4 0x80: 0x100 >> 6 is 4, and the low six bits are 0.
std::string utf8_of(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
  return out;
}

// Printable bytes stand for themselves; the others map to code points from 256 up, so every
// byte has a visible, non-space stand-in.
std::vector<std::string> make_byte_encoder() {
  std::vector<int> printable(256, 0);
  // The three ranges hold 94, 12 and 82 bytes, 188 in all. They leave out the controls, the space,
  // 0x7f to 0xa0 and the soft hyphen 0xad, and byte_vocabulary() repeats the same ranges, so a
  // change to one needs the same change in the other.
  for (int b = '!'; b <= '~'; ++b) printable[b] = 1;
  for (int b = 0xa1; b <= 0xac; ++b) printable[b] = 1;
  for (int b = 0xae; b <= 0xff; ++b) printable[b] = 1;
  std::vector<std::string> table(256);
  char32_t next = 256;
  // The counter advances only for bytes without a printable form, so the 68 of them take 256 to
  // 323 in byte order. The space, byte 32, comes after 32 other remapped bytes and becomes U+0120.
  for (int b = 0; b < 256; ++b) table[b] = utf8_of(printable[b] ? char32_t(b) : next++);
  return table;
}

// The table in code-point order of the stand-ins' bytes as the vocabulary lists them: printable
// bytes first (in byte order), then the remapped ones.
std::vector<std::string> byte_vocabulary(const std::vector<std::string>& table) {
  // Positions in the returned list become token ids, so this order is part of the vocabulary and
  // cannot change without shifting ids. '!' lands at 0, 'a' at 64 (97 - 33), and the space at 220
  // (188 printable bytes, then 32 remapped ones before it).
  std::vector<std::string> printable, remapped;
  for (int b = 0; b < 256; ++b) {
    const bool is_printable = (b >= '!' && b <= '~') || (b >= 0xa1 && b <= 0xac) || b >= 0xae;
    (is_printable ? printable : remapped).push_back(table[b]);
  }
  printable.insert(printable.end(), remapped.begin(), remapped.end());
  return printable;
}

// Splits a UTF-8 text into its characters.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

// The name is stored without "&" and ";" and is case-sensitive: "Dagger" and "dagger" are
// different characters.
struct NamedEntity {
  std::string_view name;
  char32_t code_point;
  bool without_semicolon;  // a legacy name also recognised without its ";"
};

// The named character references of HTML 4 with HTML5's "apos" and upper-case aliases; the
// Latin-1 ones and the markup characters are also read without their semicolon, as browsers do.
constexpr NamedEntity kNamedEntities[] = {
    {"nbsp", 160, true},      {"iexcl", 161, true},    {"cent", 162, true},
    {"pound", 163, true},     {"curren", 164, true},   {"yen", 165, true},
    {"brvbar", 166, true},    {"sect", 167, true},     {"uml", 168, true},
    {"copy", 169, true},      {"ordf", 170, true},     {"laquo", 171, true},
    {"not", 172, true},       {"shy", 173, true},      {"reg", 174, true},
    {"macr", 175, true},      {"deg", 176, true},      {"plusmn", 177, true},
    {"sup2", 178, true},      {"sup3", 179, true},     {"acute", 180, true},
    {"micro", 181, true},     {"para", 182, true},     {"middot", 183, true},
    {"cedil", 184, true},     {"sup1", 185, true},     {"ordm", 186, true},
    {"raquo", 187, true},     {"frac14", 188, true},   {"frac12", 189, true},
    {"frac34", 190, true},    {"iquest", 191, true},   {"Agrave", 192, true},
    {"Aacute", 193, true},    {"Acirc", 194, true},    {"Atilde", 195, true},
    {"Auml", 196, true},      {"Aring", 197, true},    {"AElig", 198, true},
    {"Ccedil", 199, true},    {"Egrave", 200, true},   {"Eacute", 201, true},
    {"Ecirc", 202, true},     {"Euml", 203, true},     {"Igrave", 204, true},
    {"Iacute", 205, true},    {"Icirc", 206, true},    {"Iuml", 207, true},
    {"ETH", 208, true},       {"Ntilde", 209, true},   {"Ograve", 210, true},
    {"Oacute", 211, true},    {"Ocirc", 212, true},    {"Otilde", 213, true},
    {"Ouml", 214, true},      {"times", 215, true},    {"Oslash", 216, true},
    {"Ugrave", 217, true},    {"Uacute", 218, true},   {"Ucirc", 219, true},
    {"Uuml", 220, true},      {"Yacute", 221, true},   {"THORN", 222, true},
    {"szlig", 223, true},     {"agrave", 224, true},   {"aacute", 225, true},
    {"acirc", 226, true},     {"atilde", 227, true},   {"auml", 228, true},
    {"aring", 229, true},     {"aelig", 230, true},    {"ccedil", 231, true},
    {"egrave", 232, true},    {"eacute", 233, true},   {"ecirc", 234, true},
    {"euml", 235, true},      {"igrave", 236, true},   {"iacute", 237, true},
    {"icirc", 238, true},     {"iuml", 239, true},     {"eth", 240, true},
    {"ntilde", 241, true},    {"ograve", 242, true},   {"oacute", 243, true},
    {"ocirc", 244, true},     {"otilde", 245, true},   {"ouml", 246, true},
    {"divide", 247, true},    {"oslash", 248, true},   {"ugrave", 249, true},
    {"uacute", 250, true},    {"ucirc", 251, true},    {"uuml", 252, true},
    {"yacute", 253, true},    {"thorn", 254, true},    {"yuml", 255, true},
    {"quot", 34, true},       {"amp", 38, true},       {"lt", 60, true},
    {"gt", 62, true},         {"QUOT", 34, true},      {"AMP", 38, true},
    {"LT", 60, true},         {"GT", 62, true},        {"COPY", 169, true},
    {"REG", 174, true},       {"apos", 39, false},     {"OElig", 338, false},
    {"oelig", 339, false},    {"Scaron", 352, false},  {"scaron", 353, false},
    {"Yuml", 376, false},     {"fnof", 402, false},    {"circ", 710, false},
    {"tilde", 732, false},    {"Alpha", 913, false},   {"Beta", 914, false},
    {"Gamma", 915, false},    {"Delta", 916, false},   {"Epsilon", 917, false},
    {"Zeta", 918, false},     {"Eta", 919, false},     {"Theta", 920, false},
    {"Iota", 921, false},     {"Kappa", 922, false},   {"Lambda", 923, false},
    {"Mu", 924, false},       {"Nu", 925, false},      {"Xi", 926, false},
    {"Omicron", 927, false},  {"Pi", 928, false},      {"Rho", 929, false},
    {"Sigma", 931, false},    {"Tau", 932, false},     {"Upsilon", 933, false},
    {"Phi", 934, false},      {"Chi", 935, false},     {"Psi", 936, false},
    {"Omega", 937, false},    {"alpha", 945, false},   {"beta", 946, false},
    {"gamma", 947, false},    {"delta", 948, false},   {"epsilon", 949, false},
    {"zeta", 950, false},     {"eta", 951, false},     {"theta", 952, false},
    {"iota", 953, false},     {"kappa", 954, false},   {"lambda", 955, false},
    {"mu", 956, false},       {"nu", 957, false},      {"xi", 958, false},
    {"omicron", 959, false},  {"pi", 960, false},      {"rho", 961, false},
    {"sigmaf", 962, false},   {"sigma", 963, false},   {"tau", 964, false},
    {"upsilon", 965, false},  {"phi", 966, false},     {"chi", 967, false},
    {"psi", 968, false},      {"omega", 969, false},   {"thetasym", 977, false},
    {"upsih", 978, false},    {"piv", 982, false},     {"ensp", 8194, false},
    {"emsp", 8195, false},    {"thinsp", 8201, false}, {"zwnj", 8204, false},
    {"zwj", 8205, false},     {"lrm", 8206, false},    {"rlm", 8207, false},
    {"ndash", 8211, false},   {"mdash", 8212, false},  {"lsquo", 8216, false},
    {"rsquo", 8217, false},   {"sbquo", 8218, false},  {"ldquo", 8220, false},
    {"rdquo", 8221, false},   {"bdquo", 8222, false},  {"dagger", 8224, false},
    {"Dagger", 8225, false},  {"bull", 8226, false},   {"hellip", 8230, false},
    {"permil", 8240, false},  {"prime", 8242, false},  {"Prime", 8243, false},
    {"lsaquo", 8249, false},  {"rsaquo", 8250, false}, {"oline", 8254, false},
    {"frasl", 8260, false},   {"euro", 8364, false},   {"image", 8465, false},
    {"weierp", 8472, false},  {"real", 8476, false},   {"trade", 8482, false},
    {"alefsym", 8501, false}, {"larr", 8592, false},   {"uarr", 8593, false},
    {"rarr", 8594, false},    {"darr", 8595, false},   {"harr", 8596, false},
    {"crarr", 8629, false},   {"lArr", 8656, false},   {"uArr", 8657, false},
    {"rArr", 8658, false},    {"dArr", 8659, false},   {"hArr", 8660, false},
    {"forall", 8704, false},  {"part", 8706, false},   {"exist", 8707, false},
    {"empty", 8709, false},   {"nabla", 8711, false},  {"isin", 8712, false},
    {"notin", 8713, false},   {"ni", 8715, false},     {"prod", 8719, false},
    {"sum", 8721, false},     {"minus", 8722, false},  {"lowast", 8727, false},
    {"radic", 8730, false},   {"prop", 8733, false},   {"infin", 8734, false},
    {"ang", 8736, false},     {"and", 8743, false},    {"or", 8744, false},
    {"cap", 8745, false},     {"cup", 8746, false},    {"int", 8747, false},
    {"there4", 8756, false},  {"sim", 8764, false},    {"cong", 8773, false},
    {"asymp", 8776, false},   {"ne", 8800, false},     {"equiv", 8801, false},
    {"le", 8804, false},      {"ge", 8805, false},     {"sub", 8834, false},
    {"sup", 8835, false},     {"nsub", 8836, false},   {"sube", 8838, false},
    {"supe", 8839, false},    {"oplus", 8853, false},  {"otimes", 8855, false},
    {"perp", 8869, false},    {"sdot", 8901, false},   {"lceil", 8968, false},
    {"rceil", 8969, false},   {"lfloor", 8970, false}, {"rfloor", 8971, false},
    {"lang", 10216, false},   {"rang", 10217, false},  {"loz", 9674, false},
    {"spades", 9824, false},  {"clubs", 9827, false},  {"hearts", 9829, false},
    {"diams", 9830, false},
};

const NamedEntity* find_entity(std::string_view name) {
  // Built once, on the first call, under the language's thread-safe initialisation of local
  // statics. Its keys and pointers refer to the constant table and its string literals, which live
  // as long as the program, so returned pointers stay valid.
  static const std::unordered_map<std::string_view, const NamedEntity*> by_name = [] {
    std::unordered_map<std::string_view, const NamedEntity*> map;
    for (const NamedEntity& entity : kNamedEntities) map.emplace(entity.name, &entity);
    return map;
  }();
  const auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

// Numeric references to C1 controls name the Windows-1252 characters of those bytes (the five
// bytes it leaves undefined stay themselves).
constexpr char32_t kWindows1252[32] = {
    0x20ac, 0x81,   0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8d,   0x017d, 0x8f,   0x90,   0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x9d,   0x017e, 0x0178};

// The text of a numeric reference: U+FFFD for NUL, surrogates and values past U+10FFFF, nothing
// for the other control characters and non-characters.
std::string numeric_reference(char32_t cp) {
  // The range test has to come first, since utf8_of() would encode surrogates and oversized values
  // as they are.
  if (cp == 0 || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return utf8_of(0xfffd);
  if (cp == 0x0d) return "\r";
  // Example: "&#150;" is 0x96, index 22 of the table, which gives U+2013, the en dash.
  if (cp >= 0x80 && cp <= 0x9f) return utf8_of(kWindows1252[cp - 0x80]);
  // The last mask test catches the final two code points of each plane, such as U+FFFE and
  // U+1FFFF. Tab, line feed and form feed are absent from these ranges and so pass through to the
  // plain encoding below.
  if ((cp >= 0x01 && cp <= 0x08) || cp == 0x0b || (cp >= 0x0e && cp <= 0x1f) || cp == 0x7f ||
      (cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe) {
    return {};
  }
  return utf8_of(cp);
}

bool is_digit_of(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Decodes HTML character references as the HTML standard reads them in text: decimal and
// hexadecimal references with or without their ";", named references with it, and legacy names
// without it (the longest such name that starts the run, the rest kept). Anything else, a bare
// "&" included, stays as it is.
std::string html_unescape(std::string_view text) {
  // Works in a single pass from one "&" to the next, copying the text between them. Decoded output
  // is not scanned again, so "&amp;lt;" becomes "&lt;" here and needs a second call to become "<".
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    // An "&" as the last character has nothing to start a reference, so it is copied with the
    // rest. Past this test text[at] is known to exist.
    if (amp == std::string_view::npos || amp + 1 >= text.size()) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    std::size_t at = amp + 1;
    if (text[at] == '#') {
      const bool hex = at + 1 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X');
      // Skips "#" or "#x" to the first possible digit. If end is still here after the loop, no
      // digits were found.
      std::size_t digit = at + (hex ? 2 : 1);
      std::size_t end = digit;
      char32_t cp = 0;
      while (end < text.size() && is_digit_of(text[end], hex)) {
        const char c = text[end];
        // Setting bit 0x20 lower-cases a letter, so 'F' and 'f' both give 15. is_digit_of() has
        // already limited the character to valid digits of the base.
        const unsigned value = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        // The largest value that is still multiplied is 0x10ffff, and times 16 plus 15 that is
        // 0x10fffff, well within 32 bits. Later digits are consumed but no longer change the
        // number, which stays out of range and turns into U+FFFD.
        if (cp <= 0x10ffff) cp = cp * (hex ? 16 : 10) + value;  // saturates past the range
        ++end;
      }
      if (end == digit) {  // "&#" or "&#x" without digits
        out.push_back('&');
        // Resumes at the "#", not after it, so the characters that followed the "&" are copied as
        // ordinary text.
        i = at;
        continue;
      }
      if (end < text.size() && text[end] == ';') ++end;
      out += numeric_reference(cp);
      i = end;
      continue;
    }
    // A run of up to 32 characters that cannot end a reference name, then an optional ";".
    std::size_t end = at;
    // The limit counts characters, not bytes: after each lead byte the inner loop steps over its
    // continuation bytes, so the run does not end in the middle of a UTF-8 sequence.
    for (int chars = 0; end < text.size() && chars < 32; ++chars) {
      const char c = text[end];
      if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' ||
          c == ';') {
        break;
      }
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
    }
    const std::string_view name = text.substr(at, end - at);
    const bool semicolon = end < text.size() && text[end] == ';';
    // Reached for input such as "& b", "&;" or "&&". Only the first "&" is emitted, so a second
    // one is still examined as the start of its own reference.
    if (name.empty()) {
      out.push_back('&');
      i = at;
      continue;
    }
    // The whole run is tried before its prefixes, so "&notin;" is the single character U+2209 and
    // not "¬" followed by "in;".
    if (const NamedEntity* entity = find_entity(name);
        entity && (semicolon || entity->without_semicolon)) {
      out += utf8_of(entity->code_point);
      i = end + (semicolon ? 1 : 0);
      continue;
    }
    // The longest legacy name that is a proper prefix of the run (its ";" counted in).
    const std::size_t run = name.size() + (semicolon ? 1 : 0);
    bool replaced = false;
    // Goes from long to short so the longest legacy name wins, and stops at two letters, the
    // length of the shortest names ("lt", "gt"). For "&notit;" it tries "notit" and "noti", then
    // finds "not"; the output is "¬" and scanning resumes at "it;".
    for (std::size_t len = std::min(run - 1, name.size()); len >= 2; --len) {
      const NamedEntity* entity = find_entity(name.substr(0, len));
      if (entity && entity->without_semicolon) {
        out += utf8_of(entity->code_point);
        i = at + len;
        replaced = true;
        break;
      }
    }
    // Only the "&" is emitted. The run itself holds no "&", so the next search copies it unchanged
    // and moves on.
    if (!replaced) {
      out.push_back('&');
      i = at;
    }
  }
  return out;
}

std::string read_merges_file(const fs::path& path) {
  // gzread passes plain files through unchanged.
  gzFile file = gzopen(path.c_str(), "rb");
  // errno is read straight after the failed open, before another library call can overwrite it.
  if (!file) throw OsError("cannot open " + path.string() + ": " + std::strerror(errno));
  std::string text;
  char buffer[65536];
  int n = 0;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  // The error state must be taken before gzclose(), and the message copied, because zlib's text
  // belongs to the open handle. Checking it as well as n matters: a compressed file cut short can
  // return its data and end with 0, the fault showing only in the error code.
  int error = Z_OK;
  const char* message = gzerror(file, &error);
  const std::string reason = message ? message : "";
  gzclose(file);
  if (n < 0 || (error != Z_OK && error != Z_STREAM_END)) {
    throw OsError("cannot read " + path.string() + ": " + reason);
  }
  return text;
}

}  // namespace

// Brings text to the form the word pattern is run on. "&amp;lt;B&amp;gt;" becomes "&lt;B&gt;"
// after the first decoding, "<B>" after the second and "<b>" at the end.
std::string clean_text(std::string_view text) {
  // Entities decoded twice undo text escaped twice; composed forms then give one token sequence
  // whatever normalisation the text arrived in.
  const std::string unescaped = html_unescape(html_unescape(text));
  const std::string composed = util::normalize(unescaped, util::NormalForm::NFC);
  // Runs after the decoding because a reference such as "&#10;" can itself produce whitespace.
  // Each run shrinks to one space before trimming.
  const std::string spaced = util::cached_regex(R"(\s+)").replace_all(composed, " ");
  return util::to_lower(util::trim(spaced));
}

BpeTokenizer::BpeTokenizer(std::string_view merges_text) : byte_encoder_(make_byte_encoder()) {
  std::vector<std::pair<std::string, std::string>> merges;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  // A last line without a newline is still read: eol becomes the text size, and pos then goes one
  // past it, which ends the loop.
  while (pos <= merges_text.size() && merges.size() < kMaxMerges) {
    std::size_t eol = merges_text.find('\n', pos);
    if (eol == std::string_view::npos) eol = merges_text.size();
    std::string_view line = merges_text.substr(pos, eol - pos);
    pos = eol + 1;
    // The first line is dropped whatever it holds, so a file without a header would lose its first
    // merge.
    if (line_no++ == 0) continue;  // the header line
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    // Skipped lines take no rank, so blank lines in the file do not shift the ids of the merges
    // after them.
    if (line.empty() || space == std::string_view::npos) {
      if (pos > merges_text.size()) break;
      continue;
    }
    merges.emplace_back(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
  }
  // Also reached when the text is empty or holds only its header.
  if (merges.empty()) throw ValueError("the tokenizer's merges file holds no merges");
  std::vector<std::string> vocab = byte_vocabulary(byte_encoder_);
  // The count is fixed before the loop because vocab grows inside it. 'a' at position 64 gets its
  // end-of-word twin at 64 + 256 = 320.
  const std::size_t bytes = vocab.size();
  for (std::size_t i = 0; i < bytes; ++i) vocab.push_back(vocab[i] + kEndOfWord);
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    vocab.push_back(merges[rank].first + merges[rank].second);
    // The rank is the merge's place in the file, and lower ranks are applied first. A space can
    // join the two halves without ambiguity, since the byte table maps the space itself to U+0120.
    // A pair listed twice keeps its first, lower rank.
    ranks_.emplace(merges[rank].first + " " + merges[rank].second, rank);
  }
  vocab.push_back(kStartOfText);
  vocab.push_back(kEndOfText);
  for (std::size_t id = 0; id < vocab.size(); ++id) {
    // emplace() leaves an existing key alone, so when two merges spell the same string the lower
    // id is the one encode() produces, while the decoder keeps both positions.
    encoder_.emplace(vocab[id], static_cast<std::int64_t>(id));
  }
  // vocab is emptied here, so this has to follow the loop that reads it.
  decoder_ = std::move(vocab);
  start_id_ = encoder_.at(kStartOfText);
  end_id_ = encoder_.at(kEndOfText);
  // The markers written in a text stay whole tokens.
  cache_->words.emplace(kStartOfText, std::vector<std::string>{kStartOfText});
  // bpe() consults the cache before it splits a word, so these seeded entries come back as one
  // piece without the end-of-word mark.
  cache_->words.emplace(kEndOfText, std::vector<std::string>{kEndOfText});
}

// Takes a gzip-compressed or a plain merges file. Read failures surface as OsError, a file without
// merges as ValueError.
BpeTokenizer BpeTokenizer::from_file(const fs::path& path) {
  return BpeTokenizer(read_merges_file(path));
}

// Splits one byte-mapped word into characters and keeps joining the adjacent pair with the lowest
// rank until no pair is a known merge. With "l o" at rank 0 and "lo w</w>" at rank 1, "low" goes
// from l, o, w</w> to lo, w</w> to low</w>.
std::vector<std::string> BpeTokenizer::bpe(const std::string& token) const {
  {
    // The lock covers the lookup only and is released before the merging. Two threads may
    // therefore work out the same new word at once; both get the same result and the second
    // insertion changes nothing.
    std::lock_guard lock(cache_->mu);
    if (auto it = cache_->words.find(token); it != cache_->words.end()) return it->second;
  }
  std::vector<std::string> word = characters(token);
  if (word.empty()) return {};
  // The mark joins the last character instead of standing as its own symbol, since the merges and
  // the vocabulary hold it attached.
  word.back() += kEndOfWord;
  while (word.size() > 1) {
    // The maximum value stands for "no known pair" and ends the outer loop below.
    std::size_t best_rank = std::numeric_limits<std::size_t>::max();
    std::size_t best = 0;
    for (std::size_t i = 0; i + 1 < word.size(); ++i) {
      const auto it = ranks_.find(word[i] + " " + word[i + 1]);
      // The strict comparison keeps the leftmost position among equal ranks.
      if (it != ranks_.end() && it->second < best_rank) {
        best_rank = it->second;
        best = i;
      }
    }
    if (best_rank == std::numeric_limits<std::size_t>::max()) break;
    const std::string left = word[best], right = word[best + 1];
    std::vector<std::string> merged;
    // Replaces the chosen pair wherever it occurs, left to right and without overlap: a, a, a with
    // the pair (a, a) becomes aa, a. At least one pair is joined per round, so the word shrinks
    // and the outer loop must end.
    for (std::size_t i = 0; i < word.size();) {
      if (i + 1 < word.size() && word[i] == left && word[i + 1] == right) {
        merged.push_back(left + right);
        i += 2;
      } else {
        merged.push_back(word[i]);
        ++i;
      }
    }
    word = std::move(merged);
  }
  std::lock_guard lock(cache_->mu);
  // Bounds the memory used by the cache. Once it is full, stored words keep being served and new
  // ones are worked out on each call.
  if (cache_->words.size() < 100000) cache_->words.emplace(token, word);
  return word;
}

// Returns the ids of the text alone, without the start and end markers that tokenize() adds. Text
// that is empty after cleaning gives an empty list.
std::vector<std::int64_t> BpeTokenizer::encode(std::string_view text) const {
  std::vector<std::int64_t> ids;
  const std::string cleaned = clean_text(text);
  for (const util::RegexMatch& match :
       util::cached_regex(kWordPattern, util::kRegexCaseless).find_all(cleaned)) {
    std::string mapped;
    for (unsigned char byte : match.str()) mapped += byte_encoder_[byte];
    for (const std::string& piece : bpe(mapped)) {
      const auto it = encoder_.find(piece);
      // Every single byte and byte+</w> is in the vocabulary, so a piece is always found.
      if (it != encoder_.end()) ids.push_back(it->second);
    }
  }
  return ids;
}

// Returns exactly max(context_length, 2) ids: start marker, text, end marker, then padding.
std::vector<std::int64_t> BpeTokenizer::tokenize(std::string_view text, int context_length) const {
  std::vector<std::int64_t> tokens{start_id_};
  const std::vector<std::int64_t> body = encode(text);
  tokens.insert(tokens.end(), body.begin(), body.end());
  tokens.push_back(end_id_);
  // The minimum of 2 leaves room for both markers, and applying it before the cast keeps a
  // negative length from turning into a huge size.
  const std::size_t length = static_cast<std::size_t>(std::max(context_length, 2));
  if (tokens.size() > length) {
    // Cuts the text to fit and puts the end marker over the last id kept. With length 4 and five
    // text ids, the result is start, first, second, end.
    tokens.resize(length);
    tokens.back() = end_id_;
  }
  // Pads with 0, which is also the id of "!" in the vocabulary, so padding is told apart by its
  // place after the end marker and not by its value. With length 6 and two text ids, two zeros
  // follow the end marker.
  tokens.resize(length, 0);
  return tokens;
}

}  // namespace lumatrove::vision
