// Drives the page served by `lumatrove serve` in headless Chromium: pick a folder, scan it,
// watch the progress reach the end, read the totals, then check the error wording and the
// offline notice. Screenshots go into the folder given by --screenshots.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  STEP_MS,
  parseArgs,
  loadPlaywright,
  makeHome,
  getJson,
  startServer,
  stopServer,
  launchBrowser,
  main,
} = require('./fixture.js');

const args = parseArgs(process.argv.slice(2));
const WHOLE_RUN_MS = 240000;

// A home folder with a small tree to scan.
function makeFixture() {
  const fx = makeHome('lumatrove-ui-');
  const photos = path.join(fx.home, 'Documents', 'Holiday photos');
  fs.mkdirSync(path.join(photos, 'notes'), {recursive: true});
  fs.mkdirSync(path.join(fx.home, 'Documents', 'Taxes'), {recursive: true});
  fs.writeFileSync(path.join(photos, 'itinerary.txt'), 'Day 1: Lisbon. Day 2: Sintra.\n');
  fs.writeFileSync(path.join(photos, 'packing.md'), '# Packing\n\n- camera\n- charger\n');
  fs.writeFileSync(path.join(photos, 'notes', 'restaurants.csv'), 'name,city\nTasca,Lisbon\n');
  return {...fx, photos, fileCount: 3};
}

async function run() {
  const {chromium} = loadPlaywright(args.playwright);
  fs.mkdirSync(args.screenshots, {recursive: true});
  const fx = makeFixture();
  const server = await startServer(args.lumatrove, fx);
  const browser = await launchBrowser(chromium, args.chromium);
  let page = null;
  const shot = (name) => page.screenshot({path: path.join(args.screenshots, name), fullPage: true});
  try {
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

    await firstScreen(page, server);
    await shot('01-first-screen.png');
    await emptyArchiveIsExplained(page, shot);
    await page.locator('#nav a', {hasText: 'Scan'}).click();
    await page.locator('#places .chip', {hasText: 'Home'}).waitFor();

    await pickFolder(page, fx);
    await shot('02-folder-chosen.png');

    await scanToTheEnd(page, fx);
    await shot('03-scan-complete.png');
    await runningScanShowsProgressAndStops(page, shot);
    await page.setViewportSize({width: 390, height: 844});
    await shot('05-narrow-window.png');
    await page.setViewportSize({width: 1280, height: 900});

    await missingFolderIsExplained(page, fx);
    await scanErrorsAreWorded(page);
    await shot('06-error-message.png');
    await setupRequiredIsShown(page);

    await shutdownShowsOffline(page, server);
    await shot('07-server-stopped.png');

    assert.deepEqual(pageErrors, [], 'the page threw errors');
    assert.deepEqual(foreign, [], 'the page asked for resources outside the server');
  } catch (e) {
    if (page) await shot('failure.png').catch(() => {});
    console.error('server output:\n' + server.output);
    throw e;
  } finally {
    await browser.close().catch(() => {});
    await stopServer(server);
    fs.rmSync(fx.root, {recursive: true, force: true});
  }
}

