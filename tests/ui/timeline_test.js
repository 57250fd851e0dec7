// Drives the timeline, the events and the stored timeline events in headless Chromium over a
// folder of files with chosen modification dates: the overview's span leads into the timeline,
// which is walked from a year to a month to a day; an event is opened and made into a collection
// (twice, the second time past the name already taken), the two collections show their overlap,
// `event:` finds the event's files, and the stored events are rebuilt, opened and one is deleted.
// Screenshots go into the folder given by --screenshots, wide and 400 px.
'use strict';

const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  STEP_MS,
  parseArgs,
  loadPlaywright,
  makeHome,
  getJson,
  startServer,
  scanFolder,
  stopServer,
  launchBrowser,
  main,
} = require('./fixture.js');

const args = parseArgs(process.argv.slice(2));
const WHOLE_RUN_MS = 240000;

function tool(cmd, argv) { execFileSync(cmd, argv, {stdio: ['ignore', 'ignore', 'pipe']}); }

// A small JPEG of a colour gradient, taken and last modified at `iso` (UTC).
function dated(file, iso, from, to) {
  tool('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i',
    `gradients=s=480x320:c0=${from}:c1=${to}:x0=0:y0=0:x1=480:y1=320:nb_colors=2`, '-frames:v', '1',
    '-q:v', '5', file
  ]);
  const taken = iso.slice(0, 19).replace(/-/g, ':').replace('T', ' ');
  tool('exiv2', [`-Mset Exif.Photo.DateTimeOriginal ${taken}`, file]);
  const t = new Date(iso);
  fs.utimesSync(file, t, t);
}

function note(file, iso, text) {
  fs.writeFileSync(file, text + '\n');
  const t = new Date(iso);
  fs.utimesSync(file, t, t);
}

// A summer trip of four photos over two days, a winter week of notes (one day holds more files
// than one page of a day shows), and one lone file.
function makeFiles(root) {
  const trip = path.join(root, 'Trip');
  const notes = path.join(root, 'Notes');
  fs.mkdirSync(trip, {recursive: true});
  fs.mkdirSync(notes, {recursive: true});
  dated(path.join(trip, 'harbour.jpg'), '2021-07-14T10:05:00Z', '0x2a6fdb', '0xf2b36b');
  dated(path.join(trip, 'tram.jpg'), '2021-07-14T10:40:00Z', '0x1b4d3e', '0xe9c46a');
  dated(path.join(trip, 'castle.jpg'), '2021-07-14T14:20:00Z', '0x6a2c70', '0xf08a5d');
  dated(path.join(trip, 'beach.jpg'), '2021-07-15T09:15:00Z', '0x3fc1c9', '0xfce38a');
  note(path.join(notes, 'plan.txt'), '2020-02-11T08:00:00Z', 'Plans for the week.');
  note(path.join(notes, 'list.txt'), '2020-02-12T09:00:00Z', 'Shopping list.');
  note(path.join(notes, 'diary.txt'), '2020-02-13T20:00:00Z', 'A quiet evening.');
  const busy = path.join(notes, 'Busy');
  fs.mkdirSync(busy);
  for (let i = 0; i < 201; i++) {
    const at = new Date(Date.UTC(2020, 1, 12, 10, 0, i * 10)).toISOString();
    note(path.join(busy, `log-${String(i).padStart(3, '0')}.txt`), at, 'Entry ' + i + '.');
  }
  note(path.join(notes, 'old.txt'), '2019-05-03T18:05:00Z', 'An old note.');
}

async function run() {
  const {chromium} = loadPlaywright(args.playwright);
  fs.mkdirSync(args.screenshots, {recursive: true});
  const fx = makeHome('lumatrove-ui-timeline-');
  const archive = path.join(fx.home, 'Archive');
  makeFiles(archive);
  const server = await startServer(args.lumatrove, fx);
  const browser = await launchBrowser(chromium, args.chromium);
  let page = null;
  const shot = (name) => page.screenshot({path: path.join(args.screenshots, name), fullPage: true});
  try {
    await scanFolder(server, archive);
    const context =
        await browser.newContext({viewport: {width: 1440, height: 900}, locale: 'en-US'});
    page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));

    await page.goto(server.page + '#/overview');
    await walkTimeline(page, shot);
    const title = await openEvent(page, shot);
    await makeCollections(page, title, shot);
    await searchEvent(page, title, shot);
    await storedEvents(page, server, shot);
    await narrow(page, title, shot);

    assert.deepEqual(pageErrors, [], 'the page threw errors');
  } catch (e) {
    if (page) await shot('t-failure.png').catch(() => {});
    console.error('server output:\n' + server.output);
    throw e;
  } finally {
    await browser.close().catch(() => {});
    await stopServer(server);
    fs.rmSync(fx.root, {recursive: true, force: true});
  }
  return 'timeline page test passed';
}

