// The vision model's transfer over libcurl: resumed fetches, checked digests, files renamed into
// place. In the vision module; the program calls it through vision/vision_libraries.h.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "lumatrove/system/version.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/unicode.h"
#include "lumatrove/vision/model_cache.h"
#include "lumatrove/vision/model_download.h"
#include "lumatrove/vision/openclip_provider.h"
#include "lumatrove/vision/weight_pins.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::vision {

namespace {

// Fetches a plan's files one after another, each to a temporary name, and renames it into place
// once its digest matches. download_vision_files drives the loop and turns a failure into one
// error with advice; fetch_to_partial retries around transfer_once, whose libcurl callbacks share
// a Transfer. The flags in that struct explain an abort that libcurl's code alone would not.
// Between attempts the size of the temporary file on disk decides where to resume, so the file is
// closed before it is measured.
logging::Logger log() {
  return logging::get_logger("vision");
}

void init_curl_once() {
  static std::once_flag once;
  // If the function throws, call_once leaves the flag unset, so the next download tries the
  // initialisation again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw VisionDownloadError("the HTTP library could not be initialised");
    }
  });
}

std::int64_t size_of(const fs::path& path) {
  std::error_code ec;
  // A missing file gives -1, which callers raise to 0 or find smaller than the expected size.
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(size);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool starts_with_scheme(const std::string& url, const std::string& scheme) {
  return util::to_lower_ascii(url.substr(0, scheme.size())) == scheme;
}

// Everything one transfer's callbacks share.
struct Transfer {
  CURL* curl = nullptr;
  std::FILE* file = nullptr;
  std::int64_t expected = 0;     // the file's full size
  std::int64_t on_disk = 0;      // bytes of the file written so far, resumed part included
  std::int64_t done_before = 0;  // bytes of the plan's earlier files
  // Reset before each attempt so that on_data looks at the response status once, on the first data
  // of that attempt.
  bool answered = false;         // this attempt has received data
  bool too_large = false;
  bool write_failed = false;
  const DownloadOptions* options = nullptr;
  DownloadProgress* progress = nullptr;
  const ModelFileSource* source = nullptr;
  std::chrono::steady_clock::time_point last_report{};
};

void report(Transfer& t, bool force) {
  const auto now = std::chrono::steady_clock::now();
  // The shared record is updated on every call; only the caller's callback is held to one call per
  // 200 ms, or five a second, unless forced.
  t.progress->update("downloading", t.source->file_name, t.done_before + t.on_disk);
  if (!t.options->report) return;
  if (!force && now - t.last_report < std::chrono::milliseconds(200)) return;
  t.last_report = now;
  t.options->report(t.progress->snapshot());
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  // Returning a count other than this one makes libcurl abort the transfer, so the failing paths
  // below return 0 after setting the flag that fetch_to_partial reads.
  const std::size_t bytes = size * count;
  if (!t.answered) {
    t.answered = true;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200 && t.on_disk > 0) {
      // A server that ignores the range answers with the whole file: start the file again.
      if (std::fflush(t.file) != 0 || ::ftruncate(::fileno(t.file), 0) != 0) {
        t.write_failed = true;
        return 0;
      }
      // The file is open for appending, so after the truncation the next write lands at byte 0
      // without a seek.
      t.on_disk = 0;
    }
  }
  // Checked before writing: with 1000 bytes expected and 900 on disk, a block of 200 would reach
  // 1100 and is refused whole.
  if (t.on_disk + static_cast<std::int64_t>(bytes) > t.expected) {
    t.too_large = true;
    return 0;
  }
  if (std::fwrite(data, 1, bytes, t.file) != bytes) {
    t.write_failed = true;
    return 0;
  }
  t.on_disk += static_cast<std::int64_t>(bytes);
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Transfer& t = *static_cast<Transfer*>(user);
  // A non-zero return aborts the transfer. libcurl calls this even while no data arrives, so a
  // cancel also works on a stalled connection.
  if (t.options->cancel && t.options->cancel->load()) return 1;
  report(t, false);
  return 0;
}

