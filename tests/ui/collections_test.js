// Drives the collections view and the search view's collection tools in headless Chromium over
// a folder of notes: a smart collection made from a search, files added to a new collection and
// to Favorites by selection, the collection: term in the search box, a saved search run from the
// collections view, a judgement of a result with its export, and a collection's own actions.
// Screenshots go into the folder given by --screenshots.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  STEP_MS,
  parseArgs,
  loadPlaywright,
  makeHome,
  writeNotes,
  getJson,
  startServer,
  scanFolder,
  stopServer,
  launchBrowser,
  main,
} = require('./fixture.js');

const args = parseArgs(process.argv.slice(2));
const WHOLE_RUN_MS = 240000;

async function run() {
  const {chromium} = loadPlaywright(args.playwright);
  fs.mkdirSync(args.screenshots, {recursive: true});
  const fx = makeHome('lumatrove-ui-collections-');
  const archive = path.join(fx.home, 'Archive');
  writeNotes(path.join(archive, 'Notes'), 8);
  fs.writeFileSync(path.join(archive, 'Notes', 'porto-plan.txt'), 'Porto: the river and the bridge.\n');
  const server = await startServer(args.lumatrove, fx);
  const browser = await launchBrowser(chromium, args.chromium);
  let page = null;
  const shot = (name) => page.screenshot({path: path.join(args.screenshots, name), fullPage: true});
  try {
    await scanFolder(server, archive);
    const context =
        await browser.newContext({viewport: {width: 1280, height: 900}, locale: 'en-US'});
    page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));

    await page.goto(server.page + '#/search?q=lisbon');
    await page.locator('#search-results .result').first().waitFor();
    await collectionFromSearch(page, shot);
    await addBySelection(page, server, shot);
    await collectionTerm(page, shot);
    await savedSearchRun(page, shot);
    await feedbackLabel(page, server, shot);
    await collectionActions(page, shot);

    assert.deepEqual(pageErrors, [], 'the page threw errors');
  } catch (e) {
    if (page) await shot('c-failure.png').catch(() => {});
    console.error('server output:\n' + server.output);
    throw e;
  } finally {
    await browser.close().catch(() => {});
    await stopServer(server);
    fs.rmSync(fx.root, {recursive: true, force: true});
  }
  return 'collections page test passed';
}

async function answerDialog(page, values, ok) {
  const dlg = page.locator('#coll-dialog');
  await dlg.waitFor({state: 'visible'});
  for (const [name, value] of Object.entries(values)) {
    const field = dlg.locator(`[name="${name}"]`);
    if (await field.evaluate((n) => n.tagName) === 'SELECT') await field.selectOption(value);
    else await field.fill(value);
  }
  await dlg.getByRole('button', {name: ok}).click();
  await dlg.waitFor({state: 'hidden'});
}

