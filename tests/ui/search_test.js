// Drives the page's search view in headless Chromium over the sample archive and 30 notes:
// results that appear and change while the person types (an older request cancelled by the
// newer one), filtering by type, a result's reasons and highlighted snippet, the ranking mode,
// the diagnostics, paging, opening a result in the file detail, and the exact-words search with
// its query language and its refusals. Screenshots go into the
// folder given by --screenshots.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  STEP_MS,
  parseArgs,
  loadPlaywright,
  makeHome,
  makeArchive,
  writeNotes,
  startServer,
  scanFolder,
  stopServer,
  launchBrowser,
  main,
} = require('./fixture.js');

const args = parseArgs(process.argv.slice(2));
const WHOLE_RUN_MS = 280000;

function searchParams(url) { return new URL(url).searchParams; }

async function run() {
  const {chromium} = loadPlaywright(args.playwright);
  fs.mkdirSync(args.screenshots, {recursive: true});
  const fx = makeHome('lumatrove-ui-search-');
  const archive = makeArchive(fx.home);
  const notes = writeNotes(path.join(archive.archive, 'Notes'), 30);
  // Markup in a file's text must show as text, never as markup.
  fs.writeFileSync(notes[2], 'Day 3 in Lisbon: <b>not bold</b> & a tram.\n');
  const server = await startServer(args.lumatrove, fx);
  const browser = await launchBrowser(chromium, args.chromium);
  let page = null;
  const shot = (name) => page.screenshot({path: path.join(args.screenshots, name), fullPage: true});
  try {
    await scanFolder(server, archive.archive);
    await scanFolder(server, archive.backup);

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

    await page.goto(server.page + '#/overview');
    await resultsFollowTyping(page);
    await shot('s01-typing.png');
    await filterByType(page, shot);
    await reasonsAndSnippet(page, shot);
    await pageOn(page, shot);
    await rankingAndDiagnostics(page, shot);
    await openDetail(page, shot);
    await termsAndHints(page, shot);
    await exactWords(page, shot);
    await page.setViewportSize({width: 390, height: 844});
    await page.goto(server.page + '#/search?q=lisbon');
    await page.locator('#search-results .result').first().waitFor();
    assert.equal(
        await page.locator('#search-q').inputValue(), 'lisbon', 'the box follows the address');
    await page.screenshot({path: path.join(args.screenshots, 's08-narrow.png')});

    assert.deepEqual(pageErrors, [], 'the page threw errors');
    assert.deepEqual(foreign, [], 'the page asked for resources outside the server');
  } catch (e) {
    if (page) await shot('s-failure.png').catch(() => {});
    console.error('server output:\n' + server.output);
    throw e;
  } finally {
    await browser.close().catch(() => {});
    await stopServer(server);
    fs.rmSync(fx.root, {recursive: true, force: true});
  }
}

// The first answer appears while typing; the request for "lisb" is held until "lisbon" has been
// typed, so the page must cancel it and never show its late answer.
async function resultsFollowTyping(page) {
  const box = page.locator('#search-q');
  let held = null;
  let heldArrived;
  const arrived = new Promise((r) => heldArrived = r);
  const failed = [];
  page.on('requestfailed', (r) => {
    if (r.url().includes('/unified-search?')) failed.push(searchParams(r.url()).get('q'));
  });
  await page.route('**/unified-search?*', (route) => {
    if (searchParams(route.request().url()).get('q') !== 'lisb') return route.continue();
    held = route;
    heldArrived();
  });
  await box.click();
  await box.pressSequentially('lis', {delay: 20});
  await page.waitForURL(/#\/search\?q=lis$/);
  await page.locator('#search-results .result').first().waitFor();
  assert.match(await page.locator('#search-status').textContent(), /^Results 1–24 of \d+\./);
  assert.equal(
      await page.evaluate(() => document.activeElement.id), 'search-q', 'typing keeps the focus');
  await box.pressSequentially('b', {delay: 20});
  await arrived;
  await box.pressSequentially('on', {delay: 20});
  await page.waitForURL(/#\/search\?q=lisbon$/);
  await page.locator('#search-status', {hasText: /^Results 1–24 of 33\./}).waitFor();
  // The late answer for "lisb" names a file that does not exist.
  await held
      .fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({
          query: 'lisb',
          results: [{file_id: 999, filename: 'stale.jpg', score: 1, score_pct: 100}],
          count: 1,
          total_matched: 1,
          offset: 0,
          has_more: false
        })
      })
      .catch(() => {});
  await page.unroute('**/unified-search?*');
  assert.deepEqual(failed, ['lisb'], 'the older request was cancelled');
  assert.equal(await page.locator('#search-results .result', {hasText: 'stale.jpg'}).count(), 0);
  assert.equal(await page.title(), 'Search: lisbon · Lumatrove');
  assert.equal(await page.locator('#nav a[aria-current=page]').textContent(), 'Search');
  const first = page.locator('#search-results .result').first();
  assert.equal(await first.locator('.fn').textContent(), 'lisbon-tram.jpg');
  await page.waitForFunction(() => {
    const img = document.querySelector('#search-results .result .thumb img');
    return img && img.complete && img.naturalWidth > 0;
  }, null, {timeout: STEP_MS});
}

