// Checks `tarnwick parquet` against an outside Parquet engine (DuckDB, through
// its Node package) on files that engine writes: every physical type it
// writes, nulls, a nested list column, each of its codecs, format versions 1
// and 2, dictionary and plain chunks, several row groups.
//
//   - On files that carry DuckDB's own filters, `probe --no-statistics`
//     excludes exactly the row groups parquet_bloom_probe excludes, for present
//     and absent values; with statistics it excludes no more than that plus
//     the row groups whose min/max rule a value out, and never one that holds
//     the value; `extract --row-group` gives DuckDB's bitset byte for byte.
//   - On files without filters (and on filtered files with --replace), after
//     `index` DuckDB reads every row identically (a checksum of the sorted
//     rows), parquet_metadata lists a filter for every indexed chunk,
//     parquet_bloom_probe never excludes a row group holding a value, and it
//     excludes absent values in at least 1 - 1.1 x ERROR of row groups.
//
//   node parquet_tool_check.cjs MODULE_DIR TARNWICK HELPER WORK_DIR
//
// MODULE_DIR holds node_modules/@duckdb/node-api; TARNWICK is the built tool;
// HELPER is sbbf_parquet_helper (it reads a tarnwick file's bitset); WORK_DIR
// is scratch space.  Exits 0 when everything agrees, 1 otherwise.
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { createRequire } = require('module');

const [moduleDir, tarnwick, helper, work] = process.argv.slice(2);
const { DuckDBInstance } = createRequire(path.join(path.resolve(moduleDir), 'x.js'))('@duckdb/node-api');

// 16,384 rows in row groups of 4,096: four groups.  A column's value comes
// from a key; a high-cardinality column's key is the row number (so DuckDB
// writes it plain, without a filter), a dictionary column's key repeats 37
// values within 2,048 rows and changes between them, so each row group has a
// dictionary (and DuckDB's filter) of its own and a value lies in one group.
const ROWS = 16384;
const GROUP = 4096;
const ABSENT_BASE = 1000000;
const HIGH = 'i';
const LOW = '(i // 2048 * 1000 + i % 37)';

// name, SQL type, the value from key k, the value's text as tarnwick takes it
// (from column reference c), and the literal DuckDB's probe is given.
// DuckDB's probe casts a DECIMAL literal to the stored integer without its
// scale, so it gets the unscaled integer, tarnwick the decimal text.  Its
// probe never rules out a FIXED_LEN_BYTE_ARRAY value (UUID, DECIMAL(38)),
// filter or not: those columns are `blind`, checked by their bitsets and by
// tarnwick's own answers, and the check fails should DuckDB start answering
// for them, so that it can then compare them too.
const cast = (type) => (c) => `'CAST(''' || replace(${c}::VARCHAR, '''', '''''') || ''' AS ${type})'`;
const unscaled = (scale) => (c) => `(${c} * ${10 ** scale})::BIGINT::VARCHAR`;
const TYPES = [
  { name: 'i32', type: 'INTEGER', value: (k) => `(${k} * 7 - 50000)::INTEGER` },
  { name: 'i64', type: 'BIGINT', value: (k) => `(${k} * 1000000007 - 3)::BIGINT` },
  { name: 'f32', type: 'FLOAT', value: (k) => `(${k} / 4 - 100)::FLOAT` },
  { name: 'f64', type: 'DOUBLE', value: (k) => `(${k} * 1.5 - 7)::DOUBLE` },
  { name: 'str', type: 'VARCHAR', value: (k) => `'k' || ${k} || repeat('é', ${k} % 7)` },
  { name: 'blob', type: 'BLOB', value: (k) => `('b' || ${k})::BLOB` },
  { name: 'uuid', type: 'UUID', value: (k) => `md5(${k}::VARCHAR)::UUID`,
    text: (c) => `replace(${c}::VARCHAR, '-', '')`, blind: true },
  { name: 'dec9', type: 'DECIMAL(9,2)', value: (k) => `(${k} * 0.01)::DECIMAL(9,2)`, duck: unscaled(2) },
  { name: 'dec18', type: 'DECIMAL(18,3)', value: (k) => `(${k} * 0.001 - 5)::DECIMAL(18,3)`, duck: unscaled(3) },
  { name: 'dec38', type: 'DECIMAL(38,4)', value: (k) => `(${k} * 0.0001 - 1)::DECIMAL(38,4)`, blind: true },
  { name: 'date', type: 'DATE', value: (k) => `DATE '2000-01-01' + (${k})::INTEGER` },
  { name: 'ts', type: 'TIMESTAMP', value: (k) => `TIMESTAMP '2000-01-01' + to_microseconds((${k}) * 1000003)`,
    text: (c) => `epoch_us(${c})::VARCHAR` },
  { name: 'nstr', type: 'VARCHAR', value: (k) => `CASE WHEN ${k} % 5 = 0 THEN NULL ELSE 'n' || ${k} END` },
  { name: 'ni64', type: 'BIGINT', value: (k) => `CASE WHEN ${k} % 3 = 0 THEN NULL ELSE ${k}::BIGINT END` },
];
const COLUMNS = [];
for (const t of TYPES) {
  for (const low of [false, true]) {
    COLUMNS.push({
      ...t, name: low ? `${t.name}_d` : t.name, low,
      text: t.text || ((c) => `${c}::VARCHAR`), duck: t.duck || cast(t.type),
    });
  }
}
const BOOLEAN = { name: 'flag', value: (k) => `${k} % 3 = 0` };
// The nested column: tarnwick names it by its schema path; DuckDB's probe
// cannot name it, so it is checked by its bitsets, rows and tarnwick's own
// answers.
const LIST = { name: 'tags', path: 'tags.list.element' };

