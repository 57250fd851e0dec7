// Search benchmark: a synthetic catalog searched through the plain full-text query and through the
// fusion engine, per query type, at growing catalog sizes, with the catalog's size with and
// without its trigram tables and the size of its index of misfiled full-text rows. Up to 200,000
// files the engine is also timed on plain LIKE scans (the trigram tables dropped), as a catalog of
// an older build is searched.
//
// With --route the same queries also go through the running server, GET /unified-search and
// GET /search over HTTP, per query type (the pasted-text queries stay engine-only: they do not fit
// in a request line). The process's peak resident size (getrusage) is printed after each size.
//
// Usage: search_bench [--types=TYPE,...] [--providers] [--no-plain] [--keep=DIR] [--lanes=N]
//                     [--runs=N] [--route] [--route-only] [SIZE ...]
//   (default: every query type at 200000 and 1000000 files; --providers also times each provider
//   alone per query; --no-plain skips the plain-scan comparison, which drops the trigram tables;
//   --keep builds each catalog in DIR once and reuses it in later runs; --lanes sets the read
//   connections per provider, 0 running the providers one after another; --runs sets the timed
//   runs per query; --route-only skips the in-process engine timings)

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "bench/http_load.h"
#include "bench/in_process_server.h"
#include "bench/timing.h"

#include "lumatrove/db/connection.h"
#include "lumatrove/db/fts_queries.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/read_pool.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/search/fusion.h"
#include "lumatrove/search/providers.h"
#include "lumatrove/server/server.h"

namespace {

namespace fs = std::filesystem;
using lumatrove::Json;
using lumatrove::db::Connection;

struct Place {
  const char* text;
  const char* city;
  double lat;
  double lon;
};

const std::vector<Place> kPlaces = {
    {"Paris Ile-de-France France", "Paris", 48.8566, 2.3522},
    {"Saint-Malo Bretagne France", "Saint-Malo", 48.6493, -2.0257},
    {"Lyon Auvergne-Rhone-Alpes France", "Lyon", 45.764, 4.8357},
    {"Mount Vernon Virginia United States", "Mount Vernon", 38.7293, -77.1074},
    {"New York New York United States", "New York", 40.7128, -74.006},
    {"San Francisco California United States", "San Francisco", 37.7749, -122.4194},
    {"Sao Paulo Sao Paulo Brazil", "Sao Paulo", -23.5505, -46.6333},
    {"London England United Kingdom", "London", 51.5074, -0.1278},
    {"Berlin Berlin Germany", "Berlin", 52.52, 13.405},
    {"Roma Lazio Italy", "Rome", 41.9028, 12.4964},
    {"Barcelona Catalonia Spain", "Barcelona", 41.3874, 2.1686},
    {"Kyoto Kyoto Japan", "Kyoto", 35.0116, 135.7681},
    {"Sydney New South Wales Australia", "Sydney", -33.8688, 151.2093},
    {"Reykjavik Capital Region Iceland", "Reykjavik", 64.1466, -21.9426},
    {"Saint Petersburg Florida United States", "St Petersburg", 27.7676, -82.6403},
    {"Mont-Saint-Michel Normandie France", "Mont-Saint-Michel", 48.636, -1.5115},
};

const std::vector<std::string> kWords = {
    "report",       "budget",       "forecast",   "quarterly",   "meeting",   "notes",
    "contract",     "invoice",      "payment",    "project",     "design",    "review",
    "summary",      "family",       "holiday",    "travel",      "insurance", "policy",
    "receipt",      "tax",          "return",     "medical",     "school",    "letter",
    "recipe",       "garden",       "house",      "renovation",  "car",       "loan",
    "bank",         "statement",    "account",    "salary",      "team",      "plan",
    "schedule",     "agenda",       "minutes",    "proposal",    "draft",     "final",
    "version",      "customer",     "order",      "shipping",    "warranty",  "manual",
    "guide",        "research",     "paper",      "thesis",      "chapter",   "draft",
    "photo",        "album",        "wedding",    "birthday",    "party",     "trip",
    "beach",        "mountain",     "sunset",     "river",       "forest",    "city",
    "museum",       "concert",      "ticket",     "flight",      "hotel",     "booking",
    "confirmation", "passport",     "visa",       "application", "form",      "certificate",
    "license",      "registration", "energy",     "electricity", "water",     "internet",
    "phone",        "subscription", "membership", "donation",    "charity",   "volunteer",
    "community"};

const std::vector<std::string> kArtists = {"The Beatles", "Miles Davis", "Nina Simone",
                                           "Radiohead",   "Daft Punk",   "Ella Fitzgerald",
                                           "Johnny Cash", "Björk"};
const std::vector<std::string> kGenres = {"Jazz", "Rock", "Electronic", "Soul", "Country", "Pop"};
const std::vector<std::string> kSongWords = {"Love",  "Night", "Blue", "Song",   "Road",
                                             "Dream", "Heart", "Rain", "Summer", "Home"};

struct Query {
  const char* type;
  std::string text;
  bool engine_only = false;
};

// Pasted text: one word repeated to 100 KB, and thousands of distinct words.
std::string repeated_word() {
  std::string out;
  while (out.size() < 100000) out += "invoice ";
  return out;
}
std::string distinct_words() {
  std::string out;
  for (int i = 0; i < 5000; ++i) out += "word" + std::to_string(i) + " ";
  return out;
}

const std::vector<Query> kQueries = {
    {"filename", "IMG_1234"},
    {"filename", "tax return"},
    {"filename", "holiday"},
    {"filename", "invoice 2021"},
    {"document", "forecast"},
    {"document", "quarterly budget"},
    {"document", "meeting notes"},
    {"document", "contract"},
    {"place", "paris"},
    {"place", "st malo"},
    {"place", "mt vernon"},
    {"place", "new york"},
    {"audio", "beatles"},
    {"audio", "jazz"},
    {"audio", "love song"},
    {"archive", "readme"},
    {"archive", "main"},
    {"prefix", "budg*"},
    {"mixed", "paris beach sunset"},
    {"no match", "xylophonequartz"},
    {"huge", repeated_word(), true},
    {"huge", distinct_words(), true},
};

std::string text_of(std::mt19937& rng, int words) {
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[pick(rng)];
  }
  return out;
}

