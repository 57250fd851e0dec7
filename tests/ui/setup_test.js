// The first run in the page: `lumatrove launch --no-browser` on a fresh data folder starts the
// server in setup mode, the page offers to create or open a catalog, words a refusal, creates
// the catalog and switches to it; the next launch then opens that catalog by itself.
// Screenshots go into the folder given by --screenshots.
'use strict';

const assert = require('node:assert/strict');
const {spawn, execFileSync} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  STEP_MS,
  freePort,
  parseArgs,
  loadPlaywright,
  makeHome,
  getJson,
  learnSecret,
  launchBrowser,
  main,
} = require('./fixture.js');

const args = parseArgs(process.argv.slice(2));
const WHOLE_RUN_MS = 200000;

// Starts `lumatrove launch --no-browser` and resolves once it has printed `readyLine`; the
// launcher moves to a nearby port by itself when the probed one was taken meanwhile.
async function startLaunch(fx, readyLine) {
  const port = await freePort();
  const proc = spawn(args.lumatrove, ['launch', '--no-browser', '--port', String(port)], {
    env: fx.env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const launch = {proc, output: '', exited: null, base: null};
  launch.exit = new Promise((resolve) => proc.on('exit', (code, signal) => {
    launch.exited = {code, signal};
    resolve(launch.exited);
  }));
  let wake = () => {};
  const onData = (d) => {
    launch.output += d;
    wake();
  };
  proc.stdout.on('data', onData);
  proc.stderr.on('data', onData);
  const deadline = Date.now() + STEP_MS;
  while (!launch.output.includes(readyLine + '\n')) {
    if (launch.exited || Date.now() > deadline) {
      proc.kill('SIGKILL');
      throw new Error('the launch did not print "' + readyLine + '"; its output:\n' + launch.output);
    }
    await Promise.race([
      launch.exit, new Promise((r) => {
        wake = r;
        setTimeout(r, 500);
      })
    ]);
  }
  const server = /^Server: (http:\/\/127\.0\.0\.1:\d+)\/$/m.exec(launch.output);
  assert.ok(server, 'the launch printed no page address:\n' + launch.output);
  launch.base = server[1];
  launch.port = Number(new URL(launch.base).port);
  return learnSecret(launch, fx.env);
}

// SIGTERM ends the launch like Ctrl-C; it must exit 0 by itself.
async function stopLaunch(launch) {
  if (launch.exited) return launch.exited;
  launch.proc.kill('SIGTERM');
  const killer = setTimeout(() => launch.proc.kill('SIGKILL'), 20000);
  const exited = await launch.exit;
  clearTimeout(killer);
  return exited;
}

async function textOf(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

async function run() {
  const {chromium} = loadPlaywright(args.playwright);
  fs.mkdirSync(args.screenshots, {recursive: true});
  const fx = makeHome('lumatrove-setup-');
  const dataDir = fx.env.LUMATROVE_DATA_DIR;
  const suggested = path.join(dataDir, 'Lumatrove.db');
  // An older catalog beside the suggested one, which the page offers to open.
  const older = path.join(dataDir, 'Old.db');
  fs.mkdirSync(path.join(fx.home, 'empty'), {recursive: true});
  execFileSync(args.lumatrove, ['scan', path.join(fx.home, 'empty'), '--db', older],
               {env: fx.env, stdio: ['ignore', 'ignore', 'pipe']});
  const launches = [];
  let browser = null;
  let page = null;
  const shot = (name) => page.screenshot({path: path.join(args.screenshots, name), fullPage: true});
  try {
    const first = await startLaunch(fx, 'Lumatrove is ready: create or open a catalog in the page.');
    launches.push(first);
    assert.match(first.output, /^Catalog: none chosen yet \(first-run\)$/m);
    assert.equal(fs.existsSync(suggested), false, 'setup mode created a catalog by itself');

    browser = await launchBrowser(chromium, args.chromium);
    const context =
        await browser.newContext({viewport: {width: 1280, height: 900}, locale: 'en-US'});
    page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const pageErrors = [];
    const foreign = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    page.on('request', (r) => {
      const url = r.url();
      if (!url.startsWith(first.base + '/') && !url.startsWith('data:')) foreign.push(url);
    });

    // No catalog yet: the first-run screen instead of the views.
    await page.goto(first.page);
    await page.locator('#setup-screen').waitFor();
    assert.equal(await textOf(page, '#setup-title'), 'Welcome to Lumatrove');
    assert.equal(await page.inputValue('#setup-path'), suggested);
    assert.equal(await page.locator('#setup-create').isChecked(), true);
    assert.equal(await textOf(page, '#setup-go'), 'Create catalog');
    assert.equal(await page.locator('#nav').isVisible(), false, 'the sections need a catalog');
    assert.equal(await page.locator('#search-q').isVisible(), false, 'search needs a catalog');
    assert.equal(await page.locator('main > .view:visible').count(), 0);
    assert.equal(await textOf(page, '#health-text'), 'Waiting for a catalog');
    await page.locator('#footer', {hasText: 'served from this computer only'}).waitFor();
    assert.doesNotMatch(await textOf(page, '#footer'), /catalog/, 'no catalog is open yet');
    await shot('s01-first-run.png');
    // A view's address does not bring a view back before a catalog is chosen.
    await page.evaluate(() => { location.hash = '#/search?q=lisbon'; });
    await page.waitForFunction(() => location.hash === '#/search?q=lisbon');
    assert.equal(await page.locator('main > .view:visible').count(), 0);
    assert.equal(await page.locator('#setup-screen').isVisible(), true);

    // Refusals are worded with what to do next; nothing changes on the server.
    await page.locator('label.choice', {hasText: 'Open existing catalog'}).click();
    assert.equal(await textOf(page, '#setup-go'), 'Open catalog');
    const found = page.locator('#setup-found li');
    assert.equal(await found.count(), 1);
    assert.match(await found.textContent(), /Old\.db0 files · /);
    assert.equal(await page.inputValue('#setup-path'), older, 'the found catalog is offered');
    const nowhere = path.join(fx.root, 'no such folder', 'old.db');
    await page.fill('#setup-path', nowhere);
    await page.click('#setup-go');
    await page.locator('#setup-error', {hasText: 'No file exists at this path.'}).waitFor();
    assert.equal(
        await textOf(page, '#setup-error'),
        'No file exists at this path. Check the path, or choose “Create a new catalog” to start ' +
            'one there.');
    await shot('s02-open-refused.png');

    const notes = path.join(fx.home, 'notes.txt');
    fs.writeFileSync(notes, 'not a catalog\n');
    await page.fill('#setup-path', notes);
    await page.click('#setup-go');
    await page.locator('#setup-error', {hasText: 'not an Lumatrove catalog'}).waitFor();
    await page.locator('label.choice', {hasText: 'Create a new catalog'}).click();
    await page.click('#setup-go');
    await page.locator('#setup-error', {hasText: 'A file already exists at this location.'})
        .waitFor();
    assert.equal(fs.readFileSync(notes, 'utf8'), 'not a catalog\n');
    const status = (await getJson(first.base + '/setup/status')).body;
    assert.equal(status.setup_required, true);

    await page.setViewportSize({width: 390, height: 844});
    await shot('s03-narrow-window.png');
    await page.setViewportSize({width: 1280, height: 900});

    // Create at the suggested place: the page switches to the new, empty catalog.
    await page.click('#setup-suggested');
    assert.equal(await page.inputValue('#setup-path'), suggested);
    await page.click('#setup-go');
    await page.locator('#view-overview').waitFor();
    await page.locator('#overview-body', {hasText: 'Nothing is catalogued yet.'}).waitFor();
    assert.equal(await page.locator('#setup-screen').isVisible(), false);
    assert.equal(await page.locator('#nav').isVisible(), true);
    assert.equal(new URL(page.url()).hash, '#/overview');
    await page.locator('#health[data-level=\'ok\'], #health[data-level=\'warn\']').waitFor();
    await page.waitForFunction(
        () => document.getElementById('health-text').textContent !== 'Waiting for a catalog');
    await page.locator('#footer', {hasText: 'catalog Lumatrove.db'}).waitFor();
    await shot('s04-overview-of-new-catalog.png');
    assert.equal(fs.existsSync(suggested), true);
    const config = JSON.parse(fs.readFileSync(path.join(dataDir, 'config.json'), 'utf8'));
    assert.equal(config.catalogue_path, suggested);
    assert.equal(config.first_run_completed, true);
    const after = (await getJson(first.base + '/setup/status')).body;
    assert.equal(after.setup_required, false);
    assert.equal(after.catalogue_path, suggested);

    // The other views work on the chosen catalog.
    await page.locator('#nav a', {hasText: 'Scan'}).click();
    await page.locator('#places .chip', {hasText: 'Home'}).waitFor();
    assert.equal(await page.locator('#scan-error').textContent(), '');

    assert.deepEqual(pageErrors, [], 'the page threw errors');
    assert.deepEqual(foreign, [], 'the page asked for resources outside the server');
    await browser.close();
    browser = null;

    const ended = await stopLaunch(first);
    assert.equal(ended.code, 0, 'launch exit code after SIGTERM:\n' + first.output);
    assert.match(first.output, /^Lumatrove stopped\.$/m);

    // The next launch finds the recorded catalog and starts normally on it.
    const second = await startLaunch(fx, 'Lumatrove is ready.');
    launches.push(second);
    assert.ok(second.output.includes('Catalog: ' + suggested + ' (config)\n'), second.output);
    const served = (await getJson(second.base + '/status')).body;
    assert.equal(served.db_path, suggested);
    assert.equal((await stopLaunch(second)).code, 0, second.output);
  } catch (e) {
    if (page) await shot('failure.png').catch(() => {});
    for (const l of launches) console.error('launch output:\n' + l.output);
    throw e;
  } finally {
    if (browser) await browser.close().catch(() => {});
    for (const l of launches) await stopLaunch(l);
    fs.rmSync(fx.root, {recursive: true, force: true});
  }
}

main(async () => {
  await run();
  return 'setup test passed; screenshots in ' + args.screenshots;
}, WHOLE_RUN_MS);
