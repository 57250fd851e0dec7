// Drives the page as a newcomer would, at 1400 × 900 and at 400 px: the two searches beside the
// box and the note that offers the exact words, the result card's one line of actions and its one
// tab stop, the skip link, "/" and Escape, the menu of narrow windows and pages that keep within
// the width, a photo's stored facts, a video's and an unread file's notes, a timeline day of
// videos, the Browse panel before a pick, and the files a scan did not read.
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
  makeArchive,
  writeNotes,
  getJson,
  startServer,
  scanFolder,
  stopServer,
  launchBrowser,
  main,
} = require('./fixture.js');

const args = parseArgs(process.argv.slice(2));
const WHOLE_RUN_MS = 280000;
const WIDE = {width: 1400, height: 900};
const NARROW = {width: 400, height: 860};

// CRC-32 of a buffer (zlib's own is newer than the node of some machines).
function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

// A ZIP archive of `names`, each stored (not compressed) with a line of text.
function writeZip(file, names) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const name of names) {
    const data = Buffer.from('member ' + name + '\n');
    const fname = Buffer.from(name);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(fname.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(fname.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, fname, data);
    centrals.push(central, fname);
    offset += local.length + fname.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(names.length, 8);
  end.writeUInt16LE(names.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  fs.writeFileSync(file, Buffer.concat([...locals, dir, end]));
}

// The sample archive, and beside it: two notes for the quoted search, a photo with more stored
// facts, an archive of twelve members and a "photo" that cannot be decoded.
function makeFiles(home) {
  const archive = makeArchive(home);
  const root = archive.archive;
  const notes = path.join(root, 'Notes');
  writeNotes(notes, 6);
  fs.writeFileSync(path.join(notes, 'balcony.txt'), 'The lemon tree on the balcony in Kyoto.\n');
  fs.writeFileSync(path.join(notes, 'market.txt'), 'A tree at the market sold lemon cakes.\n');
  const hill = path.join(root, 'Photos', 'alfama-hill.jpg');
  fs.copyFileSync(archive.files.porto, hill);
  execFileSync('exiv2', [
    '-Mset Exif.Image.ImageDescription Tram on the hill', '-Mset Exif.Photo.ISOSpeedRatings 400',
    '-Mset Exif.Image.Orientation 6', '-Mset Exif.GPSInfo.GPSAltitude 120/1',
    '-Mset Exif.GPSInfo.GPSAltitudeRef 0', hill
  ], {stdio: ['ignore', 'ignore', 'pipe']});
  writeZip(path.join(root, 'Documents', 'postcards.zip'),
      Array.from({length: 12}, (_, i) => `postcard-${String(i + 1).padStart(2, '0')}.txt`));
  fs.writeFileSync(path.join(root, 'Photos', 'broken.jpg'),
      Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(2000, 0x5a)]));
  return archive;
}

// Waits for the search answer that `act` asks for: the request is seen, then the results are no
// longer busy, so the cards read afterwards are the new answer's.
async function searchAnswer(page, act, test) {
  const answered = page.waitForResponse((r) => /\/(unified-)?search\?/.test(r.url()) && test(new URL(r.url())));
  await act();
  await answered;
  await page.locator('#search-results[aria-busy=false]').waitFor();
}

async function names(page, box) {
  return (await page.locator(box + ' .result .fn').allTextContents()).sort();
}