// Fills a new catalog with `count` files: photos with places, documents with text, audio with
// tags, archives with member lists and some other files.
void build_catalog(Connection& conn, int count) {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::int64_t drive = lumatrove::db::get_or_create_drive(conn, "/vol/archive", {});
  const std::int64_t scan = lumatrove::db::create_scan(conn, drive, "/vol/archive");
  for (int i = 0; i < count; ++i) {
    const double kind = unit(rng);
    const int year = 2012 + static_cast<int>(unit(rng) * 12);
    std::string folder;
    std::string name;
    std::string mime;
    Json meta = Json::object();
    std::string text;
    std::string title;
    std::string author;
    std::string place_text;
    if (kind < 0.55) {
      const Place& place = kPlaces[static_cast<std::size_t>(unit(rng) * kPlaces.size())];
      folder = "/vol/archive/Photos/" + std::to_string(year) + "/" + place.city;
      name = "IMG_" + std::to_string(1000 + static_cast<int>(unit(rng) * 9000)) + ".JPG";
      mime = "image/jpeg";
      const double lat = place.lat + (unit(rng) - 0.5) * 0.04;
      const double lon = place.lon + (unit(rng) - 0.5) * 0.04;
      meta = {{"gps_lat", lat}, {"gps_lon", lon}, {"gps_location", place.text}};
      place_text = place.text;
    } else if (kind < 0.75) {
      const std::string a = kWords[static_cast<std::size_t>(unit(rng) * kWords.size())];
      const std::string b = kWords[static_cast<std::size_t>(unit(rng) * kWords.size())];
      folder = "/vol/archive/Documents/" + a + "/" + std::to_string(year);
      name = a + "-" + b + "-" + std::to_string(year) + (unit(rng) < 0.5 ? ".pdf" : ".docx");
      mime = name.ends_with(".pdf") ? "application/pdf"
                                    : "application/vnd.openxmlformats-officedocument";
      text = text_of(rng, 40 + static_cast<int>(unit(rng) * 160));
      title = a + " " + b;
      author = "Alex Example";
      meta = {{"extracted_text", text}, {"title", title}, {"author", author}};
    } else if (kind < 0.90) {
      const std::string& artist = kArtists[static_cast<std::size_t>(unit(rng) * kArtists.size())];
      const std::string song = kSongWords[static_cast<std::size_t>(unit(rng) * kSongWords.size())] +
                               " " +
                               kSongWords[static_cast<std::size_t>(unit(rng) * kSongWords.size())];
      folder = "/vol/archive/Music/" + artist + "/Album " + std::to_string(year);
      name = std::to_string(1 + i % 14) + " - " + song + ".mp3";
      mime = "audio/mpeg";
      meta = {{"track_title", song},
              {"track_artist", artist},
              {"track_album", "Album " + std::to_string(year)},
              {"track_genre", kGenres[static_cast<std::size_t>(unit(rng) * kGenres.size())]}};
    } else if (kind < 0.95) {
      folder = "/vol/archive/Backups/" + std::to_string(year);
      name = "project-" + std::to_string(i) + ".zip";
      mime = "application/zip";
      meta = {{"archive_member_list",
               "README.md\nsrc/main.c\nsrc/util.c\ndocs/" +
                   kWords[static_cast<std::size_t>(unit(rng) * kWords.size())] + ".txt"}};
    } else {
      folder = "/vol/archive/Misc";
      name = "file-" + std::to_string(i) + ".bin";
      mime = "application/octet-stream";
    }
    const std::string path = folder + "/" + std::to_string(i) + "_" + name;
    const std::string filename = std::to_string(i) + "_" + name;
    // The writers' own statements, prepared once and reused; the triggers keep the trigram
    // tables in step as they do for a scan.
    conn.execute(
        "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, "
        "modified_at, created_at, inode, mime_type, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, 'extracted')",
        {drive, scan, path, filename, fs::path(filename).extension().string(), 1000 + i,
         1600000000 + i, 1600000000 + i, i + 1, mime});
    const std::int64_t id = conn.last_insert_rowid();
    lumatrove::db::write_file_metadata(conn, id, meta, false);
    lumatrove::db::index_file_text(conn, id);
  }
  conn.commit();  // one transaction for the whole catalog
  conn.execute_script("ANALYZE");
  conn.execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Bytes of the catalog's pages, and of those that belong to the trigram tables.
struct CatalogSize {
  double total_mb = 0;
  double trigram_mb = 0;
  double misfiled_kb = 0;  // the index of full-text rows whose row id is not their file id
};

CatalogSize catalog_size(Connection& conn) {
  const auto number = [&conn](const std::string& sql) {
    const Json v = conn.scalar(sql);
    return v.is_number() ? v.get<double>() : 0.0;
  };
  CatalogSize size;
  size.total_mb =
      number("SELECT page_count * page_size FROM pragma_page_count, pragma_page_size") / 1e6;
  size.trigram_mb = number(
                        "SELECT COALESCE(SUM(pgsize), 0) FROM dbstat WHERE name LIKE "
                        "'files_trigram%' OR name LIKE 'file_metadata_trigram%'") /
                    1e6;
  size.misfiled_kb =
      number("SELECT COALESCE(SUM(pgsize), 0) FROM dbstat WHERE name = 'idx_fts_index_misfiled'") /
      1e3;
  return size;
}

struct Stats {
  double median = 0;
  double p95 = 0;
};

Stats stats_of(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    const std::size_t i = std::min(
        samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())));
    return samples[i];
  };
  return {at(0.5), at(0.95)};
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