// A smart collection of the current search keeps the search, not the files.
async function collectionFromSearch(page, shot) {
  await page.getByRole('button', {name: 'New collection from search', exact: true}).click();
  await shot('c01-new-from-search.png');
  await answerDialog(page, {name: 'Lisbon notes', kind: 'dynamic'}, 'Create');
  await page.locator('#coll-search-note', {hasText: 'Made “Lisbon notes”.'}).waitFor();
  await page.locator('#coll-search-note a', {hasText: 'Open it'}).click();
  await page.waitForURL(/#\/collections\/\d+$/);
  await page.locator('#coll-head h3', {hasText: 'Lisbon notes'}).waitFor();
  await page.locator('#coll-status', {hasText: '8 files.'}).waitFor();
  assert.match(await page.locator('#coll-head').textContent(), /Finds: lisbon/);
  await shot('c02-smart-collection.png');
}

// Two results picked in the search go into a new collection, one more into Favorites.
async function addBySelection(page, server, shot) {
  await page.goto(server.page + '#/search?q=lisbon');
  const results = page.locator('#search-results .result');
  await results.first().waitFor();
  await results.nth(0).locator('.coll-check').check();
  await results.nth(1).locator('.coll-check').check();
  const add = page.locator('#coll-add-picked');
  assert.equal(await add.textContent(), 'Add selected (2)');
  await page.locator('#coll-target').selectOption('new');
  await shot('c03-picked.png');
  await add.click();
  await answerDialog(page, {name: 'Best notes'}, 'Create');
  await page.locator('#coll-search-note', {hasText: 'Added 2 files to “Best notes”.'}).waitFor();
  assert.equal(await page.locator('#search-results .coll-check:checked').count(), 0);
  assert.equal(await add.isDisabled(), true);

  await results.nth(2).locator('.coll-check').check();
  await page.locator('#coll-target').selectOption({label: 'to Favorites'});
  await add.click();
  await page.locator('#coll-search-note', {hasText: 'Added 1 file to “Favorites”.'}).waitFor();
}

// The collection: term narrows the search to the collection's files.
async function collectionTerm(page, shot) {
  const box = page.locator('#search-q');
  await box.fill('collection:"Best notes"');
  await box.press('Enter');
  await page.locator('#search-status', {hasText: /^2 files match the terms\./}).waitFor();
  assert.equal(await page.locator('#search-results .result').count(), 2);
  await shot('c04-collection-term.png');
}

async function savedSearchRun(page, shot) {
  const box = page.locator('#search-q');
  await box.fill('porto');
  await box.press('Enter');
  await page.locator('#search-results .result', {hasText: 'porto-plan.txt'}).waitFor();
  await page.getByRole('button', {name: 'Save search', exact: true}).click();
  await answerDialog(page, {name: 'Porto trip'}, 'Save');
  await page.locator('#coll-search-note', {hasText: 'Saved “Porto trip”.'}).waitFor();
  await page.locator('#nav a', {hasText: 'Collections'}).click();
  const row = page.locator('#coll-saved tr', {hasText: 'Porto trip'});
  await row.waitFor();
  assert.match(await row.textContent(), /never run/);
  await row.getByRole('link', {name: 'Run'}).click();
  await page.locator('#coll-head h3', {hasText: 'Porto trip'}).waitFor();
  await page.locator('#coll-results .result', {hasText: 'porto-plan.txt'}).waitFor();
  await page.locator('#coll-saved tr', {hasText: /Porto trip.*porto\s*1/}).waitFor();
  await shot('c05-saved-search-run.png');
}

async function feedbackLabel(page, server, shot) {
  const box = page.locator('#search-q');
  await box.fill('lisbon');
  await box.press('Enter');
  // The last search's cards stay on the page until the new answer replaces them.
  await page.locator('#search-results[aria-busy="false"] .result', {hasText: 'lisbon'})
      .first().waitFor();
  const first = page.locator('#search-results .result').first();
  await first.locator('.more-btn').click();
  const name = await first.locator('.fn').textContent();
  await first.locator('.coll-fb[data-label=useful]').click();
  await first.locator('.coll-fb-done', {hasText: 'Noted'}).waitFor();
  await shot('c06-feedback.png');
  const {body} = await getJson(server.base + '/feedback/relevance?query=lisbon');
  assert.equal(body.count, 1);
  assert.equal(body.feedback[0].label, 'useful');
  assert.equal(path.basename(body.feedback[0].file_path), name);
  await page.locator('#nav a', {hasText: 'Collections'}).click();
  await page.locator('#coll-feedback', {hasText: 'Useful: 1'}).waitFor();
  const csv = await page.locator('#coll-feedback a', {hasText: 'Export CSV'}).getAttribute('href');
  assert.equal(csv, '/feedback/export?format=csv');
}

// Favorites opens first; a collection is pinned, renamed, moved into a folder and deleted.
async function collectionActions(page, shot) {
  await page.locator('#coll-head h3', {hasText: 'Favorites'}).waitFor();
  await page.locator('#coll-status', {hasText: '1 file.'}).waitFor();
  const sidebar = page.locator('#coll-sidebar');
  for (const name of ['Favorites', 'Recent Imports', 'Unsorted', 'Duplicates', 'Unsupported Files']) {
    await sidebar.getByRole('link', {name: new RegExp(name)}).first().waitFor();
  }
  await sidebar.getByRole('link', {name: /Best notes/}).click();
  await page.locator('#coll-head h3', {hasText: 'Best notes'}).waitFor();
  await page.locator('#coll-status', {hasText: '2 files.'}).waitFor();
  await page.locator('#coll-head').getByRole('button', {name: 'Pin', exact: true}).click();
  await sidebar.getByRole('link', {name: /Best notes · pinned/}).waitFor();
  await page.locator('#coll-head').getByRole('button', {name: 'Rename', exact: true}).click();
  await answerDialog(page, {name: 'Keepers'}, 'Rename');
  await page.locator('#coll-head h3', {hasText: 'Keepers'}).waitFor();
  await page.locator('#coll-head').getByRole('button', {name: 'Move', exact: true}).click();
  await answerDialog(page, {parent: 'Travel'}, 'Move');
  await sidebar.locator('details summary', {hasText: 'Travel'}).waitFor();
  // Removing a picked file from a fixed collection.
  await page.locator('#coll-results .result').first().locator('.coll-check').check();
  await page.locator('#coll-head').getByRole('button', {name: 'Remove selected (1)', exact: true}).click();
  await page.locator('#coll-status', {hasText: '1 file.'}).waitFor();
  await shot('c07-collection.png');
  await page.locator('#coll-head').getByRole('button', {name: 'Delete', exact: true}).click();
  await page.locator('#coll-dialog-title', {hasText: 'Delete “Keepers”?'}).waitFor();
  await page.locator('#coll-dialog').getByRole('button', {name: 'Delete', exact: true}).click();
  await page.waitForURL(/#\/collections$/);
  await page.locator('#coll-head h3', {hasText: 'Favorites'}).waitFor();
  assert.equal(await sidebar.getByRole('link', {name: /Keepers/}).count(), 0);
}

main(run, WHOLE_RUN_MS);
