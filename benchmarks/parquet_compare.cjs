// tarnwick parquet against DuckDB on the same files, in one run, as ratios
// of medians over interleaved rounds (the machine is shared: absolute times
// drift, the ratio of two runs side by side much less):
//   - index of one string column of a ~1 GB file (zstd, snappy) against
//     DuckDB's SELECT approx_count_distinct(column) over it, one thread each
//     and all threads each (the work of a filter: read the column's pages
//     and hash every value);
//   - probe of one value over 1,000 files with filters against DuckDB's
//     parquet_bloom_probe over the same files.
//
//   node parquet_compare.cjs MODULE_DIR TARNWICK WORK_DIR [ROWS] [ROUNDS]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { createRequire } = require('module');

const [moduleDir, tarnwick, work, rowsArg, roundsArg] = process.argv.slice(2);
const { DuckDBInstance } = createRequire(path.join(path.resolve(moduleDir), 'x.js'))('@duckdb/node-api');
const ROWS = Number(rowsArg || 50000000);
const ROUNDS = Number(roundsArg || 5);
const threads = os.cpus().length;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

function tool(args) {
  const start = process.hrtime.bigint();
  const r = spawnSync(tarnwick, ['parquet', ...args], { maxBuffer: 1 << 26 });
  if (r.status !== 0 && r.status !== 1) throw new Error(`tarnwick ${args.slice(0, 4).join(' ')}: ${r.stderr}`);
  return seconds(start);
}

async function main() {
  fs.mkdirSync(work, { recursive: true });
  const instance = await DuckDBInstance.create(':memory:');
  const db = await instance.connect();
  const timed = async (sql) => {
    const start = process.hrtime.bigint();
    await db.runAndReadAll(sql);
    return seconds(start);
  };
  console.log(`${threads} cores, load ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}; ${ROWS} rows; ${ROUNDS} interleaved rounds; medians`);

  for (const codec of ['zstd', 'snappy']) {
    const file = path.join(work, `strings-${codec}.parquet`);
    if (!fs.existsSync(file)) {
      // Distinct strings of 32 to 40 bytes: DuckDB writes them plain, with
      // no filter, as it does every high-cardinality column.
      await db.run(`SET threads = ${threads}`);
      await db.run(`COPY (SELECT md5(i::VARCHAR) || (i % 99991)::VARCHAR AS s FROM range(${ROWS}) t(i)) TO '${file}' (FORMAT parquet, COMPRESSION ${codec})`);
    }
    const out = path.join(work, 'indexed.parquet');
    const size = fs.statSync(file).size;
    const times = { duck1: [], mine1: [], duckN: [], mineN: [] };
    for (let round = 0; round < ROUNDS; round++) {
      await db.run('SET threads = 1');
      times.duck1.push(await timed(`SELECT approx_count_distinct(s) FROM read_parquet('${file}')`));
      times.mine1.push(tool(['index', '-q', '-j', '1', '-c', 's', file, '-o', out]));
      await db.run(`SET threads = ${threads}`);
      times.duckN.push(await timed(`SELECT approx_count_distinct(s) FROM read_parquet('${file}')`));
      times.mineN.push(tool(['index', '-q', '-c', 's', file, '-o', out]));
      fs.rmSync(out, { force: true });
    }
    const [d1, m1, dn, mn] = [times.duck1, times.mine1, times.duckN, times.mineN].map(median);
    console.log(`index, ${codec}, ${(size / 1e9).toFixed(2)} GB: 1 thread ${m1.toFixed(2)} s vs DuckDB ${d1.toFixed(2)} s = ${(m1 / d1).toFixed(2)}x; ` +
      `${threads} threads ${mn.toFixed(2)} s vs ${dn.toFixed(2)} s = ${(mn / dn).toFixed(2)}x`);
  }

  // 1,000 files of 2,000 rows, each with DuckDB's filter on k.
  const many = path.join(work, 'many');
  if (!fs.existsSync(many)) {
    await db.run('SET threads = 1');
    await db.run(`COPY (SELECT i % 1000 AS p, 'v' || (i % 1000) || '-' || (i % 37) AS k, i AS id FROM range(2000000) t(i)) TO '${many}' (FORMAT parquet, PARTITION_BY (p))`);
    await db.run(`SET threads = ${threads}`);
  }
  const files = fs.readdirSync(many).map((d) => path.join(many, d, fs.readdirSync(path.join(many, d))[0]));
  const probes = { duck: [], mine: [] };
  for (let round = 0; round < ROUNDS * 2; round++) {
    probes.duck.push(await timed(`SELECT count(*) FROM parquet_bloom_probe('${many}/*/*.parquet', 'k', 'v5-5') WHERE NOT bloom_filter_excludes`));
    probes.mine.push(tool(['probe', '-q', '--no-statistics', '-c', 'k', ...files, '--', 'v5-5']));
  }
  const [pd, pm] = [probes.duck, probes.mine].map(median);
  console.log(`probe of one value over ${files.length} files: ${(pm * 1000).toFixed(1)} ms vs DuckDB ${(pd * 1000).toFixed(1)} ms = ${(pm / pd).toFixed(2)}x`);
}

main().catch((e) => {
  console.error(`parquet compare: ${e.stack || e.message}`);
  process.exit(1);
});
