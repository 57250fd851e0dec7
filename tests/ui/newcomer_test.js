// Drives the page in headless Chromium the way a newcomer meets it: the start-up notice and the
// health badge, choosing a folder by typing or double-clicking, a grid at 2,560 and 400 px with its
// tile sizes, copies shown as one card, places and folders as trees, a file's detail with every
// stored fact, walking the list from the detail and coming back to the same place, stand-ins while
// previews load, the preview job's one line, a renamed drive, and the search page's type chips,
// type terms, every term of the tips and image search without its model. Screenshots go into the
// folder given by --screenshots.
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
  makeArchive,
  getJson,
  startServer,
  scanFolder,
  stopServer,
  launchBrowser,
  main,
} = require('./fixture.js');

const args = parseArgs(process.argv.slice(2));
const WHOLE_RUN_MS = 290000;

function run(cmd, argv) { execFileSync(cmd, argv, {stdio: ['ignore', 'ignore', 'pipe']}); }
function setTime(file, iso) {
  const t = new Date(iso);
  fs.utimesSync(file, t, t);
}

// Beside the sample archive: a tagged song and a text file of 2026, a ZIP, photos of Paris with
// an ISO, and a folder of 40 pictures to fill a grid.
function addNewcomerFiles(archive) {
  const extra = path.join(archive.archive, 'Extra');
  const grid = path.join(archive.archive, 'Grid');
  fs.mkdirSync(extra, {recursive: true});
  fs.mkdirSync(grid, {recursive: true});
  const f = {
    song: path.join(extra, 'harbour-song.mp3'),
    text: path.join(extra, 'packing-list.txt'),
    zip: path.join(extra, 'tickets.zip'),
    paris: path.join(extra, 'paris-gare.jpg'),
  };
  run('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=5', '-ac', '1', '-b:a',
    '64k', '-metadata', 'title=Harbour Song', '-metadata', 'artist=Ana Lima', '-metadata',
    'album=Tides', '-metadata', 'date=2026', '-metadata', 'genre=Fado', f.song
  ]);
  fs.writeFileSync(f.text, 'Packing list\nPassport\nTram tickets\nRaincoat\n');
  // The one document among the pictures named "frame".
  fs.writeFileSync(path.join(extra, 'frame-list.txt'), 'Which frames to print.\n');
  execFileSync('python3', [
    '-c',
    'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], "w")\n' +
        'z.writestr("boarding-pass.pdf", "x")\nz.writestr("hotel.txt", "y")\nz.close()',
    f.zip
  ]);
  run('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0x3366aa:s=640x480', '-frames:v', '1',
    f.paris
  ]);
  run('exiv2', [
    '-Mset Exif.Image.Make Canon', '-Mset Exif.Image.Model EOS R6',
    '-Mset Exif.Photo.ISOSpeedRatings 800', '-Mset Exif.GPSInfo.GPSLatitudeRef N',
    '-Mset Exif.GPSInfo.GPSLatitude 48/1 50/1 3960/100', '-Mset Exif.GPSInfo.GPSLongitudeRef E',
    '-Mset Exif.GPSInfo.GPSLongitude 2/1 22/1 2760/100', f.paris
  ]);
  for (let i = 1; i <= 40; i++) {
    const hue = (i * 37) % 360;
    const file = path.join(grid, `frame-${String(i).padStart(2, '0')}.jpg`);
    run('ffmpeg', [
      '-v', 'error', '-y', '-f', 'lavfi', '-i',
      `color=c=0x${((hue * 4567) & 0xffffff).toString(16).padStart(6, '0')}:s=320x240`,
      '-frames:v', '1', file
    ]);
    setTime(file, '2024-05-01T10:00:00Z');
  }
  for (const file of [f.song, f.text, f.zip, f.paris]) setTime(file, '2026-03-01T12:00:00Z');
  return {grid, extra, files: f};
}

async function textOf(page, selector) {
  return (await page.locator(selector).first().textContent()).trim();
}

