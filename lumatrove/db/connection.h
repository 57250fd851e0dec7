// The catalog connection: the one wrapper around the SQLite C API, with the catalog's transaction
// rule.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/json_fwd.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lumatrove::db {

// Any failure reported by SQLite. what() is SQLite's own message, unchanged (callers match on it).
class SqliteError : public Error {
 public:
  SqliteError(const std::string& message, int code) : Error(message), code_(code) {}
  const char* kind() const noexcept override { return "SqliteError"; }
  // SQLite's extended result code (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE, ...).
  int code() const noexcept { return code_; }
  // The primary result code (extended code without its sub-kind).
  int primary_code() const noexcept { return code_ & 0xff; }

 private:
  int code_;
};

// Positional parameters, bound in order to the statement's "?" markers. Null, booleans (as 0/1),
// integers, reals, strings and binary values (as BLOBs) are accepted; objects and arrays are not.
using Params = std::vector<Json>;

// One stepped row read by column position, without building a mapping: for reads of many rows.
// Valid only inside the callback it is passed to; a text view lasts until the callback returns.
class RowCursor {
 public:
  explicit RowCursor(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int column_count() const;
  // The column's name as the statement gives it ("" when it has none).
  std::string_view column_name(int column) const;
  // The value as a Connection row holds it (see below).
  Json value(int column) const;
  // The value's own type held: INTEGER, REAL, TEXT, BLOB or NULL.
  bool is_null(int column) const;
  bool is_integer(int column) const;
  bool is_real(int column) const;
  bool is_text(int column) const;
  // An INTEGER as it is; nothing for any other type.
  std::optional<std::int64_t> integer(int column) const;
  // An INTEGER or REAL as a real; nothing for any other type.
  std::optional<double> number(int column) const;
  // A TEXT as it is; nothing for any other type.
  std::optional<std::string_view> text(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

// A column value as SQLite holds it, without JSON: NULL, INTEGER, REAL, TEXT or BLOB, in that
// order of alternatives.
using Blob = std::vector<std::uint8_t>;
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

class Statement;

// The settings run on every new catalog connection, in this order, each as "PRAGMA name = value".
struct Pragma {
  const char* name;
  const char* value;
};
inline constexpr std::array<Pragma, 8> kDbPragmas = {{
    {"journal_mode", "WAL"},
    {"synchronous", "NORMAL"},
    {"cache_size", "-65536"},
    {"temp_store", "MEMORY"},
    {"mmap_size", "268435456"},
    {"foreign_keys", "ON"},
    {"busy_timeout", "5000"},
    {"wal_autocheckpoint", "1000"},
}};

// One open SQLite connection. Not safe for concurrent use: a component that shares one connection
// between threads serialises every call itself (any one thread at a time may use it).
//
// Transaction rule: the connection starts in autocommit. The first data-changing statement (insert,
// update, delete, replace) opens a deferred transaction when none is open, and that transaction
// spans every later statement until commit() or rollback(). Reads and schema statements (create,
// drop, alter, pragma, ...) neither open nor close one; they run inside one when it is open.
//
// Rows come back as ordered mappings: column name to value in select order (a select list names
// each column once). INTEGER becomes a JSON integer, REAL a number, TEXT a string, BLOB a binary
// value, NULL null. Every failure throws SqliteError with SQLite's message.
class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens `path` with SQLite's flags (SQLITE_OPEN_*) and nothing else: no settings, no schema.
  // Throws SqliteError when SQLite cannot open it.
  static Connection open(const std::filesystem::path& path, int flags);

  // Runs one statement under the transaction rule; returns the number of rows it changed.
  std::int64_t execute(std::string_view sql, const Params& params = {});
  // Runs one statement for each parameter list (one prepared statement), under the transaction
  // rule.
  void execute_many(std::string_view sql, const std::vector<Params>& param_sets);
  // Runs one statement and returns every row.
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  // The first row, or nothing when there is none.
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // The first column of the first row; null when there is no row.
  Json scalar(std::string_view sql, const Params& params = {});
  // Calls `on_row` for each row as it is stepped, without collecting them.
  void for_each(std::string_view sql, const Params& params,
                const std::function<void(const Row&)>& on_row);
  // Calls `on_row` with each row as a cursor over its columns (select order), without collecting.
  void for_each_cursor(std::string_view sql, const Params& params,
                       const std::function<void(const RowCursor&)>& on_row);
  // Runs one read statement to its end, its parameters `params` and then `pointer`, bound as an
  // SQLite pointer of `type` for an application function of the statement to fill; `on_row`
  // (when given) is called for each row.
  void run_with_pointer(std::string_view sql, Params params, void* pointer, const char* type,
                        const std::function<void(const Row&)>& on_row = {});
  // The first column of every row holding an INTEGER, in row order (other values are skipped).
  std::vector<std::int64_t> integer_column(std::string_view sql, const Params& params = {});
  // One statement with typed binds and column reads (see Statement), from the statement cache.
  // Throws SqliteError when SQLite cannot prepare it, ValueError for more than one statement.
  Statement prepare(std::string_view sql);

  // Script rule: commits any pending transaction, then runs the statements one after another, each
  // in autocommit (no transaction is opened for them). The first failing statement stops the script
  // with its error; statements before it stay applied.
  void execute_script(std::string_view script);
  // Runs the statements of a script one after another under the ordinary transaction rule, without
  // committing first: inside an explicit transaction they all belong to it.
  void execute_statements(std::string_view script);

  // Ends the open transaction by committing it; nothing when none is open. Throws SqliteError.
  void commit();
  // Ends the open transaction by rolling it back; nothing when none is open.
  void rollback();
  // True while a transaction is open.
  bool in_transaction() const;

  // Row id of the most recent successful insert on this connection.
  std::int64_t last_insert_rowid() const;
  const std::string& path() const { return path_; }
  // Closes the connection (also done by the destructor); an open transaction is rolled back.
  // Later calls throw SqliteError.
  void close() noexcept;
  bool is_open() const { return db_ != nullptr; }

  // Calls `hook` on the waiting thread whenever this connection starts waiting for a lock another
  // connection holds (the first call of its busy handler in each wait), so a test knows the wait
  // has begun. The wait stays what the busy time-out set, retried on the same schedule as
  // SQLite's own handler; an empty hook puts that handler back. `hook` must not throw. A later
  // "PRAGMA busy_timeout" replaces the hook. Throws SqliteError on a closed connection.
  void set_busy_hook(std::function<void()> hook);

 private:
  friend class Statement;
  struct BusyHook;
  enum class Kind { read, data_change, control };
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    Kind kind = Kind::read;
    bool in_use = false;
  };
  class Lease;

  explicit Connection(sqlite3* db, std::string path);
  sqlite3* handle() const;
  [[noreturn]] void fail(int rc) const;
  Lease acquire(std::string_view sql);
  Kind classify(sqlite3_stmt* stmt, std::string_view sql) const;
  void bind(sqlite3_stmt* stmt, const Params& params) const;
  // Opens the deferred transaction a data-changing statement starts when none is open.
  void begin_implicit(Kind kind);
  std::int64_t run(sqlite3_stmt* stmt, Kind kind, const Params& params,
                   const std::function<void(const Row&)>* on_row, bool implicit_begin,
                   const std::function<void(const RowCursor&)>* on_cursor = nullptr);
  void run_script(std::string_view script, bool implicit_begin);
  void clear_cache() noexcept;

  sqlite3* db_ = nullptr;
  std::string path_;
  // Prepared statements by SQL text, least recently used first in lru_.
  std::unordered_map<std::string, std::pair<Cached, std::list<std::string>::iterator>> cache_;
  std::list<std::string> lru_;
  std::unique_ptr<BusyHook> busy_hook_;  // only while a hook is set
};

// One prepared statement of a connection, bound and read by type: binds take the "?" markers in
// order, step() moves to the next row, and the column reads take a position in select order. The
// first step checks that every marker is bound (ValueError otherwise) and, for a data-changing
// statement, opens the connection's deferred transaction as execute() does. Every SQLite failure
// throws SqliteError with SQLite's message. Used by one thread at a time, while its connection
// stays open and in place; the statement goes back to the connection's cache when destroyed.
class Statement {
 public:
  // A read of the current row's columns; valid until the next step.
  class Row {
   public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
    int column_count() const;
    // The column's name as the statement gives it ("" when it has none).
    std::string_view column_name(int column) const;
    bool is_null(int column) const;
    // The value as SQLite converts it to the asked type (NULL reads as 0, 0.0 or ""); the
    // optional reads give nothing for NULL instead.
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    // Valid until the next step.
    std::string_view text_view(int column) const;
    Blob blob(int column) const;
    std::optional<std::int64_t> optional_int64(int column) const;
    std::optional<double> optional_real(int column) const;
    std::optional<std::string> optional_text(int column) const;
    // The value with its own type, for a column whose type varies from row to row.
    Value value(int column) const;

