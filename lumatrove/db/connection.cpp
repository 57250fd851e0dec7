// The catalog connection wrapper: statement cache, binding, row building and the transaction rule.
#include "lumatrove/db/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "lumatrove/db/event_queries.h"
#include "lumatrove/db/fts_rank_gather.h"
#include "lumatrove/db/unwritable_folder.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

namespace {

// Counts statements, not bytes. With 256 idle entries, a new text evicts one and is then inserted,
// which brings the cache back to 256. Entries in use are passed over, so the cache can grow beyond
// this while many are borrowed.
constexpr std::size_t kStatementCacheSize = 256;

// Skips blanks and SQL comments; returns the rest of the text.
std::string_view skip_space(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return sql.substr(i);
}

// Gives the first word in upper case, cut at the first character that is not a letter: "--
// x\nselect*" yields "SELECT". It is empty when the text starts with anything else, such as a
// parenthesis.
std::string leading_keyword(std::string_view sql) {
  sql = skip_space(sql);
  std::string word;
  for (char c : sql) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return word;
}

// Switches on the storage class of this value, not on the declared type of the column, so one
// column can yield different JSON types from row to row.
Json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      // The text is fetched before its length, because fetching may convert the value and so
      // change the byte count. The explicit length keeps embedded zero bytes.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      // For a zero-length blob SQLite returns a null pointer with n = 0, so the range is empty and
      // the result is still a binary value rather than null.
      return Json::binary(std::vector<std::uint8_t>(data, data + n));
    }
    default:
      return nullptr;
  }
}

}  // namespace

// A prepared statement borrowed for one run: a cached one goes back to the cache, reset; one made
// because the cached copy was busy (a re-entrant call from a row callback) is finalised.
class Connection::Lease {
 public:
  // One of the two pointers is set and the other null; that choice decides whether the destructor
  // returns the statement or finalises it.
  Lease(Cached* cached, sqlite3_stmt* owned, Kind kind)
      : cached_(cached), owned_(owned), kind_(kind) {}
  Lease(Lease&& other) noexcept
      : cached_(std::exchange(other.cached_, nullptr)),
        owned_(std::exchange(other.owned_, nullptr)),
        kind_(other.kind_) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // Runs on exceptions too, so a failed run cannot leave an entry marked as in use. The reset ends
  // any read still open on the statement, and clearing the bindings drops pointers into the
  // caller's parameters, which were bound without a copy.
  ~Lease() {
    if (cached_) {
      sqlite3_reset(cached_->stmt);
      sqlite3_clear_bindings(cached_->stmt);
      cached_->in_use = false;
    }
    if (owned_) sqlite3_finalize(owned_);
  }
  sqlite3_stmt* stmt() const { return cached_ ? cached_->stmt : owned_; }
  Kind kind() const { return kind_; }
  // Hands the statement to a longer-lived owner, which returns it the same way.
  std::pair<Cached*, sqlite3_stmt*> release() {
    // Both pointers are nulled, so this lease's destructor does nothing and the receiver becomes
    // the only one to return the statement.
    return {std::exchange(cached_, nullptr), std::exchange(owned_, nullptr)};
  }

 private:
  Cached* cached_;
  sqlite3_stmt* owned_;
  Kind kind_;
};

// Lives on the heap because SQLite keeps its raw address as the handler's argument; moving the
// Connection moves only the owning pointer, and the address stays good.
struct Connection::BusyHook {
  std::function<void()> hook;
  int timeout_ms = 0;
};

Connection::Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

// The source keeps a null handle, so its close() returns at once. Moving the containers whole
// keeps the list positions stored in the cache entries valid.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      cache_(std::move(other.cache_)),
      lru_(std::move(other.lru_)),
      busy_hook_(std::move(other.busy_hook_)) {}

// Closes the connection held so far before taking over the other. Without the self check, a
// self-move would close the very handle it is meant to keep.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    cache_ = std::move(other.cache_);
    lru_ = std::move(other.lru_);
    busy_hook_ = std::move(other.busy_hook_);
  }
  return *this;
}

