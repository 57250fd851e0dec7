// Extractor of Word, Excel and PowerPoint files of the Office Open XML family.
#include "lumatrove/extractors/office_document.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "lumatrove/errors.h"
#include "lumatrove/extractors/text_utils.h"
#include "lumatrove/util/text.h"

namespace lumatrove::extractors {

namespace {

constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kSheetNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kDrawingNs = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kDcNs = "http://purl.org/dc/elements/1.1/";
constexpr std::size_t kMaxPropertyChars = 500;
constexpr std::string_view kWordPart = "word/document.xml";
constexpr std::string_view kSheetPrefix = "xl/worksheets/sheet";
constexpr std::string_view kSlidePrefix = "ppt/slides/slide";

// The file is not a usable package: reported as an "office_note", never as an error.
struct InvalidPackage : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The file system failed under the package: reported as failed with "OSError".
struct FileSystemFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Expat reports namespaced names as "<uri> <local>"; a space cannot occur in a namespace URI.
struct QName {
  std::string_view ns;
  std::string_view local;
};

QName split_name(const char* name) {
  const std::string_view full(name);
  const std::size_t sep = full.rfind(' ');
  if (sep == std::string_view::npos) return {{}, full};
  return {full.substr(0, sep), full.substr(sep + 1)};
}

const char* attribute(const char** attrs, std::string_view wanted) {
  for (int i = 0; attrs[i] != nullptr; i += 2) {
    if (wanted == attrs[i]) return attrs[i + 1];
  }
  return nullptr;
}

// Receives one part's parse events. end() returning false stops the parse.
class XmlSink {
 public:
  virtual ~XmlSink() = default;
  virtual void start(QName, const char**) {}
  virtual bool end(QName name) = 0;
  void characters(std::string_view data) {
    // Text beyond the cap can never reach the budget; keeping it would only cost memory.
    if (collecting_ && chars_.size() < max_chars_bytes_) chars_.append(data);
  }

 protected:
  void begin_text() {
    collecting_ = true;
    chars_.clear();
  }
  std::string take_text() {
    collecting_ = false;
    return std::move(chars_);
  }
  std::size_t max_chars_bytes_ = SIZE_MAX;

 private:
  bool collecting_ = false;
  std::string chars_;
};

// Open package, closed on destruction.
class Package {
 public:
  explicit Package(const std::string& path) : path_(path) {
    int code = 0;
    archive_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (archive_ == nullptr) {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      const std::string message = zip_error_strerror(&error);
      const int sys = zip_error_code_system(&error);
      zip_error_fini(&error);
      if (code == ZIP_ER_MEMORY) throw std::bad_alloc();
      if ((code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_SEEK) && sys != 0) {
        throw FileSystemFailure(os_error_message(sys, path));
      }
      throw InvalidPackage(message);
    }
  }
  ~Package() { zip_discard(archive_); }
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  std::optional<zip_uint64_t> locate(std::string_view name) const {
    const zip_int64_t index = zip_name_locate(archive_, std::string(name).c_str(), 0);
    if (index < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(index);
  }

  // Member names in archive order, with their indexes.
  std::vector<std::pair<std::string, zip_uint64_t>> members() const {
    std::vector<std::pair<std::string, zip_uint64_t>> out;
    const zip_int64_t n = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
      if (name != nullptr) out.emplace_back(name, static_cast<zip_uint64_t>(i));
    }
    return out;
  }

