// Extractor of PDF text layers, document information and page classification.
#include "lumatrove/extractors/pdf_text.h"

#include <poppler.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <array>
#include <exception>
#include <memory>
#include <mutex>

#include "lumatrove/util/errors.h"
#include "lumatrove/extractors/ocr.h"
#include "lumatrove/extractors/text_utils.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/preview/pdf_page_engine.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"

namespace lumatrove::extractors {

namespace {

// Turns a PDF into catalogue metadata by using two Poppler interfaces on one checked descriptor:
// the C++ one gives text and document information, the GLib one classifies pages. Extraction
// collects text first and passes on which pages had some, so classification inspects only the
// others. The classification then decides whether recognition and the preview run. Each stage
// catches its own failures, so a later stage still works with what the earlier ones left in the
// metadata. Helpers take the descriptor's path for opening and the record's path for logging.
constexpr std::array<std::string_view, 8> kPlaceholders = {
    "none", "null", "title", "author", "unknown", "untitled", "anonymous", "unspecified"};

// Poppler reports every damaged object on standard error unless it is given somewhere else to.
void silence_poppler_once() {
  // Both handlers are process-wide, so they are installed once however many threads extract at the
  // same time. Two are needed because the C++ interface reports through its own error function,
  // while the GLib interface logs under the "Poppler" domain.
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    g_log_set_handler(
        "Poppler",
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

// Trailing NUL bytes are dropped before sanitising, because they would otherwise count as content:
// a value holding just a terminator would not be empty, and the page loop could not see a form
// feed standing before it.
std::string utf8_of(const poppler::ustring& text) {
  const poppler::byte_array bytes = text.to_utf8();
  std::string out(bytes.begin(), bytes.end());
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return util::sanitize_utf8(out);
}

// The trimmed value, or nothing when it is blank or a placeholder such as "Untitled".
std::optional<std::string> meaningful(const std::string& value) {
  std::string trimmed = util::trim(value);
  if (trimmed.empty()) return std::nullopt;
  // Only the comparison uses the lower-case copy; the value returned keeps its own capitals. The
  // match is on the whole value, so "Untitled" is dropped but "Untitled Symphony" is kept.
  const std::string lower = util::to_lower_ascii(trimmed);
  for (std::string_view placeholder : kPlaceholders) {
    if (lower == placeholder) return std::nullopt;
  }
  return trimmed;
}

void put_counts(models::FileMetadata& meta, const PdfPageCounts& counts) {
  meta.pdf_classification = counts.classification;
  meta.pdf_page_count = counts.page_count;
  meta.pdf_image_page_count = counts.image_page_count;
}

// Runs a second time when recognition adds text, and then replaces the text and word count of the
// first call. The insight and its source change together, and only when a sentence is found, so an
// earlier insight survives a text without one.
void put_text(models::FileMetadata& meta, const std::string& text, const char* source) {
  meta.extracted_text = text;
  meta.word_count = word_count(text);
  if (auto insight = first_sentence_insight(text)) {
    meta.insight_text = std::move(*insight);
    meta.insight_source = source;
  }
}

// One line for a step whose failure only leaves its part of the answer out.
void log_skipped(std::string_view step, const std::string& path) noexcept {
  static const logging::Logger logger = logging::named_logger("lumatrove.extractors.pdf_text");
  util::log_swallowed_failure(logger, step, path, {}, logging::Level::WARNING);
}

// A name poppler can open that reaches exactly the file behind `fd`: whatever replaces the path
// after the descriptor was checked (a named pipe, a device) never gets to the library.
std::string descriptor_path(const util::FileDescriptor& fd) {
  // The name is valid only while the descriptor stays open, so callers keep `fd` alive until
  // Poppler has finished with the path.
  return "/proc/self/fd/" + std::to_string(fd.get());
}

// Opens the document separately through the GLib interface, so it can be called even when the C++
// interface failed to load the file. `path` is what gets opened; `log_path` appears only in log
// lines, where a descriptor path would tell the reader nothing.
PdfPageCounts classify_opened(const std::string& path, const std::string& log_path,
                              const std::vector<bool>& known_text_pages) {
  // Null counts mean the document could not be read, which differs from the zero counts given
  // below for a document that opens but has no pages.
  const PdfPageCounts corrupt{kPdfCorrupt, std::nullopt, std::nullopt};
  try {
    silence_poppler_once();
    GError* error = nullptr;
    // The GLib loader takes a URI rather than a path, and this conversion accepts absolute paths
    // only. Both callers pass a descriptor path, which is absolute.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
      g_clear_error(&error);
      return corrupt;
    }
    PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, &error);
    g_free(uri);
    if (doc == nullptr) {
      g_clear_error(&error);
      return corrupt;
    }
    // Releases the document on each return below and when something throws. It is created after
    // the null check, since unreferencing a null object is an error in GLib.
    std::unique_ptr<PopplerDocument, void (*)(PopplerDocument*)> guard(
        doc, [](PopplerDocument* d) { g_object_unref(d); });
    const int pages = poppler_document_get_n_pages(doc);
    if (pages <= 0) return {kPdfNoContent, 0, 0};
    std::int64_t text_pages = 0, image_pages = 0;
    for (int i = 0; i < pages; ++i) {
      // The size check comes first because the vector may be shorter than the document, or empty
      // when the caller knows nothing about the pages.
      if (static_cast<std::size_t>(i) < known_text_pages.size() && known_text_pages[i]) {
        ++text_pages;
        continue;
      }
      PopplerPage* page = poppler_document_get_page(doc, i);
      if (page == nullptr) continue;  // a page that cannot be inspected counts as neither
      gchar* text = poppler_page_get_text(page);
      // Any character makes this a text page, and images are looked up only when there is none. A
      // page with both a caption and a picture therefore counts as text.
      const bool has_chars = text != nullptr && text[0] != '\0';
      g_free(text);
      if (has_chars) {
        ++text_pages;
      } else if (GList* images = poppler_page_get_image_mapping(page)) {
        // Counts the page once however many images it holds; the mapping list is needed only to
        // show that there is at least one.
        ++image_pages;
        poppler_page_free_image_mapping(images);
      }
      g_object_unref(page);
    }
    // The cases are tested in order. With 3 pages, 3 text pages give kPdfText, 3 image pages give
    // kPdfImageOnly, and 2 text pages with 1 image page give kPdfMixed.
    const char* classification = text_pages == pages                 ? kPdfText
                                 : image_pages == pages              ? kPdfImageOnly
                                 : text_pages > 0 && image_pages > 0 ? kPdfMixed
                                                                     : kPdfNoContent;
    return {classification, pages, image_pages};
  } catch (...) {
    log_skipped("page classification", log_path);
    return corrupt;
  }
}

}  // namespace

PdfServices default_pdf_services() {
  PdfServices services;
  services.ocr_is_available = [] { return ocr::is_available(); };
  services.ocr_pdf_pages = [](const std::string& path, const std::string& classification,
                              std::int64_t max_pages, std::int64_t max_pixels) {
    return ocr::ocr_pdf_pages(path, classification, max_pages, max_pixels);
  };
  services.generate_pdf_preview = [](const std::string& path, std::int64_t file_id,
                                     const std::string& preview_dir) -> std::optional<std::string> {
    const preview::GenerationResult result =
        preview::generate_pdf_preview(path, file_id, preview_dir);
    // Both the success flag and a path are required, so a run that reports success without naming
    // a file still counts as no preview.
    if (result.ok && result.output_path) return result.output_path;
    return std::nullopt;
  };
  return services;
}

PdfPageCounts classify_pdf(const std::string& path, const std::vector<bool>& known_text_pages) {
  try {
    // `fd` must outlive the call below, which opens the document through the descriptor's number.
    // A path that is refused here throws and ends as corrupt in the handler.
    const util::FileDescriptor fd = util::open_regular_file(path);
    return classify_opened(descriptor_path(fd), path, known_text_pages);
  } catch (...) {
    log_skipped("page classification", path);
    return {kPdfCorrupt, std::nullopt, std::nullopt};
  }
}

PdfTextExtractor::PdfTextExtractor(PdfServices services) : services_(std::move(services)) {}

models::ExtractResult PdfTextExtractor::extract(const models::HashedRecord& rec,
                                                const models::ScanConfig* config) const {
  const auto start = std::chrono::steady_clock::now();
  // Only what escapes the inner handlers reaches this guard, chiefly a failure to open the
  // record's file. The stages after opening mostly recover by themselves.
  return run_guarded(rec, start, [&] {
    silence_poppler_once();
    const std::int64_t cap = text_cap(config);
    const util::FileDescriptor fd = open_record_file(rec);
    const std::string path = descriptor_path(fd);

    models::FileMetadata meta;
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (!doc) {
      // Not a PDF, or damaged beyond opening: catalogued with its classification alone.
      put_counts(meta, classify_opened(path, rec.path, {}));
      return extracted_result(rec, std::move(meta), elapsed_ms(start));
    }
    // This return comes before the text, recognition and preview stages, so none of them sees a
    // protected document.
    if (doc->is_locked() || doc->is_encrypted()) {
      // No decryption is attempted: nothing but the fact is recorded.
      put_counts(meta, {kPdfEncrypted, std::nullopt, std::nullopt});
      return extracted_result(rec, std::move(meta), elapsed_ms(start));
    }

    // Text layer, page by page, stopping once the cap is reached.
    std::string text;
    std::vector<bool> text_pages;
    try {
      const int pages = doc->pages();
      // Pages start as not known to have text. Those the loop never reaches, or whose text fails,
      // stay false and are inspected by the classification step.
      text_pages.assign(pages > 0 ? static_cast<std::size_t>(pages) : 0, false);
      std::vector<std::string> collected;
      std::int64_t collected_chars = 0;
      // The cap is checked between pages, so the last page taken may overshoot it. With a cap of
      // 1000 and pages of 600 characters, two pages are collected (1200) and the join is then cut
      // to 1000.
      for (int i = 0; i < pages && collected_chars < cap; ++i) {
        std::string page_text;
        try {
          std::unique_ptr<poppler::page> page(doc->create_page(i));
          if (page) {
            page_text =
                utf8_of(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
            // Poppler ends each page with a form feed; pages are joined with "\n" here instead.
            while (!page_text.empty() && page_text.back() == '\f') page_text.pop_back();
          }
        } catch (...) {
          log_skipped("text of page " + std::to_string(i + 1), rec.path);
          page_text.clear();  // a page whose text cannot be taken counts as empty
        }
        if (page_text.empty()) continue;
        // A page of blanks alone is still collected but not marked, which leaves the decision
        // about it to the classification step.
        text_pages[static_cast<std::size_t>(i)] = !is_blank(page_text);
        collected_chars += static_cast<std::int64_t>(util::cp_count(page_text));
        collected.push_back(std::move(page_text));
      }
      text = cut_chars(util::join(collected, "\n"), cap);
      if (is_blank(text)) text.clear();
    } catch (...) {
      log_skipped("text layer", rec.path);
      // Drops the text but keeps the page marks made so far, so classification can still use them.
      text.clear();
    }

    const PdfPageCounts counts = classify_opened(path, rec.path, text_pages);
    put_counts(meta, counts);

    std::optional<std::string> info_insight;
    try {
      if (auto title = meaningful(utf8_of(doc->info_key("Title")))) meta.title = *title;
      if (auto author = meaningful(utf8_of(doc->info_key("Author")))) meta.author = *author;
      std::vector<std::string> parts;
      if (auto subject = meaningful(utf8_of(doc->info_key("Subject")))) parts.push_back(*subject);
      std::string keywords = utf8_of(doc->info_key("Keywords"));
      // The general keywords accessor is asked only when the information entry is empty.
      if (keywords.empty()) keywords = utf8_of(doc->get_keywords());
      if (auto kw = meaningful(keywords)) parts.push_back(*kw);
      // Held back rather than stored at once, because an insight taken from the text layer or from
      // recognition has priority over subject and keywords.
      if (!parts.empty()) info_insight = util::join(parts, " ");
    } catch (...) {
      // Unreadable document information: no title, author or information insight.
      log_skipped("document information", rec.path);
    }

    if (!text.empty()) put_text(meta, text, "pdf");

    const bool scanned =
        counts.classification == kPdfImageOnly || counts.classification == kPdfMixed;
    if (config && config->enable_ocr && scanned && services_.ocr_is_available &&
        services_.ocr_pdf_pages) {
      try {
        if (services_.ocr_is_available()) {
          const auto ocr = services_.ocr_pdf_pages(
              rec.path, counts.classification, config->ocr_max_pages, config->ocr_max_image_pixels);
          if (ocr && !ocr->empty()) {
            // Recognised text goes after the text layer, so the cap cuts recognised text first.
            // With a cap of 1000 and 900 characters of text layer, the newline and 99 recognised
            // characters fit.
            put_text(meta, cut_chars(text.empty() ? *ocr : text + "\n" + *ocr, cap), "ocr");
          }
        }
      } catch (...) {
        // Recognition that fails leaves the text layer's result as it was.
        log_skipped("recognition", rec.path);
      }
    }

    if (!meta.insight_text && info_insight) {
      meta.insight_text = util::cp_cut(*info_insight, kMaxInsightTextLen);
      meta.insight_source = "pdf_meta";
    }

    // Runs last and needs only a document that opened. It does not depend on text having been
    // found, so image-only documents get a preview too.
    if (config && config->thumbnail_dir && services_.generate_pdf_preview &&
        counts.classification != kPdfEncrypted && counts.classification != kPdfCorrupt) {
      try {
        if (auto preview =
                services_.generate_pdf_preview(rec.path, rec.file_id, *config->thumbnail_dir)) {
          if (!preview->empty()) meta.thumbnail_path = *preview;
        }
      } catch (...) {
        // A failed preview only leaves the column empty.
        log_skipped("first-page preview", rec.path);
      }
    }
    return extracted_result(rec, std::move(meta), elapsed_ms(start));
  });
}

}  // namespace lumatrove::extractors
