// Shared pieces of the browser tests: the temporary home and catalog, the archive of sample
// files (made with ffmpeg and exiv2), and starting and stopping `lumatrove serve`.
'use strict';

const {spawn, execFileSync} = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const STEP_MS = 30000;

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const key of ['lumatrove', 'screenshots', 'playwright', 'chromium']) {
    if (!out[key]) throw new Error('missing --' + key);
  }
  return out;
}

function loadPlaywright(dir) {
  try {
    return require(path.join(dir, 'playwright-core'));
  } catch (e) {
    console.error(
        'playwright-core is not installed in ' + dir + '; run scripts/setup to install it.');
    process.exit(1);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const {port} = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A fresh root with a home folder, a catalog path whose folder does not exist yet, and data
// folders that keep the run away from the real home.
function makeHome(prefix) {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  const home = path.join(root, 'home');
  fs.mkdirSync(home, {recursive: true});
  const env = {...process.env, HOME: home, LUMATROVE_DATA_DIR: path.join(root, 'data')};
  for (const [name, sub] of [
           ['XDG_CONFIG_HOME', 'config'], ['XDG_DATA_HOME', 'share'],
           ['XDG_CACHE_HOME', 'cache']]) {
    env[name] = path.join(root, 'xdg', sub);
  }
  delete env.LUMATROVE_DB;
  // No desktop session: open and reveal answer with their note instead of starting programs.
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return {root, home, db: path.join(root, 'catalog', 'lumatrove.db'), env};
}

function run(cmd, argv) { execFileSync(cmd, argv, {stdio: ['ignore', 'ignore', 'pipe']}); }

// A one-page PDF with a line of text, its cross-reference offsets counted exactly.
function writePdf(file, text) {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 300] /Contents 4 0 R ' +
        '/Resources << /Font << /F1 5 0 R >> >> >>',
    null,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  const stream = `BT /F1 20 Tf 40 200 Td (${text}) Tj ET`;
  objects[3] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += String(o).padStart(10, '0') + ' 00000 n \n';
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  fs.writeFileSync(file, out, 'latin1');
}

// A JPEG of a colour gradient with camera and GPS tags (degrees, minutes, seconds).
function writePhoto(file, {from, to, make, model, taken, lat, lon}) {
  run('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i',
    `gradients=s=960x640:c0=${from}:c1=${to}:x0=0:y0=0:x1=960:y1=640:nb_colors=2`, '-frames:v', '1',
    '-q:v', '4', file
  ]);
  const dms = (v) => {
    const a = Math.abs(v);
    const d = Math.floor(a);
    const m = Math.floor((a - d) * 60);
    const s = Math.round(((a - d) * 60 - m) * 60 * 100);
    return `${d}/1 ${m}/1 ${s}/100`;
  };
  run('exiv2', [
    `-Mset Exif.Image.Make ${make}`, `-Mset Exif.Image.Model ${model}`,
    `-Mset Exif.Photo.DateTimeOriginal ${taken}`,
    `-Mset Exif.GPSInfo.GPSLatitudeRef ${lat >= 0 ? 'N' : 'S'}`,
    `-Mset Exif.GPSInfo.GPSLatitude ${dms(lat)}`,
    `-Mset Exif.GPSInfo.GPSLongitudeRef ${lon >= 0 ? 'E' : 'W'}`,
    `-Mset Exif.GPSInfo.GPSLongitude ${dms(lon)}`, file
  ]);
}

function setTime(file, iso) {
  const t = new Date(iso);
  fs.utimesSync(file, t, t);
}

// Two folders scanned as two repositories: "Archive" holds photos with GPS, a PDF, an audio
// file and a video; "Backup" holds a copy of one photo, so the two form a duplicate group.
function makeArchive(home) {
  const archive = path.join(home, 'Archive');
  const backup = path.join(home, 'Backup');
  for (const d of ['Photos', 'Documents', 'Sound', 'Video']) {
    fs.mkdirSync(path.join(archive, d), {recursive: true});
  }
  fs.mkdirSync(backup, {recursive: true});
  const f = {
    lisbon: path.join(archive, 'Photos', 'lisbon-tram.jpg'),
    porto: path.join(archive, 'Photos', 'porto-bridge.jpg'),
    pdf: path.join(archive, 'Documents', 'itinerary.pdf'),
    audio: path.join(archive, 'Sound', 'harbour-bells.mp3'),
    video: path.join(archive, 'Video', 'street-walk.webm'),
    copy: path.join(backup, 'lisbon-tram copy.jpg'),
  };
  writePhoto(f.lisbon, {
    from: '0x2a6fdb',
    to: '0xf2b36b',
    make: 'Canon',
    model: 'EOS R6',
    taken: '2021:07:14 10:30:00',
    lat: 38.7223,
    lon: -9.1393
  });
  writePhoto(f.porto, {
    from: '0x1b4d3e',
    to: '0xe9c46a',
    make: 'FUJIFILM',
    model: 'X-T4',
    taken: '2019:05:03 18:05:00',
    lat: 41.1496,
    lon: -8.6109
  });
  writePdf(f.pdf, 'Lisbon and Porto itinerary');
  run('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=330:duration=30', '-ac', '1', '-b:a',
    '64k', f.audio
  ]);
  run('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=320x240:d=4:r=15', '-c:v', 'libvpx',
    '-b:v', '300k', f.video
  ]);
  fs.copyFileSync(f.lisbon, f.copy);
  setTime(f.lisbon, '2021-07-14T10:30:00Z');
  setTime(f.copy, '2021-07-14T10:30:00Z');
  setTime(f.porto, '2019-05-03T18:05:00Z');
  setTime(f.pdf, '2021-06-30T09:00:00Z');
  setTime(f.audio, '2020-02-11T12:00:00Z');
  setTime(f.video, '2020-08-21T19:00:00Z');
  return {archive, backup, files: f};
}

