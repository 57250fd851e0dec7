// The plumbing under the office readers: an OOXML package's ZIP parts streamed through expat.
#include "lumatrove/extractors/office_package.h"

#include <expat.h>

#include <algorithm>
#include <memory>
#include <new>

#include "lumatrove/util/errors.h"
#include "lumatrove/extractors/text_utils.h"

namespace lumatrove::extractors::office {

namespace {

// Expat reports namespaced names as "<uri> <local>"; a space cannot occur in a namespace URI.
QName split_name(const char* name) {
  // Both parts are views into expat's own string, so a sink must copy whatever it keeps beyond the
  // callback. A name without a separator has no namespace and gets an empty ns.
  const std::string_view full(name);
  const std::size_t sep = full.rfind(' ');
  if (sep == std::string_view::npos) return {{}, full};
  return {full.substr(0, sep), full.substr(sep + 1)};
}

// Digits of "<prefix><digits>.xml", or nothing when `name` is not exactly of that form.
std::optional<std::string_view> part_number(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".xml")) return std::nullopt;
  // Prefix and suffix could overlap in a short name, and the subtraction below would then wrap
  // around. With prefix "ppt/slides/slide", "ppt/slides/slide12.xml" yields "12".
  if (name.size() < prefix.size() + 4) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return digits;
}

struct ParserFree {
  void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};

}  // namespace

const char* attribute(const char** attrs, std::string_view wanted) {
  // Expat passes names and values alternately and ends the array with a null pointer, hence the
  // step of two.
  for (int i = 0; attrs[i] != nullptr; i += 2) {
    if (wanted == attrs[i]) return attrs[i + 1];
  }
  return nullptr;
}

// Expat may deliver one text in several calls, so the pieces are joined here. The size is tested
// before appending, so the buffer can pass the cap by part of one piece.
void XmlSink::characters(std::string_view data) {
  // Text beyond the cap can never reach the budget; keeping it would only cost memory.
  if (collecting_ && chars_.size() < max_text_bytes_) chars_.append(data);
}

void XmlSink::begin_text() {
  collecting_ = true;
  chars_.clear();
}

std::string XmlSink::take_text() {
  collecting_ = false;
  return std::move(chars_);
}

std::uint64_t part_read_cap(std::int64_t limit) {
  const auto chars = static_cast<std::uint64_t>(limit < 0 ? 0 : limit);
  // Tested by division first, since the product could overflow. A limit of 1,000 characters asks
  // for 64,000 bytes and gets the 32 MiB floor; 1,000,000 characters get 64,000,000 bytes.
  if (chars > UINT64_MAX / kPartReadBytesPerChar) return UINT64_MAX;
  return std::max(kMinPartReadBytes, chars * kPartReadBytesPerChar);
}

Package::Package(const util::FileDescriptor& fd, std::string path, std::uint64_t read_cap)
    : path_(std::move(path)), read_cap_(read_cap) {
  int code = 0;
  archive_ = open_zip(fd, code);
  if (!archive_) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // raise always throws, so the error is released by this destructor during unwinding; a plain
    // call after raise would never run.
    struct Fini {
      zip_error_t* e;
      ~Fini() { zip_error_fini(e); }
    } fini{&error};
    raise(&error);
  }
}

std::optional<zip_uint64_t> Package::locate(std::string_view name) const {
  // libzip needs a null-terminated name, which a string_view does not promise, hence the copy.
  const zip_int64_t index = zip_name_locate(archive_.get(), std::string(name).c_str(), 0);
  if (index < 0) return std::nullopt;
  return static_cast<zip_uint64_t>(index);
}

std::vector<std::pair<std::string, zip_uint64_t>> Package::members() const {
  std::vector<std::pair<std::string, zip_uint64_t>> out;
  const zip_int64_t n = zip_get_num_entries(archive_.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), 0);
    if (name != nullptr) out.emplace_back(name, static_cast<zip_uint64_t>(i));
  }
  return out;
}