async function run_() {
  const {chromium} = loadPlaywright(args.playwright);
  fs.mkdirSync(args.screenshots, {recursive: true});
  const fx = makeHome('lumatrove-ui-newcomer-');
  const archive = makeArchive(fx.home);
  const extra = addNewcomerFiles(archive);
  const server = await startServer(args.lumatrove, fx);
  const browser = await launchBrowser(chromium, args.chromium);
  let page = null;
  const shot = (name, full = true) =>
      page.screenshot({path: path.join(args.screenshots, name), fullPage: full});
  try {
    const context =
        await browser.newContext({viewport: {width: 1280, height: 900}, locale: 'en-US'});
    page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));

    await page.goto(server.page);
    await noticeDismissedForGood(page, server);
    await chooseAFolder(page, archive, shot);
    await scanFolder(server, archive.backup);
    await noticeGoesOnceItNoLongerHolds(page);
    await renamedDriveIsNamed(page, server);

    const ids = await fileIds(server);
    await wideAndNarrowGrid(page, server, shot);
    await backKeepsThePlaceAndWalks(page, shot);
    await copiesAreOneCard(page, shot);
    await placesAndFolders(page, archive, shot);
    await detailShowsWhatIsStored(page, server, ids, shot);
    await standInsWhileLoading(page, server, ids);
    await previewJobLine(page, server, shot);
    await searchTypes(page, shot);
    await termTips(page, shot);
    await imageSearchWithoutModel(page, server, shot);
    assert.deepEqual(pageErrors, [], 'the page threw errors');
  } catch (e) {
    if (page) await shot('n-failure.png').catch(() => {});
    console.error('server output:\n' + server.output);
    throw e;
  } finally {
    await browser.close().catch(() => {});
    await stopServer(server);
    fs.rmSync(fx.root, {recursive: true, force: true});
  }
}

async function fileIds(server) {
  const {body} = await getJson(server.base + '/browse/facets?dimension=type');
  const out = {};
  for (const t of body.facets) {
    const page = await getJson(
        server.base + '/browse/files?dimension=type&value=' + t.value + '&limit=200');
    for (const r of page.body.results) out[r.filename] = r.file_id;
  }
  return out;
}

// The new catalog's notice can be dismissed for good; the badge still opens it.
async function noticeDismissedForGood(page, server) {
  await page.locator('#warnings', {hasText: 'database did not exist and was created empty'})
      .waitFor();
  assert.equal(await textOf(page, '#health-text'), 'Ready, 1 notice');
  await page.locator('#warnings button', {hasText: "Don't show again"}).click();
  await page.locator('#warnings').waitFor({state: 'hidden'});
  await page.reload();
  await page.locator('#health-text', {hasText: 'Ready, 1 notice'}).waitFor();
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#warnings').isHidden(), true, 'dismissed for good');
  await page.locator('#health').click();
  await page.locator('#warnings', {hasText: 'created empty'}).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'warnings');
  assert.equal(await page.locator('#warnings button', {hasText: "Don't show again"}).count(), 0);
  await page.locator('#dismiss-warnings').click();
  await page.locator('#warnings').waitFor({state: 'hidden'});
}

// A typed path and Enter choose the folder and Start names it; a path that cannot be opened
// clears the choice; a double-click chooses a folder from the list.
async function chooseAFolder(page, archive, shot) {
  const typed = page.locator('#typed-path');
  await typed.fill(archive.archive);
  await typed.press('Enter');
  await page.locator('#chosen-path', {hasText: archive.archive}).waitFor();
  assert.equal(await textOf(page, '#start'), 'Start scan of “Archive”');
  await typed.fill(path.join(archive.archive, 'no such folder'));
  await typed.press('Enter');
  await page.locator('#picker-error', {hasText: 'does not exist'}).waitFor();
  assert.equal(await textOf(page, '#chosen-path'), 'No folder chosen yet');
  assert.equal(await page.locator('#start').isDisabled(), true, 'a failed choice disarms Start');
  assert.equal(await textOf(page, '#start'), 'Start scan');
  // Double-clicking a folder of the listing chooses it, not one of its children.
  await typed.fill(path.dirname(archive.archive));
  await page.locator('#typed button[type=submit]').click();
  await page.getByRole('button', {name: 'Open folder Archive'}).dblclick();
  await page.locator('#chosen-path', {hasText: archive.archive}).waitFor();
  await page.waitForTimeout(500);
  assert.equal(await textOf(page, '#chosen-path'), archive.archive);
  await shot('n01-chosen.png');
  await page.locator('#start').click();
  await page.locator('#progress-badge', {hasText: 'Complete'}).waitFor({timeout: 90000});
}