  // Refuses a part whose compressed size is above the cap, before anything is decompressed.
  void check_size(zip_uint64_t index, std::string_view name) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, index, 0, &st) != 0) raise(zip_get_error(archive_));
    if ((st.valid & ZIP_STAT_COMP_SIZE) && st.comp_size > OFFICE_MAX_PART_BYTES) {
      throw InvalidPackage("part " + std::string(name) + " is implausibly large");
    }
  }

  // Checks the part's size, then feeds it to `sink` in chunks until the end or the sink stops.
  void stream(zip_uint64_t index, std::string_view name, XmlSink& sink) const {
    check_size(index, name);
    zip_file_t* file = zip_fopen_index(archive_, index, 0);
    if (file == nullptr) raise(zip_get_error(archive_));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(file, zip_fclose);

    XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
    if (parser == nullptr) throw std::bad_alloc();
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> pguard(parser,
                                                                                    XML_ParserFree);
    struct State {
      XmlSink* sink;
      XML_Parser parser;
      bool stopped = false;
    } state{&sink, parser};
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* el, const XML_Char** attrs) {
          static_cast<State*>(data)->sink->start(split_name(el), attrs);
        },
        [](void* data, const XML_Char* el) {
          auto* s = static_cast<State*>(data);
          if (!s->stopped && !s->sink->end(split_name(el))) {
            s->stopped = true;
            XML_StopParser(s->parser, XML_FALSE);
          }
        });
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int len) {
      static_cast<State*>(data)->sink->characters(std::string_view(text, static_cast<size_t>(len)));
    });

    std::vector<char> buffer(1 << 16);
    for (;;) {
      const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
      if (n < 0) raise(zip_file_get_error(file));
      const bool last = n == 0;
      if (XML_Parse(parser, buffer.data(), static_cast<int>(n), last) == XML_STATUS_ERROR) {
        if (state.stopped) return;
        throw InvalidPackage(std::string(XML_ErrorString(XML_GetErrorCode(parser))) + ": line " +
                             std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                             std::to_string(XML_GetCurrentColumnNumber(parser)));
      }
      if (state.stopped || last) return;
    }
  }

 private:
  [[noreturn]] void raise(const zip_error_t* error) const {
    const int code = zip_error_code_zip(error);
    const int sys = zip_error_code_system(error);
    const std::string message = zip_error_strerror(const_cast<zip_error_t*>(error));
    if (code == ZIP_ER_MEMORY) throw std::bad_alloc();
    if ((code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_OPEN) && sys != 0) {
      throw FileSystemFailure(os_error_message(sys, path_));
    }
    // A member that needs a password is no malformed package: it is reported as a failure.
    if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_ENCRNOTSUPP) {
      throw RuntimeError(message);
    }
    throw InvalidPackage(message);
  }

  std::string path_;
  zip_t* archive_ = nullptr;
};

// Digits of "<prefix><digits>.xml", or nothing when `name` is not exactly of that form.
std::optional<std::string> numbered_part(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".xml")) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (digits.empty() || name.size() < prefix.size() + 4) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(digits);
}

// A sheet or slide number in a form that compares numerically whatever its length.
std::string number_key(std::string_view digits) {
  const std::size_t nz = digits.find_first_not_of('0');
  return nz == std::string_view::npos ? "0" : std::string(digits.substr(nz));
}

bool number_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Members "<prefix><digits>.xml" in ascending numeric order, each with its number key.
struct NumberedPart {
  std::string name;
  zip_uint64_t index;
  std::string number;
};

std::vector<NumberedPart> numbered_parts(const Package& package, std::string_view prefix) {
  std::vector<NumberedPart> parts;
  for (auto& [name, index] : package.members()) {
    if (auto digits = numbered_part(name, prefix)) {
      parts.push_back({name, index, number_key(*digits)});
    }
  }
  std::stable_sort(parts.begin(), parts.end(), [](const NumberedPart& a, const NumberedPart& b) {
    return number_less(a.number, b.number);
  });
  return parts;
}

class CoreSink : public XmlSink {
 public:
  std::optional<std::string> title, author;
  void start(QName name, const char**) override {
    if (name.ns == kDcNs && (name.local == "title" || name.local == "creator")) begin_text();
  }
  bool end(QName name) override {
    if (name.ns != kDcNs || (name.local != "title" && name.local != "creator")) return true;
    const std::string text = take_text();
    if (!is_blank(text)) {
      (name.local == "title" ? title : author) = util::cp_cut(strip_space(text), kMaxPropertyChars);
    }
    return true;
  }
};

class WordSink : public XmlSink {
 public:
  explicit WordSink(TextBudget& budget) : budget_(budget) {
    max_chars_bytes_ = static_cast<std::size_t>(budget.limit()) * 4 + 4;
  }
  void start(QName name, const char**) override {
    if (name.ns == kWordNs && name.local == "t") begin_text();
  }
  bool end(QName name) override {
    if (name.ns != kWordNs) return true;
    if (name.local == "t") return budget_.add(take_text());
    if (name.local == "tab") return budget_.add("\t");
    if (name.local == "br" || name.local == "cr" || name.local == "p") return budget_.add("\n");
    return true;
  }

