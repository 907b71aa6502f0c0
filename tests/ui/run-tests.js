#!/usr/bin/env node
'use strict';
// Runs every *.test.js file under a directory through node's test runner.
//
//   node tests/ui/run-tests.js <dir> [--shard=K/N] [node --test options...]
//
// --shard=K/N runs the K-th of N shares of the files (every N-th in name order from
// the K-th), so that a long browser suite can run as N tests side by side.
//
// Node 20 does not search a directory given on the command line the way later
// versions do, so the files are found here and named one by one. Finding no test
// file is a failure: a suite that silently runs nothing protects nothing.

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

function findTestFiles(dir) {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory() && entry.name !== 'node_modules') found.push(...findTestFiles(full));
    else if (entry.isFile() && entry.name.endsWith('.test.js')) found.push(full);
  }
  return found.sort();
}

function main(argv) {
  const [dir, ...options] = argv;
  const shardOption = options.find((option) => option.startsWith('--shard='));
  const runnerOptions = options.filter((option) => option !== shardOption);
  let shard = null;
  if (shardOption !== undefined) {
    const match = /^--shard=([1-9]\d*)\/([1-9]\d*)$/.exec(shardOption);
    if (!match || Number(match[1]) > Number(match[2])) {
      process.stderr.write(`run-tests.js: ${shardOption} is not --shard=K/N with 1 <= K <= N\n`);
      return 2;
    }
    shard = { index: Number(match[1]) - 1, count: Number(match[2]) };
  }
  if (!dir) {
    process.stderr.write('usage: run-tests.js <dir> [node --test options...]\n');
    return 2;
  }
  let files;
  try {
    files = findTestFiles(path.resolve(dir));
  } catch (error) {
    process.stderr.write(`run-tests.js: cannot read ${dir}: ${error.message}\n`);
    return 2;
  }
  if (shard !== null) files = files.filter((file, index) => index % shard.count === shard.index);
  if (files.length === 0) {
    process.stderr.write(`run-tests.js: no *.test.js file under ${dir}\n`);
    return 1;
  }
  const hasReporter = runnerOptions.some((option) => option.startsWith('--test-reporter'));
  const args = ['--test', ...(hasReporter ? [] : ['--test-reporter=spec']), ...runnerOptions, ...files];
  const child = spawn(process.execPath, args, { stdio: 'inherit' });
  // CTest's timeout (or a ^C) stops this process; the runner and its test files must
  // not outlive it.
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(signal, () => child.kill(signal));
  }
  child.on('error', (error) => {
    process.stderr.write(`run-tests.js: cannot start node: ${error.message}\n`);
    process.exit(1);
  });
  child.on('exit', (code, signal) => process.exit(signal ? 1 : code));
  return undefined;
}

const code = main(process.argv.slice(2));
if (code !== undefined) process.exitCode = code;
