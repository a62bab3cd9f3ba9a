// Loads the built extension into the pinned DuckDB engine and holds it
// against the other front ends:
//   - tarnwick_agg's bytes equal Python's tarnwick.Filter and `tarnwick
//     build` for the same values and sizing, for every SQL type it takes, on
//     1 and on 8 threads, NULLs ignored;
//   - tarnwick_contains answers as `tarnwick query` on every row, for filters
//     of the three layouts the shell tool writes and for Python's, by path and
//     by BLOB; a column of different filters answers row by row as each
//     filter alone; NULL filter or value gives NULL;
//   - tarnwick_union and tarnwick_merge equal the filter of all the values;
//     tarnwick_info agrees with `tarnwick info --json`;
//   - damaged BLOBs and files, filters of other sizes and types with no
//     Parquet counterpart are SQL errors with the library's text.
//
//   node duckdb_check.cjs MODULE_DIR BUILD_DIR WORK_DIR
//
// MODULE_DIR holds node_modules/@duckdb/node-api.  Exits 0 when everything
// agrees, 1 otherwise (each difference printed).
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { createRequire } = require('module');

const [moduleDir, buildDir, work] = process.argv.slice(2).map((p) => path.resolve(p));
const { DuckDBInstance } = createRequire(path.join(moduleDir, 'x.js'))('@duckdb/node-api');
const extension = path.join(buildDir, 'duckdb', 'tarnwick.duckdb_extension');
const tool = path.join(buildDir, 'tarnwick');
const reference = path.join(__dirname, 'keys_reference.py');
const pythonEnv = { ...process.env, PYTHONPATH: path.join(buildDir, 'python') };

let failures = 0;
function fail(what) {
  failures++;
  console.log(`FAIL: ${what}`);
}
function python(args, input) {
  return execFileSync('python3', args, { env: pythonEnv, input, maxBuffer: 1 << 28 }).toString();
}
// A sanitizer build's shell tool carries its sanitizer runtime; the runtime
// preloaded for the engine (a sanitizer run of this check) would clash with it.
const shellEnv = { ...process.env };
delete shellEnv.LD_PRELOAD;
function shell(args, input) {
  return execFileSync(tool, args, { input, env: shellEnv, maxBuffer: 1 << 28 });
}
const q = (text) => `'${text.replace(/'/g, "''")}'`;
const hex = (bytes) => Buffer.from(bytes).toString('hex');

class Db {
  constructor(connection) { this.c = connection; }
  async rows(sql) { return (await this.c.runAndReadAll(sql)).getRows(); }
  async one(sql) { return (await this.rows(sql))[0][0]; }
  async blobHex(sql) {
    const v = await this.one(sql);
    return v === null ? null : hex(v.bytes);
  }
  // The error text of a statement that must fail, or null when it succeeded.
  async error(sql) {
    try {
      await this.rows(sql);
      return null;
    } catch (e) {
      return e.message;
    }
  }
}

function readTsv(file) {
  return `read_csv(${q(file)}, columns = {'x': 'VARCHAR'}, header = false, delim = '\t', ` +
    `quote = '', escape = '', nullstr = '\\N', auto_detect = false)`;
}