struct Options {
  std::vector<std::string> types;  // empty: all
  bool providers = false;
  bool plain = true;
  std::string keep;  // folder whose catalogs are kept and reused between runs
  int lanes = -1;    // read connections per provider; -1: the engine's default
  int runs = 0;      // timed runs per query; 0: by catalog size
  bool route = false;       // also time the search routes over HTTP
  bool engine = true;       // time the engine in this process

  bool wants(const Query& q) const {
    return types.empty() || std::find(types.begin(), types.end(), q.type) != types.end();
  }
};

Options g_options;

std::unique_ptr<lumatrove::search::SearchFusionEngine> new_engine() {
  auto engine = lumatrove::search::build_default_engine();
  if (g_options.lanes >= 0) engine->set_read_lanes(static_cast<std::size_t>(g_options.lanes));
  return engine;
}

// Median time of each provider alone and of the whole engine, per query. A provider that can split
// its reads does so over as many pooled connections as the engine gives each provider.
void time_providers(Connection& conn, int runs) {
  std::printf("  %-10s %-22s", "type", "query");
  const auto providers = lumatrove::search::build_default_engine()->providers();
  const std::size_t lanes = new_engine()->read_lanes();
  const auto pool = lanes > 0 ? lumatrove::db::ReadPool::for_catalog(conn) : nullptr;
  for (const auto& p : providers) std::printf(" %9s", p->name().c_str());
  std::printf(" %9s   (median ms)\n", "engine");
  for (const auto& q : kQueries) {
    if (!g_options.wants(q)) continue;
    lumatrove::search::SearchRequest request;
    request.query = q.text;
    request = lumatrove::search::with_bounded_query(request);
    const std::string shown = q.text.size() > 22 ? q.text.substr(0, 19) + "..." : q.text;
    std::printf("  %-10s %-22s", q.type, shown.c_str());
    for (const auto& provider : providers) {
      std::vector<double> samples;
      for (int run = 0; run <= runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        auto* split = dynamic_cast<lumatrove::search::LaneSearch*>(provider.get());
        if (pool && split) {
          auto lease = pool->lease(lanes);
          std::vector<Connection*> own;
          for (std::size_t i = 0; i < lease.size(); ++i) own.push_back(&lease.at(i));
          split->search_on(own, request);
        } else {
          provider->search(conn, request);
        }
        if (run > 0) samples.push_back(ms_since(start));
      }
      std::printf(" %9.2f", stats_of(samples).median);
    }
    std::vector<double> samples;
    for (int run = 0; run <= runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      new_engine()->search(conn, request);
      if (run > 0) samples.push_back(ms_since(start));
    }
    std::printf(" %9.2f\n", stats_of(samples).median);
  }
}