async function textOf(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

async function firstScreen(page, server) {
  // Without its key the page's address opens nothing.
  const bare = await page.goto(server.base + '/');
  assert.equal(bare.status(), 401);
  await page.goto(server.page);
  // The key leaves the address bar at once; the cookie it was traded for signs the page in.
  assert.equal(page.url(), server.base + '/');
  const cookie = (await page.context().cookies(server.base))
                     .find((c) => c.name === 'lumatrove_key_' + server.port);
  assert.ok(cookie, 'the page got no cookie for its key');
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(await page.evaluate(() => document.cookie), '', 'the page script sees no secret');
  assert.equal(await textOf(page, 'h1'), 'Lumatrove');
  // A new catalog starts with the notice that it was created empty.
  await page.locator('#health[data-level=\'warn\']').waitFor();
  assert.match(await textOf(page, '#health-text'), /^Ready, 1 notice$/);
  assert.match(await textOf(page, '#warning-list'), /database did not exist and was created empty/);
  await page.locator('#places .chip', {hasText: 'Home'}).waitFor();
  assert.equal(await page.locator('#start').isDisabled(), true, 'Start needs a chosen folder');
  assert.equal(await page.locator('#stop').isDisabled(), true, 'Stop needs a running scan');
  await page.locator('#t-files', {hasText: /^0$/}).waitFor();
}

// Before the first scan the archive views point to the scan screen.
async function emptyArchiveIsExplained(page, shot) {
  await page.locator('#nav a', {hasText: 'Overview'}).click();
  await page.locator('#overview-body', {hasText: 'Nothing is catalogued yet.'}).waitFor();
  await page.locator('#overview-body a', {hasText: 'Scan a folder'}).waitFor();
  await shot('01b-empty-overview.png');
  await page.locator('#nav a', {hasText: 'Browse'}).click();
  await page.locator('#facets', {hasText: 'Nothing is catalogued yet. Scan a folder first.'})
      .waitFor();
  await page.locator('#nav a', {hasText: 'Duplicates'}).click();
  await page.locator('#groups', {hasText: 'No file in the catalog is stored twice.'}).waitFor();
}

async function pickFolder(page, fx) {
  await page.locator('#places .chip', {hasText: 'Home'}).click();
  await page.getByRole('button', {name: 'Open folder Documents'}).click();
  await page.getByRole('button', {name: 'Open folder Taxes'}).waitFor();
  await page.getByRole('button', {name: 'Open folder Holiday photos'}).click();
  await page.getByRole('button', {name: 'Open folder notes'}).waitFor();
  assert.equal(await textOf(page, '#crumbs [aria-current=\'location\']'), 'Holiday photos');
  // Up and back down through the breadcrumb lands in the same folder.
  await page.locator('#up').click();
  await page.getByRole('button', {name: 'Open folder Holiday photos'}).click();
  await page.locator('#choose').click();
  await page.locator('#chosen-path', {hasText: fx.photos}).waitFor();
  assert.equal(await page.locator('#start').isDisabled(), false);
}

async function scanToTheEnd(page, fx) {
  await page.locator('#start').click();
  await page.locator('#progress-badge', {hasText: 'Complete'}).waitFor({timeout: 90000});
  assert.equal(await page.locator('#track').getAttribute('aria-valuenow'), '100');
  assert.match(
      await textOf(page, '#progress-text'), new RegExp(`^${fx.fileCount} files catalogued`));
  await page.locator('#t-files', {hasText: new RegExp(`^${fx.fileCount}$`)}).waitFor();
  assert.equal(await textOf(page, '#t-path'), fx.db);
  const recent = page.locator('#scans li').first();
  await recent.locator('.badge', {hasText: 'Complete'}).waitFor();
  assert.match(await recent.textContent(), /Holiday photos/);
  assert.equal(await page.locator('#stop').isDisabled(), true);
  await page.locator('#after-scan a[href="#/overview"]').waitFor();
}

// The real scan ends too fast to watch, so the documents of a running and then a stopped scan
// are played to the page in place of the server's.
async function runningScanShowsProgressAndStops(page, shot) {
  const real = (await getJson(new URL(page.url()).origin + '/status')).body;
  let doc = {
    ...real,
    state: 'running',
    discovered: 10,
    hashed: 4,
    extracted: 3,
    errored: 0,
    skipped: 0,
    elapsed_secs: 65
  };
  let stopAsked = false;
  const answer = (body) =>
      ({status: 200, contentType: 'application/json', body: JSON.stringify(body)});
  await page.route('**/status', (route) => route.fulfill(answer(doc)));
  await page.route('**/scan/stop', (route) => {
    stopAsked = true;
    return route.fulfill(answer({stopped: true}));
  });
  await page.locator('#progress-badge', {hasText: 'Running'}).waitFor();
  assert.equal(await page.locator('#track').getAttribute('aria-valuenow'), '40');
  assert.equal(
      await textOf(page, '#progress-text'), 'Processed 4 of 10 files found so far · 1 min 5 s');
  assert.equal(await page.title(), '40% scanned · Lumatrove');
  assert.equal(await page.locator('#start').isDisabled(), true, 'one scan at a time');
  await shot('04-scan-running.png');

  await page.locator('#stop').click();
  await page.locator('#stop', {hasText: 'Stopping…'}).waitFor();
  // The button changes as the request leaves; the interception runs a moment later.
  for (let i = 0; i < 50 && !stopAsked; ++i) await page.waitForTimeout(100);
  assert.ok(stopAsked, 'Stop sent POST /scan/stop');
  // A stopped scan's document carries only the event counters.
  doc = {...real, state: 'stopped', discovered: 6, extracted: 3};
  for (const key
           of ['hashed', 'errored', 'skipped', 'last_activity_at', 'last_activity_secs_ago',
               'started_at', 'elapsed_secs']) {
    delete doc[key];
  }
  await page.locator('#progress-badge', {hasText: 'Stopped'}).waitFor();
  assert.equal(await page.locator('#stop').isDisabled(), true);
  assert.equal(await textOf(page, '#scan-error'), '', 'the stopping notice ends with the scan');
  assert.match(await textOf(page, '#progress-text'), /^The scan was stopped before the end\./);
  await page.unroute('**/status');
  await page.unroute('**/scan/stop');
  await page.locator('#progress-badge', {hasText: 'Complete'}).waitFor();
}

async function missingFolderIsExplained(page, fx) {
  const gone = path.join(fx.home, 'Gone');
  await page.locator('#typed-path').fill(gone);
  await page.locator('#typed button[type=submit]').click();
  await page.locator('#picker-error', {hasText: 'That folder does not exist (any more): ' + gone})
      .waitFor();
  // A typed path chooses the folder; one that cannot be opened leaves nothing chosen.
  assert.equal(await textOf(page, '#chosen-path'), 'No folder chosen yet');
  assert.equal(await page.locator('#start').isDisabled(), true);
  await page.locator('#choose').click();
}

// Each failure that POST /scan can answer, with the sentence the person must see.
const SCAN_FAILURES = [
  {
    name: 'scan already running',
    status: 409,
    body: {error: 'A scan is already running.'},
    expect: 'A scan is already running. Wait for it to finish, or stop it, before starting another.'
  },
  {
    name: 'setup required',
    status: 409,
    body: {
      error: 'Lumatrove is not set up yet. Choose or create a catalog first.',
      code: 'setup-required'
    },
    expect: 'Lumatrove is not set up yet: choose or create a catalog first.'
  },
  {
    name: 'folder gone',
    status: 400,
    body: {error: 'Path does not exist: /nowhere'},
    expect: 'Could not start the scan. Path does not exist: /nowhere.',
    clearsChoice: true,
  },
  {
    name: 'cross-site refusal',
    status: 403,
    body: {error: 'Forbidden: cross-site request'},
    expect: 'did not come from this page'
  },
  {
    name: 'body too large',
    status: 413,
    body: {error: 'Request body too large'},
    expect: 'The request was too large for the server to accept.'
  },
  {
    name: 'server fault',
    status: 500,
    body: {error: 'database is locked'},
    expect: 'The server ran into a problem (database is locked).'
  },
  {name: 'network down', abort: true, expect: 'The Lumatrove server is not answering.'},
];

async function scanErrorsAreWorded(page) {
  for (const c of SCAN_FAILURES) {
    await page.route(
        '**/scan', (route) => (c.abort ? route.abort('connectionrefused') : route.fulfill({
                     status: c.status,
                     contentType: 'application/json',
                     body: JSON.stringify(c.body)
                   })));
    await page.locator('#start:not([disabled])').waitFor();
    await page.locator('#start').click();
    try {
      await page.locator('#scan-error', {hasText: c.expect}).waitFor({timeout: 10000});
    } catch (e) {
      throw new Error(`${c.name}: expected "${c.expect}", the page shows "${
          await textOf(page, '#scan-error')}"`);
    }
    if (c.clearsChoice) {
      // A folder the server refused is no longer chosen, so Start cannot try it again.
      assert.equal(await textOf(page, '#chosen-path'), 'No folder chosen yet');
      assert.equal(await page.locator('#start').isDisabled(), true);
      await page.locator('#choose').click();
    }
    await page.unroute('**/scan');
  }
}

async function setupRequiredIsShown(page) {
  const refusal = {
    error: 'Lumatrove is not set up yet. Choose or create a catalog first.',
    code: 'setup-required'
  };
  // A server in setup mode refuses /status and says so in /health.
  const health = (await getJson(new URL(page.url()).origin + '/health')).body;
  await page.route(
      '**/status',
      (route) => route.fulfill(
          {status: 409, contentType: 'application/json', body: JSON.stringify(refusal)}));
  await page.route('**/health', (route) => route.fulfill({
    status: 200,
    contentType: 'application/json',
    body: JSON.stringify({...health, setup_required: true}),
  }));
  await page.route('**/setup/status', (route) => route.fulfill({
    status: 200,
    contentType: 'application/json',
    body: JSON.stringify({setup_required: true, default_catalogue: '', found_catalogues: []}),
  }));
  // The first-run screen takes the place of the views, and no scan can start.
  await page.locator('#setup-screen').waitFor();
  assert.equal(await page.locator('#nav').isVisible(), false, 'the views wait for set-up');
  assert.equal(await page.locator('#start').isDisabled(), true, 'no scan can start before set-up');
  await page.unroute('**/status');
  await page.unroute('**/health');
  await page.unroute('**/setup/status');
  await page.reload();
  await page.locator('#setup-screen').waitFor({state: 'hidden'});
  await page.locator('#nav').waitFor();
}

async function shutdownShowsOffline(page, server) {
  const {body: health} = await getJson(server.base + '/health');
  const refused = await getJson(
      server.base + '/shutdown', {method: 'POST', body: JSON.stringify({token: 'wrong'})});
  assert.equal(refused.status, 403);
  const {status, body} = await getJson(server.base + '/shutdown', {
    method: 'POST',
    body: JSON.stringify({token: health.instance}),
  });
  assert.equal(status, 200);
  assert.deepEqual(body, {ok: true, stopping: true});
  const exited =
      await Promise.race([server.exit, new Promise((r) => setTimeout(() => r(null), STEP_MS))]);
  assert.ok(exited, 'serve did not return after POST /shutdown');
  assert.equal(exited.code, 0, 'serve exit code after POST /shutdown');
  await page.locator('#offline').waitFor();
  assert.equal(await textOf(page, '#health-text'), 'Server not answering');
  assert.equal(await page.locator('#start').isDisabled(), true);
}

main(async () => {
  await run();
  return 'page test passed; screenshots in ' + args.screenshots;
}, WHOLE_RUN_MS);
