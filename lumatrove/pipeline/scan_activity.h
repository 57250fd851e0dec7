// What a running scan is busy with, for a progress line that would otherwise stand still while
// long extractions run: how many files each kind of reader has in hand.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace lumatrove::pipeline {

// Thread-safe counts of the extractions under way, by reader ("photo", "pdf", ...; empty for the
// generic reader alone).
class ScanActivity {
 public:
  void reading_started(std::string_view reader) {
    std::lock_guard lock(mu_);
    ++reading_[std::string(reader)];
  }

  void reading_ended(std::string_view reader) {
    std::lock_guard lock(mu_);
    const auto it = reading_.find(reader);
    if (it == reading_.end()) return;
    if (--it->second <= 0) reading_.erase(it);
  }

  // "waiting for 3 photo readers, 1 PDF reader"; empty when no file is being read.
  std::string waiting_text() const {
    std::lock_guard lock(mu_);
    std::string text;
    for (const auto& [reader, count] : reading_) {
      text += text.empty() ? "waiting for " : ", ";
      text += std::to_string(count) + " " + noun(reader) + (count == 1 ? "" : "s");
    }
    return text;
  }

 private:
  static std::string noun(std::string_view reader) {
    if (reader.empty()) return "file reader";
    if (reader == "pdf") return "PDF reader";
    if (reader == "text_document") return "text reader";
    if (reader == "office_document") return "office document reader";
    return std::string(reader) + " reader";
  }

  mutable std::mutex mu_;
  std::map<std::string, std::int64_t, std::less<>> reading_;
};

}  // namespace lumatrove::pipeline
