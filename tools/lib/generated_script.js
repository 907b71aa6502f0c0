'use strict';
// The shared end of the UI record generators: write the generated script, or with
// --check compare it with the committed one, so that a CTest can say the committed
// file is what its sources make.

const fs = require('node:fs');

// build() gives the script's text or throws naming the fault of its sources.
// Returns the process exit code: 0 written or current, 1 on a fault or a difference.
function writeOrCheck({ tool, output, shownOutput, sources, build, argv }) {
  return writeOrCheckFiles({
    tool,
    sources,
    build: () => [{ output, shownOutput, text: build() }],
    argv,
  });
}

// The same for a generator with several outputs: build() gives [{output, shownOutput,
// text}] or throws. Nothing is written unless every file was made.
function writeOrCheckFiles({ tool, sources, build, argv }) {
  let files;
  try {
    files = build();
  } catch (error) {
    process.stderr.write(`${tool}: ${error.message}\n`);
    return 1;
  }
  if (argv.includes('--check')) {
    let current = true;
    for (const { output, shownOutput, text } of files) {
      let committed = null;
      try {
        committed = fs.readFileSync(output, 'utf8');
      } catch (error) {
        // Reported below as a difference.
      }
      if (committed === text) continue;
      process.stderr.write(`${tool}: ${shownOutput} differs from what ${sources} makes; run the tool\n`);
      current = false;
    }
    return current ? 0 : 1;
  }
  for (const { output, text } of files) writeAtomically(output, text);
  return 0;
}

// Written beside and renamed, so a reader never sees half a file.
function writeAtomically(file, text) {
  const temp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(temp, text);
  fs.renameSync(temp, file);
}

module.exports = { writeOrCheck, writeOrCheckFiles, writeAtomically };
