// Extractor of plain-text, Markdown, HTML, XML, JSON, source-code, tabular and configuration files.
#include "lumatrove/extractors/text_document.h"

#include <gumbo.h>

#include <vector>

#include "lumatrove/extractors/text_utils.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/text.h"

namespace lumatrove::extractors {

namespace {

constexpr std::size_t kMaxTitleChars = 80;

// Lines as Python's splitlines would give them for "\n"-only text: a final newline opens no line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the caller's buffer must outlive the result. Empty lines are
  // kept: "a\n\nb" gives "a", "" and "b", which is how a blank second line can be recognised
  // later.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Decodes the character references of the tag-stripping fallback: numeric ones and the few
// named ones that plain text commonly carries.
std::string decode_references(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::size_t semi = text.find(';', i + 1);
    // The semicolon may stand at most 12 bytes after the ampersand, so a stray "&" in prose is not
    // paired with a distant ";". The ampersand alone is emitted here and the following characters
    // are copied by later rounds.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    const std::string_view name = text.substr(i + 1, semi - i - 1);
    bool done = false;
    if (name.size() > 1 && name.starts_with('#')) {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      char32_t cp = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int v = c >= '0' && c <= '9'          ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        // Testing the running value before each multiplication keeps it far from 32-bit overflow
        // however many digits follow. The last digit can still carry it past 0x10FFFF, hence the
        // second range test below.
        if (v < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        // For "&#x41;" the digits 4 and 1 give 4, then 4 * 16 + 1 = 65, the letter A.
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
      }
      if (ok) {
        // Zero, surrogates and values beyond Unicode have no valid UTF-8 form and become the
        // replacement character.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        util::append_utf8(out, cp);
        done = true;
      }
    } else {
      for (const auto& [entity, value] : kNamed) {
        if (name == entity) {
          out += value;
          done = true;
          break;
        }
      }
    }
    if (done) {
      // Jumping to the semicolon means output is never decoded again: "&amp;lt;" becomes "&lt;",
      // not "<". An unknown name such as "&foo;" takes the other branch and stays as written.
      i = semi;
    } else {
      out += '&';
    }
  }
  return out;
}

// Used when the parser returns no tree. Each tag turns into a space so that words on both sides
// stay apart, and a "<" with no later ">" is kept as text. References are decoded only after the
// tags are gone; otherwise "&lt;b&gt;" would turn into a tag and vanish.
std::string strip_tags_fallback(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '<') {
      const std::size_t close = html.find('>', i + 1);
      if (close != std::string_view::npos) {
        out += ' ';
        i = close;
        continue;
      }
    }
    out += html[i];
  }
  return collapse_space(decode_references(out));
}

}  // namespace

std::string read_text_prefix(const std::string& path, std::int64_t cap) {
  return read_text_prefix(util::open_regular_file(path), cap);
}

std::string read_text_prefix(const util::FileDescriptor& fd, std::int64_t cap) {
  // `cap` bounds the bytes read here and the characters kept at the end. A character takes at
  // least one byte, so multi-byte text reaches the byte bound first and yields fewer than `cap`
  // characters.
  const std::string bytes = fd.read_at_most(static_cast<std::size_t>(cap) + 1);

  std::string_view raw = bytes;
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  std::string decoded = util::decode_utf8_replacing(raw);
  // Line ends become "\n"; most files have no "\r" and keep their text as it is.
  const std::size_t cr = decoded.find('\r');
  if (cr == std::string::npos) return cut_chars(decoded, cap);
  // Both "\r\n" and a lone "\r" count as one line end: "a\r\nb\rc" becomes "a\nb\nc". The line
  // splitter and the title rules rely on this, as they look for "\n" only.
  std::string text;
  text.reserve(decoded.size());
  text.append(decoded, 0, cr);
  for (std::size_t i = cr; i < decoded.size(); ++i) {
    if (decoded[i] == '\r') {
      text += '\n';
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      text += decoded[i];
    }
  }
  return cut_chars(text, cap);
}