async function run() {
  const {chromium} = loadPlaywright(args.playwright);
  fs.mkdirSync(args.screenshots, {recursive: true});
  const fx = makeHome('lumatrove-ui-usability-');
  const archive = makeFiles(fx.home);
  const server = await startServer(args.lumatrove, fx);
  const browser = await launchBrowser(chromium, args.chromium);
  let page = null;
  const shot = (name, full = true) =>
      page.screenshot({path: path.join(args.screenshots, name), fullPage: full});
  try {
    await scanFolder(server, archive.backup);
    await scanFolder(server, archive.archive);
    const ids = {};
    for (const type of ['image', 'video', 'archive', 'audio']) {
      const {body} = await getJson(
          server.base + '/browse/files?dimension=type&value=' + type + '&limit=200');
      for (const r of body.results) ids[r.filename] = r.file_id;
    }
    for (const name of ['alfama-hill.jpg', 'street-walk.webm', 'postcards.zip', 'broken.jpg']) {
      assert.ok(ids[name], name + ' is catalogued');
    }
    // Two reads that failed, as a scan records them: a picture that cannot be decoded, and a
    // sound whose reading took too long on a busy machine.
    execFileSync('python3', ['-c', [
      'import sqlite3, sys', 'c = sqlite3.connect(sys.argv[1])',
      'c.execute("UPDATE files SET status=\'error\', last_error_stage=\'extract\', last_error_message=\'image could not be decoded\' WHERE filename=\'broken.jpg\'")',
      'c.execute("UPDATE files SET status=\'timeout\', last_error_stage=\'extract\', last_error_message=\'Extraction timed out after 30s\' WHERE filename=\'harbour-bells.mp3\'")',
      'c.execute("UPDATE scans SET files_errored = files_errored + 1 WHERE id = (SELECT scan_id FROM files WHERE filename=\'broken.jpg\')")',
      'c.commit()'].join('\n'), fx.db]);
    const made = await getJson(server.base + '/collections', {
      method: 'POST',
      body: JSON.stringify(
          {name: 'Trip picks', kind: 'static', file_ids: [ids['lisbon-tram.jpg'], ids['alfama-hill.jpg']]})
    });
    assert.equal(made.status, 201, JSON.stringify(made.body));
    server.collection = made.body.id;

    const context = await browser.newContext({viewport: WIDE, locale: 'en-US'});
    page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));

    await page.goto(server.page + '#/overview');
    await quotesOfferExactWords(page, shot);
    await cardActionsFitOnOneLine(page, server, shot);
    await cardIsOneTabStop(page);
    await judgingOnlyOnSearchResults(page, server, shot);
    await skipLinkSlashAndEscape(page, server);
    await photoFactsAllLabelled(page, server, ids, shot);
    await videoAndUnreadNotes(page, server, ids, archive);
    await timeOutIsTriedAgain(page, ids);
    await timelineDayOfVideosShowsFrame(page, server, ids);
    await browseBeforePick(page, server);
    await scanCountsUnreadFiles(page, server, shot);
    await narrowWindow(page, server, ids, shot);

    assert.deepEqual(pageErrors, [], 'the page threw errors');
  } catch (e) {
    if (page) await shot('u-failure.png').catch(() => {});
    console.error('server output:\n' + server.output);
    throw e;
  } finally {
    await browser.close().catch(() => {});
    await stopServer(server);
    fs.rmSync(fx.root, {recursive: true, force: true});
  }
}