void Connection::set_busy_hook(std::function<void()> hook) {
  sqlite3* db = handle();
  // The time-out in force, kept from the first hook (a busy handler of our own reads as 0).
  const int timeout_ms =
      busy_hook_ ? busy_hook_->timeout_ms
                 : static_cast<int>(scalar("PRAGMA busy_timeout").get<std::int64_t>());
  if (!hook) {
    // This replaces the custom handler inside SQLite, so it has to come before the reset below
    // frees the object that handler points to.
    sqlite3_busy_timeout(db, timeout_ms);
    busy_hook_.reset();
    return;
  }
  auto next = std::make_unique<BusyHook>(BusyHook{std::move(hook), timeout_ms});
  // SQLite's own time-out handler, with the hook called as a wait begins.
  const auto wait = [](void* arg, int count) noexcept -> int {
    const auto* busy = static_cast<const BusyHook*>(arg);
    // A count of 0 marks the first call for one wait, so the hook runs once per wait and not on
    // each retry. The handler is noexcept: an exception thrown by the hook would end the process.
    if (count == 0) busy->hook();
    // Each total is the sum of the delays before the same index, for example 1 + 2 + 5 = 8 at
    // index 3. The two tables must be changed together.
    static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
    constexpr int kSteps = static_cast<int>(std::size(kDelays));
    int delay = kDelays[std::min(count, kSteps - 1)];
    const int prior = count < kSteps ? kTotals[count]
                                     : kTotals[kSteps - 1] + delay * (count - (kSteps - 1));
    // Trims the last sleep to fit the time-out. With 5000 ms, call 58 has 228 + 100 * 47 = 4928 ms
    // behind it, so it sleeps 72 instead of 100. Call 59 computes 5028, gets a negative delay and
    // returns 0, which makes SQLite report busy.
    if (prior + delay > busy->timeout_ms) {
      delay = busy->timeout_ms - prior;
      if (delay <= 0) return 0;
    }
    sqlite3_sleep(delay);
    return 1;
  };
  // The new handler is registered before the assignment below destroys the previous BusyHook, so
  // SQLite is not left holding a freed address.
  sqlite3_busy_handler(db, wait, next.get());
  busy_hook_ = std::move(next);
}

Connection::~Connection() {
  close();
}

// Finalises entries whether or not they are in use, so no lease or Statement may still point into
// the cache when this runs.
void Connection::clear_cache() noexcept {
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.first.stmt);
  cache_.clear();
  lru_.clear();
}

// Can be called repeatedly, since a null handle returns at once. Cached statements are finalised
// before the handle is closed, and the hook is freed last because SQLite holds its address until
// then. The v2 close accepts statements that are still open and defers the real release until they
// are finalised.
void Connection::close() noexcept {
  if (!db_) return;
  clear_cache();
  sqlite3_close_v2(db_);
  db_ = nullptr;
  busy_hook_.reset();
}

Connection Connection::open(const std::filesystem::path& path, int flags) {
  // SQLite here is built to read names starting with "file:" as URIs; an absolute path never does.
  // A caller that asks for a URI passes it unchanged.
  std::error_code ec;
  // Resolving against the current directory also means a later change of directory does not alter
  // which file the stored path names. If that lookup fails, the path is used as given.
  auto absolute = (flags & SQLITE_OPEN_URI) ? path : std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  // Before SQLite starts: without allocation statistics no allocation takes the one lock that
  // all connections share, which would both slow every query and serialise concurrent readers.
  // Nothing reads those statistics. A refusal (SQLite already started) leaves them on.
  [[maybe_unused]] static const int memstatus_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(absolute.c_str(), &db, flags, nullptr);
  // SQLite usually hands out a handle even when opening fails, and the details live in it. Message
  // and code are therefore read first, and the handle is closed before throwing; closing a null
  // handle does nothing.
  if (rc != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqliteError(message, code);
  }
  // From here calls return extended codes, so a comparison with a plain constant such as
  // SQLITE_BUSY needs the primary part of the code.
  sqlite3_extended_result_codes(db, 1);
  // Full-text pages are ranked with it (fts_queries.cpp); it fails only where FTS5 is missing,
  // and then no full-text table can be read anyway.
  register_rank_gather(db);
  // The dated files the events are cut from are read through it (event_queries.cpp); SQLite
  // refuses it only when out of memory.
  register_dated_gather(db);
  return Connection(db, absolute.string());
}

// Methods go through this to reach SQLite, so use after close() or after a move ends in an
// exception instead of a null handle.
sqlite3* Connection::handle() const {
  if (!db_) throw SqliteError("Cannot operate on a closed database.", SQLITE_MISUSE);
  return db_;
}

// Always throws; Statement::step relies on that and has no return after it. It reads the error
// state of the connection, so it must be called before another SQLite call on the same connection
// replaces that state. The passed code is used only when the connection reports none.
void Connection::fail(int rc) const {
  const int code = sqlite3_extended_errcode(db_);
  throw SqliteError(sqlite3_errmsg(db_), code ? code : rc);
}

