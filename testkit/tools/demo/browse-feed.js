// The demo's browser job, as a server would send it: it works in a task space of its own and
// reports as it goes. The executor simulator plays the browser.
const space = 'qbr-demo';
await openTaskSpace(space, { url: 'https://www.linkedin.com/feed/' });
cliLog(`opened task space ${space}`);
for (const step of ['reading the feed', 'found 3 new posts', 'drafted a summary of each']) {
  await sleep(200);
  cliLog(step);
}
const open = (await listTaskSpaces()) || [];
cliLog(`task spaces open: ${open.map((s) => s.name).join(', ')}`);
await completeTaskSpace(space, { keep: false });
cliLog(`closed task space ${space}`);
