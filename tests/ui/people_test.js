// Drives the People pages in headless Chromium against a test-only server whose scripted face
// engine finds a face for each first name in a photo's file name: turning face recognition on,
// a face scan with its progress, the people grid and its orders, naming a person on their page,
// tagging a file with a person by hand, searching person:, and deleting all face data.
// Screenshots go into the folder given by --screenshots.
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
const WHOLE_RUN_MS = 280000;

// Photos whose names say who is in them; each a plain gradient, dated by its file time.
function makePhotos(home) {
  const folder = path.join(home, 'Family');
  fs.mkdirSync(folder, {recursive: true});
  const photos = {
    together: ['ann-and-bo.jpg', '2021-07-14T10:30:00Z', '0x2a6fdb', '0xf2b36b'],
    beach: ['ann-at-the-beach.jpg', '2019-05-03T18:05:00Z', '0x1b4d3e', '0xe9c46a'],
    garden: ['bo-in-the-garden.jpg', '2020-08-21T19:00:00Z', '0x6d597a', '0xeaac8b'],
    hills: ['hills.jpg', '2018-04-01T09:00:00Z', '0x264653', '0x2a9d8f'],
  };
  for (const [name, when, from, to] of Object.values(photos)) {
    const file = path.join(folder, name);
    execFileSync('ffmpeg', [
      '-v', 'error', '-y', '-f', 'lavfi', '-i',
      `gradients=s=960x640:c0=${from}:c1=${to}:x0=0:y0=0:x1=960:y1=640:nb_colors=2`,
      '-frames:v', '1', '-q:v', '4', file
    ]);
    const t = new Date(when);
    fs.utimesSync(file, t, t);
  }
  return {folder, photos};
}

async function fileIdOf(server, filename) {
  const {body} =
      await getJson(server.base + '/browse/files?dimension=type&value=image&limit=200');
  const row = body.results.find((r) => r.filename === filename);
  assert.ok(row, filename + ' is catalogued');
  return row.file_id;
}

async function textOf(page, selector) {
  return (await page.locator(selector).first().textContent()).trim();
}

async function run() {
  const {chromium} = loadPlaywright(args.playwright);
  fs.mkdirSync(args.screenshots, {recursive: true});
  const fx = makeHome('lumatrove-ui-people-');
  fx.env.LT_FACE_PROVIDER = 'scripted';
  const {folder} = makePhotos(fx.home);
  const server = await startServer(args.lumatrove, fx);
  const browser = await launchBrowser(chromium, args.chromium);
  let page = null;
  const shot = (name) => page.screenshot({path: path.join(args.screenshots, name), fullPage: true});
  try {
    await scanFolder(server, folder);
    const context =
        await browser.newContext({viewport: {width: 1280, height: 900}, locale: 'en-US'});
    page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));

    await consentAndScan(page, server, shot);
    const ann = await gridAndOrders(page, server, shot);
    await nameAPerson(page, ann, shot);
    await tagAFile(page, server, shot);
    await searchPerson(page, shot);
    await deleteFaceData(page, server, shot);

    assert.deepEqual(pageErrors, [], 'the page threw errors');
  } catch (e) {
    if (page) await shot('p-failure.png').catch(() => {});
    console.error('server output:\n' + server.output);
    throw e;
  } finally {
    await browser.close().catch(() => {});
    await stopServer(server);
    fs.rmSync(fx.root, {recursive: true, force: true});
  }
  return 'people page test passed';
}

// Off until consent; the switch says in plain words what is stored where; a scan shows its
// progress and ends with the people found.
async function consentAndScan(page, server, shot) {
  await page.goto(server.page + '#/people');
  const consent = page.locator('#people-consent');
  await page.locator('#people-explain').waitFor();
  await page.waitForFunction(() => document.querySelector('#people-grid').textContent !== '');
  assert.equal(await consent.isChecked(), false, 'face recognition starts off');
  assert.equal(await page.locator('#people-start').isDisabled(), true, 'no scan without consent');
  const explain = await textOf(page, '#people-explain');
  assert.match(explain, /only on this computer/);
  assert.match(explain, /face_clusters\.db/);
  assert.match(explain, /Delete all face data/);
  assert.match(await textOf(page, '#people-grid'), /Turn on face recognition/);
  await shot('p01-off.png');

  await consent.check();
  await page.waitForFunction(() => !document.querySelector('#people-start').disabled);
  assert.equal((await getJson(server.base + '/enrichment/faces/status')).body.enabled, true);
  await page.locator('#people-start').click();
  await page.waitForFunction(
      () => /^Finished: looked at 4 photos, found 4 faces \(2 new people\)\./.test(
          document.querySelector('#people-progress').textContent),
      null, {timeout: 60000});
  await page.locator('#people-grid .person-card').nth(1).waitFor();
  await shot('p02-scanned.png');
}