async function noticeGoesOnceItNoLongerHolds(page) {
  await page.locator('#health-text', {hasText: 'Server ready'}).waitFor({timeout: 15000});
  await page.locator('#health').click();
  await page.waitForTimeout(200);
  assert.equal(await page.locator('#warnings').isHidden(), true, 'nothing left to show');
}

// Recent scans name the drive by its current name.
async function renamedDriveIsNamed(page, server) {
  const {body} = await getJson(server.base + '/repositories');
  const backup = body.repositories.find((r) => /Backup$/.test(r.root_path));
  const patched = await getJson(server.base + '/repositories/' + backup.repository_id, {
    method: 'PATCH',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({display_name: 'Travel disk'})
  });
  assert.equal(patched.status, 200);
  await page.goto(page.url().split('#')[0] + '#/overview');
  await page.locator('#overview-body .stat').first().waitFor();
  await page.locator('#nav a', {hasText: 'Scan'}).click();
  await page.locator('#scans .where', {hasText: 'Travel disk'}).waitFor();
}

// The same grid at 2,560 and at 400 px: the wide one uses the width, the size control changes
// how many pictures a row holds.
async function wideAndNarrowGrid(page, server, shot) {
  const columns = () => page.evaluate(() => {
    const lefts = new Set([...document.querySelectorAll('#tiles > .tile')].map((t) => Math.round(t.getBoundingClientRect().left)));
    return lefts.size;
  });
  await page.setViewportSize({width: 2560, height: 1300});
  await page.goto(server.page + '#/browse/year/2024');
  await page.locator('#tiles .tile').nth(39).waitFor();
  await page.locator('.tile-size').first().selectOption('170');
  const medium = await columns();
  assert.ok(medium >= 10, 'a 2,560 px window holds many columns, got ' + medium);
  await shot('n02-grid-2560.png', false);
  await page.locator('.tile-size').first().selectOption('340');
  const large = await columns();
  assert.ok(large < medium, `larger pictures, fewer columns (${large} < ${medium})`);
  await page.reload();
  await page.locator('#tiles .tile').first().waitFor();
  assert.equal(await page.locator('.tile-size').first().inputValue(), '340', 'the size is kept');
  await page.locator('.tile-size').first().selectOption('170');
  await page.setViewportSize({width: 400, height: 800});
  await page.waitForTimeout(200);
  assert.equal(await columns(), 2, 'two columns at 400 px');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(overflow <= 400, 'nothing sticks out sideways at 400 px: ' + overflow);
  await shot('n03-grid-400.png', false);
  await page.setViewportSize({width: 1280, height: 700});
}

// Back returns to the grid at its scroll position; from the detail, arrows walk the grid and
// Escape goes back.
async function backKeepsThePlaceAndWalks(page, shot) {
  await page.goto(page.url().split('#')[0] + '#/browse/year/2024');
  await page.locator('#tiles .tile').nth(39).waitFor();
  const tile = page.locator('#tiles .tile', {hasText: 'frame-30.jpg'});
  await tile.scrollIntoViewIfNeeded();
  const before = await page.evaluate(() => window.scrollY);
  assert.ok(before > 200, 'the grid was scrolled');
  await tile.locator('a').click();
  await page.locator('#file-title', {hasText: 'frame-30.jpg'}).waitFor();
  assert.equal(await textOf(page, '#file-pos'), '30 of 40');
  await page.keyboard.press('ArrowRight');
  await page.locator('#file-title', {hasText: 'frame-31.jpg'}).waitFor();
  await page.locator('#file-next').click();
  await page.locator('#file-title', {hasText: 'frame-32.jpg'}).waitFor();
  await page.keyboard.press('ArrowLeft');
  await page.locator('#file-title', {hasText: 'frame-31.jpg'}).waitFor();
  await shot('n04-walk.png');
  await page.keyboard.press('Escape');
  await page.locator('#bucket-title', {hasText: '2024'}).waitFor();
  await page.waitForFunction((y) => Math.abs(window.scrollY - y) < 5, before);
  // The browser's own Back after Back lands on the same place too.
  await tile.locator('a').click();
  await page.locator('#file-title', {hasText: 'frame-30.jpg'}).waitFor();
  await page.locator('#file-back').click();
  await page.waitForFunction((y) => Math.abs(window.scrollY - y) < 5, before);
  // The last file has no next one.
  await page.locator('#tiles .tile', {hasText: 'frame-40.jpg'}).locator('a').click();
  await page.locator('#file-title', {hasText: 'frame-40.jpg'}).waitFor();
  assert.equal(await page.locator('#file-next').isDisabled(), true);
}

