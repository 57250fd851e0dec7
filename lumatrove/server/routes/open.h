// The open and reveal routes: a catalogued file in its application or the file manager, the folder
// that holds catalogued files, and a repository's root folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lumatrove/server/frame.h"
#include "lumatrove/server/programs.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/instance_service.h"
#include "lumatrove/util/host.h"

namespace lumatrove::server {

inline constexpr const char* kNoDesktopNote =
    "No desktop session is available to open it in (neither DISPLAY nor WAYLAND_DISPLAY is set).";

// The desktop the commands run on.
struct Desktop {
  Platform platform = current_platform();
  // The system's name as uname reports it, for the "not supported" notes.
  std::string system_name;
  // Asked on Linux only: whether a graphical session can show what is opened.
  bool has_display = true;
  // Starts a command detached; never waits for it.
  ProgramStarter start = start_detached;
};

// This computer's desktop, starting commands with `start`.
Desktop host_desktop(ProgramStarter start, const Env& env = process_env());

// What one desktop command did: whether it started, and the note to show when there is one.
struct OpenOutcome {
  bool started = false;
  std::optional<std::string> note;
};

OpenOutcome reveal_file(const Desktop& desktop, const std::string& path);
OpenOutcome open_file(const Desktop& desktop, const std::string& path);
OpenOutcome open_folder(const Desktop& desktop, const std::string& folder);

// GET /open/{id} and /reveal/{id}; `path_id` is the text after the route's prefix.
Response serve_open(CatalogService& catalogs, const std::string& path_id, const Desktop& desktop);
Response serve_reveal(CatalogService& catalogs, const std::string& path_id, const Request& request,
                      const Desktop& desktop);
// GET /reveal-folder.
Response serve_reveal_folder(CatalogService& catalogs, const Request& request,
                             const Desktop& desktop);
// GET /repositories/{id}/reveal; `path_id` is the text between "/repositories/" and "/reveal".
Response serve_repository_reveal(CatalogService& catalogs, const std::string& path_id,
                                 const Desktop& desktop);

// GET /repositories/{id}/reveal, marked as acting.
void add_repository_reveal_route(Router& router, CatalogService& catalogs,
                                 const InstanceService& instance);
// GET /open/{id}, /reveal/{id} and /reveal-folder, in that order, marked as acting.
void add_open_routes(Router& router, CatalogService& catalogs, const InstanceService& instance);

}  // namespace lumatrove::server
