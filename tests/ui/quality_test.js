// Drives the page's "Search quality" view in headless Chromium: opening a suite file and seeing
// its cases, running it (rank against acceptable rank, pass or fail and the reason), capturing a
// search result as a new case and seeing it in the suite (and in the file, comments kept),
// comparing two ranking modes, the preview impact, and the history drawn as a chart in the page.
// Screenshots go into the folder given by --screenshots.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {execFileSync} = require('node:child_process');
const {
  STEP_MS,
  parseArgs,
  loadPlaywright,
  makeHome,
  startServer,
  scanFolder,
  stopServer,
  launchBrowser,
  main,
} = require('./fixture.js');

const args = parseArgs(process.argv.slice(2));
const WHOLE_RUN_MS = 240000;

const SUITE = `# Hand-written suite for the page test.
suite: page-demo
cases:
  # Found by its name.
  - id: beach
    query: beach sunset
    expected:
      - file: beach-sunset.txt
        acceptable_rank: 2

  - id: zebra
    query: zebra crossing
    expected:
      - file: zebra.jpg
`;

function recordRun(fx, suite) {
  try {
    execFileSync(args.lumatrove, ['benchmark-suite', 'run', suite, '--db', fx.db, '--quiet'],
                 {env: fx.env, stdio: ['ignore', 'pipe', 'pipe']});
  } catch (e) {
    // A failing case makes the run end with 1; the run is recorded all the same.
    if (e.status !== 1) throw e;
  }
}