async function copiesAreOneCard(page, shot) {
  await page.goto(page.url().split('#')[0] + '#/browse/year/2021');
  await page.locator('#bucket-title', {hasText: /^2021$/}).waitFor();
  await page.locator('#tiles .tile', {hasText: 'itinerary.pdf'}).waitFor();
  assert.deepEqual(
      await page.locator('#tiles .tile .fn').allTextContents(), ['itinerary.pdf', 'lisbon-tram.jpg']);
  assert.match(await textOf(page, '#browse-range'), /the counts include every copy/);
  const mark = page.locator('#tiles .tile', {hasText: 'lisbon-tram.jpg'}).locator('.copies-btn');
  assert.equal(await mark.textContent(), '2 copies');
  await mark.click();
  const panel = page.locator('.copies-panel');
  await panel.locator('.member').nth(1).waitFor();
  assert.match(await panel.innerText(), /lisbon-tram copy\.jpg[\s\S]*Travel disk/);
  await shot('n05-copies.png');
  await mark.click();
  await panel.waitFor({state: 'detached'});
}

async function placesAndFolders(page, archive, shot) {
  await page.goto(page.url().split('#')[0] + '#/browse/location');
  await page.locator('#facets summary', {hasText: /^Portugal\s*3$/}).waitFor();
  await page.locator('#facets summary', {hasText: /^France\s*1$/}).waitFor();
  await shot('n06-places.png');
  await page.goto(page.url().split('#')[0] + '#/browse/folder');
  const photos = path.join(archive.archive, 'Photos');
  const link = page.locator('#facets a[title="' + photos + '"]');
  await link.waitFor();
  // The tree shows the path down to the archive once, then the folders below it by name.
  assert.equal((await link.locator('.fl').textContent()), 'Photos');
  // Folders that hold only one folder fold into one row with their full path.
  await page.locator('#facets a .fl', {hasText: path.dirname(archive.archive)}).first().waitFor();
  await link.click();
  await page.locator('#bucket-crumbs [aria-current=location]', {hasText: 'Photos'}).waitFor();
  await page.locator('#bucket-crumbs a', {hasText: 'Archive'}).click();
  await page.waitForURL(/scope=tree/);
  await page.locator('#tiles .tile', {hasText: 'itinerary.pdf'}).waitFor();
  await shot('n07-folders.png');
}

async function detailShowsWhatIsStored(page, server, ids, shot) {
  const base = page.url().split('#')[0];
  await page.goto(base + '#/file/' + ids['harbour-song.mp3']);
  await page.locator('#file-title', {hasText: 'harbour-song.mp3'}).waitFor();
  const facts = page.locator('#file-facts');
  await facts.waitFor();
  const song = await facts.innerText();
  assert.match(song, /Title\s+Harbour Song/);
  assert.match(song, /Artist\s+Ana Lima/);
  assert.match(song, /Album\s+Tides/);
  assert.match(song, /Year\s+2026/);
  assert.match(song, /Genre\s+Fado/);
  assert.doesNotMatch(song, /Author/);
  await page.goto(base + '#/file/' + ids['paris-gare.jpg']);
  await page.locator('#file-title', {hasText: 'paris-gare.jpg'}).waitFor();
  await page.locator('#file-facts', {hasText: 'ISO'}).waitFor();
  await page.locator('#file-place').waitFor();
  assert.match(await page.locator('#file-facts').innerText(), /ISO\s+800/);
  const place = await textOf(page, '#file-place');
  assert.match(place, /Paris/, 'the place line names the city: ' + place);
  assert.match(place, /France/);
  await page.goto(base + '#/file/' + ids['tickets.zip']);
  await page.locator('#archive-members li').nth(1).waitFor();
  assert.deepEqual(
      await page.locator('#archive-members li').allTextContents(), ['boarding-pass.pdf', 'hotel.txt']);
  await page.goto(base + '#/file/' + ids['packing-list.txt']);
  await page.locator('#opening-text').waitFor();
  assert.match(await textOf(page, '#opening-text'), /^Packing list\nPassport\nTram tickets/);
  await shot('n08-text-detail.png');
}