// Every type: the aggregate against Python on all the values (with NULLs and
// repeats), on one thread and on eight; against the shell tool on the values
// whose encoding has no NUL byte (its records are NUL-terminated).
async function everyType(db) {
  const types = JSON.parse(python([reference, 'types']));
  const rows = 400000;  // four of DuckDB's row groups, so that 8 threads share the scan
  for (const [index, type] of types.entries()) {
    const capacity = rows / 4 + 1000 * index;  // the pool's size, near its distinct values
    const error = index % 2 === 0 ? 0.01 : 0.001;
    const want = JSON.parse(python([reference, 'make', type.name, String(rows), String(index),
      String(capacity), String(error), work]));
    const stem = path.join(work, type.name);
    await db.rows(`CREATE OR REPLACE TABLE v AS SELECT ${type.sql} AS x FROM ${readTsv(stem + '.tsv')}`);
    for (const threads of [1, 8]) {
      await db.rows(`SET threads = ${threads}`);
      const got = await db.blobHex(`SELECT tarnwick_agg(x, ${capacity}, ${error}) FROM v`);
      if (got !== want.all) fail(`${type.name}: tarnwick_agg on ${threads} threads differs from Python's filter`);
    }
    // No value missed, and NULL exactly for the NULL values (a NULL in a
    // column, not a constant NULL, which DuckDB answers without the call).
    const [missed, nulls] = (await db.rows('SELECT count(*) FILTER (x IS NOT NULL AND NOT tarnwick_contains(f, x)), ' +
      'count(*) FILTER ((x IS NULL) <> (tarnwick_contains(f, x) IS NULL)) ' +
      `FROM v, (SELECT tarnwick_agg(x, ${capacity}, ${error}) f FROM v)`))[0];
    if (missed !== 0n) fail(`${type.name}: tarnwick_contains misses ${missed} values the filter holds`);
    if (nulls !== 0n) fail(`${type.name}: on ${nulls} rows tarnwick_contains is NULL where the value is not, or the reverse`);

    if (want.nulfree_count === 0) {  // USMALLINT, UTINYINT: every encoding has a zero byte
      console.log(`duckdb check: ${type.name}: no value the shell tool can read as a record`);
      continue;
    }
    await db.rows(`CREATE OR REPLACE TABLE w AS SELECT ${type.sql} AS x FROM ${readTsv(stem + '.nulfree.tsv')}`);
    const out = path.join(work, 'build.tw');
    shell(['build', '-q', '-z', '-n', String(capacity), '-e', String(error), out, stem + '.records']);
    const theirs = hex(fs.readFileSync(out));
    const ours = await db.blobHex(`SELECT tarnwick_agg(x, ${capacity}, ${error}) FROM w`);
    if (ours !== want.nulfree) fail(`${type.name}: tarnwick_agg of the NUL-free values differs from Python's`);
    if (ours !== theirs) fail(`${type.name}: tarnwick_agg differs from tarnwick build -z`);
  }
  await db.rows('SET threads = 8');
  // The two-argument form sizes for an error of 0.01, as Python is told here.
  const noError = await db.blobHex(`SELECT tarnwick_agg(x::VARCHAR, 5000) FROM range(3000) t(x)`);
  const py = python(['-c', 'import tarnwick\nf = tarnwick.Filter(5000, 0.01)\n' +
    'f.update(str(i) for i in range(3000))\nprint(bytes(f).hex())']).trim();
  if (noError !== py) fail('tarnwick_agg(value, capacity) is not sized for 0.01');
  console.log(`duckdb check: tarnwick_agg over ${types.length} types on 1 and 8 threads`);
}

// Filters of each layout written by the shell tool, probed by path and by
// BLOB: every row's answer is the one `tarnwick query` gives.
async function againstQuery(db) {
  const present = Array.from({ length: 20000 }, (_, i) => `key-${i * 3}`);
  const probes = Array.from({ length: 60000 }, (_, i) => `key-${i}`).concat(['é', 'key-0 ']);
  fs.writeFileSync(path.join(work, 'present.txt'), present.join('\n') + '\n');
  fs.writeFileSync(path.join(work, 'probes.txt'), probes.join('\n') + '\n');
  await db.rows(`CREATE OR REPLACE TABLE probes AS SELECT coalesce(x, '') AS x FROM ${readTsv(path.join(work, 'probes.txt'))}`);
  const layouts = [['sbbf', []], ['blocked', ['--layout', 'blocked']], ['grow', ['--grow']]];
  const files = {};
  for (const [name, args] of layouts) {
    const file = path.join(work, `${name}.tw`);
    files[name] = file;
    shell(['build', '-q', '-n', '20000', '-e', '0.01', ...args, file, path.join(work, 'present.txt')]);
    let selected;
    try {
      selected = new Set(shell(['query', file, path.join(work, 'probes.txt')]).toString().split('\n'));
    } catch (e) {
      selected = new Set();
    }
    for (const [how, filter] of [['path', q(file)], ['BLOB', `(SELECT content FROM read_blob(${q(file)}))`]]) {
      const got = await db.rows(`SELECT x, tarnwick_contains(${filter}, x) FROM probes`);
      const differ = got.filter(([x, yes]) => yes !== selected.has(x));
      const positives = got.filter(([, yes]) => yes).length;
      if (got.length !== probes.length || differ.length > 0) {
        fail(`${name} by ${how}: ${differ.length} rows answer otherwise than tarnwick query (first: ${differ[0]})`);
      }
      if (positives <= present.length) fail(`${name} by ${how}: ${positives} positives, no false positive among ${probes.length} probes`);
    }
  }
  console.log('duckdb check: tarnwick_contains agrees with tarnwick query on every row, 3 layouts, by path and BLOB');
  return files;
}

