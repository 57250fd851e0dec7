// The model-cache folder list and its lookups.
#include "lumatrove/vision/model_cache.h"

#include <algorithm>
#include <string>

#include "lumatrove/system/paths.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/unicode.h"
#include "lumatrove/vision/weight_pins.h"

namespace lumatrove::vision {

namespace {

bool has_weight_suffix(const std::string& lower_name) {
  return std::any_of(kWeightSuffixes.begin(), kWeightSuffixes.end(),
                     [&](const char* suffix) { return lower_name.ends_with(suffix); });
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The folder's entries split into sorted sub-folders (not followed through links) and files.
void list_dir(const fs::path& dir, std::vector<fs::path>& folders, std::vector<fs::path>& files) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) {
      folders.push_back(it->path());
    } else if (it->is_regular_file(kind)) {
      files.push_back(it->path());
    }
  }
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());
}

// Folders of the tree under `root`, parents before their children.
std::vector<fs::path> walk_top_down(const fs::path& root) {
  std::vector<fs::path> order;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::vector<fs::path> folders, files;
    list_dir(dir, folders, files);
    order.push_back(dir);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) pending.push_back(*it);
  }
  return order;
}

// The first weight file under `root` that `accept` takes: a preferred name, folder by folder from
// the top, else the first file by sorted name with a weight suffix.
std::optional<fs::path> find_in_tree(const fs::path& root, bool (*accept)(const fs::path&)) {
  const std::vector<fs::path> folders = walk_top_down(root);
  for (const fs::path& dir : folders) {
    for (const char* name : kPreferredWeightFiles) {
      if (accept(dir / name) && is_file(dir / name)) return dir / name;
    }
  }
  for (const fs::path& dir : folders) {
    std::vector<fs::path> subfolders, files;
    list_dir(dir, subfolders, files);
    for (const fs::path& file : files) {
      if (has_weight_suffix(util::to_lower_ascii(file.filename().string())) && accept(file)) {
        return file;
      }
    }
  }
  return std::nullopt;
}

bool any_weight_file(const fs::path&) {
  return true;
}

// The search over every existing folder of `dirs`, the OpenAI hub folder inside one first.
std::optional<fs::path> find_weight_file(const std::vector<fs::path>& dirs,
                                         bool (*accept)(const fs::path&)) {
  for (const fs::path& dir : dirs) {
    if (!is_dir(dir)) continue;
    const fs::path hub = dir / kOpenaiHubFolder;
    if (is_dir(hub)) {
      if (auto found = find_in_tree(hub, accept)) return found;
    }
    if (auto found = find_in_tree(dir, accept)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> bundled_model_dir(const std::optional<fs::path>& resource_dir) {
  const fs::path dir =
      resource_dir.value_or(paths::bundle_resource_dir()) / "lumatrove" / "models" / "clip";
  if (is_dir(dir)) return dir;
  return std::nullopt;
}

fs::path user_model_dir(const Env& env, const std::optional<fs::path>& home) {
  return paths::app_support_dir(env, home) / "models" / "clip";
}

std::vector<fs::path> model_cache_dirs(const std::optional<fs::path>& home, const Env& env) {
  std::vector<fs::path> dirs;
  if (auto cache = env_nonempty(env, kVisionCacheEnv)) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(*cache, ec);
    dirs.push_back(ec ? fs::path(*cache) : absolute);
  }
  if (auto bundled = bundled_model_dir()) dirs.push_back(*bundled);
  dirs.push_back(user_model_dir(env, home));
  const fs::path base = home.value_or(user_home());
  dirs.push_back(base / ".cache" / "clip");
  dirs.push_back(base / ".cache" / "huggingface" / "hub");
  dirs.push_back(base / ".cache" / "torch" / "hub" / "checkpoints");
  return dirs;
}

bool dir_has_model(const fs::path& dir) {
  try {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = util::to_lower_ascii(it->path().filename().string());
      if (has_weight_suffix(name)) return true;
      if (name.starts_with("models--") && name.find("clip") != std::string::npos) return true;
    }
  } catch (...) {  // an unlistable folder holds no model
    util::log_swallowed_failure(logging::get_logger("vision"), "listing a model folder",
                                "no model there", logging::Level::DEBUG);
  }
  return false;
}

std::optional<fs::path> find_cached_model_dir(const std::optional<fs::path>& home, const Env& env) {
  for (const fs::path& dir : model_cache_dirs(home, env)) {
    if (dir_has_model(dir)) return dir;
  }
  return std::nullopt;
}

bool model_available(const std::optional<fs::path>& home, const Env& env) {
  return find_cached_model_dir(home, env).has_value();
}

bool is_loadable_weight_file(const fs::path& path) {
  return util::to_lower_ascii(path.filename().string()).ends_with(".safetensors") ||
         pinned_weight_digests().count(path.filename().string()) > 0;
}

std::optional<fs::path> find_cached_model_file(const std::optional<fs::path>& home,
                                               const Env& env) {
  try {
    const std::vector<fs::path> dirs = model_cache_dirs(home, env);
    // A pickled file that would be refused never hides a loadable one further on; it is
    // answered only when nothing loadable exists, so that its refusal can be reported.
    if (auto loadable = find_weight_file(dirs, is_loadable_weight_file)) return loadable;
    return find_weight_file(dirs, any_weight_file);
  } catch (...) {  // a folder that cannot be walked holds no model
    util::log_swallowed_failure(logging::get_logger("vision"), "walking the model folders",
                                "no weight file found", logging::Level::DEBUG);
  }
  return std::nullopt;
}

fs::path resolve_provider_cache_dir(const std::optional<fs::path>& home, const Env& env) {
  if (auto dir = find_cached_model_dir(home, env)) return *dir;
  return user_model_dir(env, home);
}

}  // namespace lumatrove::vision
