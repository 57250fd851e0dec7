// Writers of small PDF, ZIP, TAR and Office files for extractor tests and benchmarks (header-only).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lumatrove::testing {

// An 8-bit grey raster, row by row without padding.
struct GreyPicture {
  int width = 0;
  int height = 0;
  std::string pixels{};  // width * height bytes
};

// One PDF page: text lines drawn in Helvetica, and/or one small grey image, and/or a picture
// drawn at 300 dpi from the top-left margin (a scanned page holds nothing else).
struct PdfPageSpec {
  std::vector<std::string> lines{};
  bool image = false;
  std::optional<GreyPicture> picture{};
};

struct PdfSpec {
  std::vector<PdfPageSpec> pages{};
  std::map<std::string, std::string> info{};  // document information, e.g. {"Title", "Report"}
  // Declares standard encryption with a password nobody knows, so the document opens locked.
  bool locked = false;
  // Declares standard 40-bit RC4 encryption with an empty user password: it opens without one.
  // (Object contents are left unencrypted, so they read as garbage once opened.)
  bool encrypted = false;
};

// RC4 of `data` under `key`, for the encryption dictionary of a fixture.
inline std::string rc4(const std::string& key, const std::string& data) {
  unsigned char box[256];
  for (int i = 0; i < 256; ++i) box[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + box[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(box[i], box[j]);
  }
  std::string out;
  for (std::size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + box[i]) & 0xFF;
    std::swap(box[i], box[j]);
    out += static_cast<char>(data[n] ^ box[(box[i] + box[j]) & 0xFF]);
  }
  return out;
}

inline std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

