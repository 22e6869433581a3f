// The demo's second browser job: it comes with a file, which the driver downloads, checks against
// its SHA-256 digest and stages before the job starts; the placeholder below becomes its path.
const fs = require('fs');
const path = '__QBR_FILE_notes__';
const lines = fs.readFileSync(path, 'utf8').trim().split('\n');
cliLog(`attached file staged at ${path} (${lines.length} lines)`);
const space = 'qbr-demo-apply';
await openTaskSpace(space);
for (const line of lines) {
  await sleep(100);
  cliLog(`filling in: ${line}`);
}
await completeTaskSpace(space, { keep: false });
cliLog(`closed task space ${space}`);
