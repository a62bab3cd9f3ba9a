// The SQL functions the extension registers (each file registers its own).
#ifndef TARNWICK_DUCKDB_FUNCTIONS_H
#define TARNWICK_DUCKDB_FUNCTIONS_H

#include <memory>

#include "duckdb_api.h"
#include "filters.h"

namespace tarnwick_duckdb {

// tarnwick_contains, tarnwick_merge and tarnwick_info, sharing one cache of
// decoded filters.  False when DuckDB refused a registration.
bool register_scalars(duckdb_connection connection, const std::shared_ptr<FilterCache> &cache);

// tarnwick_agg and tarnwick_union.
bool register_aggregates(duckdb_connection connection);

// A logical type that frees itself.
class Type {
 public:
  explicit Type(duckdb_type id) : type_(duckdb_create_logical_type(id)) {}
  explicit Type(duckdb_logical_type type) : type_(type) {}
  Type(const Type &) = delete;
  Type &operator=(const Type &) = delete;
  ~Type() { duckdb_destroy_logical_type(&type_); }
  duckdb_logical_type get() const { return type_; }

 private:
  duckdb_logical_type type_;
};

}  // namespace tarnwick_duckdb

#endif