inline std::string pdf_literal(const std::string& text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// A PDF file of the given objects (numbered from 1; object 1 is the catalog) with a correct
// cross-reference table; `trailer_extra` is appended inside the trailer dictionary.
inline std::string assemble_pdf(const std::vector<std::string>& objects,
                                const std::string& trailer_extra = "") {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" +
         trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A valid PDF with a correct cross-reference table.
inline std::string make_pdf(const PdfSpec& spec) {
  std::vector<std::string> objects;  // object n is objects[n - 1]
  const std::size_t n_pages = spec.pages.size();
  const int first_page = 5;
  std::string kids;
  for (std::size_t i = 0; i < n_pages; ++i) {
    kids += std::to_string(first_page + 2 * i) + " 0 R ";
  }
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n_pages) +
                    " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const std::string pixels(64, '\x80');
  objects.push_back(
      "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray "
      "/BitsPerComponent 8 /Length 64 >>\nstream\n" +
      pixels + "\nendstream");
  // Pictures follow the pages, one object each, in page order.
  std::vector<std::size_t> picture_ids(n_pages, 0);
  std::size_t next_id = first_page + 2 * n_pages;
  for (std::size_t i = 0; i < n_pages; ++i) {
    if (spec.pages[i].picture) picture_ids[i] = next_id++;
  }
  for (std::size_t i = 0; i < n_pages; ++i) {
    const PdfPageSpec& page = spec.pages[i];
    std::string content;
    std::string picture_ref;
    if (page.picture) {
      const double w = page.picture->width * 72.0 / 300.0;
      const double h = page.picture->height * 72.0 / 300.0;
      content += "q " + std::to_string(w) + " 0 0 " + std::to_string(h) + " 36 " +
                 std::to_string(792.0 - 36.0 - h) + " cm /Im2 Do Q\n";
      picture_ref = " /Im2 " + std::to_string(picture_ids[i]) + " 0 R";
    }
    if (page.image) content += "q 200 0 0 200 100 300 cm /Im1 Do Q\n";
    if (!page.lines.empty()) {
      content += "BT /F1 12 Tf 14 TL 72 720 Td\n";
      for (const auto& line : page.lines) content += pdf_literal(line) + " Tj T*\n";
      content += "ET\n";
    }
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 3 0 R >> /XObject << /Im1 4 0 R" +
        picture_ref + " >> >> /Contents " + std::to_string(first_page + 2 * i + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "endstream");
  }
  for (const auto& page : spec.pages) {
    if (!page.picture) continue;
    const GreyPicture& pic = *page.picture;
    objects.push_back(
        "<< /Type /XObject /Subtype /Image /Width " + std::to_string(pic.width) + " /Height " +
        std::to_string(pic.height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
        std::to_string(pic.pixels.size()) + " >>\nstream\n" + pic.pixels + "\nendstream");
  }
  std::string trailer_extra;
  if (!spec.info.empty()) {
    std::string info = "<< ";
    for (const auto& [key, value] : spec.info) info += "/" + key + " " + pdf_literal(value) + " ";
    objects.push_back(info + ">>");
    trailer_extra += " /Info " + std::to_string(objects.size()) + " 0 R";
  }
  if (spec.encrypted) {
    static const unsigned char kPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41,
                                           0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
                                           0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80,
                                           0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
    const std::string pad(reinterpret_cast<const char*>(kPad), 32);
    const std::string owner(32, 'O');
    const std::string id(16, '\x11');
    const std::string permissions("\xFC\xFF\xFF\xFF", 4);  // -4, little-endian
    const std::string seed = pad + owner + permissions + id;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_Digest(seed.data(), seed.size(), digest, &digest_len, EVP_md5(), nullptr);
    const std::string key(reinterpret_cast<const char*>(digest), 5);
    objects.push_back("<< /Filter /Standard /V 1 /R 2 /O <" + hex_of(owner) + "> /U <" +
                      hex_of(rc4(key, pad)) + "> /P -4 >>");
    trailer_extra += " /Encrypt " + std::to_string(objects.size()) + " 0 R /ID [<" + hex_of(id) +
                     "> <" + hex_of(id) + ">]";
  }
  if (spec.locked) {
    const std::string junk(64, 'A');
    objects.push_back("<< /Filter /Standard /V 1 /R 2 /O <" + junk + "> /U <" + junk +
                      "> /P -4 >>");
    trailer_extra +=
        " /Encrypt " + std::to_string(objects.size()) +
        " 0 R /ID [<00112233445566778899AABBCCDDEEFF> <00112233445566778899AABBCCDDEEFF>]";
  }
  return assemble_pdf(objects, trailer_extra);
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// One ZIP member: a name ending "/" is a folder entry.
struct ZipMember {
  std::string name;
  std::string content{};
};

// Writes a ZIP archive with libzip; members are encrypted (traditional PKWARE) with `password`
// when it is given.
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members,
                      const std::optional<std::string>& password = std::nullopt) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& member : members) {
    if (member.name.ends_with('/')) {
      zip_dir_add(archive, member.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // libzip reads the buffer at close time; the members outlive that call.
    zip_source_t* source =
        zip_source_buffer(archive, member.content.data(), member.content.size(), 0);
    const zip_int64_t index =
        zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    if (password) {
      zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_TRAD_PKWARE,
                              password->c_str());
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

// Minimal Office Open XML packages: a Word document of paragraphs, a workbook of one sheet whose
// cells are the given shared strings (one row), and a presentation of one slide per text.
inline void write_docx(const std::filesystem::path& path, const std::vector<std::string>& paras) {
  std::string body;
  for (const auto& p : paras) body += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  write_zip(path,
            {{"word/document.xml",
              "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
              "wordprocessingml/2006/main\"><w:body>" +
                  body + "</w:body></w:document>"}});
}

inline void write_xlsx(const std::filesystem::path& path, const std::vector<std::string>& cells) {
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  std::string shared = "<sst " + ns + ">";
  std::string row = "<row>";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    shared += "<si><t>" + cells[i] + "</t></si>";
    row += "<c t=\"s\"><v>" + std::to_string(i) + "</v></c>";
  }
  write_zip(path, {{"xl/sharedStrings.xml", shared + "</sst>"},
                   {"xl/worksheets/sheet1.xml",
                    "<worksheet " + ns + "><sheetData>" + row + "</row></sheetData></worksheet>"}});
}

inline void write_pptx(const std::filesystem::path& path, const std::vector<std::string>& slides) {
  std::vector<ZipMember> members;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    members.push_back(
        {"ppt/slides/slide" + std::to_string(i + 1) + ".xml",
         "<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><p:cSld><p:spTree>"
         "<p:sp><p:txBody><a:p><a:r><a:t>" +
             slides[i] + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>"});
  }
  write_zip(path, members);
}

// Writes a ustar archive of empty members, optionally gzip-compressed (fastest level).
inline void write_tar(const std::filesystem::path& path, const std::vector<std::string>& names,
                      bool gzip = false) {
  struct archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  if (gzip) {
    archive_write_add_filter_gzip(writer);
    archive_write_set_filter_option(writer, "gzip", "compression-level", "1");
  }
  if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(writer);
    throw std::runtime_error("archive_write_open_filename failed");
  }
  struct archive_entry* entry = archive_entry_new();
  for (const auto& name : names) {
    archive_entry_clear(entry);
    archive_entry_copy_pathname(entry, name.c_str());  // raw bytes: stored as given
    const bool folder = name.ends_with('/');
    archive_entry_set_filetype(entry, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, folder ? 0755 : 0644);
    archive_entry_set_size(entry, 0);
    archive_write_header(writer, entry);
  }
  archive_entry_free(entry);
  archive_write_close(writer);
  archive_write_free(writer);
}

// Writes a bzip2-compressed ustar archive whose members hold the given numbers of zero bytes: a
// few KB on disk for many MB inside.
inline void write_bzip2_tar_of_zeros(
    const std::filesystem::path& path,
    const std::vector<std::pair<std::string, std::size_t>>& members) {
  struct archive* writer = archive_write_new();
  archive_write_set_format_ustar(writer);
  archive_write_add_filter_bzip2(writer);
  if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(writer);
    throw std::runtime_error("archive_write_open_filename failed");
  }
  const std::string zeros(1 << 20, '\0');
  struct archive_entry* entry = archive_entry_new();
  for (const auto& [name, size] : members) {
    archive_entry_clear(entry);
    archive_entry_copy_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_write_header(writer, entry);
    for (std::size_t left = size; left > 0;) {
      const std::size_t n = std::min(left, zeros.size());
      archive_write_data(writer, zeros.data(), n);
      left -= n;
    }
  }
  archive_entry_free(entry);
  archive_write_close(writer);
  archive_write_free(writer);
}

// Paths that are no regular file although a scan recorded one there: a named pipe (opening it
// for reading blocks until a writer comes) and a link to /dev/zero (reads never end). Each case
// is created in `dir` under its name.
inline std::vector<std::pair<std::string, std::filesystem::path>> make_hostile_paths(
    const std::filesystem::path& dir) {
  const auto fifo = dir / "pipe.bin";
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  const auto zero = dir / "zero.bin";
  std::filesystem::create_symlink("/dev/zero", zero);
  return {{"named pipe", fifo},
          {"link to /dev/zero", zero},
          {"missing", dir / "gone.bin"},
          {"folder", dir}};
}

}  // namespace lumatrove::testing