PartEnd Package::stream(zip_uint64_t index, std::string_view name, XmlSink& sink) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_.get(), index, 0, &st) != 0) raise(zip_get_error(archive_.get()));
  // A member whose compressed size is not recorded passes this test and is bounded by the read cap
  // alone.
  if ((st.valid & ZIP_STAT_COMP_SIZE) && st.comp_size > kMaxPartCompressedBytes) {
    throw InvalidPackage("part " + std::string(name) + " is implausibly large");
  }

  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(archive_.get(), index, 0),
                                                         zip_fclose);
  if (!file) raise(zip_get_error(archive_.get()));

  // The separator must stay a space: split_name cuts at it, and callers of attribute() spell
  // namespaced names with it.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(
      XML_ParserCreateNS(nullptr, ' '));
  if (!parser) throw std::bad_alloc();
  struct State {
    XmlSink* sink;
    XML_Parser parser;
    bool stopped = false;
  } state{&sink, parser.get()};
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(
      parser.get(),
      [](void* data, const XML_Char* el, const XML_Char** attrs) {
        static_cast<State*>(data)->sink->start(split_name(el), attrs);
      },
      [](void* data, const XML_Char* el) {
        auto* s = static_cast<State*>(data);
        // Expat may still deliver some events after XML_StopParser, so the flag keeps end() from
        // being called again once it has returned false.
        if (!s->stopped && !s->sink->end(split_name(el))) {
          s->stopped = true;
          XML_StopParser(s->parser, XML_FALSE);
        }
      });
  XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int len) {
    static_cast<State*>(data)->sink->characters(std::string_view(text, static_cast<size_t>(len)));
  });

  std::vector<char> buffer(1 << 16);
  std::uint64_t read = 0;
  for (;;) {
    // The cap is tested before the read that would find the end, so a part of exactly read_cap_
    // bytes also counts as cut.
    if (read >= read_cap_) return PartEnd::kCut;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), read_cap_ - read));
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), want);
    if (n < 0) raise(zip_file_get_error(file.get()));
    read += static_cast<std::uint64_t>(n);
    // The end shows as a read of zero bytes. That empty last call lets expat report a document
    // that breaks off with elements still open.
    const bool last = n == 0;
    if (XML_Parse(parser.get(), buffer.data(), static_cast<int>(n), last) == XML_STATUS_ERROR) {
      // Stopping the parser also makes XML_Parse return an error, so the flag must be checked
      // before the XML is called malformed.
      if (state.stopped) return PartEnd::kStopped;
      throw InvalidPackage(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) +
                           ": line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) +
                           ", column " + std::to_string(XML_GetCurrentColumnNumber(parser.get())));
    }
    if (state.stopped) return PartEnd::kStopped;
    if (last) return PartEnd::kComplete;
  }
}

std::optional<PartEnd> Package::stream_if_present(std::string_view name, XmlSink& sink) const {
  const auto index = locate(name);
  if (!index) return std::nullopt;
  return stream(*index, name, sink);
}

void Package::raise(const zip_error_t* error) const {
  auto* e = const_cast<zip_error_t*>(error);
  const int code = zip_error_code_zip(e);
  const int sys = zip_error_code_system(e);
  const std::string message = zip_error_strerror(e);
  if (code == ZIP_ER_MEMORY) throw std::bad_alloc();
  // Without a system error code these failures do not come from the file system and fall through
  // to InvalidPackage.
  if ((code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_OPEN) && sys != 0) {
    throw FileSystemFailure(os_error_message(sys, path_));
  }
  // A member that needs a password is no malformed package: it is reported as a failure.
  if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_ENCRNOTSUPP) {
    throw RuntimeError(message);
  }
  throw InvalidPackage(message);
}

std::string number_key(std::string_view digits) {
  // The key stays a string, so a number of any length fits: "007" becomes "7".
  const std::size_t nz = digits.find_first_not_of('0');
  return nz == std::string_view::npos ? "0" : std::string(digits.substr(nz));
}

bool number_less(const std::string& a, const std::string& b) {
  // Without leading zeros the longer number is the larger: "9" sorts before "10" by length, "10"
  // before "12" by its digits.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::vector<NumberedPart> numbered_parts(const Package& package, std::string_view prefix) {
  std::vector<NumberedPart> parts;
  for (auto& [name, index] : package.members()) {
    if (auto digits = part_number(name, prefix)) {
      parts.push_back({name, index, number_key(*digits)});
    }
  }
  // Names such as "sheet1.xml" and "sheet01.xml" share a key; both are kept, and the stable sort
  // leaves them in archive order.
  std::stable_sort(parts.begin(), parts.end(), [](const NumberedPart& a, const NumberedPart& b) {
    return number_less(a.number, b.number);
  });
  return parts;
}

}  // namespace lumatrove::extractors::office