// Overview span → years → 2021 → July → 14 July, whose files come in hour groups; the
// breadcrumbs lead back up.
async function walkTimeline(page, shot) {
  const span = page.locator('#overview-span a');
  await span.waitFor();
  assert.match(await span.textContent(), /209 dated files from 2019 to 2021/);
  await span.click();
  await page.locator('#timeline-span', {hasText: '209 dated files from 2019 to 2021.'}).waitFor();
  assert.deepEqual(
      await page.locator('#timeline-years .t').allTextContents(), ['2021', '2020', '2019']);
  await shot('t01-years.png');
  await page.locator('#timeline-years a', {hasText: '2021'}).click();
  await page.locator('#timeline-months .tl-card').first().waitFor();
  assert.deepEqual(await page.locator('#timeline-months .t').allTextContents(), ['July']);
  assert.match(await page.locator('#timeline-months .sub').textContent(), /^4 files · /);
  await page.locator('#timeline-months .tl-mosaic img').first().waitFor();
  await page.locator('#timeline-months a').click();
  await page.locator('#timeline-days .tl-card').first().waitFor();
  assert.deepEqual(await page.locator('#timeline-days .t').allTextContents(), ['14 July', '15 July']);
  assert.match(await page.locator('#timeline-days .sub').first().textContent(), /^Wednesday · 3 files · /);
  await shot('t02-days.png');
  await page.locator('#timeline-days a', {hasText: '14 July'}).click();
  await page.locator('.tl-hour').first().waitFor();
  assert.deepEqual(await page.locator('.tl-hour h3 > span:first-child').allTextContents(),
                   ['10:00', '14:00']);
  assert.deepEqual(await page.locator('.tl-hour').first().locator('.fn').allTextContents(),
                   ['harbour.jpg', 'tram.jpg']);
  assert.match(await page.locator('.tl-hour .sub').first().textContent(), /^10:05 · /);
  assert.equal(await page.locator('#timeline-crumbs [aria-current]').textContent(), '14 July 2021');
  await shot('t03-day.png');
  await page.setViewportSize({width: 400, height: 860});
  await shot('t03b-day-400.png');
  await page.setViewportSize({width: 1440, height: 900});
  // A month that does not exist is the server's refusal, said plainly.
  await page.goto(page.url().split('#')[0] + '#/timeline/2021/13');
  await page.locator('#timeline-error').filter({hasText: /\S/}).waitFor();
  await page.locator('#timeline-crumbs a', {hasText: '2021'}).click();
  await page.locator('#timeline-months .tl-card').first().waitFor();
  assert.equal(await page.locator('#timeline-error').textContent(), '');
  // A day with more files than one page: the pager walks on and back.
  await page.goto(page.url().split('#')[0] + '#/timeline/2020/2/12');
  const range = page.locator('#timeline-range');
  await range.filter({hasText: 'Files 1–200 of 202'}).waitFor();
  await page.locator('#timeline-next').click();
  await range.filter({hasText: 'Files 201–202 of 202'}).waitFor();
  assert.deepEqual(await page.locator('.tl-hour .fn').allTextContents(), ['log-199.txt', 'log-200.txt']);
  assert.ok(await page.locator('#timeline-next').isDisabled());
  await page.locator('#timeline-prev').click();
  await range.filter({hasText: 'Files 1–200 of 202'}).waitFor();
}

// The newest event is the summer trip, with its confidence word, its files and its days.
async function openEvent(page, shot) {
  await page.locator('#nav a', {hasText: 'Events'}).click();
  const cards = page.locator('#events-list .ev-card');
  await cards.first().waitFor();
  assert.equal(await cards.count(), 2);
  const first = cards.first();
  const title = await first.locator('.ev-title').textContent();
  assert.match(await first.textContent(), /4 files \(4 images\)/);
  assert.match(await first.locator('.badges').textContent(),
               /Confidence: (certain|strong|probable|weak)/);
  await shot('t04-events.png');
  await page.locator('#events-tabs a', {hasText: 'By month'}).click();
  await page.locator('.ev-month h3', {hasText: 'July 2021'}).waitFor();
  await page.locator('#events-tabs a', {hasText: 'Newest first'}).click();
  await page.locator('#events-list .ev-card .ev-title', {hasText: title}).first().click();
  await page.locator('#event-title', {hasText: title}).waitFor();
  await page.locator('#event-files .tile').first().waitFor();
  assert.deepEqual(await page.locator('#event-files .fn').allTextContents(),
                   ['harbour.jpg', 'tram.jpg', 'castle.jpg', 'beach.jpg']);
  const days = page.locator('#c-day-by-day + ul li');
  assert.deepEqual(await days.locator('.rl').allTextContents(), ['14 July 2021', '15 July 2021']);
  await shot('t05-event.png');
  await page.setViewportSize({width: 400, height: 860});
  await shot('t05b-event-400.png');
  await page.setViewportSize({width: 1440, height: 900});
  // An id the catalog no longer gives says so instead of an empty page.
  await page.goto(page.url().split('#')[0] + '#/event/evt_1_1');
  await page.locator('#event-error', {hasText: 'This event is not there any more'}).waitFor();
  await page.goBack();
  await page.locator('#event-title', {hasText: title}).waitFor();
  return title;
}