// Quotes, AND, OR and a leading minus are plain words to the fused search: the page says so and
// offers the exact-words search, which stands beside the box, with the same text.
async function quotesOfferExactWords(page, shot) {
  const box = page.locator('#search-q');
  assert.equal(await page.locator('#search-form #search-kind button').count(), 2,
      'the choice of search stands beside the box');
  assert.deepEqual(await page.locator('#search-mode option').allTextContents(),
      ['Standard ranking', 'Intent-aware ranking', 'Automatic ranking'],
      'the ranking list holds rankings only');
  await searchAnswer(page, async () => {
    await box.fill('"tree lemon"');
    await box.press('Enter');
  }, (u) => u.pathname === '/unified-search' && u.searchParams.get('q') === '"tree lemon"');
  const note = page.locator('#search-syntax');
  await note.waitFor();
  assert.match(await note.textContent(), /^Best match reads quotes as plain words/);
  const fused = await names(page, '#search-results');
  assert.ok(fused.includes('balcony.txt') && fused.includes('market.txt'), 'any order: ' + fused);
  await shot('u01-search-quotes-1400.png', false);
  await searchAnswer(page, () => page.locator('#search-exact-offer').click(),
      (u) => u.pathname === '/search' && u.searchParams.get('q') === '"tree lemon"');
  await page.waitForURL(/mode=fulltext/);
  assert.equal(await box.inputValue(), '"tree lemon"', 'the same text');
  assert.equal(await note.isHidden(), true);
  assert.equal(
      await page.locator('#search-kind button[aria-pressed=true]').textContent(), 'Exact words');
  // "tree lemon" as a phrase is in neither note; "lemon tree" is in one.
  assert.equal(await page.locator('#search-results .result').count(), 0);

  const cases = [
    {typed: '"lemon tree"', what: 'quotes', offered: '"lemon tree"', found: ['balcony.txt']},
    {typed: 'lemon AND balcony', what: 'AND', offered: 'lemon AND balcony', found: ['balcony.txt']},
    {typed: 'kyoto OR market', what: 'OR', offered: 'kyoto OR market', found: ['balcony.txt', 'market.txt']},
    {typed: 'lemon -market', what: 'a leading minus', offered: 'lemon NOT market', found: ['balcony.txt']},
  ];
  for (const c of cases) {
    await searchAnswer(page, () => page.locator('#search-kind button', {hasText: 'Best match'}).click(),
        (u) => u.pathname === '/unified-search');
    await searchAnswer(page, async () => {
      await box.fill(c.typed);
      await box.press('Enter');
    }, (u) => u.pathname === '/unified-search' && u.searchParams.get('q') === c.typed);
    assert.match(await note.textContent(), new RegExp('reads ' + c.what + ' as plain words'), c.typed);
    await searchAnswer(page, () => page.locator('#search-exact-offer').click(),
        (u) => u.pathname === '/search' && u.searchParams.get('q') === c.offered);
    assert.equal(await page.locator('#search-error').textContent(), '', c.typed);
    assert.deepEqual(await names(page, '#search-results'), c.found, c.typed);
  }
  // Plain words raise no note.
  await searchAnswer(page, () => page.locator('#search-kind button', {hasText: 'Best match'}).click(),
      (u) => u.pathname === '/unified-search');
  await searchAnswer(page, async () => {
    await box.fill('lemon tree');
    await box.press('Enter');
  }, (u) => u.pathname === '/unified-search' && u.searchParams.get('q') === 'lemon tree');
  assert.equal(await note.isHidden(), true);
  await page.waitForURL((u) => !u.hash.includes('mode='));
}

// Every action of every card stays on one line inside the card, at each tile size.
async function assertCardsFit(page, box, label) {
  // The labels are fitted once the new layout has been measured.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const problems = await page.evaluate((sel) => {
    const out = [];
    for (const card of document.querySelectorAll(sel + ' .result')) {
      const c = card.getBoundingClientRect();
      const foot = card.querySelector('.foot');
      const kids = [...foot.children].filter((k) => k.offsetParent !== null);
      const tops = new Set(kids.map((k) => Math.round(k.getBoundingClientRect().top / 6)));
      if (tops.size > 1) out.push(card.getAttribute('aria-label') + ': actions on more than one line');
      for (const k of kids) {
        const r = k.getBoundingClientRect();
        if (r.right > c.right - 1 || r.left < c.left) out.push(card.getAttribute('aria-label') + ': ' + k.className + ' outside the card');
        if (k.scrollWidth > k.clientWidth + 1) out.push(card.getAttribute('aria-label') + ': ' + k.className + ' cut');
      }
      if (foot.scrollWidth > foot.clientWidth + 1) out.push(card.getAttribute('aria-label') + ': the line overflows');
    }
    return out;
  }, box);
  assert.deepEqual(problems, [], label);
}

