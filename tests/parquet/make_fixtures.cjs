// Writes the small Parquet files under tests/data/parquet/ with DuckDB (its
// Node package) and, beside each, what DuckDB reads back from it:
//   NAME.parquet   the file
//   TABLE.values   what DuckDB reads from each file of one table (the same
//                  for each, which this checks): for each column chunk a
//                  line "= PATH ROW_GROUP", then one line per non-null leaf
//                  value, in file order: the hex of the bytes Parquet hashes
//                  for it (its PLAIN encoding without a length prefix)
//   NAME.chunks    one line per column chunk from parquet_metadata():
//                  row group, path, codec, encodings, value count, and the
//                  Bloom filter's offset and length (-1 when absent)
//
//   node make_fixtures.cjs MODULE_DIR OUT_DIR
//
// MODULE_DIR holds node_modules/@duckdb/node-api (tests/parquet/
// make_fixtures.sh installs the pinned release into a temporary directory
// and runs this).
'use strict';
const fs = require('fs');
const path = require('path');
const { createRequire } = require('module');

const [moduleDir, out] = process.argv.slice(2);
const { DuckDBInstance } = createRequire(path.join(path.resolve(moduleDir), 'x.js'))('@duckdb/node-api');

// Every column type the reader decodes, with nulls, a nested list and a
// struct.  k (low cardinality) is dictionary-encoded and gets DuckDB's
// filters; id and s (one value a row) stay plain.
const table = `
  SELECT
    i::INTEGER AS id,
    CASE WHEN i % 7 = 0 THEN NULL ELSE i % 2 = 0 END AS flag,
    (i % 100 - 50)::TINYINT AS tiny,
    (i * 13 - 20000)::SMALLINT AS small,
    CASE WHEN i % 5 = 0 THEN NULL ELSE (i * 7919 - 1000000) END::BIGINT AS big,
    (4000000000 - i)::UINTEGER AS uint,
    (i::FLOAT / 3 - 100)::FLOAT AS f,
    CASE WHEN i % 11 = 0 THEN NULL ELSE i::DOUBLE / 7 - 250 END AS d,
    'k' || (i % 37)::VARCHAR || repeat('é', i % 5) AS k,
    CASE WHEN i % 3 = 0 THEN NULL ELSE 'row-' || i::VARCHAR || repeat('x', i % 29) END AS s,
    ('\\x00\\xff'::BLOB || i::VARCHAR::BLOB) AS b,
    DATE '1969-12-25' + i::INTEGER AS day,
    TIMESTAMP '2020-02-29 12:00:00' + i * INTERVAL 1 SECOND AS ts,
    (i * 1.25 - 300)::DECIMAL(9, 2) AS dec9,
    (i * 1000.125)::DECIMAL(18, 3) AS dec18,
    CASE WHEN i % 4 = 0 THEN NULL
         WHEN i % 4 = 1 THEN []::VARCHAR[]
         ELSE ['t' || (i % 13)::VARCHAR, NULL, 'u' || i::VARCHAR] END AS tags,
    {'city': CASE WHEN i % 6 = 0 THEN NULL ELSE 'c' || (i % 9)::VARCHAR END, 'zip': i % 1000}
      AS address,
    ('00000000-0000-4000-8000-' || lpad(i::VARCHAR, 12, '0'))::UUID AS u
  FROM range(1500) t(i)`;

// Three row groups of a dictionary column (k) and a plain one (id).
const groups = `SELECT i::INTEGER AS id, 'key-' || (i % 50)::VARCHAR AS k FROM range(5000) t(i)`;

// DuckDB cuts row groups at multiples of 2048 rows.
const files = [
  { name: 'types_v1_snappy', table: 'types', options: 'COMPRESSION snappy' },
  { name: 'types_v2_zstd', table: 'types', options: 'COMPRESSION zstd, PARQUET_VERSION V2' },
  { name: 'types_v1_uncompressed', table: 'types', options: 'COMPRESSION uncompressed' },
  { name: 'types_v2_gzip', table: 'types', options: 'COMPRESSION gzip, PARQUET_VERSION V2' },
  { name: 'types_v1_lz4', table: 'types', options: 'COMPRESSION lz4' },
  { name: 'types_v2_brotli', table: 'types', options: 'COMPRESSION brotli, PARQUET_VERSION V2' },
  { name: 'groups_v1_zstd', table: 'groups', options: 'COMPRESSION zstd, ROW_GROUP_SIZE 2048' },
];

function hexLE(value, bytes) {
  const b = Buffer.alloc(bytes);
  if (bytes === 4) b.writeUInt32LE(Number(BigInt.asUintN(32, value)));
  else b.writeBigUInt64LE(BigInt.asUintN(64, value));
  return b.toString('hex');
}