// A filter Python wrote (integer keys, the BIGINT encoding), probed by path
// and BLOB against Python's own answers; and tarnwick_info against the tool.
async function againstPython(db, files) {
  const file = path.join(work, 'python.tw');
  const answers = python(['-c', 'import sys, tarnwick\n' +
    'f = tarnwick.Filter(5000, 0.01)\nf.update(range(0, 20000, 4))\nf.save(sys.argv[1])\n' +
    'print("".join("1" if k in f else "0" for k in range(-5000, 20000)))', file]).trim();
  for (const filter of [q(file), `(SELECT content FROM read_blob(${q(file)}))`]) {
    const got = await db.rows(`SELECT tarnwick_contains(${filter}, k) FROM range(-5000, 20000) t(k) ORDER BY k`);
    const text = got.map(([yes]) => (yes ? '1' : '0')).join('');
    if (text !== answers) fail(`Python's filter by ${filter.startsWith('(') ? 'BLOB' : 'path'} answers otherwise`);
  }
  for (const [name, f] of Object.entries(files)) {
    const info = JSON.parse(shell(['info', '--json', f]).toString());
    const [row] = await db.rows(`SELECT unnest(tarnwick_info(${q(f)}))`);
    const want = [info.layout, info.bytes, info.blocks ?? info.buckets, info.entries, info.error,
      info.estimated_count, info.estimated_error];
    const got = row.map((v) => (typeof v === 'bigint' ? Number(v) : v));
    if (JSON.stringify(got) !== JSON.stringify(want)) {
      fail(`tarnwick_info of the ${name} file: ${JSON.stringify(got)}, tarnwick info: ${JSON.stringify(want)}`);
    }
  }
  console.log("duckdb check: Python's filter by path and BLOB; tarnwick_info agrees with tarnwick info");
}