 private:
  TextBudget& budget_;
};

class SharedStringsSink : public XmlSink {
 public:
  explicit SharedStringsSink(std::int64_t limit) : stop_after_(limit * 4) {
    max_chars_bytes_ = static_cast<std::size_t>(stop_after_) * 4 + 4;
  }
  std::vector<std::string> strings;
  void start(QName name, const char**) override {
    if (name.ns != kSheetNs) return;
    if (name.local == "si") {
      in_si_ = true;
      current_.clear();
    } else if (name.local == "t" && in_si_) {
      begin_text();
    }
  }
  bool end(QName name) override {
    if (name.ns != kSheetNs) return true;
    if (name.local == "t" && in_si_) {
      // Past the stopping length a string's tail can neither reach the text nor change where
      // reading stops, so one string of countless runs cannot grow without bound.
      std::string text = take_text();
      if (current_.size() < max_chars_bytes_) current_ += text;
    } else if (name.local == "si") {
      in_si_ = false;
      total_ += static_cast<std::int64_t>(util::cp_count(current_));
      strings.push_back(std::move(current_));
      current_.clear();
      if (total_ > stop_after_) return false;
    }
    return true;
  }

 private:
  std::int64_t stop_after_;
  std::int64_t total_ = 0;
  bool in_si_ = false;
  std::string current_;
};

class RelationshipsSink : public XmlSink {
 public:
  std::map<std::string, std::string> targets;
  void start(QName name, const char** attrs) override {
    if (name.local != "Relationship") return;
    const char* id = attribute(attrs, "Id");
    const char* target = attribute(attrs, "Target");
    if (id != nullptr && target != nullptr) targets[id] = target;
  }
  bool end(QName) override { return true; }
};

class WorkbookSink : public XmlSink {
 public:
  WorkbookSink(
      const std::map<std::string, std::string>& targets,
      std::map<std::string, std::string, bool (*)(const std::string&, const std::string&)>& names)
      : targets_(targets), names_(names), rel_id_attr_(std::string(kRelNs) + " id") {}
  void start(QName name, const char** attrs) override {
    if (name.ns != kSheetNs || name.local != "sheet") return;
    const char* rid = attribute(attrs, rel_id_attr_);
    const char* sheet_name = attribute(attrs, "name");
    if (rid == nullptr || sheet_name == nullptr) return;
    const auto it = targets_.find(rid);
    if (it == targets_.end()) return;
    // The target's tail "sheet<digits>.xml" gives the worksheet number.
    const std::string_view target = it->second;
    if (!target.ends_with(".xml")) return;
    const std::string_view stem = target.substr(0, target.size() - 4);
    const std::size_t digits_at = stem.find_last_not_of("0123456789") + 1;
    if (digits_at == stem.size() || !stem.substr(0, digits_at).ends_with("sheet")) return;
    names_[number_key(stem.substr(digits_at))] = sheet_name;
  }
  bool end(QName) override { return true; }

 private:
  const std::map<std::string, std::string>& targets_;
  std::map<std::string, std::string, bool (*)(const std::string&, const std::string&)>& names_;
  std::string rel_id_attr_;
};

class WorksheetSink : public XmlSink {
 public:
  WorksheetSink(TextBudget& budget, const std::vector<std::string>& shared)
      : budget_(budget), shared_(shared) {
    max_chars_bytes_ = static_cast<std::size_t>(budget.limit()) * 4 + 4;
  }
  void start(QName name, const char** attrs) override {
    if (name.ns != kSheetNs) return;
    if (name.local == "c") {
      const char* type = attribute(attrs, "t");
      type_ = type ? type : "";
      v_.clear();
      inline_.clear();
    } else if (name.local == "v") {
      begin_text();
    } else if (name.local == "is") {
      in_is_ = true;
    } else if (name.local == "t" && in_is_) {
      begin_text();
    }
  }
  bool end(QName name) override {
    if (name.ns != kSheetNs) return true;
    if (name.local == "v") {
      v_ = take_text();
    } else if (name.local == "t" && in_is_) {
      std::string text = take_text();
      if (inline_.size() < max_chars_bytes_) inline_ += text;
    } else if (name.local == "is") {
      in_is_ = false;
    } else if (name.local == "c") {
      std::string value = cell_value();
      // Once the row holds more than the cap's worth of bytes the budget cuts its line inside
      // what is kept, so later cells are dropped: a row of millions of cells stays small.
      if (!value.empty() && row_bytes_ < max_chars_bytes_) {
        row_bytes_ += value.size() + 1;
        values_.push_back(std::move(value));
      }
    } else if (name.local == "row") {
      if (values_.empty()) return true;
      std::string line = util::join(values_, "\t");
      line += '\n';
      values_.clear();
      row_bytes_ = 0;
      return budget_.add(line);
    }
    return true;
  }