// The large preview and the spectrogram are held back; meanwhile the stage shows the thumbnail
// and a note, and the spectrogram a moving placeholder.
async function standInsWhileLoading(page, server, ids) {
  let release;
  const held = new Promise((r) => release = r);
  await page.route('**/preview/large/*', async (route) => {
    await held;
    return route.continue();
  });
  await page.goto(page.url().split('#')[0] + '#/file/' + ids['lisbon-tram.jpg']);
  await page.locator('#stage-loading', {hasText: 'Loading the large preview'}).waitFor();
  assert.match(
      await page.locator('#stage').evaluate((n) => n.style.background), /thumbnail\/\d+/);
  release();
  await page.locator('#stage-loading').waitFor({state: 'detached'});
  await page.waitForFunction(() => {
    const img = document.querySelector('#stage img');
    return img && img.complete && img.naturalWidth > 0 && img.style.opacity === '';
  });
  await page.unroute('**/preview/large/*');

  let go;
  const made = new Promise((r) => go = r);
  await page.route('**/spectrogram/*', async (route) => {
    if (route.request().method() === 'POST') await made;
    return route.continue();
  });
  await page.goto(page.url().split('#')[0] + '#/file/' + ids['harbour-song.mp3']);
  await page.locator('#make-spectrogram').click();
  await page.locator('#spectrogram-wait', {hasText: 'first time takes a few seconds'}).waitFor();
  await page.locator('.spectro .spectro-wait').waitFor();
  go();
  await page.waitForFunction(() => {
    const img = document.querySelector('#spectrogram');
    return img && img.complete && img.naturalWidth > 0;
  }, null, {timeout: STEP_MS});
  await page.locator('.spectro .spectro-wait').waitFor({state: 'detached'});
  await page.unroute('**/spectrogram/*');
}

// One plain line per job that says why files were passed over; Repairs stays open.
async function previewJobLine(page, server, shot) {
  await page.goto(page.url().split('#')[0] + '#/overview');
  await page.locator('#job-summary').waitFor();
  await page.locator('.repairs summary').click();
  await page.locator('#job-generate').click();
  await page.locator('#job-badge', {hasText: 'Finished'}).waitFor();
  const line = await textOf(page, '#job-summary');
  assert.match(line, /^Finished: \d+ files looked at .*— \d+ previews? made/);
  assert.doesNotMatch(await page.locator('#job').innerText(), /No enrichment job|processed, .* succeeded/);
  assert.equal(await page.locator('.repairs').getAttribute('open'), '', 'Repairs stays open');
  // A job whose files were on a drive that is not connected says so.
  const real = await page.evaluate(() => fetch('/enrichment/preview/status').then((r) => r.json()));
  await page.route('**/enrichment/preview/status', (route) => route.fulfill({
    status: 200,
    contentType: 'application/json',
    body: JSON.stringify({...real, processed: 68, succeeded: 0, skipped: 0, offline: 68, failed: 0})
  }));
  await page.locator('#nav a[data-view=search]').click();
  await page.locator('#nav a', {hasText: 'Overview'}).click();
  await page.locator('#job-summary', {hasText: '68 passed over because their drive is not connected'})
      .waitFor();
  await shot('n09-preview-job.png');
  await page.unroute('**/enrichment/preview/status');
}