function tableSql() {
  const parts = COLUMNS.map((c) => `${c.value(c.low ? LOW : HIGH)} AS ${c.name}`);
  parts.push(`${BOOLEAN.value(HIGH)} AS ${BOOLEAN.name}`);
  parts.push(`[${LOW}, ${LOW} + 100000, NULL]::BIGINT[] AS ${LIST.name}`);
  return `SELECT ${parts.join(', ')} FROM range(${ROWS}) t(i) ORDER BY i`;
}

let failures = 0;
function fail(message) {
  failures++;
  console.log(`FAIL: ${message}`);
}

function run(program, args, input) {
  const r = spawnSync(program, args, { input: input || '', maxBuffer: 1 << 28 });
  return { status: r.status, stdout: r.stdout.toString(), stderr: r.stderr.toString() };
}

function tool(args, input) {
  const r = run(tarnwick, ['parquet', ...args], input);
  if (r.status !== 0 && r.status !== 1) {
    fail(`tarnwick parquet ${args.join(' ')}: status ${r.status}: ${r.stderr.trim()}`);
    return null;
  }
  return r;
}

let db;
let pool = [];
async function rows(sql) {
  return (await db.runAndReadAll(sql)).getRows();
}
const quote = (s) => `'${String(s).replace(/'/g, "''")}'`;

// Per column: present values (tarnwick's text, DuckDB's literal, the row
// groups that hold it) and absent ones, as evaluated by DuckDB itself.
async function probeValues(file, column, present, absent) {
  const bounds = await rows(`SELECT row_group_id, row_group_num_rows FROM parquet_metadata(${quote(file)}) GROUP BY ALL ORDER BY 1`);
  let start = 0;
  const cases = [];
  for (const [id, count] of bounds) {
    cases.push(`WHEN file_row_number < ${start + Number(count)} THEN ${id}`);
    start += Number(count);
  }
  const c = column;
  const held = await rows(`SELECT ${c.text('v')}, ${c.duck('v')}, list(DISTINCT rg ORDER BY rg) FROM (
      SELECT ${c.name} AS v, CASE ${cases.join(' ')} END AS rg FROM read_parquet(${quote(file)}, file_row_number = true))
      WHERE v IS NOT NULL GROUP BY v ORDER BY hash(v::VARCHAR) LIMIT ${present}`);
  const missing = await rows(`SELECT ${c.text('v')}, ${c.duck('v')} FROM (SELECT ${c.value('k')} AS v FROM range(${ABSENT_BASE}, ${ABSENT_BASE + absent}) t(k)) WHERE v IS NOT NULL`);
  return {
    present: held.map(([text, literal, groups]) => ({ text, literal, groups: groups.items.map(Number) })),
    absent: missing.map(([text, literal]) => ({ text, literal, groups: [] })),
  };
}