async function cardActionsFitOnOneLine(page, server, shot) {
  await page.goto(server.page + '#/search?q=lisbon');
  await page.locator('#search-results[aria-busy=false] .result .more-btn').first().waitFor();
  for (const viewport of [WIDE, NARROW]) {
    await page.setViewportSize(viewport);
    // Narrow windows show two cards a row whatever the size (the size list is hidden there).
    for (const size of viewport === WIDE ? ['120', '170', '240', '340'] : ['170']) {
      if (viewport === WIDE) await page.locator('#view-search .tile-size').selectOption(size);
      await assertCardsFit(page, '#search-results', viewport.width + ' px, tile ' + size);
    }
    if (viewport === WIDE) await page.locator('#view-search .tile-size').selectOption('170');
    const card = page.locator('#search-results .result', {hasText: 'lisbon-tram.jpg'}).first();
    await card.locator('.copies-btn').waitFor();
    await card.screenshot({path: path.join(args.screenshots, `u02-result-card-${viewport.width}.png`)});
  }
  await page.setViewportSize(WIDE);
}

// A card is one tab stop: Tab goes from card to card, the arrow keys reach a card's actions.
async function cardIsOneTabStop(page) {
  const stops = await page.evaluate(() => [...document.querySelectorAll('#search-results .result')].map((card) =>
      [...card.querySelectorAll('a[href], button, input, select, [tabindex]')]
          .filter((n) => n.tabIndex >= 0 && !n.disabled && n.offsetParent !== null).length));
  assert.ok(stops.length > 3);
  assert.deepEqual([...new Set(stops)], [1], 'one tab stop a card');
  const cards = page.locator('#search-results .result');
  await cards.nth(0).locator('a.card-link').focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.result') ===
      document.querySelectorAll('#search-results .result')[1] && document.activeElement.matches('a.card-link')), true,
      'Tab goes to the next card');
  const photo = page.locator('#search-results .result', {hasText: 'lisbon-tram.jpg'}).first();
  await photo.locator('a.card-link').focus();
  const seen = [];
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('ArrowRight');
    seen.push(await page.evaluate(() => document.activeElement.className || document.activeElement.tagName));
  }
  assert.deepEqual(seen, ['coll-check', 'act why-toggle', 'act copies-btn', 'act more-btn']);
  await page.keyboard.press('Enter');
  const panel = photo.locator('.more-panel');
  await panel.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Correct');
  await page.keyboard.press('Escape');
  assert.equal(await panel.isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.className), 'act more-btn');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.matches('a.card-link')), true, 'Escape returns to the card');
  // The focused card's ring is plainly visible.
  const style = await photo.evaluate((n) => ({w: parseFloat(getComputedStyle(n).outlineWidth), s: getComputedStyle(n).outlineStyle}));
  assert.ok(style.s === 'solid' && style.w >= 3, JSON.stringify(style));
}

// Judging and "This is the file I wanted" belong to search results; collection and browse cards
// keep their selection and copies only.
async function judgingOnlyOnSearchResults(page, server, shot) {
  const photo = page.locator('#search-results .result', {hasText: 'lisbon-tram.jpg'}).first();
  await photo.locator('.more-btn').click();
  await photo.locator('.more-panel .quality-pick', {hasText: 'This is the file I wanted'}).waitFor();
  await photo.locator('.coll-fb[data-label=useful]').click();
  await photo.locator('.coll-fb-done', {hasText: 'Noted'}).waitFor();
  assert.equal(await photo.locator('.coll-fb[aria-pressed=true]').textContent(), 'Useful');
  await photo.screenshot({path: path.join(args.screenshots, 'u02b-result-judged-1400.png')});

  await page.goto(server.page + '#/collections/' + server.collection);
  const results = page.locator('#coll-results .result');
  await results.nth(1).waitFor();
  assert.equal(await page.locator('#coll-results .more-btn, #coll-results .coll-fb, #coll-results .quality-pick').count(), 0);
  assert.equal(await page.locator('#coll-results .coll-check').count(), 2, 'collection cards keep Select');
  await assertCardsFit(page, '#coll-results', 'collection');
  await shot('u04-collection-1400.png');
  await page.goto(server.page + '#/browse/year/2021');
  await page.locator('#tiles .tile').first().waitFor();
  assert.equal(await page.locator('#tiles .more-btn, #tiles .coll-fb, #tiles .quality-pick').count(), 0);
  const tileStops = await page.evaluate(() => [...document.querySelectorAll('#tiles .tile')].map((t) =>
      [...t.querySelectorAll('a[href], button')].filter((n) => n.tabIndex >= 0).length));
  assert.deepEqual([...new Set(tileStops)], [1], 'a browse card is one tab stop too');
}

