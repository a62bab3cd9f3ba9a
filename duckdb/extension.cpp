// The extension's entry point.  DuckDB finds tarnwick_init_c_api() by the
// extension's name, hands it the function table of the C API version asked
// for (v1.2.0, duckdb_api.h), and the functions are registered on a
// connection opened for the purpose.  Written out rather than through the
// header's entry-point macro, whose table initializer `= {0}` trips
// -Wmissing-field-initializers.
#include <memory>

#include "functions.h"

duckdb_ext_api_v1 duckdb_ext_api{};

namespace {

bool register_all(duckdb_database database, duckdb_extension_info info,
                  duckdb_extension_access *access) {
  duckdb_connection connection = nullptr;
  if (duckdb_connect(database, &connection) == DuckDBError) {
    access->set_error(info, "tarnwick: cannot open a connection to register the functions");
    return false;
  }
  const auto cache = std::make_shared<tarnwick_duckdb::FilterCache>();
  const bool ok = tarnwick_duckdb::register_scalars(connection, cache) &&
                  tarnwick_duckdb::register_aggregates(connection);
  duckdb_disconnect(&connection);
  if (!ok) access->set_error(info, "tarnwick: DuckDB refused to register the functions");
  return ok;
}

}  // namespace

extern "C" DUCKDB_EXTENSION_API bool tarnwick_init_c_api(duckdb_extension_info info,
                                                         duckdb_extension_access *access) {
  const auto *api = static_cast<const duckdb_ext_api_v1 *>(
      access->get_api(info, DUCKDB_EXTENSION_API_VERSION_STRING));
  if (api == nullptr) return false;  // the engine has set the error
  duckdb_ext_api = *api;
  return register_all(*access->get_database(info), info, access);
}