// tarnwick's answers for many values in one run: value text -> row groups.
function tarnwickProbe(file, column, values, extra) {
  const r = tool(['probe', '--json', ...extra, '-c', column, file], values.map((v) => v.text).join('\n') + '\n');
  const answers = new Map();
  if (!r) return answers;
  for (const line of r.stdout.split('\n').filter((l) => l)) {
    const o = JSON.parse(line);
    answers.set(o.value, o.row_groups);
  }
  return answers;
}

// DuckDB's answers for many values, on several connections at once (its
// probe takes a constant only, so one query a value).
async function duckdbProbe(file, column, literals) {
  const answers = new Array(literals.length);
  let next = 0;
  await Promise.all(pool.map(async (connection) => {
    while (next < literals.length) {
      const i = next++;
      const r = (await connection.runAndReadAll(`SELECT row_group_id, bloom_filter_excludes FROM parquet_bloom_probe(${quote(file)}, ${quote(column)}, ${literals[i]}) ORDER BY 1`)).getRows();
      answers[i] = r.filter(([, excludes]) => !excludes).map(([id]) => Number(id));
    }
  }));
  return answers;
}
const ALL_GROUPS = Array.from({ length: ROWS / GROUP }, (_, i) => i);

const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const within = (small, big) => small.every((x) => big.includes(x));

// DuckDB's filters: tarnwick's answers equal DuckDB's, value by value.
async function checkAgainstFilters(file) {
  let compared = 0;
  for (const c of COLUMNS) {
    const { present, absent } = await probeValues(file, c, 12, 12);
    const values = [...present, ...absent];
    const filtersOnly = tarnwickProbe(file, c.name, values, ['--no-statistics']);
    const withStats = tarnwickProbe(file, c.name, values, []);
    const duck = await duckdbProbe(file, c.name, values.map((v) => v.literal));
    for (let i = 0; i < values.length; i++) {
      const v = values[i];
      const theirs = duck[i];
      const mine = filtersOnly.get(v.text);
      const stats = withStats.get(v.text);
      compared++;
      if (c.blind) {
        if (!same(theirs, ALL_GROUPS)) fail(`${path.basename(file)} ${c.name}: DuckDB now rules out FIXED_LEN_BYTE_ARRAY values; compare them`);
        if (!mine || !within(v.groups, mine) || !stats || !within(stats, mine)) fail(`${path.basename(file)} ${c.name} ${v.text}: tarnwick ${JSON.stringify(mine)}, with statistics ${JSON.stringify(stats)}, held in ${JSON.stringify(v.groups)}`);
      } else if (!mine || !same(mine, theirs)) {
        fail(`${path.basename(file)} ${c.name} ${v.text}: tarnwick ${JSON.stringify(mine)}, DuckDB ${JSON.stringify(theirs)}`);
      } else if (!stats || !within(stats, theirs) || !within(v.groups, stats)) {
        fail(`${path.basename(file)} ${c.name} ${v.text}: with statistics ${JSON.stringify(stats)}, filters ${JSON.stringify(theirs)}, held in ${JSON.stringify(v.groups)}`);
      }
    }
  }
  return compared;
}