// Under the tests' allowance every connection must reach the loopback address.
int loopback_only(void*, char* primary_ip, char*, int, int) {
  // libcurl runs this once connected but before sending the request, so a redirect to another
  // address is stopped before anything is asked of it.
  return std::string(primary_ip) == "127.0.0.1" ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// The outcome of one attempt.
struct Attempt {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string error;  // libcurl's detail
};

Attempt transfer_once(Transfer& t, const std::string& url, bool loopback_allowed) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw VisionDownloadError("the HTTP library could not start a transfer");
  t.curl = curl.get();
  char error[CURL_ERROR_SIZE] = {0};
  const std::string agent = std::string("lumatrove/") + kAppVersion;
  const char* protocols = loopback_allowed ? "http,https" : "https";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects are held to the same schemes, so an https address cannot lead to a plain http one.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // A status of 400 or above then ends in CURLE_HTTP_RETURNED_ERROR instead of its error page
  // being written into the file; the check for 416 relies on this.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Downloads may run on a thread of a larger program, where libcurl's signal-based timeouts are
  // unsuitable.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that stalls for a minute counts as cut.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress function, and so notices a cancel, only with this switched off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  const std::string range = std::to_string(t.on_disk) + "-";
  // With 1000 bytes on disk the range is "1000-", everything from byte 1000 on. An empty file asks
  // for no range and expects a plain 200.
  if (t.on_disk > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  if (loopback_allowed) {
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, loopback_only);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1");
  }

  Attempt attempt;
  attempt.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &attempt.status);
  attempt.error = error[0] ? error : curl_easy_strerror(attempt.code);
  // The handle is destroyed on return, so the shared struct must not keep pointing at it.
  t.curl = nullptr;
  return attempt;
}