   private:
    sqlite3_stmt* stmt_;
  };

  // The rows left to step, for a range-for loop; each increment steps the statement.
  class Rows {
   public:
    class iterator {
     public:
      using value_type = Row;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      explicit iterator(Statement* statement) : statement_(statement) { advance(); }
      const Row& operator*() const { return row_; }
      const Row* operator->() const { return &row_; }
      iterator& operator++() {
        advance();
        return *this;
      }
      void operator++(int) { advance(); }
      bool operator==(const iterator& other) const { return statement_ == other.statement_; }

     private:
      void advance();
      Statement* statement_ = nullptr;
      Row row_{nullptr};
    };
    explicit Rows(Statement& statement) : statement_(&statement) {}
    iterator begin() { return iterator(statement_); }
    iterator end() { return iterator(); }

   private:
    Statement* statement_;
  };

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Each bind takes the next marker. Texts and blobs are copied. Throws ValueError past the last
  // marker or for an integer outside int64.
  Statement& bind(std::int64_t value);
  Statement& bind(double value);
  Statement& bind(bool value);  // as 0 or 1
  Statement& bind(std::string_view text);
  Statement& bind(const std::string& text) { return bind(std::string_view(text)); }
  Statement& bind(const char* text) { return bind(std::string_view(text)); }
  Statement& bind(std::nullptr_t) { return bind_null(); }
  Statement& bind_blob(std::span<const std::uint8_t> bytes);
  Statement& bind_null();
  // Binds each value in order as its type says (see Params); throws ValueError for an object or
  // an array, or past the last marker.
  Statement& bind_each(const Params& values);
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, std::int64_t>) Statement& bind(T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) out_of_range();
    }
    return bind(static_cast<std::int64_t>(value));
  }
  // Nothing binds NULL.
  template <class T>
  Statement& bind(const std::optional<T>& value) {
    return value ? bind(*value) : bind_null();
  }

  // Steps once: true when a row is ready to read, false when the statement is done.
  bool step();
  // The current row (after step() gave true).
  Row row() const { return Row(stmt()); }
  Rows rows() { return Rows(*this); }
  // Steps to the end; returns the rows a data-changing statement changed (0 for any other).
  std::int64_t run();
  // Makes the statement ready to bind and run again: bindings are cleared.
  void reset();

 private:
  friend class Connection;
  Statement(Connection& conn, Connection::Cached* cached, sqlite3_stmt* owned,
            Connection::Kind kind)
      : conn_(&conn), cached_(cached), owned_(owned), kind_(kind) {}
  sqlite3_stmt* stmt() const;
  int next_marker();
  [[noreturn]] void out_of_range() const;

  Connection* conn_;
  Connection::Cached* cached_;
  sqlite3_stmt* owned_;
  Connection::Kind kind_;
  int bound_ = 0;
  bool started_ = false;
};