// The SQL giving a column's values as text, and the conversion of that text
// to the hex of the bytes Parquet hashes, by the column's physical and
// logical type as parquet_schema() reports them.
function encoder(type, logical, scale) {
  if (type === 'BOOLEAN') return { sql: (c) => `CAST(${c} AS VARCHAR)`, hex: (t) => (t === 'true' ? '01' : '00') };
  if (type === 'BYTE_ARRAY') return { sql: (c) => `hex(${c})`, hex: (t) => t.toLowerCase() };
  if (type === 'FIXED_LEN_BYTE_ARRAY') {
    return { sql: (c) => `replace(CAST(${c} AS VARCHAR), '-', '')`, hex: (t) => t.toLowerCase() };
  }
  if (type === 'FLOAT' || type === 'DOUBLE') {
    return {
      sql: (c) => `CAST(${c} AS VARCHAR)`,
      hex: (t) => {
        const b = Buffer.alloc(type === 'FLOAT' ? 4 : 8);
        if (type === 'FLOAT') b.writeFloatLE(Number(t));
        else b.writeDoubleLE(Number(t));
        return b.toString('hex');
      },
    };
  }
  const bytes = type === 'INT32' ? 4 : 8;
  let sql = (c) => `CAST(${c} AS VARCHAR)`;
  let toInt = (t) => BigInt(t);
  if (logical === 'DATE') sql = (c) => `CAST(${c} - DATE '1970-01-01' AS VARCHAR)`;
  if (logical.startsWith('Timestamp') || logical.startsWith('TIMESTAMP')) sql = (c) => `CAST(epoch_us(${c}) AS VARCHAR)`;
  if (logical.startsWith('Decimal') || logical === 'DECIMAL') {
    toInt = (t) => {
      const [whole, frac = ''] = t.split('.');
      return BigInt(whole + frac.padEnd(scale, '0'));
    };
  }
  return { sql, hex: (t) => hexLE(toInt(t), bytes) };
}

async function main() {
  fs.mkdirSync(out, { recursive: true });
  const instance = await DuckDBInstance.create(':memory:');
  const db = await instance.connect();
  await db.run('SET threads = 1');
  await db.run(`CREATE TABLE types AS ${table}`);
  await db.run(`CREATE TABLE groups AS ${groups}`);
  const written = {};
  for (const f of files) {
    const file = path.join(out, `${f.name}.parquet`);
    await db.run(`COPY (SELECT * FROM ${f.table} ORDER BY id) TO '${file}' (FORMAT parquet, ${f.options})`);
    const meta = (await db.runAndReadAll(
      `SELECT row_group_id, row_group_num_rows, path_in_schema, compression, encodings, num_values,
              coalesce(bloom_filter_offset, -1), coalesce(bloom_filter_length, -1)
       FROM parquet_metadata('${file}') ORDER BY row_group_id, column_id`)).getRows();
    const chunks = meta.map((r) => [r[0], String(r[2]).replace(/, /g, '.'), r[3], r[4], r[5], r[6], r[7]].join('\t'));
    fs.writeFileSync(path.join(out, `${f.name}.chunks`), chunks.join('\n') + '\n');

    // Row group boundaries, so each value is given its row group.
    const bounds = [];
    let rows = 0;
    for (const r of meta) {
      if (bounds.length === Number(r[0])) {
        rows += Number(r[1]);
        bounds.push(rows);
      }
    }
    const groupOf = (row) => bounds.findIndex((b) => row < b);
    const schema = (await db.runAndReadAll(
      `SELECT name, type, coalesce(logical_type, converted_type, ''), coalesce(scale, 0), num_children FROM parquet_schema('${file}')`)).getRows();
    const lines = [];
    const paths = [...new Set(meta.map((r) => String(r[2]).replace(/, /g, '.')))];
    for (const p of paths) {
      const parts = p.split('.');
      const leaf = schema.find((s, i) => i > 0 && s[0] === parts[parts.length - 1] && s[1] !== null && Number(s[4] ?? 0) === 0);
      const enc = encoder(String(leaf[1]), String(leaf[2]), Number(leaf[3]));
      let query;
      if (parts[0] === 'tags') {
        query = `SELECT r, ${enc.sql('v')} FROM (SELECT file_row_number AS r,
                   generate_subscripts(tags, 1) AS i, unnest(tags) AS v
                 FROM read_parquet('${file}', file_row_number = true)) WHERE v IS NOT NULL ORDER BY r, i`;
      } else {
        const col = parts.join('.');
        query = `SELECT file_row_number, ${enc.sql(col)} FROM read_parquet('${file}', file_row_number = true)
                 WHERE ${col} IS NOT NULL ORDER BY file_row_number`;
      }
      let chunk = -1;
      for (const [row, text] of (await db.runAndReadAll(query)).getRows()) {
        const group = groupOf(Number(row));
        // Every chunk gets its header line, an empty one too.
        while (chunk < group) lines.push(`= ${p} ${++chunk}`);
        lines.push(enc.hex(String(text)));
      }
      while (chunk < bounds.length - 1) lines.push(`= ${p} ${++chunk}`);
    }
    const text = lines.join('\n') + '\n';
    if (written[f.table] === undefined) {
      written[f.table] = text;
      fs.writeFileSync(path.join(out, `${f.table}.values`), text);
    } else if (written[f.table] !== text) {
      throw new Error(`${file}: DuckDB reads other values than from the first file of ${f.table}`);
    }
    console.log(`${file}: ${fs.statSync(file).size} bytes, ${bounds.length} row groups, ${lines.length} values`);
  }
  // Key-value metadata in the footer, one entry without a value's text.
  const kv = path.join(out, 'kv_v1.parquet');
  await db.run(`COPY (SELECT 1 AS a) TO '${kv}' (FORMAT parquet, KV_METADATA {owner: 'tarnwick', empty: ''})`);
  const pairs = (await db.runAndReadAll(`SELECT key::VARCHAR, value::VARCHAR FROM parquet_kv_metadata('${kv}')`)).getRows();
  fs.writeFileSync(path.join(out, 'kv_v1.kv'), pairs.map((r) => r.join('\t')).join('\n') + '\n');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