// The kind settles two things: whether a transaction is opened before the first step, and whether
// a change count is reported. Only data_change does either.
Connection::Kind Connection::classify(sqlite3_stmt* stmt, std::string_view sql) const {
  const std::string word = leading_keyword(sql);
  if (word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE") {
    return Kind::data_change;
  }
  // A WITH clause may introduce a SELECT or a change, so the first word is not enough. SQLite's
  // own read-only flag tells "WITH t AS (...) SELECT" from "WITH t AS (...) DELETE".
  if (word == "WITH") return sqlite3_stmt_readonly(stmt) ? Kind::read : Kind::data_change;
  if (word == "SELECT" || word == "VALUES" || word == "EXPLAIN") return Kind::read;
  return Kind::control;
}

// Looks statements up by their exact text, so two spellings that differ by one blank are two
// entries. A hit is marked in use and lent out, a busy hit gets a private statement, and a miss is
// prepared, checked and added.
Connection::Lease Connection::acquire(std::string_view sql) {
  sqlite3* db = handle();
  if (auto it = cache_.find(std::string(sql)); it != cache_.end()) {
    auto& [cached, pos] = it->second;
    if (!cached.in_use) {
      // Moves the list node to the recently used end without copying it, so the position stored in
      // the cache entry stays valid.
      lru_.splice(lru_.end(), lru_, pos);
      cached.in_use = true;
      return Lease(&cached, nullptr, cached.kind);
    }
    // The cached copy is being stepped further up the stack: use a private one.
    sqlite3_stmt* stmt = nullptr;
    // The tail needs no check here: the same text passed it when the cached copy was made, and for
    // the same reason the kind is reused.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      fail(SQLITE_ERROR);
    }
    return Lease(nullptr, stmt, cached.kind);
  }

  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, &tail) != SQLITE_OK) {
    fail(SQLITE_ERROR);
  }
  // SQLite reports success with a null statement when the text holds only blanks or comments.
  if (!stmt) throw ValueError("no SQL statement to run");
  // "SELECT 1; -- done" passes because only a comment follows, while "SELECT 1; SELECT 2" is
  // refused rather than having its second half silently ignored.
  if (!skip_space(std::string_view(tail, sql.data() + sql.size() - tail)).empty()) {
    // No lease owns the statement yet, so it has to be finalised by hand before the throw.
    sqlite3_finalize(stmt);
    throw ValueError("You can only execute one statement at a time.");
  }
  const Kind kind = classify(stmt, sql);

  // Evict the least recently used idle statements beyond the cache's size.
  for (auto it = lru_.begin(); cache_.size() >= kStatementCacheSize && it != lru_.end();) {
    auto entry = cache_.find(*it);
    // A lease or Statement keeps a pointer to this entry, so erasing it would leave that pointer
    // dangling.
    if (entry->second.first.in_use) {
      ++it;
      continue;
    }
    // The order matters: the statement is finalised while the entry still holds it, and the list
    // node goes last because its text was the key for the lookup.
    sqlite3_finalize(entry->second.first.stmt);
    cache_.erase(entry);
    it = lru_.erase(it);
  }
  // The text is added to the list first, so that the last list position is the one to store in the
  // new entry.
  lru_.emplace_back(sql);
  auto [it, inserted] = cache_.emplace(
      std::string(sql), std::make_pair(Cached{stmt, kind, true}, std::prev(lru_.end())));
  return Lease(&it->second.first, nullptr, kind);
}

// Demands an exact count, because SQLite reads an unbound parameter as NULL without complaint.
// SQLite's count is the highest parameter index, so a statement whose only marker is ?3 expects
// three values.
void Connection::bind(sqlite3_stmt* stmt, const Params& params) const {
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(params.size())) {
    throw ValueError("Incorrect number of bindings supplied. The current statement uses " +
                     std::to_string(expected) + ", and there are " + std::to_string(params.size()) +
                     " supplied.");
  }
  for (int i = 0; i < expected; ++i) {
    const Json& v = params[static_cast<std::size_t>(i)];
    // SQLite numbers parameters from 1, while the list starts at 0.
    const int pos = i + 1;
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Json::value_t::null:
        rc = sqlite3_bind_null(stmt, pos);
        break;
      case Json::value_t::boolean:
        rc = sqlite3_bind_int64(stmt, pos, v.get<bool>() ? 1 : 0);
        break;
      case Json::value_t::number_integer:
        rc = sqlite3_bind_int64(stmt, pos, v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned: {
        const auto u = v.get<std::uint64_t>();
        // Values above 9223372036854775807 do not fit SQLite's signed 64-bit integer, and the cast
        // below would store them as negative numbers.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          throw ValueError("integer parameter " + std::to_string(pos) + " is out of range");
        }
        rc = sqlite3_bind_int64(stmt, pos, static_cast<std::int64_t>(u));
        break;
      }
      case Json::value_t::number_float:
        rc = sqlite3_bind_double(stmt, pos, v.get<double>());
        break;
      case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        // The parameters outlive the run; bindings are cleared when the statement is returned.
        rc = sqlite3_bind_text64(stmt, pos, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      case Json::value_t::binary: {
        const auto& b = v.get_binary();
        // An empty blob stays a blob, never NULL: SQLite reads a null pointer as NULL.
        static constexpr std::uint8_t kNone = 0;
        rc = sqlite3_bind_blob64(stmt, pos, b.empty() ? &kNone : b.data(), b.size(), SQLITE_STATIC);
        break;
      }
      // Arrays and objects end up here; a caller has to serialise them to text before passing
      // them.
      default:
        throw ValueError("parameter " + std::to_string(pos) + " has an unsupported type");
    }
    if (rc != SQLITE_OK) fail(rc);
  }
}