bool is_cut(CURLcode code) {
  // These codes mean a connection that broke or stalled, where resuming can help. Others, such as
  // an unresolved host or a refused connection, fail at the first attempt.
  switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

bool sync_and_close(std::FILE* file) {
  // fflush hands the data to the system and fsync puts it on disk; both come before the rename, so
  // a crash cannot leave the final name on unwritten data.
  const bool flushed = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
  // fclose stands first so that the file is closed even when flushing failed.
  return std::fclose(file) == 0 && flushed;
}

void sync_dir(const fs::path& dir) {
  // Syncing the folder makes the rename itself last through a crash. A failure is ignored, since
  // the file is already in place by then.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Fetches one file to its temporary name, resuming what is there, and returns when the
// temporary file has the full size. Throws VisionDownloadError (text without the advice).
void fetch_to_partial(const ModelFileSource& source, const fs::path& partial,
                      std::int64_t done_before, const DownloadOptions& options,
                      DownloadProgress& progress) {
  const bool loopback_allowed =
      options.loopback_http_for_tests && starts_with_scheme(source.url, "http://127.0.0.1");
  if (!starts_with_scheme(source.url, "https://") && !loopback_allowed) {
    throw VisionDownloadError("only https:// addresses are fetched, not " + source.url);
  }
  // A leftover longer than the file cannot be its beginning, so it is dropped rather than resumed.
  if (size_of(partial) > source.size) remove_quietly(partial);

  Transfer t;
  t.expected = source.size;
  t.done_before = done_before;
  t.options = &options;
  t.progress = &progress;
  t.source = &source;
  int failures = 0;
  while (true) {
    // Measured afresh in each round, because the last attempt may have added bytes or the file may
    // have been removed.
    t.on_disk = std::max<std::int64_t>(size_of(partial), 0);
    t.answered = false;
    // A leftover that is already whole needs no transfer; the caller still checks its digest.
    if (t.on_disk == source.size) return;
    t.file = std::fopen(partial.c_str(), "ab");
    if (!t.file) {
      throw VisionDownloadError("cannot write " + partial.string() + ": " + std::strerror(errno));
    }
    if (t.on_disk > 0) {
      log().info("vision download: resuming " + source.file_name + " at " +
                 std::to_string(t.on_disk) + " bytes");
    }
    report(t, true);
    const Attempt attempt = transfer_once(t, source.url, loopback_allowed);
    const bool closed = sync_and_close(t.file);
    t.file = nullptr;
    // The causes this code raised itself are tested before libcurl's code, which would report them
    // merely as an aborted transfer or a write error.
    if (options.cancel && options.cancel->load()) {
      throw VisionDownloadError("the download of " + source.file_name + " was cancelled");
    }
    if (t.too_large) {
      throw VisionDownloadError("the server sent more than the " + util::thousands(source.size) +
                                " bytes of " + source.file_name);
    }
    if (t.write_failed || !closed) {
      throw VisionDownloadError("cannot write " + partial.string() + ": " + std::strerror(errno));
    }
    const std::int64_t have = std::max<std::int64_t>(size_of(partial), 0);
    // A clean end is not enough: a server may close normally after sending too little, which
    // counts as a failed attempt.
    if (attempt.code == CURLE_OK && have == source.size) return;
    // A range past the end of what the server has: start again from nothing.
    const bool bad_range = attempt.code == CURLE_HTTP_RETURNED_ERROR && attempt.status == 416;
    const bool retryable = attempt.code == CURLE_OK || is_cut(attempt.code) || bad_range;
    // With 3 retries, failures of 0, 1 and 2 lead to another attempt and 3 gives up, so at most
    // four transfers run.
    if (!retryable || failures >= options.retries) {
      if (attempt.code == CURLE_OK || bad_range) {
        throw VisionDownloadError(source.file_name + " at " + source.url + " is shorter than the " +
                                  util::thousands(source.size) + " bytes expected (" +
                                  util::thousands(have) + " arrived)");
      }
      if (is_cut(attempt.code)) {
        throw VisionDownloadError(source.file_name + " ended after " + util::thousands(have) +
                                  " of " + util::thousands(source.size) +
                                  " bytes (the connection was cut: " + attempt.error + ")");
      }
      if (attempt.code == CURLE_COULDNT_RESOLVE_HOST || attempt.code == CURLE_COULDNT_CONNECT) {
        throw VisionDownloadError("no connection to the server of " + source.url + " (" +
                                  attempt.error + ")");
      }
      throw VisionDownloadError("fetching " + source.url + " failed: " + attempt.error);
    }
    // With the file gone, the next round finds 0 bytes and sends no range.
    if (bad_range) remove_quietly(partial);
    ++failures;
    log().warning("vision download: " + source.file_name + " broke off at " + std::to_string(have) +
                  " bytes (" + attempt.error + "); trying again");
    // The wait grows with the failures: 250, 500, then 750 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(250) * failures);
  }
}

}  // namespace

void download_vision_files(const DownloadPlan& plan, const DownloadOptions& options) {
  if (plan.empty()) return;
  DownloadProgress& progress = options.progress ? *options.progress : vision_download_progress();
  progress.start(plan.total_bytes());
  std::int64_t done_before = 0;
  // Stays null until the first file begins, which tells the handler below whether the failure came
  // before the loop.
  const ModelFileSource* current = nullptr;
  fs::path partial;
  try {
    init_curl_once();
    std::error_code ec;
    util::create_private_directories(plan.target_dir, ec);
    if (ec) {
      throw VisionDownloadError("cannot create " + plan.target_dir.string() + ": " + ec.message());
    }
    for (const ModelFileSource& source : plan.files) {
      current = &source;
      const fs::path final_path = plan.target_dir / source.file_name;
      // Being in the same folder as the final name, the temporary file can be renamed in one step,
      // without copying.
      partial = plan.target_dir / (source.file_name + kPartialSuffix);
      log().info("vision download: fetching " + source.url + " to " + final_path.string());
      fetch_to_partial(source, partial, done_before, options, progress);
      progress.update("verifying", source.file_name, done_before + source.size);
      if (options.report) options.report(progress.snapshot());
      // The digest is read back from the disk, so it covers bytes resumed from an earlier run as
      // well as those just fetched.
      const std::string digest = file_sha256_hex(partial);
      if (digest != source.sha256) {
        throw VisionDownloadError(source.file_name + " arrived whole but its SHA-256 is " + digest +
                                  ", not the expected " + source.sha256);
      }
      fs::rename(partial, final_path, ec);
      if (ec) {
        throw VisionDownloadError("cannot rename " + partial.string() +
                                  " into place: " + ec.message());
      }
      sync_dir(plan.target_dir);
      // From here the file is under its final name, so a later failure has no temporary file of it
      // to remove.
      partial.clear();
      done_before += source.size;
      log().info("vision download: " + final_path.string() + " is in place");
    }
  } catch (const std::exception& e) {
    // A failure reported here discards the partial data; a leftover to resume comes from a run
    // that ended without reaching this handler.
    if (!partial.empty()) remove_quietly(partial);
    // The advice covers what is still missing: the file that failed and those after it.
    DownloadPlan rest{plan.target_dir, {}};
    bool reached = current == nullptr;
    for (const ModelFileSource& file : plan.files) {
      // Compared by address, as current points into plan.files. If the vocabulary is in place and
      // the weights fail, the advice names the weights alone; if nothing had begun, it names the
      // whole plan.
      if (&file == current) reached = true;
      if (reached) rest.files.push_back(file);
    }
    const std::string text = std::string("the vision model could not be downloaded: ") + e.what() +
                             ". Nothing of it was kept. " + manual_placement_text(rest);
    log().warning("vision download failed: " + std::string(e.what()));
    // Recorded before the callback, so that the snapshot it receives already says "failed".
    progress.fail(text);
    if (options.report) options.report(progress.snapshot());
    throw VisionDownloadError(text);
  }
  progress.finish();
  if (options.report) options.report(progress.snapshot());
}

}  // namespace lumatrove::vision