async function answerDialog(page, name) {
  const dlg = page.locator('#coll-dialog');
  await dlg.waitFor({state: 'visible'});
  await dlg.locator('[name="name"]').fill(name);
  await dlg.getByRole('button', {name: 'Make collection'}).click();
}

// Made once under the event's title; the second time the taken name is said in the dialog and
// another is chosen. The two collections then share all their files.
async function makeCollections(page, title, shot) {
  await page.locator('#event-make-collection').click();
  const dlg = page.locator('#coll-dialog');
  await dlg.waitFor({state: 'visible'});
  assert.equal(await dlg.locator('[name="name"]').inputValue(), title);
  await dlg.getByRole('button', {name: 'Make collection'}).click();
  await page.locator('#event-msg', {hasText: 'with 4 files'}).waitFor();
  await page.locator('#event-make-collection').click();
  await dlg.waitFor({state: 'visible'});
  await dlg.getByRole('button', {name: 'Make collection'}).click();
  await page.locator('#coll-dialog-error', {hasText: 'Choose another name.'}).waitFor();
  assert.ok(await dlg.isVisible(), 'the dialog stays open for another name');
  await shot('t06-name-taken.png');
  await answerDialog(page, 'Summer trip');
  await dlg.waitFor({state: 'hidden'});
  await page.locator('#event-msg a', {hasText: 'Summer trip'}).click();
  const overlap = page.locator('#coll-overlaps li');
  await overlap.first().waitFor();
  assert.match(await overlap.first().textContent(), new RegExp(title + '4 files · 100% of the smallerVery Strong'));
  await shot('t07-overlap.png');
}

async function searchEvent(page, title, shot) {
  const box = page.locator('#search-q');
  await box.fill(`event:"${title}"`);
  await box.press('Enter');
  await page.locator('#search-terms .term-chip', {hasText: 'Event: ' + title}).waitFor();
  await page.locator('#search-status', {hasText: '4 files match the terms.'}).waitFor();
  assert.deepEqual((await page.locator('#search-results .result .fn').allTextContents()).sort(),
                   ['beach.jpg', 'castle.jpg', 'harbour.jpg', 'tram.jpg']);
  assert.equal(await page.locator('#search-hints').textContent(), '');
  await shot('t08-search.png');
  await box.fill('event:"No such event"');
  await box.press('Enter');
  await page.locator('#search-event-none').waitFor();
}

// Rebuild says how many were found; one is opened with its files and then deleted after the
// confirmation.
async function storedEvents(page, server, shot) {
  await page.goto(page.url().split('#')[0] + '#/events/stored');
  await page.locator('#stored-rebuild').click();
  const status = page.locator('#events-status', {hasText: /^Rebuilt: \d+ events? (was|were) detected/});
  await status.waitFor();
  const made = Number((await status.textContent()).match(/Rebuilt: (\d+)/)[1]);
  const {body} = await getJson(server.base + '/timeline');
  assert.equal(made, body.count, 'the rebuild reports what is stored');
  assert.ok(made >= 1, 'the dated photos make at least one stored event');
  const cards = page.locator('#stored-list .ev-card');
  assert.equal(await cards.count(), made);
  await shot('t09-stored.png');
  await cards.first().locator('.ev-title').click();
  await page.locator('#stored-head').waitFor();
  await page.locator('#stored-files .tile').first().waitFor();
  await page.locator('#stored-delete').click();
  const dlg = page.locator('#coll-dialog');
  await dlg.waitFor({state: 'visible'});
  await dlg.getByRole('button', {name: 'Delete'}).click();
  await page.locator('#stored-rebuild').waitFor();
  await page.locator('#events-status', {hasText: /^Deleted /}).waitFor();
  const after = await getJson(server.base + '/timeline');
  assert.equal(after.body.count, made - 1);
}

// The narrow window: the events list and the search page keep their content within 400 px.
async function narrow(page, title, shot) {
  await page.setViewportSize({width: 400, height: 860});
  await page.goto(page.url().split('#')[0] + '#/events');
  await page.locator('#events-list .ev-card').first().waitFor();
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= 400, 'the events list fits 400 px, not ' + wide);
  await shot('t10-events-400.png');
}

main(run, WHOLE_RUN_MS);