// Opens a transaction only when none is open. It then stays open across later statements until
// commit() or rollback(), so a change made through this path is not durable by itself.
void Connection::begin_implicit(Kind kind) {
  if (kind == Kind::data_change && sqlite3_get_autocommit(handle())) {
    auto begin = acquire("BEGIN");
    if (sqlite3_step(begin.stmt()) != SQLITE_DONE) fail(SQLITE_ERROR);
  }
}

// Steps the statement to its end and hands each row to the callbacks; with neither given, rows are
// dropped. It does not reset the statement: that is left to the lease, or to execute_many between
// sets.
std::int64_t Connection::run(sqlite3_stmt* stmt, Kind kind, const Params& params,
                             const std::function<void(const Row&)>* on_row, bool implicit_begin,
                             const std::function<void(const RowCursor&)>* on_cursor) {
  sqlite3* db = handle();
  // Binding comes before the implicit BEGIN, so a wrong parameter count or type throws without
  // leaving a new transaction open.
  bind(stmt, params);
  if (implicit_begin) begin_implicit(kind);
  // The column names, taken once at the first row: a cached statement is prepared again by its
  // first step after a schema change, so names read before it can miss a new column. With every
  // name distinct a row's members are appended in order, without looking each one up among those
  // before it.
  int columns = 0;
  std::vector<std::string> names;
  bool distinct = true;
  bool named = false;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc);
    // The cursor reads straight from the statement's current row, so it is good only until the
    // callback returns and the next step begins.
    if (on_cursor) (*on_cursor)(RowCursor(stmt));
    if (!on_row) continue;
    if (!named) {
      named = true;
      columns = sqlite3_column_count(stmt);
      names.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        names.emplace_back(name ? name : "");
      }
      std::vector<std::string> sorted = names;
      // Sorting a copy brings equal names side by side for the check and keeps the column order in
      // the original list.
      std::sort(sorted.begin(), sorted.end());
      distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    }
    Row row = Row::object();
    if (distinct) {
      auto& members = row.get_ref<Row::object_t&>();
      members.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) {
        members.emplace_back(names[static_cast<std::size_t>(i)], column_value(stmt, i));
      }
    } else {
      for (int i = 0; i < columns; ++i) {
        // With repeated names the later column wins: "SELECT 1 AS a, 2 AS a" gives one member, a =
        // 2.
        row[names[static_cast<std::size_t>(i)]] = column_value(stmt, i);
      }
    }
    (*on_row)(row);
  }
  return kind == Kind::data_change ? sqlite3_changes64(db) : 0;
}

// Any rows the statement yields are stepped through and discarded.
std::int64_t Connection::execute(std::string_view sql, const Params& params) {
  auto lease = acquire(sql);
  return run(lease.stmt(), lease.kind(), params, nullptr, true);
}

// Keeps one lease for all sets. The first change opens the transaction and the rest join it, so
// the batch is committed or rolled back together, along with anything already pending.
void Connection::execute_many(std::string_view sql, const std::vector<Params>& param_sets) {
  auto lease = acquire(sql);
  for (const auto& params : param_sets) {
    run(lease.stmt(), lease.kind(), params, nullptr, true);
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the second set
    // would fail without this. Old bindings may stay, as the next run replaces every one.
    sqlite3_reset(lease.stmt());
  }
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  std::vector<Row> rows;
  const std::function<void(const Row&)> collect = [&rows](const Row& row) { rows.push_back(row); };
  auto lease = acquire(sql);
  run(lease.stmt(), lease.kind(), params, &collect, true);
  return rows;
}

// Runs the whole query and builds all its rows before keeping the first, so a query over many rows
// should carry its own LIMIT 1.
std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Takes the first column of the first row. No row and a NULL value both come back as JSON null, so
// a caller cannot tell them apart.
Json Connection::scalar(std::string_view sql, const Params& params) {
  auto row = query_one(sql, params);
  if (!row || row->empty()) return nullptr;
  return row->begin().value();
}