// A filter region is a Thrift BloomFilterHeader, whose first field is
// numBytes (an i32, type 5, as a zigzag varint), then that many bytes of
// bitset: the region's last numBytes.
function bitsetOf(region) {
  if (region[0] !== 0x15) throw new Error('unexpected filter header');
  let value = 0;
  for (let i = 1, shift = 0; ; i++, shift += 7) {
    value += (region[i] & 0x7f) * 2 ** shift;
    if ((region[i] & 0x80) === 0) break;
  }
  return region.subarray(region.length - value / 2);
}

// Every filter DuckDB wrote, extracted by tarnwick: the very same bitset.
async function checkExtract(file) {
  const chunks = await rows(`SELECT row_group_id, path_in_schema, bloom_filter_offset, bloom_filter_length FROM parquet_metadata(${quote(file)}) WHERE bloom_filter_offset IS NOT NULL`);
  const bytes = fs.readFileSync(file);
  for (const [group, columnPath, offset, length] of chunks) {
    const region = bytes.subarray(Number(offset), Number(offset) + Number(length));
    const column = String(columnPath).split(', ').join('.');
    const out = path.join(work, 'extract.tw');
    fs.rmSync(out, { force: true });
    if (!tool(['extract', '-c', column, file, '--row-group', String(group), '-o', out])) continue;
    const r = run(helper, ['bitset', out]);
    if (r.status !== 0 || Buffer.from(r.stdout.trim(), 'hex').compare(bitsetOf(region)) !== 0) {
      fail(`${path.basename(file)} ${column} row group ${group}: extracted bitset differs from DuckDB's (${r.stderr.trim()})`);
    }
  }
  return chunks.length;
}

async function checksum(file) {
  const [[count, digest]] = await rows(`SELECT count(*), md5(string_agg(r, chr(10) ORDER BY r)) FROM (SELECT t::VARCHAR AS r FROM read_parquet(${quote(file)}) t)`);
  return `${count} ${digest}`;
}

// After tarnwick's index: the rows, the metadata and DuckDB's own answers.
async function checkIndexed(original, indexed, error, absentCount) {
  const name = path.basename(indexed);
  if ((await checksum(original)) !== (await checksum(indexed))) fail(`${name}: DuckDB reads different rows after index`);
  const unfiltered = await rows(`SELECT row_group_id, path_in_schema FROM parquet_metadata(${quote(indexed)}) WHERE bloom_filter_offset IS NULL AND type <> 'BOOLEAN'`);
  if (unfiltered.length !== 0) fail(`${name}: chunks without a filter after index: ${unfiltered.map((r) => r.join(' ')).join('; ')}`);
  let checks = 0;
  let kept = 0;
  for (const c of COLUMNS) {
    const { present, absent } = await probeValues(indexed, c, 8, absentCount);
    const values = [...present, ...absent];
    // DuckDB's own answers, but where it is blind: there tarnwick's,
    // from the same bitsets.
    const mine = tarnwickProbe(indexed, c.name, values, ['--no-statistics']);
    const answers = c.blind ? values.map((v) => mine.get(v.text) || ALL_GROUPS)
      : await duckdbProbe(indexed, c.name, values.map((v) => v.literal));
    present.forEach((v, i) => {
      if (!within(v.groups, answers[i])) fail(`${name} ${c.name} ${v.text}: ${c.blind ? 'tarnwick' : 'DuckDB'} excludes a row group holding it (${JSON.stringify(answers[i])} of ${JSON.stringify(v.groups)})`);
    });
    let columnKept = 0;
    for (let i = present.length; i < values.length; i++) columnKept += answers[i].length;
    checks += absent.length * ALL_GROUPS.length;
    kept += columnKept;
    if (process.env.VERBOSE) console.log(`  ${c.name}: ${columnKept} of ${absent.length * ALL_GROUPS.length}`);
  }
  // The filters' rate is itself a mean over their loads, so a sample is
  // held to 1.1 x ERROR plus three of its standard errors.
  const rate = kept / checks;
  const bound = 1.1 * error + 3 * Math.sqrt(error * (1 - error) / checks);
  console.log(`${name}: ${checks} absent values' row groups probed, ${kept} kept (${(100 * rate).toFixed(2)} %; ERROR ${error}, at most ${(100 * bound).toFixed(2)} %)`);
  if (rate > bound) fail(`${name}: ${(100 * rate).toFixed(2)} % of row groups kept for absent values, more than ${(100 * bound).toFixed(2)} %`);
  // The nested column, by tarnwick's own answers: every present value kept.
  const lists = await rows(`SELECT DISTINCT unnest(${LIST.name})::VARCHAR AS v FROM read_parquet(${quote(indexed)}) ORDER BY hash(v) LIMIT 20`);
  const held = tarnwickProbe(indexed, LIST.path, lists.filter(([v]) => v !== null).map(([text]) => ({ text })), []);
  for (const [text] of lists) {
    if (text !== null && !(held.get(text) || []).length) fail(`${name} ${LIST.path} ${text}: tarnwick finds no row group for it`);
  }
}

