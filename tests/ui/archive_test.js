// Drives the archive screens of the page in headless Chromium over two scanned folders: the
// overview, browsing by year and by place, a photo's detail with its copies, playing and seeking
// an audio file, the duplicates workspace, editing a repository and the preview job, then the
// wording of every kind of failure. Screenshots go into the folder given by --screenshots.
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
  getJson,
  startServer,
  stopServer,
  launchBrowser,
  main,
} = require('./fixture.js');

const args = parseArgs(process.argv.slice(2));
const WHOLE_RUN_MS = 280000;

async function scanFolder(server, folder) {
  const started =
      await getJson(server.base + '/scan', {method: 'POST', body: JSON.stringify({path: folder})});
  assert.equal(started.status, 200, 'POST /scan: ' + JSON.stringify(started.body));
  const deadline = Date.now() + 90000;
  for (;;) {
    const {body} = await getJson(server.base + '/status');
    if (body.state !== 'running') {
      assert.equal(body.state, 'complete', 'scan of ' + folder + ': ' + JSON.stringify(body));
      return;
    }
    if (Date.now() > deadline) throw new Error('the scan of ' + folder + ' did not end');
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function fileIdOf(server, name) {
  const {body} =
      await getJson(server.base + '/browse/files?dimension=type&value=' + name.type + '&limit=200');
  const row = body.results.find((r) => r.filename === name.filename);
  assert.ok(row, name.filename + ' is catalogued');
  return row.file_id;
}

async function textOf(page, selector) {
  return (await page.locator(selector).first().textContent()).trim();
}

// The image shown inside `selector` has loaded and came from an address matching `src`.
async function imageLoaded(page, selector, src) {
  const img = page.locator(selector + ' img').first();
  await img.waitFor();
  await page.waitForFunction(
      (el) => el.complete && el.naturalWidth > 0, await img.elementHandle(), {timeout: STEP_MS});
  assert.match(await img.getAttribute('src'), src);
}

async function run() {
  const {chromium} = loadPlaywright(args.playwright);
  fs.mkdirSync(args.screenshots, {recursive: true});
  const fx = makeHome('lumatrove-ui-archive-');
  const archive = makeArchive(fx.home);
  const server = await startServer(args.lumatrove, fx);
  server.archive = archive;
  const browser = await launchBrowser(chromium, args.chromium);
  let page = null;
  const shot = (name) => page.screenshot({path: path.join(args.screenshots, name), fullPage: true});
  try {
    await scanFolder(server, archive.archive);
    await scanFolder(server, archive.backup);
    const ids = {
      photo: await fileIdOf(server, {type: 'image', filename: 'lisbon-tram.jpg'}),
      audio: await fileIdOf(server, {type: 'audio', filename: 'harbour-bells.mp3'}),
    };

    const context =
        await browser.newContext({viewport: {width: 1280, height: 900}, locale: 'en-US'});
    page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const pageErrors = [];
    const foreign = [];
    const media = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    page.on('request', (r) => {
      const url = r.url();
      if (!url.startsWith(server.base + '/') && !url.startsWith('data:')) foreign.push(url);
    });
    page.on('response', (r) => {
      if (new URL(r.url()).pathname.startsWith('/media/')) {
        media.push({status: r.status(), range: r.request().headers()['range'] || null});
      }
    });

    await overviewShowsTheArchive(page, server);
    await shot('a01-overview.png');
    await browseByYear(page);
    await shot('a02-browse-year.png');
    await pagingFollowsOffsets(page);
    await browseByPlace(page);
    await shot('a03-browse-place.png');
    await photoDetail(page, ids.photo, shot);
    await previewFallsBack(page, ids.photo);
    await playAndSeek(page, ids.audio, media);
    await shot('a05-audio-player.png');
    await duplicatesWorkspace(page, server);
    await shot('a06-duplicates.png');
    await renameRepository(page, server, shot);
    await shot('a08-repositories.png');
    await offlineCopy(page, server);
    await shot('a08b-offline-copy.png');
    await previewJob(page, server);
    await shot('a09-preview-job.png');
    await page.setViewportSize({width: 390, height: 844});
    await page.goto(server.page + '#/file/' + ids.photo);
    await page.locator('#file-facts').waitFor();
    await shot('a10-narrow-detail.png');
    await page.setViewportSize({width: 1280, height: 900});
    await failuresAreWorded(page, server, ids, shot);

    assert.deepEqual(pageErrors, [], 'the page threw errors');
    assert.deepEqual(foreign, [], 'the page asked for resources outside the server');
  } catch (e) {
    if (page) await shot('a-failure.png').catch(() => {});
    console.error('server output:\n' + server.output);
    throw e;
  } finally {
    await browser.close().catch(() => {});
    await stopServer(server);
    fs.rmSync(fx.root, {recursive: true, force: true});
  }
}

async function overviewShowsTheArchive(page, server) {
  await page.goto(server.page);
  await page.locator('#nav a', {hasText: 'Overview'}).click();
  assert.match(page.url(), /#\/overview$/);
  assert.equal(await page.locator('#nav a[aria-current=page]').textContent(), 'Overview');
  const stats = page.locator('#overview-body .stat');
  await stats.first().waitFor();
  const [files, size, repos, unsupported] = await stats.allInnerTexts();
  assert.equal(files, '6\nFiles');
  assert.match(size, /^\d+ KB\nIn total$/);
  assert.equal(repos, '2\nRepositories');
  assert.equal(unsupported, '0\nFiles of unsupported types');
  assert.match(
      await page.locator('a.bar-row', {hasText: 'Images'}).innerText(), /Images\s+3 · [\d.]+ KB/);
  await page.locator('.repo-line', {hasText: 'Backup'}).waitFor();
  await page.locator('.bar-row', {hasText: 'Canon EOS R6'}).waitFor();
  assert.equal(await page.title(), 'Overview · Lumatrove');
}

async function browseByYear(page) {
  await page.getByRole('link', {name: '2021: 3 files'}).click();
  assert.match(page.url(), /#\/browse\/year\/2021$/);
  await page.locator('#bucket-title', {hasText: /^2021$/}).waitFor();
  await page.locator('#facets a[aria-current=true]', {hasText: '2021'}).waitFor();
  const tiles = page.locator('#tiles .tile');
  await tiles.first().waitFor();
  // The photo and its copy on the backup drive are one card, marked with its copies.
  assert.deepEqual(
      await page.locator('#tiles .tile .fn').allTextContents(), ['itinerary.pdf', 'lisbon-tram.jpg']);
  assert.equal(
      await page.locator('#tiles .tile:has-text("lisbon-tram.jpg") .copies-btn').textContent(),
      '2 copies');
  await imageLoaded(page, '#tiles .tile:has-text("lisbon-tram.jpg") .thumb', /^\/thumbnail\/\d+$/);
  assert.equal(await page.locator('#browse-pager').isHidden(), true, 'one page only');
}

// Paging of a large bucket, played to the page: Next asks for the offset the server gave, and
// Previous goes back to where the last page began.
async function pagingFollowsOffsets(page) {
  const real = await page.evaluate(
      () => fetch('/browse/files?dimension=year&value=2021&limit=1').then((r) => r.json()));
  const asked = [];
  const filesRoute = /\/browse\/files\?/;
  await page.route(filesRoute, (route) => {
    const q = new URL(route.request().url()).searchParams;
    const offset = Number(q.get('offset'));
    asked.push(offset);
    const count = offset === 0 ? 48 : 12;
    const results = Array.from(
        {length: count}, (_, i) => ({...real.results[0], filename: `frame-${offset + i + 1}.jpg`}));
    return route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({
        ...real,
        results,
        count,
        total: 60,
        offset,
        limit: 48,
        has_more: offset === 0,
        next_offset: offset + count
      })
    });
  });
  await page.goto(page.url().split('#')[0] + '#/browse/year/2021?media=images');
  await page.locator('#browse-range', {hasText: '48 files of this kind on this page'}).waitFor();
  assert.equal(await page.locator('#browse-prev').isDisabled(), true);
  await page.locator('#browse-next').click();
  await page.locator('#tiles .tile .fn', {hasText: 'frame-49.jpg'}).waitFor();
  assert.match(page.url(), /offset=48/);
  assert.match(page.url(), /media=images/, 'the kind filter stays while paging');
  assert.equal(await page.locator('#browse-next').isDisabled(), true);
  await page.locator('#browse-prev').click();
  await page.locator('#tiles .tile .fn', {hasText: 'frame-1.jpg'}).first().waitFor();
  assert.deepEqual(asked, [0, 48, 0]);
  await page.unroute(filesRoute);
}

async function browseByPlace(page) {
  await page.locator('#browse-tabs a', {hasText: 'Place'}).click();
  await page.locator('#bucket-title', {hasText: 'Choose a place on the left'}).waitFor();
  // Places are grouped by country; each entry keeps its place text as its accessible name.
  const lisbon = page.getByRole('link', {name: 'Intendente Lisbon Portugal, 2 files'});
  await lisbon.waitFor();
  await page.locator('#facets summary', {hasText: /^Portugal\s*3$/}).waitFor();
  await page.getByRole('link', {name: /^Porto.*Portugal, 1 file$/}).waitFor();
  await lisbon.click();
  await page.locator('#tiles .tile').first().waitFor();
  assert.deepEqual(await page.locator('#tiles .tile .fn').allTextContents(), ['lisbon-tram.jpg']);
}

async function photoDetail(page, id, shot) {
  await page.locator('#tiles .tile', {hasText: /^lisbon-tram\.jpg/}).click();
  assert.match(page.url(), new RegExp(`#/file/${id}$`));
  await page.locator('#file-title', {hasText: 'lisbon-tram.jpg'}).waitFor();
  await imageLoaded(page, '#stage', new RegExp(`^/preview/large/${id}\\?max=1400$`));
  const facts = await page.locator('#file-facts').innerText();
  assert.match(facts, /Camera\s+Canon EOS R6/);
  assert.match(facts, /Dimensions\s+960 × 640 pixels/);
  assert.match(facts, /Repository\s+Archive Online/);
  assert.match(await textOf(page, '#file-place'), /^Intendente, Lisbon, Portugal/);
  const copies = page.locator('.member');
  assert.equal(await copies.count(), 2);
  assert.match(
      await copies.nth(0).innerText(), /lisbon-tram\.jpg \(this file\)[\s\S]*Archive\s*Online/);
  assert.match(await copies.nth(1).innerText(), /lisbon-tram copy\.jpg[\s\S]*Backup\s*Online/);
  // A headless server has no desktop to open the file on, and the page says so.
  await page.locator('#file-open').click();
  await page.locator('#file-action-msg', {hasText: /^Could not open the file\. No desktop session/})
      .waitFor();
  await shot('a04-file-detail.png');
  await page.locator('#file-back').click();
  await page.locator('#bucket-title', {hasText: 'Intendente Lisbon Portugal'}).waitFor();
  assert.match(page.url(), /#\/browse\/location\//);
}

// Without a large preview the detail shows the thumbnail, and without either the type's icon.
async function previewFallsBack(page, id) {
  const refuse = (route) => route.fulfill({
    status: 404,
    contentType: 'application/json',
    body: JSON.stringify({error: 'Original not available'})
  });
  await page.route('**/preview/large/*', refuse);
  await page.goto(page.url().split('#')[0] + '#/file/' + id);
  await imageLoaded(page, '#stage', new RegExp(`^/thumbnail/${id}$`));
  await page.route('**/thumbnail/*', refuse);
  await page.reload();
  await page.locator('#stage svg.type-icon').waitFor();
  assert.equal(await page.locator('#stage img').count(), 0);
  await page.unroute('**/preview/large/*');
  await page.unroute('**/thumbnail/*');
}

async function playAndSeek(page, id, media) {
  await page.goto(page.url().split('#')[0] + '#/browse/type/audio');
  await page.locator('#tiles .tile', {hasText: 'harbour-bells.mp3'}).click();
  assert.match(page.url(), new RegExp(`#/file/${id}$`));
  const player = page.locator('#player');
  await player.waitFor();
  const played = await player.evaluate(async (a) => {
    a.muted = true;
    await a.play();
    return !a.paused;
  });
  assert.ok(played, 'the audio plays');
  const seeked = await player.evaluate((a) => new Promise((resolve) => {
                                         a.addEventListener(
                                             'seeked', () => resolve(a.currentTime), {once: true});
                                         a.currentTime = 21;
                                       }));
  assert.ok(seeked >= 20.5, 'currentTime after the seek: ' + seeked);
  await player.evaluate((a) => a.pause());
  assert.ok(
      media.some((m) => m.status === 206 && /^bytes=\d+-/.test(m.range || '')),
      'a 206 answer to a range request: ' + JSON.stringify(media));
  assert.match(await page.locator('#file-facts').innerText(), /Duration\s+30 s/);
  await page.locator('#make-spectrogram').click();
  await imageLoaded(page, '.spectro', new RegExp(`^/spectrogram/${id}\\?t=\\d+$`));
}

async function duplicatesWorkspace(page, server) {
  const photoBytes = fs.statSync(path.join(server.archive.files.lisbon)).size;
  await page.locator('#nav a', {hasText: 'Duplicates'}).click();
  const group = page.locator('.group', {hasText: 'lisbon-tram.jpg'});
  await group.waitFor();
  // One of the two copies is wasted: the photo's size, in full in the tooltip.
  assert.match(await textOf(page, '.group .wasted'), /^\d+\.\d KB wasted$/);
  assert.equal(
      await page.locator('.group .wasted').getAttribute('title'),
      photoBytes.toLocaleString('en-US') + ' bytes');
  const kb = (await textOf(page, '.group .wasted')).split(' ')[0];
  assert.match(
      await textOf(page, '#dups-lead'),
      new RegExp(`^1 group · ${kb.replace('.', '\\.')} KB could be freed by keeping one copy`));
  assert.deepEqual(
      await page.locator('#dups-filters .chip').allTextContents(), ['All (1)', 'Images (1)']);
  const toggle = group.locator('button[aria-controls]');
  assert.equal(await toggle.textContent(), 'Show copies');
  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  assert.equal(await toggle.textContent(), 'Hide copies');
  const members = group.locator('.member');
  await members.nth(1).waitFor();
  assert.match(await members.nth(0).innerText(), /lisbon-tram\.jpg[\s\S]*Archive\s*Online/);
  assert.match(await members.nth(1).innerText(), /lisbon-tram copy\.jpg[\s\S]*Backup\s*Online/);
  // A kind with no groups empties the list and says so.
  await page.goto(page.url().split('#')[0] + '#/duplicates?media=videos');
  await page.locator('#dups-lead', {hasText: /^No duplicates of this kind\./}).waitFor();
  await page.locator('#dups-filters .chip', {hasText: 'All (1)'}).click();
  await page.locator('.group .wasted').waitFor();
}

async function renameRepository(page, server, shot) {
  await page.locator('#nav a', {hasText: 'Repositories'}).click();
  const backup = page.locator('.repo', {hasText: 'Backup'});
  await backup.waitFor();
  assert.deepEqual(
      await page.locator('.repo .repo-name').allTextContents(), ['Archive', 'Backup'],
      'online repositories by name');
  await backup.getByRole('button', {name: 'Edit Backup'}).click();
  await page.getByLabel('Name').fill('Travel backup');
  await page.getByLabel('Type').selectOption({label: 'USB drive'});
  await page.getByLabel('Where it is kept').fill('Desk drawer');
  await page.getByLabel('Notes').fill('Copies from the 2021 trip');
  await shot('a07-repository-edit.png');
  await page.getByRole('button', {name: 'Save'}).click();
  const renamed = page.locator('.repo', {hasText: 'Travel backup'});
  await renamed.waitFor();
  const facts = await renamed.locator('dl').innerText();
  assert.match(facts, /Type\s+USB drive/);
  assert.match(facts, /Kept at\s+Desk drawer/);
  assert.match(facts, /Notes\s+Copies from the 2021 trip/);
  const stored = (await getJson(server.base + '/repositories/2')).body.repository;
  assert.equal(stored.display_name, 'Travel backup');
  assert.equal(stored.type, 'USB_DRIVE');
  assert.equal(stored.appearance_notes, null, 'untouched fields stay unset');
  // Unplugged: the next check finds the backup gone and shows it offline.
  fs.renameSync(server.archive.backup, server.archive.backup + ' (unplugged)');
  await page.locator('#detect').click();
  await page.locator('#repos-note', {hasText: '1 connected, 1 not connected, 0 never found.'})
      .waitFor();
  assert.equal(await renamed.locator('h3 .badge').textContent(), 'Offline');
  await page.locator('#nav a', {hasText: 'Overview'}).click();
  const line = page.locator('.repo-line', {hasText: 'Travel backup'});
  await line.waitFor();
  assert.equal(await line.locator('.badge').textContent(), 'Offline');
}

// A copy on the unplugged drive shows its stored thumbnail and says why it cannot be opened.
async function offlineCopy(page, server) {
  const id = (await getJson(server.base + '/browse/files?dimension=repository&value=2'))
                 .body.results[0]
                 .file_id;
  await page.goto(server.page + '#/file/' + id);
  await imageLoaded(page, '#stage', new RegExp(`^/thumbnail/${id}$`));
  assert.match(await textOf(page, '#stage-note'), /^The drive holding this file is not connected/);
  await page.locator('#file-reveal').click();
  await page
      .locator('#file-action-msg', {
        hasText: 'Could not show the file in its folder: the drive holding it is not connected. ' +
            'Connect Travel backup'
      })
      .waitFor();
  fs.renameSync(server.archive.backup + ' (unplugged)', server.archive.backup);
}

async function previewJob(page, server) {
  await page.goto(server.page + '#/overview');
  await page.locator('#job-generate').waitFor();
  await page.locator('#job-generate').click();
  await page.locator('#job-badge', {hasText: 'Finished'}).waitFor();
  assert.match(await textOf(page, '#job .progress-title'), /^Generate missing thumbnails$/);
  await page.locator('.repairs summary').click();
  assert.deepEqual(
      await page.locator('.repairs button').allTextContents(),
      ['Rebuild outdated previews', 'Repair file locations', 'Repair image thumbnails']);
  await page.locator('.repairs button', {hasText: 'Repair file locations'}).click();
  await page.locator('#job .progress-title', {hasText: 'Repair file locations'}).waitFor();
  await page.locator('#job-badge', {hasText: 'Finished'}).waitFor();
  await cancelFollowsTheJob(page);
}

// A job too short to watch is played to the page as running; Cancel asks the server to stop it.
async function cancelFollowsTheJob(page) {
  const real = await page.evaluate(() => fetch('/enrichment/preview/status').then((r) => r.json()));
  const running = {
    ...real,
    status: 'running',
    running: true,
    total_estimated: 10,
    processed: 4,
    succeeded: 4,
    failed: 0,
    offline: 0,
  };
  let cancelled = false;
  const answer = (body) =>
      ({status: 200, contentType: 'application/json', body: JSON.stringify(body)});
  await page.route('**/enrichment/preview/status', (route) => route.fulfill(answer(running)));
  await page.route('**/enrichment/preview/cancel', (route) => {
    cancelled = true;
    return route.fulfill(answer({...running, ok: true, was_running: true}));
  });
  await page.locator('#job-generate').click();
  await page.locator('#job-badge', {hasText: 'Running'}).waitFor();
  assert.equal(await page.locator('#job .track').getAttribute('aria-valuenow'), '40');
  await page.locator('#job-cancel').click();
  await page.unroute('**/enrichment/preview/status');
  await page.locator('#job-generate').waitFor();
  assert.ok(cancelled, 'Cancel sent POST /enrichment/preview/cancel');
  await page.unroute('**/enrichment/preview/cancel');
}

// Each failure the archive routes can answer, where the page shows it and the sentence it says.
const FAILURES = [
  {
    name: 'overview: server fault',
    url: /\/overview$/,
    status: 500,
    body: {error: 'database is locked'},
    hash: '#/overview',
    where: '#overview-error',
    expect: 'Could not load the overview. The server ran into a problem (database is locked).'
  },
  {
    name: 'file detail: not in the catalog',
    url: /\/files\/\d+$/,
    status: 404,
    body: {error: 'No file with id=9999'},
    hash: '#/file/9999',
    where: '#file-error',
    expect: 'Could not show this file. This file is not in the catalog (any more).'
  },
  {
    name: 'browse: cross-site refusal',
    url: /\/browse\/files\?/,
    status: 403,
    body: {error: 'Forbidden: cross-site request'},
    hash: '#/browse/year/2021',
    where: '#bucket-error',
    expect: 'did not come from this page'
  },
  {
    name: 'duplicates: network down',
    url: /\/duplicates\?/,
    abort: true,
    hash: '#/duplicates',
    where: '#dups-error',
    expect: 'Could not load the duplicates. The Lumatrove server is not answering.'
  },
  {
    name: 'repositories: setup required',
    url: /\/repositories\/status$/,
    status: 409,
    body: {
      error: 'Lumatrove is not set up yet. Choose or create a catalog first.',
      code: 'setup-required'
    },
    hash: '#/repositories',
    where: '#repos-error',
    expect: 'Lumatrove is not set up yet: choose or create a catalog first.'
  },
  {
    name: 'media: drive offline',
    url: /\/media\/\d+$/,
    status: 404,
    body: {
      error: 'This file is indexed, but its source drive is currently unavailable.',
      code: 'offline'
    },
    media: true,
    where: '#stage .alert',
    expect: 'This file\'s drive is not connected. Connect it to play the file.'
  },
  {
    name: 'media: file gone',
    url: /\/media\/\d+$/,
    status: 404,
    body: {error: 'This file may have been moved, renamed, or deleted.', code: 'missing'},
    media: true,
    where: '#stage .alert',
    expect: 'The file is not at its catalogued place any more'
  },
  {
    name: 'media: range past the end',
    url: /\/media\/\d+$/,
    status: 416,
    body: {},
    media: true,
    where: '#stage .alert',
    expect: 'The file is shorter than the part that was asked for.'
  },
];

async function failuresAreWorded(page, server, ids, shot) {
  for (const c of FAILURES) {
    await page.route(c.url, (route) => (c.abort ? route.abort('connectionrefused') : route.fulfill({
                              status: c.status,
                              contentType: 'application/json',
                              body: JSON.stringify(c.body)
                            })));
    // A fresh load for each case, even where the address stays the same.
    await page.goto('about:blank');
    await page.goto(server.page + (c.media ? '#/file/' + ids.audio : c.hash));
    try {
      await page.locator(c.where, {hasText: c.expect}).waitFor({timeout: 10000});
    } catch (e) {
      const shown = await page.locator(c.where).allTextContents().catch(() => []);
      throw new Error(`${c.name}: expected "${c.expect}", the page shows ${JSON.stringify(shown)}`);
    }
    if (c.name === 'overview: server fault') await shot('a11-error-message.png');
    await page.unroute(c.url);
  }
  // Saving a repository that the server refuses as too large, and a second preview job.
  await page.goto(server.page + '#/repositories');
  await page.route('**/repositories/1', (route) => route.fulfill({
    status: 413,
    contentType: 'application/json',
    body: JSON.stringify({error: 'Request body too large'})
  }));
  await page.getByRole('button', {name: 'Edit Archive'}).click();
  await page.getByLabel('Name').fill('Main archive');
  await page.getByRole('button', {name: 'Save'}).click();
  await page
      .locator('.edit-form .alert', {
        hasText: 'Could not save the changes. The request was too large for the server to accept.'
      })
      .waitFor();
  await page.unroute('**/repositories/1');
  await page.route('**/enrichment/preview/start', (route) => route.fulfill({
    status: 409,
    contentType: 'application/json',
    body: JSON.stringify({
      ok: false,
      error: 'An enrichment job is already running. Wait for it to finish or cancel it first.'
    })
  }));
  await page.goto(server.page + '#/overview');
  await page.locator('#job-generate').click();
  await page
      .locator(
          '#job-error',
          {hasText: 'Could not start the preview job. Another preview job is running.'})
      .waitFor();
  await page.unroute('**/enrichment/preview/start');
}

main(async () => {
  await run();
  return 'archive test passed; screenshots in ' + args.screenshots;
}, WHOLE_RUN_MS);