std::string html_visible_text(std::string_view html) {
  // Parse errors are not recorded: each record copies the open-element stack, so a page of
  // thousands of unclosed tags would cost time and memory quadratic in its size.
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (output == nullptr) return strip_tags_fallback(html);
  std::string joined;
  // Depth-first in document order with an explicit stack: hostile nesting must not exhaust ours.
  std::vector<const GumboNode*> stack{output->document};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        // Text of neighbouring nodes is separated even inside a word: "<b>a</b>b" gives "a b".
        // Surplus spaces are collapsed at the end.
        if (!joined.empty()) joined += ' ';
        joined += node->v.text.text;
        break;
      case GUMBO_NODE_DOCUMENT:
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        // The document node is ruled out first because its union member is not an element and has
        // no tag to read. Leaving the case here drops the script or style node with its whole
        // subtree.
        if (node->type != GUMBO_NODE_DOCUMENT &&
            (node->v.element.tag == GUMBO_TAG_SCRIPT || node->v.element.tag == GUMBO_TAG_STYLE)) {
          break;
        }
        const GumboVector& children = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children
                                                                        : node->v.element.children;
        // Pushed last to first, so that the first child is popped next and the text keeps document
        // order.
        for (unsigned i = children.length; i > 0; --i) {
          stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
        }
        break;
      }
      default:
        break;
    }
  }
  // The tree owns the text the nodes point to, so it is released only after everything has been
  // copied into `joined`.
  gumbo_destroy_output(&options, output);
  return collapse_space(joined);
}

std::optional<std::string> markdown_title(std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    const std::string trimmed = util::trim(line);
    std::size_t hashes = 0;
    while (hashes < trimmed.size() && trimmed[hashes] == '#') ++hashes;
    // "## Setup" has two marks and passes; seven marks or a line of marks alone do not.
    if (hashes < 1 || hashes > 6 || hashes == trimmed.size()) continue;
    // The mark must be followed by white space; trimming guarantees text follows it.
    const std::string rest = trimmed.substr(hashes);
    // In "#tag" trimming removes nothing from "tag", so the line is no heading and the search goes
    // on.
    if (util::trim(rest).size() == rest.size()) continue;
    return util::trim(rest);
  }
  return std::nullopt;
}

std::optional<std::string> first_line_title(std::string_view text) {
  if (is_blank(text)) return std::nullopt;
  const auto lines = lines_of(text);
  // "Report\n\nBody" has the title "Report"; "Report\n" is a single line and has none.
  if (lines.size() < 2 || !is_blank(lines[1])) return std::nullopt;
  std::string first = rstrip_space(lines[0]);
  // The limit counts code points, not bytes, so accented or non-Latin titles get the same 80
  // characters.
  if (first.empty() || util::cp_count(first) > kMaxTitleChars) return std::nullopt;
  return first;
}

models::ExtractResult TextDocumentExtractor::extract(const models::HashedRecord& rec,
                                                     const models::ScanConfig* config) const {
  const auto start = std::chrono::steady_clock::now();
  return run_guarded(rec, start, [&] {
    std::string read = read_text_prefix(open_record_file(rec), text_cap(config));

    std::string text;
    std::optional<std::string> title;
    if (rec.mime_type == "text/html") {
      // The read cap applies to the markup, so the visible text may be much shorter. No title is
      // set for HTML, XML or JSON.
      text = html_visible_text(read);
    } else if (rec.mime_type == "text/xml" || rec.mime_type == "application/xml" ||
               rec.mime_type == "application/json") {
      text = std::move(read);
    } else if (rec.mime_type == "text/markdown") {
      // The title is taken before `read` is moved from, and it owns its characters, so the move
      // leaves it intact.
      title = markdown_title(read);
      text = std::move(read);
    } else {
      title = first_line_title(read);
      text = std::move(read);
    }

    models::FileMetadata meta;
    // Blank text leaves the word count, insight and extracted text unset, while the record still
    // counts as extracted.
    if (!is_blank(text)) {
      meta.word_count = word_count(text);
      if (auto insight = first_sentence_insight(text)) {
        meta.insight_text = std::move(*insight);
        meta.insight_source = "text";
      }
      // Moved last, since the word count and the insight both read `text`.
      meta.extracted_text = std::move(text);
    }
    meta.title = std::move(title);
    return extracted_result(rec, std::move(meta), elapsed_ms(start));
  });
}

}  // namespace lumatrove::extractors
