// DuckDB's C extension API, the stable part of v1.2.0 only: an extension
// built against it loads into every later DuckDB release that keeps that ABI.
// Every call goes through the function table the engine hands the extension
// at load time (defined once, in extension.cpp).
#ifndef TARNWICK_DUCKDB_API_H
#define TARNWICK_DUCKDB_API_H

#define DUCKDB_EXTENSION_API_VERSION_MAJOR 1
#define DUCKDB_EXTENSION_API_VERSION_MINOR 2
#define DUCKDB_EXTENSION_API_VERSION_PATCH 0
#define DUCKDB_EXTENSION_NAME tarnwick
#include <duckdb_extension.h>

#ifdef DUCKDB_EXTENSION_API_VERSION_UNSTABLE
#error "tarnwick's DuckDB extension keeps to the stable C extension API"
#endif

DUCKDB_EXTENSION_EXTERN

#endif