async function run() {
  const {chromium} = loadPlaywright(args.playwright);
  fs.mkdirSync(args.screenshots, {recursive: true});
  const fx = makeHome('lumatrove-ui-quality-');
  const archive = path.join(fx.root, 'archive');
  fs.mkdirSync(archive, {recursive: true});
  fs.writeFileSync(path.join(archive, 'beach-sunset.txt'), 'Sunset over the beach, warm sand.\n');
  fs.writeFileSync(path.join(archive, 'harbour-ferry.txt'), 'The ferry crossed the harbour at dawn.\n');
  fs.writeFileSync(path.join(archive, 'harbour-map.txt'), 'A map of the harbour and its ferry piers.\n');
  fs.writeFileSync(path.join(archive, 'tram-rides.txt'), 'Tram rides through the old town.\n');
  const suite = path.join(fx.root, 'suites', 'page-demo.yaml');
  fs.mkdirSync(path.dirname(suite), {recursive: true});
  fs.writeFileSync(suite, SUITE);

  const server = await startServer(args.lumatrove, fx);
  const browser = await launchBrowser(chromium, args.chromium);
  let page = null;
  const shot = (name) => page.screenshot({path: path.join(args.screenshots, name), fullPage: true});
  try {
    await scanFolder(server, archive);
    recordRun(fx, suite);

    const context =
        await browser.newContext({viewport: {width: 1280, height: 900}, locale: 'en-US'});
    page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const pageErrors = [];
    const foreign = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    page.on('request', (r) => {
      const url = r.url();
      if (!url.startsWith(server.base + '/') && !url.startsWith('data:')) foreign.push(url);
    });

    // Opening a suite lists its cases; a path that is not a suite is refused as not found.
    await page.goto(server.page + '#/quality');
    await page.locator('#quality-title').waitFor();
    await page.locator('#quality-path').fill(path.join(archive, 'tram-rides.txt'));
    await page.locator('#quality-open-form button[type=submit]').click();
    await page.locator('#quality-error', {hasText: 'Suite file not found'}).waitFor();
    await page.locator('#quality-path').fill(suite);
    await page.locator('#quality-open-form button[type=submit]').click();
    await page.locator('#quality-cases tbody tr').nth(1).waitFor();
    assert.equal(await page.locator('#quality-cases tbody tr').count(), 2);
    assert.match(await page.locator('#quality-suite-note').textContent(), /^2 cases in /);
    assert.equal(await page.locator('#quality-error').textContent(), '');
    await shot('q01-suite.png');

    // A run shows each case's rank against its acceptable rank, pass or fail and the reason.
    await page.locator('#quality-run').click();
    const beachRow = page.locator('#quality-run-out tr[data-case="beach"]');
    await beachRow.waitFor();
    assert.match(await beachRow.textContent(), /#1≤ #2Pass/);
    const zebraRow = page.locator('#quality-run-out tr[data-case="zebra"]');
    assert.match(await zebraRow.textContent(), /Failexpected file not found within search window/);
    assert.match(await page.locator('#quality-run-note').textContent(), /^1 of 2 passed/);
    await shot('q02-run.png');

    // "This is the file I wanted" on a search result adds a case to the open suite.
    await page.goto(server.page + '#/search?q=' + encodeURIComponent('harbour ferry'));
    const wanted = page.locator('#search-results .result[aria-label="harbour-map.txt"]');
    await wanted.waitFor();
    await shot('q03-search-pick.png');
    await wanted.locator('.more-btn').click();
    await wanted.locator('.quality-pick').click();
    await page.locator('#quality-capture-card:not([hidden])').waitFor();
    assert.equal(await page.locator('#quality-capture-query').textContent(), 'harbour ferry');
    assert.equal(await page.locator('#quality-capture-file').textContent(), 'harbour-map.txt');
    await page.locator('#quality-capture-rank').fill('3');
    await page.locator('#quality-capture-notes').fill('the map, not the story');
    await page.locator('#quality-capture-form button[type=submit]').click();
    const added = page.locator('#quality-cases tr.quality-new');
    await added.waitFor();
    assert.match(await added.textContent(), /text-harbour-ferry-001harbour ferryharbour-map\.txt≤ #3/);
    assert.equal(await page.locator('#quality-cases tbody tr').count(), 3);
    assert.equal(await page.locator('#quality-capture-card').isHidden(), true);
    const written = fs.readFileSync(suite, 'utf8');
    assert.ok(written.startsWith(SUITE + '\n  - id: text-harbour-ferry-001\n'), written);
    assert.match(written, /\n {6}- file: harbour-map\.txt\n {8}acceptable_rank: 3\n/);
    await shot('q04-captured.png');

    // Two ranking modes side by side, then the preview impact.
    await page.locator('#quality-candidate').selectOption('auto');
    await page.locator('#quality-compare').click();
    await page.locator('#quality-run-out th', {hasText: 'Automatic'}).waitFor();
    assert.equal(await page.locator('#quality-run-out tbody tr').count(), 3);
    assert.match(await page.locator('#quality-run-note').textContent(), /^Automatic against Standard: /);
    await shot('q05-compare.png');
    await page.locator('#quality-impact').click();
    await page.locator('#quality-run-out th', {hasText: 'Preview'}).waitFor();
    assert.match(await page.locator('#quality-run-note').textContent(), /^Preview impact: /);

    // The history as a trend chart drawn in the page: one point per recorded run.
    recordRun(fx, suite);
    await page.goto(server.page + '#/overview');
    await page.goto(server.page + '#/quality');
    const points = page.locator('#quality-history svg circle.pt');
    await points.nth(1).waitFor();
    assert.equal(await points.count(), 2);
    assert.match(await page.locator('#quality-history svg').getAttribute('aria-label'),
                 /Pass rate of the last 2 runs/);
    assert.match(await page.locator('#quality-history').textContent(), /Latest run #2 of page-demo: 2 of 3 passed/);
    await page.locator('#quality-history').scrollIntoViewIfNeeded();
    await shot('q06-history.png');

    await page.setViewportSize({width: 390, height: 844});
    await page.screenshot({path: path.join(args.screenshots, 'q07-narrow.png'), fullPage: true});

    assert.deepEqual(pageErrors, [], 'the page threw errors');
    assert.deepEqual(foreign, [], 'the page asked for resources outside the server');
  } catch (e) {
    if (page) await shot('q-failure.png').catch(() => {});
    console.error('server output:\n' + server.output);
    throw e;
  } finally {
    await browser.close().catch(() => {});
    await stopServer(server);
    fs.rmSync(fx.root, {recursive: true, force: true});
  }
}

main(async () => {
  await run();
  return 'search quality view ok';
}, WHOLE_RUN_MS);