struct TypeStats {
  Stats fts;
  Stats engine;
  Stats plain_engine;  // trigram tables dropped; empty above kPlainComparisonLimit
};

constexpr int kPlainComparisonLimit = 200000;

// Times the engine over every query, `runs` times after one warm-up, by query type.
std::map<std::string, std::vector<double>> time_engine(Connection& conn, int runs) {
  std::map<std::string, std::vector<double>> samples;
  for (const auto& q : kQueries) {
    if (!g_options.wants(q)) continue;
    for (int run = 0; run <= runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      auto engine = new_engine();
      lumatrove::search::SearchRequest request;
      request.query = q.text;
      engine->search(conn, request);
      if (run > 0) samples[q.type].push_back(ms_since(start));
    }
  }
  return samples;
}

// The process's peak resident size so far, in MB.
double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

std::string url_encoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Median and 95th percentile of each route's first answers per query type, through a server on
// the catalog. The server keeps an answer until the next commit, so each timed request is a
// distinct one (a parameter the routes do not read tells them apart); the same request sent again
// is timed apart, as the kept answer.
void time_routes(const fs::path& db_path, int runs, int count) {
  lumatrove::bench::InProcessServer served(db_path);
  const std::uint16_t port = served.port();

  struct Samples {
    std::vector<double> first;
    std::vector<double> kept;
  };
  std::map<std::string, Samples> unified;
  std::map<std::string, Samples> fulltext;
  std::map<std::string, long> failed;
  int request_number = 0;
  const auto timed = [&](const std::string& target, Samples& into, const std::string& type) {
    for (int run = 0; run <= runs; ++run) {
      const std::string first = target + "&bench_request=" + std::to_string(++request_number);
      auto start = std::chrono::steady_clock::now();
      const long status = lumatrove::bench::request(port, first).status;
      if (status != 200) ++failed[type];
      if (run == 0) continue;  // warm-up
      into.first.push_back(ms_since(start));
      start = std::chrono::steady_clock::now();
      lumatrove::bench::request(port, first);
      into.kept.push_back(ms_since(start));
    }
  };
  for (const auto& q : kQueries) {
    if (!g_options.wants(q) || q.engine_only) continue;
    timed("/unified-search?q=" + url_encoded(q.text), unified[q.type], q.type);
    timed("/search?q=" + url_encoded(q.text), fulltext[q.type], q.type);
  }
  std::printf("  routes over HTTP, first answers (%d distinct requests a query after one warm-up):\n",
              runs);
  std::printf("  %-10s %12s %12s %12s %12s %12s %12s\n", "type", "unified med", "unified p95",
              "search med", "search p95", "unified kept", "search kept");
  for (const auto& [type, samples] : unified) {
    const Stats u = stats_of(samples.first);
    const Stats f = stats_of(fulltext[type].first);
    const Stats uk = stats_of(samples.kept);
    const Stats fk = stats_of(fulltext[type].kept);
    std::printf("  %-10s %12.2f %12.2f %12.2f %12.2f %12.2f %12.2f   (ms)%s\n", type.c_str(),
                u.median, u.p95, f.median, f.p95, uk.median, fk.median,
                failed[type] ? "  (some answers not 200)" : "");
    lumatrove::bench::figure("/unified-search " + type + " first answer, " +
                                 std::to_string(count) + " files",
                             u.median, "ms", "/search", f.median);
  }
  served.stop();
}