// `count` short notes that all mention Lisbon, enough to fill more than one page of results.
function writeNotes(folder, count) {
  fs.mkdirSync(folder, {recursive: true});
  const files = [];
  for (let i = 1; i <= count; i++) {
    const file = path.join(folder, `lisbon-note-${String(i).padStart(2, '0')}.txt`);
    fs.writeFileSync(file, `Day ${i} in Lisbon: tram rides, the harbour and custard tarts.\n`);
    files.push(file);
  }
  return files;
}

// The secrets of the servers a test started, by port, read from their owner-only files in the
// data folder as the command line reads them.
const secrets = new Map();

function readSecret(env, port) {
  try {
    return fs.readFileSync(path.join(env.LUMATROVE_DATA_DIR, `instance-${port}.secret`), 'utf8')
        .trim();
  } catch (e) {
    return null;
  }
}

// Learns the secret of the server on `server.port` and the address that opens its page with it
// (`server.page`); the page trades the key for its cookie on that first load.
function learnSecret(server, env) {
  const secret = readSecret(env, server.port);
  if (!secret) throw new Error('the server on port ' + server.port + ' wrote no secret file');
  secrets.set(String(server.port), secret);
  server.secret = secret;
  server.page = server.base + '/?key=' + secret;
  return server;
}

// A JSON request with the server's secret, as the command line sends it; `anonymous: true` sends
// it without, as another account of the machine would.
async function getJson(url, init = {}) {
  const {anonymous, ...rest} = init;
  const headers = {...(rest.headers || {})};
  const secret = secrets.get(new URL(url).port);
  if (secret && !anonymous) headers['X-Lumatrove-Secret'] = secret;
  const res = await fetch(url, {...rest, headers, signal: AbortSignal.timeout(5000)});
  return {status: res.status, body: await res.json()};
}

// Starts the server on a free port; a port taken between the probe and the bind gets another try.
async function startServer(lumatrove, fx) {
  for (let attempt = 1; attempt <= 3; attempt++) {
    const port = await freePort();
    const proc =
        spawn(lumatrove, ['serve', '--host', '127.0.0.1', '--port', String(port), '--db', fx.db], {
          env: fx.env,
          stdio: ['ignore', 'pipe', 'pipe'],
        });
    const server = {proc, port, base: `http://127.0.0.1:${port}`, output: '', exited: null};
    proc.stdout.on('data', (d) => {
      server.output += d;
    });
    proc.stderr.on('data', (d) => {
      server.output += d;
    });
    server.exit = new Promise((resolve) => proc.on('exit', (code, signal) => {
      server.exited = {code, signal};
      resolve(server.exited);
    }));
    const deadline = Date.now() + STEP_MS;
    while (!server.exited && Date.now() < deadline) {
      try {
        const {status} = await getJson(server.base + '/health');
        if (status === 200) return learnSecret(server, fx.env);
      } catch (e) {
        // not listening yet
      }
      await Promise.race([server.exit, new Promise((r) => setTimeout(r, 100))]);
    }
    if (!server.exited) {
      proc.kill('SIGKILL');
      throw new Error('the server did not answer /health in time; its output:\n' + server.output);
    }
    console.log(`serve on port ${port} ended at start (attempt ${attempt}):\n${server.output}`);
  }
  throw new Error('the server could not be started');
}

// Scans `folder` through the server and waits until the scan has completed.
async function scanFolder(server, folder) {
  const started =
      await getJson(server.base + '/scan', {method: 'POST', body: JSON.stringify({path: folder})});
  if (started.status !== 200) throw new Error('POST /scan: ' + JSON.stringify(started.body));
  const deadline = Date.now() + 90000;
  for (;;) {
    const {body} = await getJson(server.base + '/status');
    if (body.state !== 'running') {
      if (body.state !== 'complete')
        throw new Error('scan of ' + folder + ': ' + JSON.stringify(body));
      return;
    }
    if (Date.now() > deadline) throw new Error('the scan of ' + folder + ' did not end');
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function stopServer(server) {
  if (server.exited) return;
  server.proc.kill('SIGTERM');
  const t = setTimeout(() => server.proc.kill('SIGKILL'), 20000);
  await server.exit;
  clearTimeout(t);
}

async function launchBrowser(chromium, executablePath) {
  return chromium.launch({
    executablePath,
    headless: true,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
}

// Runs `body` under a watchdog and turns its outcome into the process's exit code.
function main(body, wholeRunMs) {
  const watchdog = setTimeout(() => {
    console.error('the browser test did not finish within ' + wholeRunMs / 1000 + ' s');
    process.exit(1);
  }, wholeRunMs);
  body().then(
      (message) => {
        clearTimeout(watchdog);
        console.log(message);
      },
      (e) => {
        clearTimeout(watchdog);
        console.error(e && e.stack || e);
        process.exit(1);
      });
}

module.exports = {
  STEP_MS,
  freePort,
  parseArgs,
  loadPlaywright,
  makeHome,
  makeArchive,
  writeNotes,
  getJson,
  learnSecret,
  startServer,
  scanFolder,
  stopServer,
  launchBrowser,
  main,
};