async function filterByType(page, shot) {
  const asked = [];
  const listen = (r) => {
    if (r.url().includes('/unified-search?')) asked.push(searchParams(r.url()));
  };
  page.on('request', listen);
  await page.locator('#search-types .chip', {hasText: 'Images'}).click();
  await page.locator('#search-types .chip[aria-pressed=true]', {hasText: 'Images'}).waitFor();
  assert.equal(await page.locator('#search-q').inputValue(), 'lisbon type:image');
  await page.locator('#search-status', {hasText: /of the chosen types/}).waitFor();
  // The photo and its copy are one card.
  assert.deepEqual(
      (await page.locator('#search-results .result .fn').allTextContents()).sort(),
      ['lisbon-tram.jpg']);
  const last = asked[asked.length - 1];
  assert.equal(last.get('q'), 'lisbon', 'the type term leaves the text');
  assert.equal(last.get('include_types'), 'image');
  await page.locator('#search-terms .term-chip', {hasText: 'Type: Images'}).waitFor();
  await shot('s02-type-filter.png');
  await page.locator('#search-types .chip', {hasText: 'All types'}).click();
  await page.locator('#search-status', {hasText: /^Results 1–24 of 33\./}).waitFor();
  assert.equal(await page.locator('#search-q').inputValue(), 'lisbon');
  page.off('request', listen);
}

async function reasonsAndSnippet(page, shot) {
  const photo = page.locator('#search-results .result', {hasText: /^lisbon-tram\.jpg/}).first();
  const toggle = photo.locator('.why-toggle');
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  const reasons = await photo.locator('.why .reasons li').allInnerTexts();
  assert.match(reasons[0], /^Filename: Filename contains the word 'lisbon'/);
  assert.ok(
      reasons.some(
          (r) => /^GPS: Location matches the word 'lisbon'\nIntendente Lisbon Portugal/.test(r)),
      JSON.stringify(reasons));
  assert.match(await photo.locator('.why .ranking').innerText(), /Matched in 2 different sources/);
  await shot('s03-reasons.png');
  // A note's snippet marks the matched word and shows the file's markup as plain text.
  await page.locator('#search-q').fill('lisbon bold');
  await page.locator('#search-q').press('Enter');
  const note = page.locator('#search-results .result', {hasText: 'lisbon-note-03.txt'});
  const snippet = note.locator('.snippet');
  // The note is already listed for "lisbon": wait for the answer to the new query.
  await snippet.locator('mark', {hasText: /^bold$/}).waitFor();
  assert.equal(await snippet.textContent(), 'Day 3 in Lisbon: <b>not bold</b> & a tram.');
  assert.deepEqual(await snippet.locator('mark').allTextContents(), ['Lisbon', 'bold']);
  assert.equal(await snippet.locator('b').count(), 0);
  await note.locator('.why-toggle').click();
  await note.locator('.why .reasons li', {hasText: 'Document text contains the words'}).waitFor();
  await shot('s03b-snippet.png');
}

