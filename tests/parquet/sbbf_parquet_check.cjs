// Compares tarnwick's split-block filter with the one an outside Parquet
// writer stores (DuckDB, through its Node package):
//   - for every column of files it writes, the bitset it stores equals byte
//     for byte the one sbbf_parquet_helper builds from the same values with
//     the same number of blocks;
//   - its membership answers (parquet_bloom_probe) equal tarnwick's on
//     present and absent values.
//
//   node sbbf_parquet_check.cjs MODULE_DIR HELPER WORK_DIR [GOLDEN_DIR]
//
// MODULE_DIR holds node_modules/@duckdb/node-api; WORK_DIR is scratch space.
// With GOLDEN_DIR it also writes the small golden bitset and its values that
// tests/sbbf_test.cpp reads.  Exits 0 when everything agrees, 1 otherwise.
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { createRequire } = require('module');

const [moduleDir, helper, work, golden] = process.argv.slice(2);
const { DuckDBInstance } = createRequire(path.join(path.resolve(moduleDir), 'x.js'))('@duckdb/node-api');

// Distinct values of each column type; strings of many lengths (the hash's
// tail cases), non-ASCII bytes, and negative integers.
function strings(count, seed) {
  const out = [];
  for (let i = 0; i < count; i++) out.push(`${seed}-${i}-` + 'xé'.repeat(i % 23));
  return out;
}
function ints(count, seed, scale) {
  const out = [];
  for (let i = 0; i < count; i++) out.push(String((i - Math.floor(count / 2)) * scale + seed));
  return out;
}

// The Thrift compact header before the bitset starts with field 1, numBytes,
// an i32 (0x15) as a zigzag varint; the bitset is the region's last numBytes.
function bitsetOf(file, offset, length) {
  const region = fs.readFileSync(file).subarray(offset, offset + length);
  if (region[0] !== 0x15) throw new Error(`unexpected filter header in ${file}`);
  let value = 0;
  let shift = 0;
  for (let i = 1; ; i++) {
    value += (region[i] & 0x7f) * 2 ** shift;
    shift += 7;
    if ((region[i] & 0x80) === 0) break;
  }
  const bytes = value / 2;  // zigzag of a non-negative number
  return region.subarray(length - bytes);
}

function sql(value, type) {
  return type === 'string' ? `'${value.replace(/'/g, "''")}'` : `${value}::${type === 'int32' ? 'INTEGER' : 'BIGINT'}`;
}

async function main() {
  fs.mkdirSync(work, { recursive: true });
  const instance = await DuckDBInstance.create(':memory:');
  const db = await instance.connect();
  const cases = [
    { name: 'small', type: 'string', values: strings(200, 'a'), absent: strings(2000, 'z') },
    { name: 'words', type: 'string', values: strings(5000, 'b'), absent: strings(2000, 'y') },
    { name: 'int32', type: 'int32', values: ints(3000, 7, 13), absent: ints(2000, 8, 13) },
    { name: 'int64', type: 'int64', values: ints(4000, 11, 1000000007), absent: ints(2000, 12, 1000000007) },
  ];
  let failures = 0;
  for (const c of cases) {
    const values = path.join(work, `${c.name}.values`);
    const absent = path.join(work, `${c.name}.absent`);
    fs.writeFileSync(values, c.values.join('\n') + '\n');
    fs.writeFileSync(absent, c.absent.join('\n') + '\n');
    const file = path.join(work, `${c.name}.parquet`);
    const column = c.type === 'string' ? 'VARCHAR' : c.type === 'int32' ? 'INTEGER' : 'BIGINT';
    // Each value twenty times, so the writer keeps the column dictionary-encoded.
    await db.run(`CREATE OR REPLACE TABLE v AS SELECT * FROM (VALUES ${c.values.map((x) => `(${sql(x, c.type)})`).join(',')}) t(x)`);
    await db.run(`COPY (SELECT x::${column} AS x FROM v, range(20)) TO '${file}' (FORMAT parquet)`);
    const meta = (await db.runAndReadAll(`SELECT bloom_filter_offset, bloom_filter_length FROM parquet_metadata('${file}')`)).getRows();
    if (meta.length !== 1 || meta[0][0] === null) throw new Error(`${file}: no Bloom filter written`);
    const theirs = bitsetOf(file, Number(meta[0][0]), Number(meta[0][1]));
    const blocks = theirs.length / 32;
    const mine = path.join(work, `${c.name}.tarnwick`);
    execFileSync(helper, ['build', c.type, String(blocks), values, mine]);
    const same = Buffer.compare(theirs, fs.readFileSync(mine)) === 0;

    fs.writeFileSync(path.join(work, `${c.name}.bitset`), theirs);
    const present = Math.min(500, c.values.length);
    const probes = [...c.values.slice(0, present), ...c.absent];
    const probeFile = path.join(work, `${c.name}.probes`);
    fs.writeFileSync(probeFile, probes.join('\n') + '\n');
    const answers = execFileSync(helper, ['check', c.type, path.join(work, `${c.name}.bitset`), probeFile])
      .toString().trim().split('\n');
    let disagree = 0;
    let positives = 0;
    for (let i = 0; i < probes.length; i++) {
      const r = (await db.runAndReadAll(`SELECT bloom_filter_excludes FROM parquet_bloom_probe('${file}', 'x', ${sql(probes[i], c.type)})`)).getRows();
      const duckdb = r[0][0] ? '0' : '1';
      if (duckdb !== answers[i]) disagree++;
      if (i >= present && answers[i] === '1') positives++;
    }
    console.log(`${c.name}: ${c.values.length} ${c.type} values, ${blocks} blocks: bitset ${same ? 'identical' : 'DIFFERENT'}` +
      `; ${probes.length} probes (${present} present, ${c.absent.length} absent, ${positives} false positives): ` +
      `${disagree === 0 ? 'all answers equal' : `${disagree} answers DIFFER`}`);
    if (!same || disagree !== 0) failures++;
    if (golden && c.name === 'small') {
      fs.copyFileSync(path.join(work, `${c.name}.bitset`), path.join(golden, 'sbbf_parquet_small.bin'));
      fs.copyFileSync(values, path.join(golden, 'sbbf_parquet_small.values'));
      fs.copyFileSync(absent, path.join(golden, 'sbbf_parquet_small.absent'));
      const excluded = [];
      for (const v of c.absent) {
        const r = (await db.runAndReadAll(`SELECT bloom_filter_excludes FROM parquet_bloom_probe('${file}', 'x', ${sql(v, c.type)})`)).getRows();
        excluded.push(r[0][0] ? '0' : '1');
      }
      fs.writeFileSync(path.join(golden, 'sbbf_parquet_small.answers'), excluded.join('\n') + '\n');
    }
  }
  console.log(failures === 0 ? 'parquet check: tarnwick agrees with the Parquet writer' : `parquet check: ${failures} case(s) differ`);
  process.exit(failures === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(`parquet check: ${e.message}`);
  process.exit(1);
});