// Two people, each in two photos, shown as faces cut out of their photos; the orders re-sort.
async function gridAndOrders(page, server, shot) {
  const cards = page.locator('#people-grid .person-card');
  assert.equal(await cards.count(), 2);
  assert.match(await cards.nth(0).textContent(), /Unknown #1.*2 photos/);
  assert.equal(await cards.nth(0).locator('.face').getAttribute('data-crop'), 'box',
               'the face is cut out by its stored box');
  const {body} = await getJson(server.base + '/people');
  let ann = null;
  for (const p of body.people) {
    const d = (await getJson(server.base + '/people/' + p.cluster_id)).body;
    if (d.files.some((f) => f.file_path.endsWith('ann-at-the-beach.jpg'))) ann = p.cluster_id;
  }
  assert.ok(ann, 'a person is in the beach photo');
  await page.selectOption('#people-sort', 'newest');
  await page.waitForURL(/#\/people\?sort=newest$/);
  await page.waitForFunction(() => document.querySelectorAll('#people-grid .person-card').length === 2);
  return ann;
}

async function nameAPerson(page, ann, shot) {
  await page.locator(`#people-grid .person-card[data-cluster="${ann}"]`).click();
  await page.waitForURL(new RegExp('#/person/' + ann + '$'));
  await page.locator('#person-photos .tile').nth(1).waitFor();
  assert.match(await textOf(page, '#person-lead'), /^2 photos · 2019–2021$/);
  assert.match(await textOf(page, '#person-facts'), /Seen with\s*Unknown #\d\s*1/);
  await page.fill('#person-name', '  Ann Lima ');
  await page.locator('#person-name-save').click();
  await page.waitForFunction(() => document.querySelector('#person-title').textContent === 'Ann Lima');
  assert.match(await textOf(page, '#person-name-msg'), /now called Ann Lima/);
  assert.equal(
      new URL(await page.locator('#person-search').getAttribute('href'), 'http://x').hash,
      '#/search?q=' + encodeURIComponent('person:"Ann Lima"'));
  await shot('p03-person.png');
  await page.goto(page.url().split('#')[0] + '#/people?sort=alphabetical');
  await page.waitForFunction(() => {
    const first = document.querySelector('#people-grid .person-card .pname');
    return first && first.textContent === 'Ann Lima';
  });
}

// A person typed by hand on a file's page, with completion from the people already known.
async function tagAFile(page, server, shot) {
  const hills = await fileIdOf(server, 'hills.jpg');
  const together = await fileIdOf(server, 'ann-and-bo.jpg');
  await page.goto(page.url().split('#')[0] + '#/file/' + hills);
  const name = page.locator('#file-people-name');
  await name.waitFor();
  assert.match(await textOf(page, '#file-people-list'), /Nobody is tagged/);
  await name.fill('Grandma Rose');
  await page.locator('#file-people button[type=submit]').click();
  await page.locator('#file-people-list .chip').first().waitFor();
  assert.match(await textOf(page, '#file-people-list'), /Grandma Rose/);

  await page.goto(page.url().split('#')[0] + '#/file/' + together);
  await name.waitFor();
  await name.pressSequentially('gra', {delay: 30});
  await page.waitForFunction(
      () => [...document.querySelectorAll('#file-people-known option')].some((o) => o.value === 'Grandma Rose'));
  await name.fill('Grandma Rose');
  await page.locator('#file-people button[type=submit]').click();
  await page.locator('#file-people-list .chip').first().waitFor();
  await name.fill('grandma rose');
  await page.locator('#file-people button[type=submit]').click();
  await page.waitForFunction(
      () => /already tagged/.test(document.querySelector('#file-people [role=status]').textContent));
  await shot('p04-file-people.png');
  await page.locator('#file-people-list .chip button').first().click();
  await page.waitForFunction(
      () => /Nobody is tagged/.test(document.querySelector('#file-people-list').textContent));
}

async function searchPerson(page, shot) {
  await page.goto(page.url().split('#')[0] + '#/search?q=' + encodeURIComponent('person:"Ann Lima"'));
  await page.locator('#search-results .result').nth(1).waitFor();
  assert.equal(await page.locator('#search-results .result').count(), 2);
  assert.match(await textOf(page, '#search-terms'), /Person: Ann Lima/);
  const names = await page.locator('#search-results .result').allTextContents();
  assert.ok(names.some((t) => /ann-at-the-beach/.test(t)) && names.some((t) => /ann-and-bo/.test(t)),
            'the two photos of Ann: ' + names.join(' | '));
  await shot('p05-search-person.png');
}

async function deleteFaceData(page, server, shot) {
  await page.goto(page.url().split('#')[0] + '#/people');
  await page.locator('#people-grid .person-card').first().waitFor();
  await page.locator('#people-reset').click();
  await page.locator('#people-reset-confirm').waitFor();
  await shot('p06-confirm-delete.png');
  await page.locator('#people-reset-no').click();
  assert.equal(await page.locator('#people-reset-confirm').isHidden(), true);
  assert.equal((await getJson(server.base + '/people')).body.count, 2, 'kept when declined');
  await page.locator('#people-reset').click();
  await page.locator('#people-reset-yes').click();
  await page.waitForFunction(
      () => /No people yet/.test(document.querySelector('#people-grid').textContent));
  assert.match(await textOf(page, '#people-progress'), /All face data was deleted/);
  assert.equal((await getJson(server.base + '/people')).body.count, 0);
  assert.equal(await page.locator('#people-consent').isChecked(), true, 'the consent stays');
  await shot('p07-deleted.png');
}

main(run, WHOLE_RUN_MS);