async function pageOn(page, shot) {
  await page.locator('#search-q').fill('lisbon');
  await page.locator('#search-q').press('Enter');
  await page.locator('#search-status', {hasText: /^Results 1–24 of 33\./}).waitFor();
  const firstPage = await page.locator('#search-results .result .fn').allTextContents();
  // 24 results, the photo and its copy on one card.
  assert.equal(firstPage.length, 23);
  assert.equal(await page.locator('#search-prev').isDisabled(), true);
  assert.equal(await page.locator('#search-range').textContent(), 'Page 1 of 2');
  await page.locator('#search-next').click();
  await page.waitForURL(/#\/search\?q=lisbon&offset=24$/);
  await page.locator('#search-status', {hasText: /^Results 25–33 of 33\./}).waitFor();
  const secondPage = await page.locator('#search-results .result .fn').allTextContents();
  assert.equal(secondPage.length, 9);
  assert.deepEqual(secondPage.filter((n) => firstPage.includes(n)), [], 'no file on both pages');
  assert.equal(await page.locator('#search-next').isDisabled(), true);
  await shot('s04-page-two.png');
  await page.locator('#search-prev').click();
  await page.locator('#search-status', {hasText: /^Results 1–24 of 33\./}).waitFor();
}

async function rankingAndDiagnostics(page, shot) {
  const asked = page.waitForRequest(
      (r) => r.url().includes('/unified-search?') &&
          searchParams(r.url()).get('ranking_mode') === 'intent_aware');
  await page.locator('#search-mode').selectOption('intent_aware');
  await asked;
  await page.waitForURL(/mode=intent_aware/);
  await page.locator('#search-status', {hasText: /^Results 1–24 of 33\./}).waitFor();
  await page.locator('#search-diag-toggle').click();
  assert.equal(await page.locator('#search-diag-toggle').getAttribute('aria-expanded'), 'true');
  const table = page.locator('#search-explain table');
  await table.waitFor();
  assert.match(await page.locator('#search-diag dl').innerText(), /Matched\s+33 files/);
  const first = await table.locator('tbody tr').first().innerText();
  assert.match(first, /^#1\s+lisbon-tram\.jpg\s+100%\s+Filename: 1\.000 \(exact\)/);
  assert.match(await page.locator('#search-explain').innerText(), /Detected place name: lisbon/);
  await shot('s05-diagnostics.png');
  await page.locator('#search-diag-toggle').click();
  assert.equal(await page.locator('#search-diag').isHidden(), true);
  await page.locator('#search-mode').selectOption('classic');
  await page.waitForURL(/#\/search\?q=lisbon$/);
}

async function openDetail(page, shot) {
  const requests = [];
  const listen = (r) => {
    if (r.url().includes('/unified-search?')) requests.push(r.url());
  };
  await page.locator('#search-results .result a', {hasText: /^lisbon-tram\.jpg/}).first().click();
  await page.waitForURL(/#\/file\/\d+$/);
  await page.locator('#file-title', {hasText: 'lisbon-tram.jpg'}).waitFor();
  await page.locator('#file-facts', {hasText: 'Canon EOS R6'}).waitFor();
  assert.equal(
      await page.locator('#nav a[aria-current=page]').textContent(), 'Search',
      'the detail belongs to the search it was opened from');
  await page.waitForFunction(() => {
    const img = document.querySelector('#stage img');
    return img && img.complete && img.naturalWidth > 0;
  }, null, {timeout: STEP_MS});
  await shot('s06-detail.png');
  page.on('request', listen);
  await page.locator('#file-back').click();
  await page.waitForURL(/#\/search\?q=lisbon$/);
  await page.locator('#search-status', {hasText: /^Results 1–24 of 33\./}).waitFor();
  page.off('request', listen);
  assert.deepEqual(requests, [], 'going back shows the answer already read');
}

async function termsAndHints(page, shot) {
  const box = page.locator('#search-q');
  await box.fill('');
  await box.pressSequentially('ye', {delay: 20});
  await page.locator('#search-hints', {hasText: 'year:2021 files of a year'}).waitFor();
  await box.fill('year:2021');
  await box.press('Enter');
  await page.locator('#search-status', {hasText: '3 files match the terms.'}).waitFor();
  await page.locator('#search-terms .term-chip', {hasText: 'Year: 2021'}).waitFor();
  assert.deepEqual(
      (await page.locator('#search-results .result .fn').allTextContents()).sort(),
      ['itinerary.pdf', 'lisbon-tram.jpg']);
  const reason = page.locator('#search-results .result').first();
  await reason.locator('.why-toggle').click();
  await reason.locator('.why li', {hasText: 'Date: Date matches your filter (2021)'}).waitFor();
  await shot('s07-terms.png');
  await box.fill('lisbon month:13');
  await page.locator('#search-hints', {hasText: 'month: takes a month from 1 to 12'}).waitFor();
  await shot('s07b-hint.png');
  // An event nobody made: an empty listing that says where events come from.
  await box.fill('event:Ana');
  await box.press('Enter');
  await page.locator('#search-terms .term-chip', {hasText: 'Event: Ana'}).waitFor();
  await page.locator('#search-event-none').waitFor();
  // A person nobody is called: an empty listing that says where names come from.
  await box.fill('person:Ana');
  await box.press('Enter');
  await page.locator('#search-person-none').waitFor();
  // Removing a term's chip takes it out of the text.
  await box.fill('lisbon year:2021');
  await box.press('Enter');
  await page.locator('#search-terms .term-chip', {hasText: 'Year: 2021'}).waitFor();
  await page.getByRole('button', {name: 'Remove Year 2021'}).click();
  await page.waitForURL(/#\/search\?q=lisbon$/);
  assert.equal(await box.inputValue(), 'lisbon');
  // An empty box shows what can be typed.
  await box.fill('');
  await box.press('Enter');
  await page.locator('#search-tips').waitFor();
  await shot('s07c-tips.png');
  await box.fill('year:2021');
  await box.press('Enter');
  await page.locator('#search-status', {hasText: '3 files match the terms.'}).waitFor();
}

// The exact-words search takes the full-text query language: a phrase is found and marked as one
// span, and a search the index cannot read is explained beside the box instead of answered.
async function exactWords(page, shot) {
  const box = page.locator('#search-q');
  await box.fill('"custard tarts"');
  await box.press('Enter');
  const asked = page.waitForRequest(
      (r) => r.url().includes('/search?') && searchParams(r.url()).get('q') === '"custard tarts"');
  await page.locator('#search-kind button', {hasText: 'Exact words'}).click();
  await asked;
  await page.waitForURL(/mode=fulltext/);
  await page.locator('#search-status', {hasText: /^Results 1–24; more follow\./}).waitFor();
  assert.equal(await page.locator('#search-error').textContent(), '');
  assert.deepEqual(
      [...new Set(await page.locator('#search-results .result .snippet mark').allTextContents())],
      ['custard tarts'], 'the phrase is one marked span');
  await shot('s09-exact-words.png');

  await box.fill('bold OR bells');
  await box.press('Enter');
  await page.locator('#search-status', {hasText: /^Results 1–2\./}).waitFor();
  assert.deepEqual(
      (await page.locator('#search-results .result .fn').allTextContents()).sort(),
      ['harbour-bells.mp3', 'lisbon-note-03.txt']);

  await box.fill('"custard tarts');
  await box.press('Enter');
  const error = page.locator('#search-error', {hasText: 'A double quote is not closed'});
  await error.waitFor();
  assert.match(await error.textContent(), /Nothing was searched\. \(The index said: unterminated string\.\)$/);
  assert.equal(await page.locator('#search-results .result').count(), 0);
  await shot('s10-query-error.png');
  await box.fill('lisbon AND');
  await box.press('Enter');
  await page.locator('#search-error', {hasText: 'AND, OR, NOT and NEAR need a word after them'}).waitFor();
  await page.locator('#search-kind button', {hasText: 'Best match'}).click();
  await page.waitForURL((url) => !url.hash.includes('mode='));
  await page.locator('#search-status', {hasText: /^Results 1–/}).waitFor();
  assert.equal(await page.locator('#search-error').textContent(), '');
}

main(async () => {
  await run();
  return 'search view ok';
}, WHOLE_RUN_MS);
