// Runs one job of the whole-run bench on DuckDB, in memory, on all of the machine's threads:
//   node duckdb_run.js NODE_DIR JOB.json   runs the job's statements in order
//   node duckdb_run.js NODE_DIR --version  prints DuckDB's version
// NODE_DIR is the bench's own npm folder, where the package was installed; it is found from
// there rather than from this file's place, so that nothing is installed beside the sources.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const {createRequire} = require('module');

async function main() {
  const [folder, job] = process.argv.slice(2);
  const load = createRequire(path.join(path.resolve(folder), 'package.json'));
  const {DuckDBInstance, version} = load('@duckdb/node-api');
  if (job === '--version') {
    console.log(version());
    return;
  }
  const {statements} = JSON.parse(fs.readFileSync(job, 'utf8'));
  const instance = await DuckDBInstance.create(':memory:', {threads: String(os.cpus().length)});
  const connection = await instance.connect();
  for (const sql of statements) await connection.run(sql);
}

main().catch((error) => {
  console.error(String(error));
  process.exit(1);
});