async function main() {
  fs.mkdirSync(work, { recursive: true });
  const instance = await DuckDBInstance.create(':memory:');
  db = await instance.connect();
  for (let i = 0; i < 6; i++) pool.push(await instance.connect());
  await db.run(`CREATE TABLE t AS ${tableSql()}`);
  const codecs = ['uncompressed', 'snappy', 'gzip', 'zstd', 'lz4', 'brotli'];
  const filtered = [];
  const plain = [];
  for (const version of ['V1', 'V2']) {
    for (const codec of codecs) {
      const file = path.join(work, `duck-${version}-${codec}.parquet`);
      await db.run(`COPY t TO ${quote(file)} (FORMAT parquet, PARQUET_VERSION ${version}, COMPRESSION ${codec}, ROW_GROUP_SIZE ${GROUP})`);
      filtered.push(file);
    }
    // No dictionary, so no filters at all.
    for (const codec of version === 'V1' ? ['zstd', 'lz4'] : ['snappy', 'gzip']) {
      const file = path.join(work, `plain-${version}-${codec}.parquet`);
      await db.run(`COPY t TO ${quote(file)} (FORMAT parquet, PARQUET_VERSION ${version}, COMPRESSION ${codec}, ROW_GROUP_SIZE ${GROUP}, DICTIONARY_SIZE_LIMIT 0)`);
      plain.push(file);
    }
  }
  const [[groups]] = await rows(`SELECT count(DISTINCT row_group_id) FROM parquet_metadata(${quote(filtered[0])})`);
  if (Number(groups) !== ROWS / GROUP) throw new Error(`expected ${ROWS / GROUP} row groups, DuckDB wrote ${groups}`);

  for (const file of filtered) {
    const bitsets = await checkExtract(file);
    const compared = await checkAgainstFilters(file);
    console.log(`${path.basename(file)}: ${bitsets} of DuckDB's bitsets extracted; ${compared} values probed against DuckDB's answers`);
  }
  const all = [...COLUMNS.map((c) => c.name), LIST.path].join(',');
  for (const file of plain) {
    const out = file.replace(/\.parquet$/, '.indexed.parquet');
    if (!tool(['index', '-c', all, '-e', '0.01', file, '-o', out])) continue;
    await checkIndexed(file, out, 0.01, 150);
  }
  // In place, rebuilding DuckDB's dictionary filters too, at a rate high
  // enough that a few thousand probes measure it.
  for (const file of [filtered[3], filtered[7]]) {
    const copy = file.replace(/\.parquet$/, '.replaced.parquet');
    fs.copyFileSync(file, copy);
    if (!tool(['index', '--replace', '-e', '0.05', '-c', all, copy])) continue;
    await checkIndexed(file, copy, 0.05, 200);
  }
  console.log(failures === 0 ? 'parquet tool check: tarnwick agrees with DuckDB' : `parquet tool check: ${failures} disagreement(s)`);
  process.exit(failures === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(`parquet tool check: ${e.stack || e.message}`);
  process.exit(1);
});