// The statement stays borrowed while the callback runs. The callback may run the same text on this
// connection, since acquire then prepares a private copy.
void Connection::for_each(std::string_view sql, const Params& params,
                          const std::function<void(const Row&)>& on_row) {
  auto lease = acquire(sql);
  run(lease.stmt(), lease.kind(), params, &on_row, true);
}

// Passes the live row without building a JSON object for it, so text views taken from the cursor
// must be copied if they are to outlive the callback.
void Connection::for_each_cursor(std::string_view sql, const Params& params,
                                 const std::function<void(const RowCursor&)>& on_row) {
  auto lease = acquire(sql);
  run(lease.stmt(), lease.kind(), params, nullptr, true, &on_row);
}

// The pointer belongs to the last parameter of the SQL. It calls no begin_implicit, so a change
// run through here commits by itself unless a transaction is already open.
void Connection::run_with_pointer(std::string_view sql, Params params, void* pointer,
                                  const char* type,
                                  const std::function<void(const Row&)>& on_row) {
  auto lease = acquire(sql);
  sqlite3_stmt* stmt = lease.stmt();
  params.emplace_back(nullptr);  // the pointer's place, bound over below
  bind(stmt, params);
  // With two ordinary parameters the list is now three long, so the pointer goes to position 3.
  // The null destructor leaves ownership with the caller, who must keep the object alive for the
  // whole call.
  if (const int rc = sqlite3_bind_pointer(stmt, static_cast<int>(params.size()), pointer, type,
                                          nullptr);
      rc != SQLITE_OK) {
    fail(rc);
  }
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc);
    if (!on_row) continue;
    Row row = Row::object();
    const int columns = sqlite3_column_count(stmt);
    for (int i = 0; i < columns; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      row[name ? name : ""] = column_value(stmt, i);
    }
    on_row(row);
  }
}

// Values that are NULL or not stored as integers are skipped, so the result can be shorter than
// the row count and must not be matched to rows by position.
std::vector<std::int64_t> Connection::integer_column(std::string_view sql, const Params& params) {
  std::vector<std::int64_t> out;
  for_each_cursor(sql, params, [&out](const RowCursor& row) {
    if (const auto v = row.integer(0)) out.push_back(*v);
  });
  return out;
}

// The cached entry stays marked as in use for the whole life of the Statement, so preparing the
// same text meanwhile gives a private copy. The Statement calls back into this connection, which
// has to stay in place until it is gone.
Statement Connection::prepare(std::string_view sql) {
  auto lease = acquire(sql);
  const Kind kind = lease.kind();
  const auto [cached, owned] = lease.release();
  return Statement(*this, cached, owned, kind);
}

// Binding progress moves along, so a half-bound statement can be finished by the new owner. The
// source holds no statement, and stmt() throws on it.
Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_),
      cached_(std::exchange(other.cached_, nullptr)),
      owned_(std::exchange(other.owned_, nullptr)),
      kind_(other.kind_),
      bound_(other.bound_),
      started_(other.started_) {}

Statement::~Statement() {
  if (cached_) {
    sqlite3_reset(cached_->stmt);
    sqlite3_clear_bindings(cached_->stmt);
    cached_->in_use = false;
  }
  if (owned_) sqlite3_finalize(owned_);
}

sqlite3_stmt* Statement::stmt() const {
  sqlite3_stmt* s = cached_ ? cached_->stmt : owned_;
  if (!s) throw SqliteError("Cannot operate on a finished statement.", SQLITE_MISUSE);
  return s;
}

void Statement::out_of_range() const {
  throw ValueError("integer parameter " + std::to_string(bound_ + 1) + " is out of range");
}

// Hands out positions 1, 2 and so on, one per bind call. With two markers a third call throws and
// says that 3 were supplied. Since step() needs every marker filled, binding again after a step
// also throws here until reset().
int Statement::next_marker() {
  sqlite3_stmt* s = stmt();
  const int expected = sqlite3_bind_parameter_count(s);
  if (bound_ >= expected) {
    throw ValueError("Incorrect number of bindings supplied. The current statement uses " +
                     std::to_string(expected) + ", and there are " + std::to_string(bound_ + 1) +
                     " supplied.");
  }
  return ++bound_;
}

Statement& Statement::bind(std::int64_t value) {
  const int pos = next_marker();
  if (const int rc = sqlite3_bind_int64(stmt(), pos, value); rc != SQLITE_OK) conn_->fail(rc);
  return *this;
}