 private:
  std::string cell_value() const {
    if (type_ == "s") {
      const std::string index_text = strip_space(v_);
      std::string_view digits = index_text;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::size_t index = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
          index >= shared_.size()) {
        return {};
      }
      return shared_[index];
    }
    if (type_ == "inlineStr") return inline_;
    return v_;
  }

  TextBudget& budget_;
  const std::vector<std::string>& shared_;
  std::string type_, v_, inline_;
  bool in_is_ = false;
  std::vector<std::string> values_;
  std::size_t row_bytes_ = 0;
};

class SlideSink : public XmlSink {
 public:
  explicit SlideSink(TextBudget& budget) : budget_(budget) {
    max_chars_bytes_ = static_cast<std::size_t>(budget.limit()) * 4 + 4;
  }
  bool stopped = false;
  void start(QName name, const char**) override {
    if (name.ns == kDrawingNs && name.local == "t") begin_text();
  }
  bool end(QName name) override {
    if (name.ns != kDrawingNs) return true;
    if (name.local == "t") return keep(budget_.add(take_text()));
    if (name.local == "p") return keep(budget_.add("\n"));
    return true;
  }

 private:
  bool keep(bool accepted) {
    stopped = stopped || !accepted;
    return accepted;
  }
  TextBudget& budget_;
};

// Streams the part at `name` into `sink` when it exists; true when it did.
bool stream_if_present(const Package& package, std::string_view name, XmlSink& sink) {
  const auto index = package.locate(name);
  if (!index) return false;
  package.stream(*index, name, sink);
  return true;
}

void read_word(const Package& package, TextBudget& budget) {
  std::optional<zip_uint64_t> index = package.locate(kWordPart);
  std::string name(kWordPart);
  if (!index) {
    for (auto& [member, member_index] : package.members()) {
      if (member.starts_with("word/document") && member.ends_with(".xml")) {
        index = member_index;
        name = member;
        break;
      }
    }
  }
  if (!index) throw InvalidPackage("no word/document.xml part");
  WordSink sink(budget);
  package.stream(*index, name, sink);
}

void read_excel(const Package& package, TextBudget& budget) {
  SharedStringsSink shared(budget.limit());
  stream_if_present(package, "xl/sharedStrings.xml", shared);

  std::map<std::string, std::string, bool (*)(const std::string&, const std::string&)> names(
      number_less);
  try {
    if (package.locate("xl/workbook.xml")) {
      RelationshipsSink rels;
      stream_if_present(package, "xl/_rels/workbook.xml.rels", rels);
      WorkbookSink workbook(rels.targets, names);
      stream_if_present(package, "xl/workbook.xml", workbook);
    }
  } catch (const std::exception&) {
    // Sheet names are a courtesy: a broken workbook part keeps the names found so far.
  }

  const auto sheets = numbered_parts(package, kSheetPrefix);
  if (sheets.empty()) throw InvalidPackage("no worksheet parts");
  for (const auto& sheet : sheets) {
    if (auto it = names.find(sheet.number); it != names.end()) {
      if (!budget.add(it->second + "\n")) return;
    }
    WorksheetSink sink(budget, shared.strings);
    package.stream(sheet.index, sheet.name, sink);
    if (budget.truncated()) return;
  }
}