// Different filters in one column, the union and merge, NULLs.
async function combinations(db) {
  await db.rows(`CREATE OR REPLACE TABLE v AS SELECT (i * 7919) % 100003 AS x, i % 5 AS g FROM range(300000) t(i)`);
  await db.rows('CREATE OR REPLACE TABLE fg AS SELECT g, tarnwick_agg(x, 30000, 0.05) AS f FROM v GROUP BY g');
  // Each value probed in the filter of group x % 5 (mostly another group's
  // filter than its own, so false and true answers both occur).
  const mixed = await db.rows('SELECT v.x, tarnwick_contains(fg.f, v.x) FROM v JOIN fg ON fg.g = v.x % 5');
  // Each filter alone, from a file of its own (so that the answers do not
  // come through the cache the BLOBs went through).
  const alone = new Map();
  for (let g = 0; g < 5; g++) {
    const file = path.join(work, `group-${g}.tw`);
    await db.rows(`COPY (SELECT f FROM fg WHERE g = ${g}) TO ${q(file)} (FORMAT blob)`);
    const rows = await db.rows(`SELECT x, tarnwick_contains(${q(file)}, x) FROM v WHERE x % 5 = ${g}`);
    for (const [x, yes] of rows) alone.set(x, yes);
  }
  const differ = mixed.filter(([x, yes]) => alone.get(x) !== yes).length;
  const yes = mixed.filter(([, y]) => y).length;
  if (mixed.length !== 300000 || differ > 0 || yes === 0 || yes === mixed.length) {
    fail(`a column of different filters: ${differ} of ${mixed.length} rows answer otherwise than each filter alone (${yes} true)`);
  }
  const all = await db.blobHex('SELECT tarnwick_agg(x, 30000, 0.05) FROM v');
  const union = await db.blobHex('SELECT tarnwick_union(f) FROM fg');
  if (union !== all) fail('tarnwick_union of the groups is not the filter of all the values');
  const merged = await db.blobHex(`SELECT tarnwick_merge(a.f, b.f) FROM fg a, fg b WHERE a.g = 0 AND b.g = 1`);
  const both = await db.blobHex('SELECT tarnwick_agg(x, 30000, 0.05) FROM v WHERE g IN (0, 1)');
  if (merged !== both) fail('tarnwick_merge of two groups is not the filter of their values');
  // A window's segment tree combines one partial state into several frames,
  // so a combine must leave its source as it was.
  const frames = await db.one('SELECT count(*) FROM (SELECT i, tarnwick_agg(i, 100) OVER (ORDER BY i ROWS ' +
    'BETWEEN 50 PRECEDING AND CURRENT ROW) AS w FROM range(3000) t(i)) a WHERE w IS DISTINCT FROM ' +
    '(SELECT tarnwick_agg(y, 100) FROM range(greatest(a.i - 50, 0), a.i + 1) r(y))');
  if (frames !== 0n) fail(`tarnwick_agg over a sliding window differs from the frame's own filter in ${frames} rows`);
  const nulls = [
    ['SELECT tarnwick_contains(NULL::BLOB, 1::BIGINT)', null],
    ["SELECT tarnwick_contains(NULL::VARCHAR, 'a')", null],
    ['SELECT tarnwick_contains(f, NULL::BIGINT) FROM fg WHERE g = 0', null],
    ['SELECT tarnwick_merge(f, NULL) FROM fg WHERE g = 0', null],
    ['SELECT tarnwick_info(NULL::BLOB)', null],
    ['SELECT tarnwick_agg(x, 10) FROM v WHERE false', null],
    ['SELECT tarnwick_union(NULL::BLOB)', null],
  ];
  for (const [sql, want] of nulls) {
    const got = await db.one(sql);
    if (got !== want) fail(`${sql} gives ${got}, not NULL`);
  }
  const withNulls = await db.blobHex('SELECT tarnwick_agg(CASE WHEN x % 3 = 0 THEN NULL ELSE x END, 30000, 0.05) FROM v');
  const without = await db.blobHex('SELECT tarnwick_agg(x, 30000, 0.05) FROM v WHERE x % 3 <> 0');
  if (withNulls !== without) fail('tarnwick_agg does not ignore NULL values');
  console.log('duckdb check: a column of filters, tarnwick_union, tarnwick_merge and NULLs');
}