Statement& Statement::bind(double value) {
  const int pos = next_marker();
  if (const int rc = sqlite3_bind_double(stmt(), pos, value); rc != SQLITE_OK) conn_->fail(rc);
  return *this;
}

// The cast selects the int64 overload; SQLite has no boolean type and stores 1 or 0.
Statement& Statement::bind(bool value) {
  return bind(static_cast<std::int64_t>(value ? 1 : 0));
}

// SQLite copies the text at once, so the caller's buffer may go before the first step.
// Connection::bind skips this copy because its parameters live through the run.
Statement& Statement::bind(std::string_view text) {
  const int pos = next_marker();
  const int rc =
      sqlite3_bind_text64(stmt(), pos, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) conn_->fail(rc);
  return *this;
}

Statement& Statement::bind_blob(std::span<const std::uint8_t> bytes) {
  const int pos = next_marker();
  // An empty blob stays a blob, never NULL: SQLite reads a null pointer as NULL.
  static constexpr std::uint8_t kNone = 0;
  const int rc = sqlite3_bind_blob64(stmt(), pos, bytes.empty() ? &kNone : bytes.data(),
                                     bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) conn_->fail(rc);
  return *this;
}

Statement& Statement::bind_null() {
  const int pos = next_marker();
  if (const int rc = sqlite3_bind_null(stmt(), pos); rc != SQLITE_OK) conn_->fail(rc);
  return *this;
}

// Continues after whatever is already bound, so it can be mixed with single bind calls. The list
// may be shorter than the remaining markers; step() is what checks the total.
Statement& Statement::bind_each(const Params& values) {
  for (const Json& v : values) {
    switch (v.type()) {
      case Json::value_t::null:
        bind_null();
        break;
      case Json::value_t::boolean:
        bind(v.get<bool>());
        break;
      case Json::value_t::number_integer:
        bind(v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        bind(v.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        bind(v.get<double>());
        break;
      case Json::value_t::string:
        bind(v.get_ref<const std::string&>());
        break;
      case Json::value_t::binary: {
        const auto& b = v.get_binary();
        bind_blob(std::span<const std::uint8_t>(b.data(), b.size()));
        break;
      }
      default:
        throw ValueError("parameter " + std::to_string(bound_ + 1) + " has an unsupported type");
    }
  }
  return *this;
}

// The check of the bindings and the implicit BEGIN belong to the first step only. The started flag
// is set after both succeed, so a failed attempt repeats them next time.
bool Statement::step() {
  sqlite3_stmt* s = stmt();
  if (!started_) {
    const int expected = sqlite3_bind_parameter_count(s);
    if (bound_ != expected) {
      throw ValueError("Incorrect number of bindings supplied. The current statement uses " +
                       std::to_string(expected) + ", and there are " + std::to_string(bound_) +
                       " supplied.");
    }
    conn_->begin_implicit(kind_);
    started_ = true;
  }
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  conn_->fail(rc);
}

// Goes on from the current row if stepping has already begun, and returns the change count only
// for a data change.
std::int64_t Statement::run() {
  while (step()) {
  }
  return kind_ == Connection::Kind::data_change ? sqlite3_changes64(conn_->handle()) : 0;
}

// Makes the statement ready for a new set of values. The next step then checks for an open
// transaction again, which matters if a commit came in between. The result of sqlite3_reset is
// ignored because it only repeats an error the last step already reported.
void Statement::reset() {
  sqlite3_stmt* s = stmt();
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  bound_ = 0;
  started_ = false;
}

void Statement::Rows::iterator::advance() {
  if (statement_ && statement_->step()) {
    row_ = statement_->row();
  } else {
    // A null statement is the end state. It also prevents a further step, which would make SQLite
    // run the finished statement again from the start.
    statement_ = nullptr;
  }
}

int Statement::Row::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string_view Statement::Row::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? std::string_view(name) : std::string_view();
}

bool Statement::Row::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// Converts where it must: NULL reads as 0 and the text '5' as 5. Use optional_int64 where NULL
// matters.
std::int64_t Statement::Row::int64(int column) const {
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

double Statement::Row::real(int column) const {
  return sqlite3_column_double(stmt_, column);
}

// The view points into SQLite's memory and ends with the next step or reset, or when the column is
// read as another type. NULL gives an empty view, just like an empty string.
std::string_view Statement::Row::text_view(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!data) return {};
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string Statement::Row::text(int column) const {
  return std::string(text_view(column));
}

// NULL and a zero-length blob both give an empty result; is_null tells them apart.
Blob Statement::Row::blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  return data ? Blob(data, data + n) : Blob();
}

std::optional<std::int64_t> Statement::Row::optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

std::optional<double> Statement::Row::optional_real(int column) const {
  if (is_null(column)) return std::nullopt;
  return real(column);
}

std::optional<std::string> Statement::Row::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

// Keeps the stored type without converting it, and NULL becomes std::monostate.
Value Statement::Row::value(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return int64(column);
    case SQLITE_FLOAT:
      return real(column);
    case SQLITE_TEXT:
      return text(column);
    case SQLITE_BLOB:
      return blob(column);
    default:
      return std::monostate{};
  }
}

