// The DuckDB extension's speed against DuckDB's own operators in the same
// run, as ratios of medians over interleaved rounds (the machine is shared):
//   - build: tarnwick_agg(x, N) against approx_count_distinct(x) over N
//     BIGINT rows, both on every thread;
//   - probe: count(*) WHERE tarnwick_contains(f, x), f a filter of K keys,
//     against count(*) WHERE x IN (SELECT k FROM keys), DuckDB's hash
//     semi-join, over the same N rows.
//
//   node benchmarks/duckdb_bench.cjs [--rows N] [--keys K] [--rounds R] [--scaling]
//
// --scaling also times the build pair on 1, 2, 4, 8 and all threads.
//
// Run after tools/install-deps.sh test and a build; the engine and the
// extension are found as duckdb/tests/duckdb_check.sh finds them.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { createRequire } = require('module');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const rows = option('--rows', 10000000);
const keys = option('--keys', 1000000);
const rounds = option('--rounds', 5);
const root = path.resolve(__dirname, '..');
const deps = process.env.TARNWICK_DUCKDB_DEPS ||
  path.join(process.env.TARNWICK_DEPS_DIR || path.join(process.env.XDG_CACHE_HOME ||
    path.join(os.homedir(), '.cache'), 'tarnwick'), 'duckdb');
const extension = path.join(process.env.TARNWICK_BUILD_DIR || path.join(root, 'build'),
  'duckdb', 'tarnwick.duckdb_extension');
const { DuckDBInstance } = createRequire(path.join(deps, 'x.js'))('@duckdb/node-api');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const instance = await DuckDBInstance.create(':memory:', { allow_unsigned_extensions: 'true' });
  const db = await instance.connect();
  const one = async (sql) => (await db.runAndReadAll(sql)).getRows()[0][0];
  await db.run(`LOAD '${extension}'`);
  const threads = await one("SELECT current_setting('threads')");
  // Distinct, evenly spread 64-bit keys; the probe's keys are the first K of
  // them, so a tenth of the rows (at the defaults) are present.
  await db.run(`CREATE TABLE big AS SELECT (hash(i) >> 1)::BIGINT AS x FROM range(${rows}) t(i)`);
  await db.run(`CREATE TABLE keys AS SELECT x AS k FROM big LIMIT ${keys}`);
  // The filter as a constant: a variable (bound into the plan when the query
  // is planned) or a file's path.  A scalar subquery in WHERE would be
  // planned by DuckDB 1.5 as a block-wise nested-loop join, which copies the
  // filter for every vector.
  await db.run(`SET VARIABLE f = (SELECT tarnwick_agg(k, ${keys}) FROM keys)`);
  const file = path.join(os.tmpdir(), `duckdb_bench_${process.pid}.tw`);
  await db.run(`COPY (SELECT getvariable('f') AS f) TO '${file}' (FORMAT blob)`);

  const pairs = {
    build: [`SELECT tarnwick_agg(x, ${rows}) IS NOT NULL FROM big`,
      'SELECT approx_count_distinct(x) FROM big'],
    probe: ["SELECT count(*) FROM big WHERE tarnwick_contains(getvariable('f'), x)",
      'SELECT count(*) FROM big WHERE x IN (SELECT k FROM keys)'],
    'probe by path': [`SELECT count(*) FROM big WHERE tarnwick_contains('${file}', x)`,
      'SELECT count(*) FROM big WHERE x IN (SELECT k FROM keys)'],
  };
  const answers = {};
  for (const [name, [ours, theirs]] of Object.entries(pairs)) {
    answers[name] = [await one(ours), await one(theirs)];  // also warms both
  }
  const times = Object.fromEntries(Object.keys(pairs).map((name) => [name, [[], []]]));
  for (let r = 0; r < rounds; r++) {
    for (const [name, queries] of Object.entries(pairs)) {
      // Alternate which of the pair goes first, so drift in the machine's
      // load falls on both.
      const order = r % 2 === 0 ? [0, 1] : [1, 0];
      for (const side of order) {
        const start = process.hrtime.bigint();
        await one(queries[side]);
        times[name][side].push(Number(process.hrtime.bigint() - start) / 1e6);
      }
    }
  }
  console.log(`rows ${rows}, keys ${keys}, threads ${threads}, rounds ${rounds}, load ${os.loadavg()[0].toFixed(1)}`);
  for (const [name, [ours, theirs]] of Object.entries(times)) {
    const a = median(ours);
    const b = median(theirs);
    console.log(`${name}: tarnwick ${a.toFixed(1)} ms, DuckDB ${b.toFixed(1)} ms, ratio ${(a / b).toFixed(2)}` +
      ` (answers ${answers[name].map(String).join(' / ')})`);
  }
  fs.unlinkSync(file);
  if (args.includes('--scaling')) {
    for (const t of [1, 2, 4, 8, Number(threads)]) {
      await db.run(`SET threads = ${t}`);
      const pair = [[], []];
      for (let r = 0; r < rounds; r++) {
        for (const side of r % 2 === 0 ? [0, 1] : [1, 0]) {
          const start = process.hrtime.bigint();
          await one(pairs.build[side]);
          pair[side].push(Number(process.hrtime.bigint() - start) / 1e6);
        }
      }
      const [a, b] = pair.map(median);
      console.log(`build on ${t} threads: tarnwick ${a.toFixed(1)} ms, DuckDB ${b.toFixed(1)} ms, ratio ${(a / b).toFixed(2)}`);
    }
  }
}

main().catch((e) => {
  console.error(e.stack);
  process.exit(1);
});