// The skip link leads to the results, "/" to the search box (not while typing in a field), and
// Escape from a file's detail back to the card it was opened from.
async function skipLinkSlashAndEscape(page, server) {
  await page.goto(server.page + '#/search?q=lisbon');
  await page.reload();
  await page.locator('#search-results[aria-busy=false] .result').first().waitFor();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'skip-link');
  const skip = await page.locator('#skip-link').boundingBox();
  assert.ok(skip && skip.y >= 0 && skip.height > 10, 'the skip link shows when focused');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.matches('#search-results .result:first-child a.card-link')), true);

  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search-q');
  assert.equal(await page.locator('#search-q').inputValue(), 'lisbon', '"/" is not typed');
  await page.goto(server.page + '#/scan');
  await page.locator('#typed-path').focus();
  await page.keyboard.press('/');
  assert.equal(await page.locator('#typed-path').inputValue(), '/', '"/" types in a field');

  await page.goto(server.page + '#/search?q=lisbon');
  const third = page.locator('#search-results[aria-busy=false] .result').nth(2);
  await third.waitFor();
  const id = await third.getAttribute('data-file');
  await third.locator('a.card-link').focus();
  await page.keyboard.press('Enter');
  await page.waitForURL(/#\/file\/\d+$/);
  await page.locator('#file-facts').waitFor();
  await page.keyboard.press('Escape');
  await page.waitForURL(/#\/search\?q=lisbon$/);
  await page.waitForFunction((want) => {
    const a = document.activeElement;
    return a && a.matches('a.card-link') && a.closest('.result').dataset.file === want;
  }, id);
  const box = await third.boundingBox();
  await page.screenshot({path: path.join(args.screenshots, 'u05-focused-card-1400.png'),
    clip: {x: box.x - 12, y: box.y - 12, width: box.width + 24, height: box.height + 24}});
}

// The catalog's facts of one photo, and the label each is shown with.
const PHOTO_FACTS = [
  ['metadata', 'camera_model', 'Camera'], ['metadata', 'title', 'Description'],
  ['metadata', 'photo_width', 'Dimensions'], ['metadata', 'exif_orientation', 'Orientation'],
  ['metadata', 'iso', 'ISO'], ['metadata', 'focal_length_mm', 'Focal length'],
  ['metadata', 'exposure_time', 'Exposure'], ['metadata', 'gps_lat', 'Coordinates'],
  ['metadata', 'gps_altitude', 'Altitude'], ['file', 'modified_at', 'Modified'],
  ['file', 'size_bytes', 'Size'], ['file', 'mime_type', 'Type'],
];

async function photoFactsAllLabelled(page, server, ids, shot) {
  const id = ids['alfama-hill.jpg'];
  const {body} = await getJson(server.base + '/files/' + id);
  await page.goto(server.page + '#/file/' + id);
  await page.locator('#file-facts dt', {hasText: 'Camera'}).waitFor();
  const shown = Object.fromEntries(await page.evaluate(() =>
      [...document.querySelectorAll('#file-facts dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  for (const [part, column, label] of PHOTO_FACTS) {
    const value = body[part] && body[part][column];
    if (value === null || value === undefined || value === '') continue;
    assert.ok(shown[label], 'the stored ' + column + ' is shown as ' + label + ': ' + JSON.stringify(shown));
  }
  assert.equal(shown['Camera'], 'FUJIFILM X-T4');
  assert.equal(shown['Description'], 'Tram on the hill');
  assert.equal(shown['ISO'], '400');
  assert.equal(shown['Orientation'], 'Rotated 90° clockwise');
  assert.equal(shown['Altitude'], '120 m');
  await page.waitForFunction(() => {
    const img = document.querySelector('#stage img');
    return img && img.complete && img.naturalWidth > 0;
  });
  await shot('u03-photo-detail-1400.png');
}

// A video says that its facts are off; a file that could not be read says why and how to read it
// again, and its button chooses the folder for a scan that reads every file.
async function videoAndUnreadNotes(page, server, ids, archive) {
  await page.goto(server.page + '#/file/' + ids['street-walk.webm']);
  const note = page.locator('#file-reading');
  await note.waitFor();
  assert.match(await note.textContent(), /^Video facts are off\. Scans keep a frame of each video but do not read its length, picture size/);
  await page.screenshot({path: path.join(args.screenshots, 'u08-video-detail-1400.png')});
  await page.goto(server.page + '#/file/' + ids['broken.jpg']);
  await page.locator('#file-title', {hasText: 'broken.jpg'}).waitFor();
  await note.waitFor();
  assert.match(await note.textContent(), /could not read this file\. The reader said: image could not be decoded\.It is tried again when the file changes/);
  await page.screenshot({path: path.join(args.screenshots, 'u09-unread-detail-1400.png')});
  await page.locator('#file-rescan').click();
  await page.waitForURL(/#\/scan\?/);
  await page.locator('#chosen-path', {hasText: archive.archive}).waitFor();
  assert.equal(await page.locator('#opt-reextract').isChecked(), true);
  await page.locator('#opt-reextract').uncheck();
}

async function timeOutIsTriedAgain(page, ids) {
  await page.goto(page.url().replace(/#.*$/, '') + '#/file/' + ids['harbour-bells.mp3']);
  const note = page.locator('#file-reading');
  await note.waitFor();
  assert.match(await note.textContent(), /^Reading this file took too long and was stopped\. The reader said: Extraction timed out after 30s\.This does not mean the file is damaged.*The next scan of Archive tries it again by itself/);
}

async function timelineDayOfVideosShowsFrame(page, server, ids) {
  await page.goto(server.page + '#/timeline/2020/8');
  const day = page.locator('#timeline-days .tl-card').first();
  await day.waitFor();
  await page.waitForFunction(() => {
    const img = document.querySelector('#timeline-days .tl-card .tl-mosaic img');
    return img && img.complete && img.naturalWidth > 0;
  });
  assert.equal(await day.locator('.tl-mosaic img').getAttribute('src'), '/thumbnail/' + ids['street-walk.webm']);
}

async function browseBeforePick(page, server) {
  await page.goto(server.page + '#/search?q=zzzz%20qqqq&mode=fulltext');
  await page.locator('#search-results[aria-busy=false] .empty').waitFor();
  await page.locator('#nav a', {hasText: 'Browse'}).click();
  await page.locator('#tiles .empty', {hasText: 'Pick one of the'}).waitFor();
  const said = await page.locator('#live').textContent();
  assert.doesNotMatch(said, /Nothing matches/);
  assert.match(said, /^Browse by year: Pick one of the/);
}

async function scanCountsUnreadFiles(page, server, shot) {
  await page.goto(server.page + '#/scan');
  const link = page.locator('#after-scan-unread');
  await link.waitFor();
  // The decoding failure at least; the time-out too where the server counts time-outs.
  const count = /^See the (\d) files? not read$/.exec(await link.textContent());
  assert.ok(count && (count[1] === '1' || count[1] === '2'), await link.textContent());
  assert.match(await page.locator('#counters').innerText(), new RegExp(count[1] + '\\s+Not read'));
  await page.locator('#scans a', {hasText: count[1] + ' not read'}).first().waitFor();
  await link.click();
  await page.waitForURL(/#\/unread$/);
  await page.locator('#unread-tiles[aria-busy=false] .tile').first().waitFor();
  assert.deepEqual((await page.locator('#unread-tiles .tile .fn').allTextContents()).sort(),
      ['broken.jpg', 'harbour-bells.mp3'], 'time-outs are listed too');
  assert.match(await page.locator('#unread-lead').textContent(), /^2 files were not read, 1 of them because reading took too long/);
  await shot('u07-files-not-read-1400.png');
}

// At 400 px the sections fold into a menu button and no page is wider than the window.
async function narrowWindow(page, server, ids, shot) {
  await page.setViewportSize(NARROW);
  await page.goto(server.page + '#/search?q=%22lemon%20tree%22');
  await page.locator('#search-results[aria-busy=false] .result').first().waitFor();
  await page.locator('#search-syntax').waitFor();
  const header = await page.locator('header.topbar').boundingBox();
  assert.ok(header.height <= 130, 'the header takes ' + header.height + ' px');
  assert.equal(await page.locator('#nav').isHidden(), true);
  await shot('u01-search-quotes-400.png', false);
  await page.locator('#menu-toggle').click();
  await page.locator('#nav a', {hasText: 'Duplicates'}).waitFor();
  await page.locator('#nav a', {hasText: 'Duplicates'}).click();
  await page.waitForURL(/#\/duplicates$/);
  assert.equal(await page.locator('#nav').isHidden(), true, 'the menu folds after a pick');

  const views = ['#/overview', '#/search?q=lisbon', '#/browse/year/2021', '#/timeline/2021/7',
    '#/events', '#/people', '#/duplicates', '#/collections/' + server.collection, '#/repositories',
    '#/scan', '#/quality', '#/unread', '#/file/' + ids['alfama-hill.jpg'], '#/file/' + ids['postcards.zip']];
  for (const hash of views) {
    await page.goto(server.page + hash);
    await page.waitForFunction(() => ![...document.querySelectorAll('[aria-busy=true]')].length);
    await page.waitForTimeout(300);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= NARROW.width, hash + ' is ' + width + ' px wide');
    if (hash.startsWith('#/collections')) await shot('u04-collection-400.png');
    if (hash === '#/file/' + ids['alfama-hill.jpg']) await shot('u03-photo-detail-400.png');
  }
  // The twelve members keep their numbers whole.
  const list = page.locator('#archive-members');
  await list.waitFor();
  assert.equal(await list.locator('li').count(), 12);
  const pad = await list.evaluate((n) => parseFloat(getComputedStyle(n).paddingLeft));
  const digits = await list.evaluate((n) => {
    const probe = document.createElement('span');
    probe.textContent = '12.';
    n.append(probe);
    const w = probe.getBoundingClientRect().width;
    probe.remove();
    return w;
  });
  assert.ok(pad > digits + 4, 'room for "12." (' + pad + ' px for ' + digits + ' px)');
  // "Why this matched" fits its card.
  await page.goto(server.page + '#/search?q=lisbon');
  await page.locator('#search-results[aria-busy=false] .result .why-toggle').first().waitFor();
  await assertCardsFit(page, '#search-results', 'narrow search');
  const photo = page.locator('#search-results .result', {hasText: 'lisbon-tram.jpg'}).first();
  await photo.locator('.why-toggle').click();
  await photo.locator('.why .reasons li').first().waitFor();
  const cut = await photo.evaluate((card) => [...card.querySelectorAll('.why *')]
      .filter((n) => n.scrollWidth > n.clientWidth + 1 || n.getBoundingClientRect().right > card.getBoundingClientRect().right)
      .map((n) => n.className + ': ' + n.textContent.slice(0, 40)));
  assert.deepEqual(cut, [], 'the reasons are not cut');
  await shot('u06-reasons-400.png', false);
}

main(async () => {
  await run();
  return 'usability ok';
}, WHOLE_RUN_MS);