int RowCursor::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view RowCursor::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? std::string_view(name) : std::string_view();
}

Json RowCursor::value(int column) const { return column_value(stmt_, column); }

bool RowCursor::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

bool RowCursor::is_integer(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER;
}

bool RowCursor::is_real(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_FLOAT;
}

bool RowCursor::is_text(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_TEXT;
}

// Strict, unlike Statement::Row::int64: the text '5' gives no value here instead of 5.
std::optional<std::int64_t> RowCursor::integer(int column) const {
  if (!is_integer(column)) return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

// Accepts integers as well as reals, because SQLite may store whole numbers as integers. Integers
// beyond 2^53 can lose their lowest digits in the conversion.
std::optional<double> RowCursor::number(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, column));
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, column);
  return std::nullopt;
}

// The type check rules out NULL, so the pointer needs no test of its own. The view lasts only as
// long as the current row.
std::optional<std::string_view> RowCursor::text(int column) const {
  if (!is_text(column)) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// Prepares each statement only after the one before it has run, so a script can create a table and
// then fill it. The statements bypass the cache.
void Connection::run_script(std::string_view script, bool implicit_begin) {
  sqlite3* db = handle();
  const char* cursor = script.data();
  const char* const end = script.data() + script.size();
  while (cursor < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, cursor, static_cast<int>(end - cursor), &stmt, &tail) != SQLITE_OK) {
      fail(SQLITE_ERROR);
    }
    const std::string_view text(cursor, static_cast<std::size_t>(tail - cursor));
    // Moves on before the blank check, so trailing blanks or comments end the loop instead of
    // being read again.
    cursor = tail;
    if (!stmt) continue;  // only blanks or comments were left
    // The lease owns the statement outright and finalises it at the end of each round, even if run
    // throws.
    Lease lease(nullptr, stmt, classify(stmt, text));
    // No values are passed, so a script containing a parameter marker fails on the binding count.
    run(lease.stmt(), lease.kind(), {}, nullptr, implicit_begin);
  }
}

// Commits pending work first and adds no BEGIN of its own, so each statement commits by itself
// unless the script opens a transaction. A failure midway leaves the earlier ones in place.
void Connection::execute_script(std::string_view script) {
  commit();
  run_script(script, false);
}

// Unlike execute_script, it joins the open transaction, or opens one at the first data change, and
// leaves the commit to the caller.
void Connection::execute_statements(std::string_view script) {
  run_script(script, true);
}

// Does nothing outside a transaction, where SQLite would reject a COMMIT. If the commit fails
// because the database is busy, the transaction stays open and can be committed again.
void Connection::commit() {
  if (sqlite3_get_autocommit(handle())) return;
  auto lease = acquire("COMMIT");
  if (sqlite3_step(lease.stmt()) != SQLITE_DONE) fail(SQLITE_ERROR);
}

// The check also covers errors after which SQLite has already rolled back by itself, such as a
// full disk; a second ROLLBACK would then fail.
void Connection::rollback() {
  if (sqlite3_get_autocommit(handle())) return;
  auto lease = acquire("ROLLBACK");
  if (sqlite3_step(lease.stmt()) != SQLITE_DONE) fail(SQLITE_ERROR);
}

bool Connection::in_transaction() const {
  return !sqlite3_get_autocommit(handle());
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(handle());
}

