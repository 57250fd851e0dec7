// Benchmark of document text extraction: generated 100-page PDFs beside pdftotext, DOCX files,
// and the time hostile packages and archives take to be given up on.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "lumatrove/extractors/archive.h"
#include "lumatrove/extractors/office_document.h"
#include "lumatrove/extractors/office_package.h"
#include "lumatrove/extractors/pdf_text.h"
#include "lumatrove/util/process.h"
#include "tests/support/document_fixtures.h"

namespace {

using lumatrove::bench::best_of;
using lumatrove::bench::seconds_since;

namespace fs = std::filesystem;
using namespace lumatrove;
namespace bench = lumatrove::bench;

// With 8 files of 100 pages and 45 lines each, one round reads 800 pages and 36,000 lines. The
// printed pages per second follow these constants.
constexpr int kPdfs = 8;
constexpr int kPagesPerPdf = 100;
constexpr int kLinesPerPage = 45;
// One round of DOCX files reads 40 x 2,000 = 80,000 paragraphs.
constexpr int kDocx = 40;
constexpr int kParagraphsPerDocx = 2000;
constexpr int kRounds = 3;

// The two numbers make each line within a file different. The PDFs pass page and line, so all of
// them carry the same text; the DOCX files pass the file's index as the page, so their texts
// differ.
std::string sentence(int page, int line) {
  return "Page " + std::to_string(page) + " line " + std::to_string(line) +
         ": the quarterly archive review covers invoices, receipts and letters.";
}

// Builds by hand the record an extractor takes, without opening the file: the MIME type is
// whatever the caller states. The handler suits documents, so the archive case below replaces it.
models::HashedRecord record_for(const fs::path& path, const char* mime) {
  models::HashedRecord rec;
  rec.path = path.string();
  rec.filename = path.filename().string();
  rec.mime_type = mime;
  rec.handler = "document";
  return rec;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  const fs::path dir =
      fs::temp_directory_path() / ("lt-document-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // All the PDF and DOCX files are written before the first measurement, so making them is in no
  // figure.
  std::vector<fs::path> pdfs;
  for (int i = 0; i < kPdfs; ++i) {
    testing::PdfSpec spec;
    for (int p = 0; p < kPagesPerPdf; ++p) {
      testing::PdfPageSpec page;
      for (int l = 0; l < kLinesPerPage; ++l) page.lines.push_back(sentence(p, l));
      spec.pages.push_back(std::move(page));
    }
    pdfs.push_back(dir / ("doc" + std::to_string(i) + ".pdf"));
    testing::write_bytes(pdfs.back(), testing::make_pdf(spec));
  }

  // Declares the namespace behind the w: prefix; without it the generated XML would use an
  // undeclared prefix. The raw string spares escaping the quotes.
  const std::string ns =
      R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
  std::vector<fs::path> docs;
  for (int i = 0; i < kDocx; ++i) {
    std::string body = "<w:document " + ns + "><w:body>";
    for (int p = 0; p < kParagraphsPerDocx; ++p) {
      body += "<w:p><w:r><w:t>" + sentence(i, p) + "</w:t></w:r></w:p>";
    }
    body += "</w:body></w:document>";
    docs.push_back(dir / ("doc" + std::to_string(i) + ".docx"));
    testing::write_zip(docs.back(), {{"word/document.xml", body}});
  }

  // A cap large enough that both sides extract every page.
  models::ScanConfig config{.max_extracted_text_chars = 100000000};
  extractors::PdfTextExtractor pdf;
  // Reset at the start of each round, so after the last one it holds the bytes of a single pass
  // over the files, not the sum of all rounds. A file without text counts as zero.
  std::size_t ours_chars = 0;
  const double ours = best_of(kRounds, [&] {
    ours_chars = 0;
    for (const auto& path : pdfs) {
      const auto result = pdf.extract(record_for(path, "application/pdf"), &config);
      ours_chars += result.metadata.extracted_text.value_or("").size();
    }
  });

  // One failed run in any round clears this for good, and then no peer figure is printed at all: a
  // time that includes failures would make a false comparison.
  bool have_peer = true;
  std::size_t peer_chars = 0;
  const double peer = best_of(kRounds, [&] {
    peer_chars = 0;
    for (const auto& path : pdfs) {
      // The "-" sends the text to standard output, where it is captured and counted. The peer's
      // time includes starting a process for each file, while lumatrove runs inside this one. The
      // 1 GiB output cap is there so that the text is not cut short.
      const auto run = util::run_process({"pdftotext", path.string(), "-"},
                                         {.timeout_secs = 120, .max_stdout_bytes = 1u << 30});
      if (!run.ok()) have_peer = false;
      peer_chars += run.stdout_text.size();
    }
  });

  // A double, so the rates below are not whole-number divisions: 800 pages in 0.5 s print as 1600
  // pages/s.
  const auto pages = static_cast<double>(kPdfs * kPagesPerPdf);
  std::printf("PDF text + classification: %d files x %d pages\n", kPdfs, kPagesPerPdf);
  std::printf("  lumatrove  %.3f s  (%.0f pages/s, %zu bytes of text)\n", ours, pages / ours,
              ours_chars);
  if (have_peer) {
    std::printf("  pdftotext  %.3f s  (%.0f pages/s, %zu bytes of text)\n", peer, pages / peer,
                peer_chars);
    // Below 1 means lumatrove took less time: 0.4 s against 0.8 s prints 0.50.
    std::printf("  ratio lumatrove/pdftotext: %.2f\n", ours / peer);
    bench::figure("PDF text and classification", ours, "s", "pdftotext", peer);
  } else {
    std::printf("  pdftotext not available: no peer figure\n");
  }

  extractors::OfficeDocumentExtractor office;
  std::size_t docx_chars = 0;
  // Same scheme as for the PDFs, with the same large text cap, so every paragraph counts towards
  // the speed.
  const double docx = best_of(kRounds, [&] {
    docx_chars = 0;
    for (const auto& path : docs) {
      const auto result =
          office.extract(record_for(path, extractors::kOfficeDocumentMimes[0]), &config);
      docx_chars += result.metadata.extracted_text.value_or("").size();
    }
  });
  std::printf("DOCX text: %d files x %d paragraphs\n", kDocx, kParagraphsPerDocx);
  // Measures extracted text in millions of bytes, not the size of the packages: 12,000,000 bytes
  // in 0.5 s is 24.0 MB/s.
  std::printf("  lumatrove  %.3f s  (%.1f MB/s of text)\n", docx, docx_chars / docx / 1e6);

  // A part of endless markup without text: reading stops at the per-part cap.
  {
    // The body grows until it is at least four times kMinPartReadBytes. The one repeated empty
    // element compresses very well, so a small file on disk unpacks into a large part; the report
    // prints both sizes.
    std::string body = "<w:document " + ns + "><w:body>";
    while (body.size() < 4 * extractors::office::kMinPartReadBytes) body += "<w:r/>";
    body += "</w:body></w:document>";
    const fs::path bomb = dir / "markup.docx";
    testing::write_zip(bomb, {{"word/document.xml", body}});
    // Default settings here, not the raised text cap used above, so the time shows how an ordinary
    // configuration copes.
    models::ScanConfig defaults;
    const auto start = std::chrono::steady_clock::now();
    const auto result =
        office.extract(record_for(bomb, extractors::kOfficeDocumentMimes[0]), &defaults);
    std::printf("DOCX of %zu MB markup (%ju KB on disk): %.3f s, %zu characters of text\n",
                body.size() >> 20, static_cast<std::uintmax_t>(fs::file_size(bomb) >> 10),
                seconds_since(start), result.metadata.extracted_text.value_or("").size());
  }

  // A bzip2-compressed TAR of zeros: the listing stops at its byte budget.
  {
    const fs::path bomb = dir / "zeros.tar";
    // The cast matters: 3 << 30 does not fit a 32-bit int. The one-byte member lies behind the 3
    // GiB of zeros, and a TAR has no index at its front, so a listing gets to it only by unpacking
    // all of them. A count of 1 of 2 shows that the budget ended the listing first.
    testing::write_bzip2_tar_of_zeros(bomb, {{"zeros.bin", std::size_t{3} << 30}, {"after", 1}});
    extractors::ArchiveMetadataExtractor archive;
    models::HashedRecord rec = record_for(bomb, "application/x-tar");
    // record_for marks every record as a document, so the handler is replaced before the archive
    // extractor gets it.
    rec.handler = "archive";
    const auto start = std::chrono::steady_clock::now();
    const auto result = archive.extract(rec, nullptr);
    std::printf("TAR of 3 GB zeros (%ju KB bzip2): %.3f s, %jd of 2 members listed\n",
                static_cast<std::uintmax_t>(fs::file_size(bomb) >> 10), seconds_since(start),
                static_cast<std::intmax_t>(result.metadata.archive_member_count.value_or(0)));
  }

  // As the folder holds only generated files, a failed removal is ignored and the exit status
  // stays 0.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