// Opens (creating when absent) the catalog at `path`, runs kDbPragmas in order and restricts the
// file to its owner (a refusal is ignored). Creates no table. Throws SqliteError with SQLite's
// message when the path cannot be opened or the file is not an SQLite database.
Connection open_db(const std::filesystem::path& path);

// Opens an existing catalog read-only, never creating or migrating it (the path is passed as a
// plain file name, never as a URI). Throws SqliteError when it cannot be opened.
Connection open_db_readonly(const std::filesystem::path& path);

// The SQLite URI "file:<path>?mode=ro" for `path`, with every byte of the path other than letters,
// digits, "-._~/" percent-escaped, so "?", "#" or "%" in a folder name still name that file.
std::string read_only_uri(const std::filesystem::path& path);

// The parameter marks of an IN list of `count` values, "?, ?, ?" (empty for none).
std::string placeholders(std::size_t count);

// Opens the catalog named by the SQLite URI `uri` ("file:<path>?mode=ro"), passed unchanged,
// read-only with a busy timeout of `busy_timeout_ms` and no other setting; never creates or
// migrates. Throws SqliteError when it cannot be opened or is not a database.
Connection open_db_uri_readonly(const std::string& uri, int busy_timeout_ms);

// The first `count` bytes of the file at `path` (fewer when it is shorter), read without closing
// a descriptor that carries this process's locks: the system drops every lock a process holds on
// a file as soon as it closes any descriptor of that file, so a plain open and close beside
// open connections would leave the catalog unlocked for other processes (one of which may then
// take it for unused, copy its log into it and delete the log and its shared memory under those
// connections). The bytes are read through SQLite's own file layer, which keeps such a
// descriptor open until the process's last lock there is gone and reuses it. Opens no
// connection, creates nothing. Throws std::system_error when the file cannot be opened or read.
std::string read_file_head(const std::filesystem::path& path, std::size_t count);

}  // namespace lumatrove::db
