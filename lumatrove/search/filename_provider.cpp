// The filename provider: file names (1.0 per token) and full paths (0.5 per token), with
// place-name variants.
#include "lumatrove/search/providers.h"

#include "lumatrove/search/lexical_reads.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {
namespace lexical {
namespace {

constexpr const char* kName = "filename";

FileScores search(Lanes lanes, const SearchRequest& request) {
  db::Connection& conn = *lanes.front();
  const auto tokens = tokenize(request.query);
  if (tokens.empty()) return {};
  // One CASE per distinct token, times its count: 1.0 when any variant is in the name, else 0.5
  // when any is in the path. Terms are multiples of 0.5, so the sums are exact either way.
  // Variants hold word characters and blanks, so only "_" can act as a LIKE wildcard.
  db::Params select_params;
  std::string terms;
  std::vector<std::vector<std::string>> token_needles;
  std::vector<double> token_weight;
  for (const auto& [token, count] : counted(tokens)) {
    const auto variants = raw_and_place_variants(token);
    token_needles.push_back(variants);
    token_weight.push_back(static_cast<double>(count));
    std::string in_name;
    std::string in_path;
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i) {
        in_name += " OR ";
        in_path += " OR ";
      }
      in_name += "t.filename LIKE ?";
      in_path += "t.path LIKE ?";
    }
    for (const auto& variant : variants) select_params.emplace_back(like_pattern(variant));
    for (const auto& variant : variants) select_params.emplace_back(like_pattern(variant));
    if (!terms.empty()) terms += " + ";
    terms += "(CASE WHEN " + in_name + " THEN 1.0 WHEN " + in_path + " THEN " +
             util::format_fixed(FilenameSearchProvider::kFolderWeight, 1) + " ELSE 0.0 END)";
    if (count > 1) terms += " * " + std::to_string(count);
  }
  select_params.emplace_back(static_cast<std::int64_t>(tokens.size()));
  const std::string score = "(" + terms + ") * 1.0 / ?";
  const auto query = [&](const Narrowing& narrowing, std::int64_t limit) {
    return scored_rows(lanes, narrowing, kFileNames, score, select_params, kFilenameStatuses,
                       limit);
  };
  return normalised(best_candidates(conn, "files", "id", kFilesTrigram, token_needles, token_weight,
                                    static_cast<double>(tokens.size()), kNoCap,
                                    FilenameSearchProvider::kFolderWeight,
                                    request.candidate_budget(), "filename", query));
}

// The detail of a file whose name cannot be read: it names the provider alone.
TermMatchDetail only_provider(const std::string& provider) {
  TermMatchDetail detail;
  detail.provider = provider;
  return detail;
}

// Each query token with its variants, and the query's phrases.
struct NameTerms {
  std::vector<std::pair<std::string, std::vector<std::string>>> tokens;
  std::vector<std::string> phrases;

  explicit NameTerms(const std::string& query) : phrases(extract_phrases(query)) {
    for (const auto& token : tokenize(query))
      tokens.emplace_back(token, raw_and_place_variants(token));
  }
};

// The detail of one file from its lower-cased name and path.
TermMatchDetail name_detail(const std::string& provider, const NameTerms& terms,
                            const std::string& filename, const std::string& path) {
  TermMatchDetail detail;
  detail.provider = provider;
  // The folder is the path without the name: the directory with its trailing separator.
  const std::size_t name_chars = util::cp_count(filename);
  const std::size_t path_chars = util::cp_count(path);
  const std::string folder =
      path_chars >= name_chars ? util::cp_cut(path, path_chars - name_chars) : std::string();

  std::size_t via_name = 0;
  std::size_t via_folder = 0;
  for (const auto& [token, variants] : terms.tokens) {
    const auto in = [&variants = variants](const std::string& text) {
      return std::any_of(variants.begin(), variants.end(), [&text](const std::string& v) {
        return text.find(v) != std::string::npos;
      });
    };
    if (in(filename)) {
      ++via_name;
      detail.matched_terms.push_back(token);
    } else if (in(folder)) {
      ++via_folder;
      detail.matched_terms.push_back(token);
    } else {
      detail.missing_terms.push_back(token);
    }
  }
  if (via_folder > 0 && via_name == 0) {
    detail.match_field = "folder";
  } else if (via_folder > 0) {
    detail.match_field = "filename+folder";
  } else {
    detail.match_field = "filename";
  }
  for (const auto& phrase : terms.phrases) {
    if (filename.find(phrase) != std::string::npos) detail.phrases_matched.push_back(phrase);
  }
  detail.raw_text_snippet = util::cp_cut(filename, kSnippetChars);
  return detail;
}

TermMatchDetail detail(const std::string& query, std::int64_t file_id, db::Connection& conn) {
  std::string filename;
  std::string path;
  try {
    const auto row = conn.query_one("SELECT filename, path FROM files WHERE id = ?", {file_id});
    if (!row) return only_provider(kName);
    filename = util::to_lower(text_of((*row)["filename"]));
    path = util::to_lower(text_of((*row)["path"]));
  } catch (const std::exception&) {
    log_failure("filename detail of file " + std::to_string(file_id), "no terms reported");
    return only_provider(kName);
  }
  return name_detail(kName, NameTerms(query), filename, path);
}

std::unordered_map<std::int64_t, TermMatchDetail> details(const std::string& query,
                                                          const std::vector<std::int64_t>& file_ids,
                                                          db::Connection& conn) {
  std::unordered_map<std::int64_t, TermMatchDetail> out;
  for (std::int64_t id : file_ids) out.emplace(id, only_provider(kName));
  const NameTerms terms(query);
  conn.for_each("SELECT id, filename, path FROM files WHERE id IN (SELECT value FROM json_each(?))",
                {id_array(file_ids)}, [&](const Row& row) {
                  out[row["id"].get<std::int64_t>()] =
                      name_detail(kName, terms, util::to_lower(text_of(row["filename"])),
                                  util::to_lower(text_of(row["path"])));
                });
  return out;
}

}  // namespace
}  // namespace lexical

const LexicalSource kFileNameSource{lexical::kName, "Filename or folder matched ", lexical::search,
                                    lexical::detail, lexical::details};

}  // namespace lumatrove::search