void read_powerpoint(const Package& package, TextBudget& budget) {
  const auto slides = numbered_parts(package, kSlidePrefix);
  if (slides.empty()) throw InvalidPackage("no slide parts");
  for (const auto& slide : slides) {
    SlideSink sink(budget);
    package.stream(slide.index, slide.name, sink);
    if (sink.stopped || !budget.add("\n")) return;
  }
}

}  // namespace

bool TextBudget::add(std::string_view piece) {
  if (piece.empty()) return !truncated_;
  const std::int64_t room = limit_ - length_;
  if (truncated_ || room <= 0) {
    truncated_ = true;
    return false;
  }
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
      blank_run = !kept.empty();
      continue;
    }
    if (blank_run) kept.emplace_back();
    blank_run = false;
    kept.push_back(std::move(stripped));
  }
  return strip_space(util::join(kept, "\n"));
}

std::string office_insight(std::string_view text) {
  const std::string body = strip_space(text);
  if (body.empty()) return {};
  // The sentence ends at the first mark followed by white space or the end ("e.g. " ends one).
  std::string_view sentence = body;
  for (std::size_t i = body.find_first_of(".!?"); i != std::string::npos;
       i = body.find_first_of(".!?", i + 1)) {
    const std::u32string next = util::utf8_to_u32(std::string_view(body).substr(i + 1, 4));
    if (i + 1 == body.size() || (!next.empty() && is_space(next[0]))) {
      sentence = std::string_view(body).substr(0, i + 1);
      break;
    }
  }
  const std::string trimmed = strip_space(sentence);
  const std::string first_line =
      strip_space(std::string_view(trimmed).substr(0, trimmed.find('\n')));
  return util::cp_cut(first_line, MAX_INSIGHT_TEXT_LEN);
}

models::ExtractResult OfficeDocumentExtractor::extract(const models::HashedRecord& rec,
                                                       const models::ScanConfig* config) const {
  const auto start = std::chrono::steady_clock::now();
  try {
    TextBudget budget(text_cap(config));
    const auto& mimes = OFFICE_DOCUMENT_MIMES;
    const auto kind =
        std::find_if(mimes.begin(), mimes.end(), [&](const char* m) { return rec.mime_type == m; });
    if (kind == mimes.end()) return unsupported_result(rec);

    std::error_code ec;
    if (!std::filesystem::is_regular_file(rec.path, ec)) {
      return failed_result(rec, "No such file: " + rec.path, OS_ERROR_KIND, elapsed_ms(start));
    }

    Row meta = Row::object();
    try {
      Package package(rec.path);
      CoreSink core;
      try {
        stream_if_present(package, "docProps/core.xml", core);
      } catch (const std::exception&) {
        // Properties are optional: whatever was read before the failure is kept.
      }
      if (core.title) meta["title"] = *core.title;
      if (core.author) meta["author"] = *core.author;
      switch (kind - mimes.begin()) {
        case 0:
          read_word(package, budget);
          break;
        case 1:
          read_excel(package, budget);
          break;
        default:
          read_powerpoint(package, budget);
          break;
      }
    } catch (const InvalidPackage& e) {
      Row note = Row::object();
      note["office_note"] =
          util::cp_cut("not a valid Office document: " + std::string(e.what()), 200);
      return extracted_result(rec, std::move(note), elapsed_ms(start));
    } catch (const FileSystemFailure& e) {
      return failed_result(rec, e.what(), OS_ERROR_KIND, elapsed_ms(start));
    }

    const std::string text = tidy_office_text(budget.text());
    if (!text.empty()) {
      meta[KEY_EXTRACTED_TEXT] = text;
      meta["word_count"] = word_count(text);
      const std::string insight = office_insight(text);
      if (!insight.empty()) {
        meta[KEY_INSIGHT_TEXT] = insight;
        meta[KEY_INSIGHT_SOURCE] = "text";
      }
    }
    if (budget.truncated()) meta["text_truncated"] = true;
    return extracted_result(rec, std::move(meta), elapsed_ms(start));
  } catch (const std::exception& e) {
    return failed_result(rec, e.what(), error_kind_name(e), elapsed_ms(start));
  } catch (...) {
    return failed_result(rec, "unknown failure", "RuntimeError", elapsed_ms(start));
  }
}

}  // namespace lumatrove::extractors