std::map<std::string, TypeStats> run_size(int count, const fs::path& dir) {
  const fs::path db_path = (g_options.keep.empty() ? dir : fs::path(g_options.keep)) /
                           ("catalog-" + std::to_string(count) + ".db");
  const bool reuse = !g_options.keep.empty() && fs::exists(db_path);
  Connection conn = lumatrove::db::open_db(db_path);
  lumatrove::db::apply_schema(conn);
  const auto build_start = std::chrono::steady_clock::now();
  if (!reuse) build_catalog(conn, count);
  const CatalogSize size = catalog_size(conn);
  std::printf(
      "\n%d files: catalog built in %.1f s; %.1f MB, of which trigram tables %.1f MB "
      "(%.1f MB without them, +%.0f%%); index of misfiled full-text rows %.1f KB\n",
      count, ms_since(build_start) / 1000.0, size.total_mb, size.trigram_mb,
      size.total_mb - size.trigram_mb,
      100.0 * size.trigram_mb / std::max(1e-9, size.total_mb - size.trigram_mb), size.misfiled_kb);

  const int runs = g_options.runs > 0 ? g_options.runs : count > kPlainComparisonLimit ? 5 : 7;
  std::map<std::string, TypeStats> out;
  if (g_options.route) {
    time_routes(db_path, std::max(runs, 9), count);
    std::printf("  peak resident size so far: %.0f MB\n", peak_rss_mb());
  }
  if (!g_options.engine) {
    conn.close();
    return out;
  }
  std::map<std::string, std::vector<double>> fts_samples;
  std::map<std::string, std::vector<double>> engine_samples;
  std::printf("  %-10s %-22s %8s %8s %10s\n", "type", "query", "fts hits", "results", "total");
  for (const auto& q : kQueries) {
    if (!g_options.wants(q)) continue;
    std::size_t fts_hits = 0;
    std::size_t results = 0;
    std::int64_t total = 0;
    for (int run = 0; run <= runs; ++run) {
      auto start = std::chrono::steady_clock::now();
      try {
        // The plain query is not bounded (its cost grows with the square of the terms), so the
        // pasted-text queries time the engine alone.
        if (!q.engine_only) fts_hits = lumatrove::db::fts_search(conn, q.text, 50, 0).size();
      } catch (const std::exception&) {
        fts_hits = 0;  // the plain query passes FTS syntax through and may refuse it
      }
      const double fts_ms = ms_since(start);

      start = std::chrono::steady_clock::now();
      auto engine = new_engine();
      lumatrove::search::SearchRequest request;
      request.query = q.text;
      results = engine->search(conn, request).size();
      total = engine->last_total_matched();
      const double engine_ms = ms_since(start);
      if (run == 0) continue;  // warm-up
      if (!q.engine_only) fts_samples[q.type].push_back(fts_ms);
      engine_samples[q.type].push_back(engine_ms);
    }
    const std::string shown = q.text.size() > 22 ? q.text.substr(0, 19) + "..." : q.text;
    std::printf("  %-10s %-22s %8zu %8zu %10lld\n", q.type, shown.c_str(), fts_hits, results,
                static_cast<long long>(total));
  }
  if (g_options.providers) time_providers(conn, runs);
  std::map<std::string, std::vector<double>> plain_samples;
  if (g_options.plain && g_options.keep.empty() && count <= kPlainComparisonLimit) {
    conn.execute_script("DROP TABLE files_trigram; DROP TABLE file_metadata_trigram;");
    plain_samples = time_engine(conn, 3);
  }

  std::printf("  %-10s %10s %10s %10s %10s %12s\n", "type", "fts med", "fts p95", "engine med",
              "engine p95", "plain-scan med");
  for (const auto& [type, samples] : engine_samples) {
    TypeStats s{stats_of(fts_samples[type]), stats_of(samples), stats_of(plain_samples[type])};
    out[type] = s;
    std::printf("  %-10s %10.2f %10.2f %10.2f %10.2f %12.2f   (ms)\n", type.c_str(), s.fts.median,
                s.fts.p95, s.engine.median, s.engine.p95, s.plain_engine.median);
  }
  std::printf("  peak resident size so far: %.0f MB\n", peak_rss_mb());
  conn.close();
  if (!g_options.keep.empty()) return out;
  fs::remove(db_path);
  fs::remove(fs::path(db_path.string() + "-wal"));
  fs::remove(fs::path(db_path.string() + "-shm"));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // show progress when piped to a file
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--types=", 0) == 0) {
      std::string list = arg.substr(8);
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) g_options.types.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
      continue;
    }
    if (arg == "--providers") {
      g_options.providers = true;
      continue;
    }
    if (arg.rfind("--keep=", 0) == 0) {
      g_options.keep = arg.substr(7);
      std::error_code ec;
      fs::create_directories(g_options.keep, ec);  // a kept folder is the caller's to remove
      continue;
    }
    if (arg.rfind("--lanes=", 0) == 0) {
      g_options.lanes = std::atoi(arg.c_str() + 8);
      continue;
    }
    if (arg.rfind("--runs=", 0) == 0) {
      g_options.runs = std::atoi(arg.c_str() + 7);
      continue;
    }
    if (arg == "--route") {
      g_options.route = true;
      continue;
    }
    if (arg == "--route-only") {
      g_options.route = true;
      g_options.engine = false;
      continue;
    }
    if (arg == "--no-plain") {
      g_options.plain = false;
      continue;
    }
    const int n = std::atoi(argv[i]);
    if (n <= 0) {
      std::fprintf(stderr,
                   "usage: %s [--types=TYPE,...] [--providers] [--no-plain] [--keep=DIR] "
                   "[--lanes=N] [--runs=N] [--route] [--route-only] "
                   "[SIZE ...]  "
                   "(positive file counts; default 200000 1000000)\n",
                   argv[0]);
      return 2;
    }
    sizes.push_back(n);
  }
  if (sizes.empty()) sizes = {200000, 1000000};

  curl_global_init(CURL_GLOBAL_DEFAULT);
  char tmpl[] = "/tmp/lumatrove-search-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;

  std::vector<std::map<std::string, TypeStats>> all;
  for (int n : sizes) all.push_back(run_size(n, dir));
  fs::remove_all(dir);

  if (sizes.size() > 1) {
    std::printf("\nGrowth from %d to %d files (time ratio, largest over smallest):\n",
                sizes.front(), sizes.back());
    std::printf("  %-10s %10s %10s %10s %10s\n", "type", "fts med", "fts p95", "engine med",
                "engine p95");
    const auto ratio = [](double a, double b) { return a > 0 ? b / a : 0.0; };
    for (const auto& [type, first] : all.front()) {
      const TypeStats& last = all.back().at(type);
      std::printf("  %-10s %9.1fx %9.1fx %9.1fx %9.1fx\n", type.c_str(),
                  ratio(first.fts.median, last.fts.median), ratio(first.fts.p95, last.fts.p95),
                  ratio(first.engine.median, last.engine.median),
                  ratio(first.engine.p95, last.engine.p95));
    }
  }
  return 0;
}