// Type chips read on until a full page of the type, a type term alone lists that type, and a date
// term beside a type keeps to the type.
async function searchTypes(page, shot) {
  const box = page.locator('#search-q');
  await box.fill('frame');
  await box.press('Enter');
  await page.locator('#search-status', {hasText: /^Results 1–24 of 4\d\./}).waitFor();
  await page.locator('#search-types .chip[aria-pressed=true]', {hasText: 'All types'}).waitFor();
  assert.equal(await page.locator('#search-categories').isHidden(), true, 'one row of chips');
  const asked = [];
  const listen = (r) => {
    if (r.url().includes('/unified-search?')) asked.push(new URL(r.url()).searchParams.get('offset'));
  };
  page.on('request', listen);
  // One document among 40 pictures named "frame": the page reads every page of results for it.
  await page.locator('#search-types .chip', {hasText: 'Documents'}).click();
  await page.locator('#search-status', {hasText: /^1 result of the chosen types among results 1–(\d+) of \1 \(looked through 2 pages of results\)\./})
      .waitFor();
  assert.deepEqual(await page.locator('#search-results .result .fn').allTextContents(), ['frame-list.txt']);
  assert.deepEqual(asked.slice(-2), ['0', '24'], 'the page asked for the second page itself');
  page.off('request', listen);
  await shot('n10a-type-walk.png');
  await box.fill('lisbon type:image');
  await box.press('Enter');
  await page.locator('#search-status', {hasText: /result.* of the chosen types among results 1–\d+ of \d+/})
      .waitFor();
  await box.fill('');
  await box.fill('year:2026 type:audio');
  await box.press('Enter');
  await page.locator('#search-status', {hasText: '1 file matches the terms.'}).waitFor();
  assert.deepEqual(
      await page.locator('#search-results .result .fn').allTextContents(), ['harbour-song.mp3']);
  await box.fill('type:audio');
  await box.press('Enter');
  await page.locator('#search-status', {hasText: /^Files 1–2 of 2 of the type audio\./}).waitFor();
  assert.deepEqual(
      (await page.locator('#search-results .result .fn').allTextContents()).sort(),
      ['harbour-bells.mp3', 'harbour-song.mp3']);
  await shot('n10-type-listing.png');
}

// Every term of the tips searches something, so each is offered as a button; event: is a term
// like the others.
async function termTips(page, shot) {
  const box = page.locator('#search-q');
  await box.fill('');
  await box.press('Enter');
  const tips = page.locator('#search-tips');
  await tips.waitFor();
  assert.equal(await tips.locator('dt code').count(), 0, 'every term is offered as a button');
  await tips.locator('dt button', {hasText: 'event:'}).click();
  await page.locator('#search-terms .term-chip', {hasText: 'Event: Lisbon 2021'}).waitFor();
  assert.doesNotMatch(await page.locator('#search-hints').textContent(), /not available/);
  await shot('n11-event-term.png');
}

// Without the model's files the page says what is missing and where it goes; similar: says that
// image search is off.
async function imageSearchWithoutModel(page, server, shot) {
  const {body: st} = await getJson(server.base + '/status');
  await page.goto(page.url().split('#')[0] + '#/scan');
  const vision = page.locator('#t-vision-state');
  await vision.waitFor();
  if (st.vision_download && st.vision_download.missing && st.vision_download.missing.length) {
    await page.locator('#t-vision-state', {hasText: 'the weights file'}).waitFor();
    assert.match(await vision.textContent(), /the tokenizer file/);
    assert.match(await vision.textContent(), new RegExp(st.vision_download.target_dir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    assert.match(await vision.textContent(), /--vision on to download them/);
  }
  const box = page.locator('#search-q');
  await box.fill('similar:lisbon-tram.jpg');
  await box.press('Enter');
  await page.locator('#search-results .empty', {hasText: 'Image search is off'}).waitFor();
  await shot('n12-similar-off.png');
  // A server whose model failed to load shows a plain notice, opened from the badge.
  const health = (await getJson(server.base + '/health')).body;
  await page.route('**/health', (route) => route.fulfill({
    status: 200,
    contentType: 'application/json',
    body: JSON.stringify({
      ...health,
      status: 'ready_with_warnings',
      vision: {...health.vision, enabled: true, state: 'failed', error: 'Provider load failed: safetensors=not-checked; cache_dir=/x'},
    })
  }));
  await page.reload();
  await page.locator('#health-text', {hasText: 'Ready, 1 notice'}).waitFor();
  await page.locator('#health').click();
  const notice = page.locator('#warnings', {hasText: 'Image search could not start.'});
  await notice.waitFor();
  assert.match(await notice.innerText(), /weights file/);
  assert.match(await notice.innerText(), /The loader said: Provider load failed/);
  await shot('n13-vision-notice.png');
  await page.unroute('**/health');
}

main(async () => {
  await run_();
  return 'newcomer page ok';
}, WHOLE_RUN_MS);
