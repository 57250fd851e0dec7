// The Word, Excel and PowerPoint readers and the core-properties reader of OOXML packages.
#include "lumatrove/extractors/office_readers.h"

#include <charconv>
#include <exception>
#include <map>
#include <new>
#include <vector>

#include "lumatrove/util/errors.h"
#include "lumatrove/extractors/text_utils.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"

namespace lumatrove::extractors::office {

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

// Bytes of one piece of text worth keeping for `chars` code points (UTF-8 takes up to four).
std::size_t bytes_for_chars(std::int64_t chars) {
  return static_cast<std::size_t>(chars < 0 ? 0 : chars) * 4 + 4;
}

// One line for an optional part whose failure only leaves its facts out.
void log_optional_part(std::string_view part) noexcept {
  static const logging::Logger logger =
      logging::named_logger("lumatrove.extractors.office_readers");
  util::log_swallowed_failure(logger, "optional part read", part, "its facts are left out",
                              logging::Level::WARNING);
}

// Streams a content part; one cut at the read cap spends the budget, since what follows the cut
// can never be read.
bool stream_content(const Package& package, zip_uint64_t index, std::string_view name,
                    XmlSink& sink, TextBudget& budget) {
  const PartEnd end = package.stream(index, name, sink);
  if (end == PartEnd::kCut) budget.stop();
  return end == PartEnd::kComplete && !budget.truncated();
}

class CoreSink : public XmlSink {
 public:
  CoreSink() : XmlSink(bytes_for_chars(kMaxPropertyChars)) {}
  CoreProperties found;
  void start(QName name, const char**) override {
    if (is_property(name)) begin_text();
  }
  bool end(QName name) override {
    if (!is_property(name)) return true;
    const std::string text = take_text();
    if (!is_blank(text)) {
      (name.local == "title" ? found.title : found.author) =
          util::cp_cut(util::trim(text), kMaxPropertyChars);
    }
    return true;
  }

 private:
  static bool is_property(QName name) {
    return name.ns == kDcNs && (name.local == "title" || name.local == "creator");
  }
};

// Runs of text in paragraphs: "t" adds its text and the end of "p" a line end, in namespace `ns`.
// Word documents also turn "tab" into a tab and "br" and "cr" into line ends.
class ParagraphSink : public XmlSink {
 public:
  ParagraphSink(TextBudget& budget, std::string_view ns, bool word)
      : XmlSink(bytes_for_chars(budget.limit())), budget_(budget), ns_(ns), word_(word) {}
  void start(QName name, const char**) override {
    if (name.ns == ns_ && name.local == "t") begin_text();
  }
  bool end(QName name) override {
    if (name.ns != ns_) return true;
    if (name.local == "t") return budget_.add(take_text());
    if (name.local == "p") return budget_.add("\n");
    if (!word_) return true;
    if (name.local == "tab") return budget_.add("\t");
    if (name.local == "br" || name.local == "cr") return budget_.add("\n");
    return true;
  }

 private:
  TextBudget& budget_;
  std::string_view ns_;
  bool word_;
};

class SharedStringsSink : public XmlSink {
 public:
  explicit SharedStringsSink(std::int64_t limit)
      : XmlSink(bytes_for_chars(limit * 4)), stop_after_(limit * 4) {}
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
      if (current_.size() < max_text_bytes()) current_ += text;
    } else if (name.local == "si") {
      in_si_ = false;
      // An empty string counts as one character, so a list of countless empty strings stops too.
      total_ += std::max<std::int64_t>(1, static_cast<std::int64_t>(util::cp_count(current_)));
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

using SheetNames =
    std::map<std::string, std::string, bool (*)(const std::string&, const std::string&)>;

class WorkbookSink : public XmlSink {
 public:
  WorkbookSink(const std::map<std::string, std::string>& targets, SheetNames& names)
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
  SheetNames& names_;
  std::string rel_id_attr_;
};

class WorksheetSink : public XmlSink {
 public:
  WorksheetSink(TextBudget& budget, const std::vector<std::string>& shared)
      : XmlSink(bytes_for_chars(budget.limit())), budget_(budget), shared_(shared) {}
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
      if (inline_.size() < max_text_bytes()) inline_ += text;
    } else if (name.local == "is") {
      in_is_ = false;
    } else if (name.local == "c") {
      std::string value = cell_value();
      // Once the row holds more than the cap's worth of bytes the budget cuts its line inside
      // what is kept, so later cells are dropped: a row of millions of cells stays small.
      if (!value.empty() && row_bytes_ < max_text_bytes()) {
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
      const std::string index_text = util::trim(v_);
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

// Sheet numbers mapped to their names from the workbook and its relationships; a failure keeps
// the names found so far.
SheetNames read_sheet_names(const Package& package) {
  SheetNames names(number_less);
  try {
    if (package.locate("xl/workbook.xml")) {
      RelationshipsSink rels;
      package.stream_if_present("xl/_rels/workbook.xml.rels", rels);
      WorkbookSink workbook(rels.targets, names);
      package.stream_if_present("xl/workbook.xml", workbook);
    }
  } catch (...) {
    log_optional_part("xl/workbook.xml");
  }
  return names;
}

}  // namespace

CoreProperties read_core_properties(const Package& package) {
  CoreSink core;
  try {
    package.stream_if_present("docProps/core.xml", core);
  } catch (...) {
    log_optional_part("docProps/core.xml");
  }
  return core.found;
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
  ParagraphSink sink(budget, kWordNs, /*word=*/true);
  stream_content(package, *index, name, sink, budget);
}

void read_excel(const Package& package, TextBudget& budget) {
  SharedStringsSink shared(budget.limit());
  package.stream_if_present("xl/sharedStrings.xml", shared);
  const SheetNames names = read_sheet_names(package);

  const auto sheets = numbered_parts(package, kSheetPrefix);
  if (sheets.empty()) throw InvalidPackage("no worksheet parts");
  for (const auto& sheet : sheets) {
    if (auto it = names.find(sheet.number); it != names.end()) {
      if (!budget.add(it->second + "\n")) return;
    }
    WorksheetSink sink(budget, shared.strings);
    if (!stream_content(package, sheet.index, sheet.name, sink, budget)) return;
  }
}

void read_powerpoint(const Package& package, TextBudget& budget) {
  const auto slides = numbered_parts(package, kSlidePrefix);
  if (slides.empty()) throw InvalidPackage("no slide parts");
  for (const auto& slide : slides) {
    ParagraphSink sink(budget, kDrawingNs, /*word=*/false);
    if (!stream_content(package, slide.index, slide.name, sink, budget)) return;
    if (!budget.add("\n")) return;
  }
}

}  // namespace lumatrove::extractors::office
