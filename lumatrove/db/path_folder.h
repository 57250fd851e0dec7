// The folder of a catalog path (folder_of) as an SQL expression over the `path` column, shared by
// the index that groups the live files by folder and the queries that read that index: a query
// names the expression exactly as the index declares it.
#pragma once

#include <string>

namespace lumatrove::db {

// The path through its last "/" or "\" ("" when it has none): rtrim() takes away every other byte
// from the right. The trim set lists each byte from 0x01 to 0xFF but the two separators, in an
// order where no byte joins the next into one UTF-8 character, so the trim goes byte by byte and a
// path that is not valid UTF-8 is cut where folder_of() cuts it. The bytes common in file names
// come first, since the trim tries the set in order for every byte it takes away.
inline constexpr const char* kPathThroughSeparatorSql =
    "rtrim(path, CAST(X'"
    "6162636465666768696A6B6C6D6E6F707172737475767778797A303132333435363738392E5F2D20"
    "4142434445464748494A4B4C4D4E4F505152535455565758595A0102030405060708090A0B0C0D0E"
    "0F101112131415161718191A1B1C1D1E1F2122232425262728292A2B2C3A3B3C3D3E3F405B5D5E60"
    "7B7C7D7E7F808182838485868788898A8B8C8D8E8F909192939495969798999A9B9C9D9E9FA0A1A2"
    "A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBFC0C1C2C3C4C5C6C7C8C9CA"
    "CBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDFE0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2"
    "F3F4F5F6F7F8F9FAFBFCFDFEFF"
    "' AS TEXT))";

// folder_of(path) in SQL: the text before the last separator, the separator itself when it is the
// first character, the whole path when it has none. The trim is the costly part and runs once: the
// path through its last separator is a prefix of the path, so only its length is taken, and the
// text before that separator is read from the path itself. That text is empty only when the path
// has no separator (the whole path) or its only one comes first (that separator).
inline const std::string& path_folder_sql() {
  static const std::string sql =
      std::string("coalesce(nullif(substr(path, 1, length(") + kPathThroughSeparatorSql +
      ") - 1), ''), CASE WHEN substr(path, 1, 1) IN ('/', '\\') THEN substr(path, 1, 1)"
      " ELSE path END)";
  return sql;
}

}  // namespace lumatrove::db
