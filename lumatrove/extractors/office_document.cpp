// Extractor of Word, Excel and PowerPoint files of the Office Open XML family.
#include "lumatrove/extractors/office_document.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "lumatrove/util/errors.h"
#include "lumatrove/extractors/office_readers.h"
#include "lumatrove/extractors/text_utils.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/text.h"

namespace lumatrove::extractors {

// With a limit of 10 and 8 code points held, a piece of five adds two, sets the length to 10 and
// returns false. A piece that fits exactly still returns true; only the next non-empty one marks
// the text as truncated.
bool TextBudget::add(std::string_view piece) {
  if (piece.empty()) return !truncated_;
  const std::int64_t room = limit_ - length_;
  if (truncated_ || room <= 0) {
    truncated_ = true;
    return false;
  }
  // Room is counted in code points, not bytes, so a cut cannot split a UTF-8 sequence.
  const auto length = static_cast<std::int64_t>(util::cp_count(piece));
  if (length > room) {
    text_ += util::cp_cut(piece, static_cast<std::size_t>(room));
    length_ = limit_;
    truncated_ = true;
    return false;
  }
  text_.append(piece);
  length_ += length;
  return true;
}

std::string tidy_office_text(std::string_view text) {
  std::string no_cr;
  no_cr.reserve(text.size());
  for (char c : text) {
    if (c != '\r') no_cr += c;
  }
  std::vector<std::string> kept;
  bool blank_run = false;
  for (const std::string& line : util::split(no_cr, '\n')) {
    std::string stripped = rstrip_space(line);
    if (is_blank(stripped)) {
      // The empty line is only noted here and written before the next kept line, so blank lines at
      // the start or end leave none. "a", three blank lines and "b" become "a", one empty line and
      // "b".
      blank_run = !kept.empty();
      continue;
    }
    if (blank_run) kept.emplace_back();
    blank_run = false;
    kept.push_back(std::move(stripped));
  }
  return util::trim(util::join(kept, "\n"));
}

std::string office_insight(std::string_view text) {
  const std::string body = util::trim(text);
  if (body.empty()) return {};
  // The sentence ends at the first mark followed by white space or the end ("e.g. " ends one).
  std::string_view sentence = body;
  for (std::size_t i = body.find_first_of(".!?"); i != std::string::npos;
       i = body.find_first_of(".!?", i + 1)) {
    // Four bytes hold the longest UTF-8 character, so next[0] can also be a white space character
    // outside ASCII. In "Version 3.5 is out. More" the mark in "3.5" is passed over and the
    // sentence ends after "out."
    const std::u32string next = util::utf8_to_u32(std::string_view(body).substr(i + 1, 4));
    if (i + 1 == body.size() || (!next.empty() && is_space(next[0]))) {
      sentence = std::string_view(body).substr(0, i + 1);
      break;
    }
  }
  const std::string trimmed = util::trim(sentence);
  const std::string first_line =
      util::trim(std::string_view(trimmed).substr(0, trimmed.find('\n')));
  return util::cp_cut(first_line, kMaxInsightTextLen);
}

models::ExtractResult OfficeDocumentExtractor::extract(const models::HashedRecord& rec,
                                                       const models::ScanConfig* config) const {
  const auto start = std::chrono::steady_clock::now();
  return run_guarded(rec, start, [&] {
    TextBudget budget(text_cap(config));
    const auto& mimes = kOfficeDocumentMimes;
    // The position in kOfficeDocumentMimes picks the reader in the switch below: 0 is Word, 1 is
    // Excel, any other PowerPoint. Reordering that array means changing the switch too.
    const auto kind =
        std::find_if(mimes.begin(), mimes.end(), [&](const char* m) { return rec.mime_type == m; });
    if (kind == mimes.end()) return unsupported_result(rec);

    util::FileDescriptor fd;
    try {
      fd = open_record_file(rec);
    } catch (const std::system_error& e) {
      // These three codes give a failed result at once; any other error leaves the lambda for
      // run_guarded to handle.
      const int err = e.code().value();
      if (err != ENOENT && err != ENOTDIR && err != EINVAL) throw;
      return failed_result(rec, "No such file: " + rec.path, kOsErrorKind, elapsed_ms(start));
    }

    // Title and author are stored before the body is read, yet an InvalidPackage from a reader
    // drops them and any text collected so far, because that branch returns empty metadata.
    models::FileMetadata meta;
    try {
      const office::Package package(fd, rec.path, office::part_read_cap(budget.limit()));
      const office::CoreProperties core = office::read_core_properties(package);
      if (core.title) meta.title = *core.title;
      if (core.author) meta.author = *core.author;
      switch (kind - mimes.begin()) {
        case 0:
          office::read_word(package, budget);
          break;
        case 1:
          office::read_excel(package, budget);
          break;
        default:
          office::read_powerpoint(package, budget);
          break;
      }
    } catch (const office::InvalidPackage&) {
      // Not a usable package: catalogued by its name alone, never failed.
      return extracted_result(rec, {}, elapsed_ms(start));
    } catch (const office::FileSystemFailure& e) {
      return failed_result(rec, e.what(), kOsErrorKind, elapsed_ms(start));
    }

    const std::string text = tidy_office_text(budget.text());
    // A document without text still returns its title and author, with no word count or insight.
    if (!text.empty()) {
      meta.extracted_text = text;
      meta.word_count = word_count(text);
      std::string insight = office_insight(text);
      if (!insight.empty()) {
        meta.insight_text = std::move(insight);
        meta.insight_source = "text";
      }
    }
    return extracted_result(rec, std::move(meta), elapsed_ms(start));
  });
}

}  // namespace lumatrove::extractors