// Each refusal must be an SQL error naming the function and the cause.
async function refusals(db, files) {
  const good = fs.readFileSync(files.sbbf);
  const damaged = {
    truncated: good.subarray(0, good.length - 1),
    'flipped bit in the array': Buffer.from(good).fill(good[200] ^ 4, 200, 201),
    'foreign magic': Buffer.concat([Buffer.from('PAR1'), good.subarray(4)]),
    empty: Buffer.alloc(0),
    'header only': good.subarray(0, 64),
    'a Parquet file': Buffer.from('PAR1\x15\x04\x15\x00PAR1', 'binary'),
  };
  const texts = { truncated: 'damaged filter', 'flipped bit in the array': 'damaged filter',
    'foreign magic': 'not a tarnwick filter', empty: 'damaged filter|not a tarnwick filter',
    'header only': 'damaged filter', 'a Parquet file': 'not a tarnwick filter' };
  const cases = [];
  for (const [name, bytes] of Object.entries(damaged)) {
    const file = path.join(work, `damaged-${cases.length}.tw`);
    fs.writeFileSync(file, bytes);
    const blob = `from_hex('${bytes.toString('hex')}')`;
    cases.push([`${name} BLOB`, `SELECT tarnwick_contains(${blob}, 'a')`, `tarnwick_contains: the filter BLOB: (${texts[name]})`]);
    cases.push([`${name} file`, `SELECT tarnwick_contains(${q(file)}, 'a')`, `tarnwick_contains: ${file}: (${texts[name]})`]);
  }
  cases.push(
    ['damaged BLOB in tarnwick_info', `SELECT tarnwick_info(from_hex('${damaged.truncated.toString('hex')}'))`, 'tarnwick_info: the filter BLOB: damaged filter'],
    ['damaged BLOB in tarnwick_union', `SELECT tarnwick_union(from_hex('${damaged.truncated.toString('hex')}'))`, 'tarnwick_union: the filter BLOB: damaged filter'],
    ['damaged BLOB in tarnwick_merge', `SELECT tarnwick_merge(content, from_hex('00')) FROM read_blob(${q(files.sbbf)})`, 'tarnwick_merge: the second filter: not a tarnwick filter|damaged filter'],
    ['missing file', `SELECT tarnwick_contains(${q(path.join(work, 'missing.tw'))}, 'a')`, 'input/output error \\(No such file or directory\\)'],
    ['a directory', `SELECT tarnwick_contains(${q(work)}, 'a')`, `tarnwick_contains: ${work}: input/output error`],
    ['filters of two sizes', `SELECT tarnwick_merge((SELECT tarnwick_agg(x, 100) FROM range(5) t(x)), (SELECT tarnwick_agg(x, 1000) FROM range(5) t(x)))`, 'filters of different shape'],
    ['filters of two sizes in a union', `SELECT tarnwick_union(f) FROM (SELECT tarnwick_agg(x, 100 + 1000 * (x % 2)) f FROM range(5) t(x) GROUP BY x % 2)`, 'filters of different shape'],
    ['filters of two layouts', `SELECT tarnwick_merge(a.content, b.content) FROM read_blob(${q(files.sbbf)}) a, read_blob(${q(files.blocked)}) b`, 'filters of different shape'],
    ['growing filters', `SELECT tarnwick_union(content) FROM read_blob(${q(files.grow)})`, 'growing filters cannot be merged'],
    ['capacity 0', 'SELECT tarnwick_agg(x, 0) FROM range(5) t(x)', 'tarnwick_agg: the capacity must be at least 1'],
    ['error 1', 'SELECT tarnwick_agg(x, 10, 1.0) FROM range(5) t(x)', 'tarnwick_agg: capacity 10 and error 1: invalid argument'],
    ['capacity NULL', 'SELECT tarnwick_agg(x, NULL) FROM range(5) t(x)', 'must not be NULL'],
    ['sizing that varies in a group', 'SELECT tarnwick_agg(x, 10 + x) FROM range(5) t(x)', 'the same in every row of a group'],
  );
  for (const type of ['HUGEINT', 'UHUGEINT', 'BOOLEAN', 'TIME', 'INTERVAL', 'TIMESTAMP_NS', 'INTEGER[]']) {
    // A constant NULL would be answered NULL without a call.
    const value = { HUGEINT: '1::HUGEINT', UHUGEINT: '1::UHUGEINT', BOOLEAN: 'true', TIME: "'12:00'::TIME",
      INTERVAL: "INTERVAL 1 DAY", TIMESTAMP_NS: "'2020-01-01'::TIMESTAMP_NS", 'INTEGER[]': '[1]' }[type];
    cases.push([`${type} in tarnwick_contains`, `SELECT tarnwick_contains(content, ${value}) FROM read_blob(${q(files.sbbf)})`, `tarnwick_contains: ${type.replace('[]', '').replace('INTEGER', 'LIST')} values have no Parquet counterpart`]);
    cases.push([`${type} in tarnwick_agg`, `SELECT tarnwick_agg(${value}, 10)`, 'tarnwick_agg: .* values have no Parquet counterpart']);
  }
  for (const [name, sql, pattern] of cases) {
    const text = await db.error(sql);
    if (text === null) fail(`${name}: no error`);
    else if (!new RegExp(pattern).test(text)) fail(`${name}: error "${text}" does not match /${pattern}/`);
  }
  console.log(`duckdb check: ${cases.length} refusals give SQL errors with the library's text`);
}

async function main() {
  fs.mkdirSync(work, { recursive: true });
  const instance = await DuckDBInstance.create(':memory:', { allow_unsigned_extensions: 'true' });
  const db = new Db(await instance.connect());
  await db.rows(`LOAD ${q(extension)}`);
  await everyType(db);
  const files = await againstQuery(db);
  await againstPython(db, files);
  await combinations(db);
  await refusals(db, files);
  if (failures > 0) {
    console.log(`duckdb check: ${failures} failures`);
    process.exit(1);
  }
  console.log('duckdb check: the extension agrees with Python and the shell tool');
}

main().catch((e) => {
  console.log(`duckdb check: ${e.stack}`);
  process.exit(1);
});