Connection open_db(const std::filesystem::path& path) {
  Connection conn =
      Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
  // Concurrent first openings of a new file: the busy handler is wanted from the first setting on
  // (its own setting only comes later in the list), and switching to WAL takes an exclusive lock
  // that SQLite refuses at once, without the handler, when two openers would deadlock on it; such
  // a refusal is retried within the same five seconds.
  conn.execute("PRAGMA busy_timeout = 5000");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  for (const auto& pragma : kDbPragmas) {
    const std::string sql = std::string("PRAGMA ") + pragma.name + " = " + pragma.value;
    for (;;) {
      try {
        conn.execute(sql);
        break;
      } catch (const SqliteError& e) {
        // Only a busy result before the deadline is tried again; any other error, or a late one,
        // goes to the caller, and the connection closes as the stack unwinds.
        if (e.primary_code() != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  util::restrict_to_owner(conn.path());
  return conn;
}

Connection open_db_readonly(const std::filesystem::path& path) {
  Connection conn = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
  // Opening is lazy: read the schema once so a file that is not a database fails here.
  read_unchanging_when_unwritable(conn, conn.path(), [](Connection& c) {
    c.execute("PRAGMA busy_timeout = 5000");
    c.scalar("SELECT count(*) FROM sqlite_master");
  });
  return conn;
}

// Escapes every byte outside the listed set, so that a "?" or "#" in a file name does not start
// the query or fragment of the URI. "/a b?.db" becomes "file:/a%20b%3F.db?mode=ro".
std::string read_only_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      // The high four bits give the first digit and the low four the second: a blank is 0x20,
      // hence "%20". The unsigned loop variable keeps bytes above 127 from giving a negative
      // index.
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri + "?mode=ro";
}

Connection open_db_uri_readonly(const std::string& uri, int busy_timeout_ms) {
  Connection conn =
      Connection::open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX);
  // Set before the first read, so that the schema query below already waits for a lock. That query
  // makes a file that is not a database fail here instead of at first use.
  conn.execute("PRAGMA busy_timeout = " + std::to_string(busy_timeout_ms));
  conn.scalar("SELECT count(*) FROM sqlite_master");
  return conn;
}

// Reads up to count bytes through SQLite's file layer. On POSIX systems, closing any descriptor of
// a file drops the locks the process holds on it; SQLite's layer knows its own open files and
// delays such a close, while an ordinary file stream would not.
std::string read_file_head(const std::filesystem::path& path, std::size_t count) {
  if (sqlite3_initialize() != SQLITE_OK) {
    throw std::system_error(ENOMEM, std::generic_category(), path.string());
  }
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);  // the one every connection uses
  if (!vfs) throw std::system_error(ENOSYS, std::generic_category(), path.string());
  // The name a connection would open the file by (absolute, links followed); the file layer may
  // look past its end for its (here absent) parameters.
  std::string name(static_cast<std::size_t>(vfs->mxPathname) + 2, '\0');
  // A followed link answers SQLITE_OK_SYMLINK, a kind of success.
  if ((vfs->xFullPathname(vfs, path.c_str(), vfs->mxPathname + 1, name.data()) & 0xff) !=
      SQLITE_OK) {
    throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
  }
  // Cuts the buffer, sized for the longest path, down to the name that was written.
  name.resize(std::strlen(name.c_str()));
  name.append(2, '\0');
  const std::unique_ptr<sqlite3_file, decltype(&sqlite3_free)> file(
      static_cast<sqlite3_file*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(vfs->szOsFile))),
      &sqlite3_free);
  if (!file) throw std::system_error(ENOMEM, std::generic_category(), path.string());
  // Zeroing leaves the method table pointer null, which is how close_file tells whether xOpen got
  // far enough to need a close.
  std::memset(file.get(), 0, static_cast<std::size_t>(vfs->szOsFile));
  const auto close_file = [&file] {
    if (file->pMethods) file->pMethods->xClose(file.get());
  };
  // Cleared so that a value left by an earlier call is not reported as the cause of a failure
  // below.
  errno = 0;
  int out_flags = 0;
  int rc = vfs->xOpen(vfs, name.c_str(), file.get(), SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB,
                      &out_flags);
  if (rc != SQLITE_OK) {
    // Saved before the close, which may change errno.
    const int error = errno ? errno : EIO;
    close_file();
    throw std::system_error(error, std::generic_category(), path.string());
  }
  sqlite3_int64 size = 0;
  rc = file->pMethods->xFileSize(file.get(), &size);
  // Asks for no more than the file holds, because SQLite treats a short read as an error: with
  // count 100 and a 40-byte file, 40 bytes are read. An empty file gives an empty string without a
  // read.
  std::string head(std::min<std::size_t>(count, rc == SQLITE_OK && size > 0
                                                    ? static_cast<std::size_t>(size)
                                                    : 0),
                   '\0');
  if (rc == SQLITE_OK && !head.empty()) {
    rc = file->pMethods->xRead(file.get(), head.data(), static_cast<int>(head.size()), 0);
  }
  const int error = errno ? errno : EIO;
  close_file();
  if (rc != SQLITE_OK) throw std::system_error(error, std::generic_category(), path.string());
  return head;
}

// Builds the marks for a list of values: 3 gives "?, ?, ?" and 0 gives an empty string. Three
// characters per mark cover the longest piece, so the string does not grow in the loop.
std::string placeholders(std::size_t count) {
  std::string marks;
  marks.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ", ?";
  return marks;
}

}  // namespace lumatrove::db
