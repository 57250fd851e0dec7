// The support bundle: collects the diagnostic members, redacts them and writes the ZIP.
#include "lumatrove/support_bundle.h"

#include <algorithm>

namespace lumatrove::support_bundle {

// Holds the lists of what a support bundle takes in and leaves out, and hides private strings in
// text. Redactor orders its mapping once, when made, and apply then runs the pairs in that order
// over a copy of the text.
const std::array<std::string, 7> INCLUDED_SUMMARY = {
    "app version and build identifier",
    "health-check (doctor) report",
    "recent logs (paths redacted by default)",
    "sanitized configuration summary",
    "database schema version, file size, and high-level counts",
    "launcher/setup state",
    "OS, C++ runtime, and dependency summary",
};

const std::array<std::string, 12> EXCLUDED_SUMMARY = {
    "sqlite database file", "file contents",   "extracted text",      "thumbnails",
    "embeddings",           "per-file hashes", "search history",      "saved queries",
    "credentials",          "tokens",          "environment secrets", "arbitrary user files",
};

Redactor::Redactor(bool enabled, Mapping mapping) : enabled_(enabled) {
  // An empty key is dropped because apply would find it at the same position for ever.
  for (auto& pair : mapping) {
    if (!pair.first.empty()) mapping_.push_back(std::move(pair));
  }
  // Longest first, so a folder inside another keeps its own placeholder: with "/a" and "/a/b"
  // mapped, the shorter would otherwise break up "/a/b". Equal lengths keep their given order.
  std::stable_sort(mapping_.begin(), mapping_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::string Redactor::apply(std::string_view text) const {
  std::string out(text);
  if (!enabled_ || out.empty()) return out;
  for (const auto& [raw, placeholder] : mapping_) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at = out.find(raw); at != std::string::npos; at = out.find(raw, from)) {
      next.append(out, from, at - from);
      next += placeholder;
      // Searching resumes after the match in the old text, so a placeholder that contains its own
      // key is not replaced again.
      from = at + raw.size();
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

BundleResult create_bundle(const BundleOptions& /*options*/) {
  throw RuntimeError("support bundle not built yet");
}

std::string default_bundle_name(std::string_view build_commit, double /*when*/) {
  return "lumatrove-support-" + std::string(build_commit) + ".zip";
}

fs::path resolve_output_path(const std::optional<fs::path>& output, std::string_view default_name) {
  return output ? *output : fs::path(default_name);
}

}  // namespace lumatrove::support_bundle
