// The extension's entry point: DuckDB calls tarnwick_init_c_api() when the
// extension is loaded, with the function table of the C API version named in
// duckdb_api.h; the functions are registered on a connection it opens.
#include <memory>

#include "functions.h"

DUCKDB_EXTENSION_ENTRYPOINT(duckdb_connection connection, duckdb_extension_info info,
                            struct duckdb_extension_access *access) {
  const auto cache = std::make_shared<tarnwick_duckdb::FilterCache>();
  if (!tarnwick_duckdb::register_scalars(connection, cache) ||
      !tarnwick_duckdb::register_aggregates(connection)) {
    access->set_error(info, "tarnwick: DuckDB refused to register the extension's functions");
    return false;
  }
  return true;
}
