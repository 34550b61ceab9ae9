// The viewer as a browser shows it: headless Chromium (CHROMIUM) opens DIR/viewer/index.html
// from the file system, as an inspector would, and the checks read the tile requests, the
// rulers' DOM, the readout and tooltip, and screenshots, against the marks and footprints
// that viewer_fixture put in DIR/fixture.json.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';

const dir = process.argv[2];
const truth = JSON.parse(fs.readFileSync(path.join(dir, 'fixture.json'), 'utf8'));
const viewerDir = path.join(dir, 'viewer');
const W = truth.width;

let browser, page;
const requested = [];   // file URLs of tiles that loaded, in order
const failed = [];      // and of every request that did not
const pageErrors = [];

before(async () => {
  browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM,
    headless: true,
    userDataDir: path.join(dir, 'chromium-profile'),
    args: ['--no-sandbox', '--disable-gpu', '--hide-scrollbars', '--disable-background-timer-throttling',
      '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows'],
    defaultViewport: { width: 1000, height: 700, deviceScaleFactor: 1 },
  });
  page = await browser.newPage();
  page.on('requestfinished', (r) => requested.push(decodeURIComponent(r.url())));
  page.on('requestfailed', (r) => failed.push(r.url()));
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(pathToFileURL(path.join(viewerDir, 'index.html')).href);
  await loaded();
});

after(async () => { if (browser) await browser.close(); });

// Waits until the view stands still and, unless `tiles` is false, every tile it needs has
// been drawn. The limit is generous for a machine under load; it takes well under a second.
async function loaded(tiles = true) {
  await page.waitForFunction((tiles) => window.unrollViewer && window.unrollViewer.isOpen() &&
    !window.unrollViewer.isAnimating() && (!tiles || window.unrollViewer.fullyLoaded()), { timeout: 60000, polling: 50 }, tiles);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

async function showImageRect(x0, y0, x1, y1, tiles = true) {
  await page.evaluate((r) => window.unrollViewer.showImageRect(...r), [x0, y0, x1, y1]);
  await loaded(tiles);
}
const toClient = (x, y) => page.evaluate((p) => window.unrollViewer.imageToClient(...p), [x, y]);

// A screenshot as RGBA rows (8-bit, non-interlaced PNG as Chromium writes it).
async function screenshot() {
  const png = Buffer.from(await page.screenshot({ encoding: 'base64' }), 'base64');
  let at = 8, width = 0, height = 0, colourType = 0;
  const idat = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at), type = png.toString('ascii', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') { width = body.readUInt32BE(0); height = body.readUInt32BE(4); colourType = body[9]; }
    if (type === 'IDAT') idat.push(body);
    at += 12 + length;
  }
  const channels = colourType === 6 ? 4 : 3;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = Buffer.alloc(width * height * 4);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; ++i) {
      const left = i >= channels ? line[i - channels] : 0, up = previous[i];
      const upLeft = i >= channels ? previous[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = left;
      else if (filter === 2) add = up;
      else if (filter === 3) add = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft, pa = Math.abs(p - left), pb = Math.abs(p - up), pc = Math.abs(p - upLeft);
        add = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      line[i] = (line[i] + add) & 255;
    }
    for (let x = 0; x < width; ++x) {
      for (let c = 0; c < 3; ++c) pixels[(y * width + x) * 4 + c] = line[x * channels + c];
      pixels[(y * width + x) * 4 + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    previous = line;
  }
  const at_ = (x, y) => pixels.subarray((y * width + x) * 4, (y * width + x) * 4 + 4);
  return { width, height, at: (x, y) => at_(Math.round(x), Math.round(y)) };
}

// The centre of the bright mark (all three channels above the mosaic's grey) along a line
// of the screenshot: positions from..to, the pixel at each given by `pick`.
function brightCentre(from, to, pick) {
  const threshold = (truth.background + 20 + truth.mark) / 2;
  let sum = 0, count = 0;
  for (let i = Math.round(from); i <= Math.round(to); ++i) {
    const p = pick(i);
    if (p[0] > threshold && p[1] > threshold && p[2] > threshold) { sum += i + 0.5; ++count; }
  }
  return count ? sum / count : NaN;
}

// The rulers' ticks as the page shows them: value and screen position of the mark.
async function ticks(ruler) {
  return page.$$eval(`#${ruler} .tick`, (nodes, horizontal) => nodes
    .filter((n) => n.style.display !== 'none')
    .map((n) => { const r = n.getBoundingClientRect(); return { value: Number(n.dataset.value), at: horizontal ? r.left : r.top, label: n.textContent }; }),
  ruler === 'azimuth-ruler');
}

test('tiles load at every level of the pyramid, and none fails', async () => {
  const levels = fs.readdirSync(path.join(viewerDir, 'mosaic_files')).map(Number).sort((a, b) => a - b);
  assert.ok(levels.length >= 4, `the fixture's pyramid has ${levels.length} levels`);
  // From the whole mosaic in a few screen pixels to one image pixel over two screen pixels.
  for (let level = 0; level < levels.length + 1; ++level) {
    const scale = Math.pow(2, level - (levels.length - 1));
    const span = [1000 / scale, 700 / scale];
    await showImageRect(W / 2 - span[0] / 2, 600 - span[1] / 2, W / 2 + span[0] / 2, 600 + span[1] / 2);
  }
  for (const level of levels) {
    const tiles = requested.filter((u) => u.includes(`/viewer/mosaic_files/${level}/`));
    assert.ok(tiles.length > 0, `no tile of level ${level} was loaded`);
  }
  assert.ok(requested.some((u) => u.includes('/viewer/coverage_files/')), 'the coverage layer is shown at start');
  assert.deepEqual(failed, []);
  assert.deepEqual(pageErrors, []);
});

test('the rulers and the readout give the marked depth and azimuth where the marks are drawn', async () => {
  // Ticks go round the turn evenly, and 359 joins 0 (the offset puts 0 inside the mosaic).
  await showImageRect(0, 300, W, 500, false);
  const around = await ticks('azimuth-ruler');
  assert.ok(around.some((t) => t.value === 0) && around.length > 4, `ticks ${around.map((t) => t.label)}`);
  for (let i = 1; i < around.length; ++i) {
    const step = (around[1].value - around[0].value + 360) % 360;
    assert.equal((around[i].value - around[i - 1].value + 360) % 360, step, 'azimuth ticks step evenly');
    assert.ok(Math.abs((around[i].at - around[i - 1].at) - (around[1].at - around[0].at)) < 1, 'and are evenly spaced');
  }

  // Close in, where half a pixel of the mosaic is several on the screen.
  const { markColumn: c, markRow: r } = truth;
  await showImageRect(c - 60, r - 40, c + 60, r + 40);
  const shot = await screenshot();
  const depthTick = (await ticks('depth-ruler')).find((t) => t.value === truth.markDepth);
  const azimuthTick = (await ticks('azimuth-ruler')).find((t) => t.value === truth.markAzimuth);
  assert.ok(depthTick, `a depth tick at ${truth.markDepth}`);
  assert.ok(azimuthTick, `an azimuth tick at ${truth.markAzimuth}`);
  assert.match(depthTick.label, /^140(\.0+)? m$/);
  assert.match(azimuthTick.label, /^90(\.0+)?°$/);

  // The horizontal mark, found in a column of the picture away from the vertical one.
  const column = (await toClient(c + 30.5, 0)).x;
  const markY = brightCentre(depthTick.at - 40, depthTick.at + 40, (y) => shot.at(column, y));
  assert.ok(Math.abs(markY - depthTick.at) <= 1.5, `depth mark drawn at y ${markY}, its tick at ${depthTick.at}`);
  const row = (await toClient(0, r - 20.5)).y;
  const markX = brightCentre(azimuthTick.at - 40, azimuthTick.at + 40, (x) => shot.at(x, row));
  assert.ok(Math.abs(markX - azimuthTick.at) <= 1.5, `azimuth mark drawn at x ${markX}, its tick at ${azimuthTick.at}`);

  await page.mouse.move(azimuthTick.at, depthTick.at);
  const readout = await page.$eval('#readout', (n) => n.textContent);
  const [, depth, azimuth] = readout.match(/depth ([\d.]+) m\s+azimuth ([\d.]+)°/) || [];
  const perPixel = await page.evaluate(() => {
    const v = window.unrollViewer, a = v.clientToImage(0, 0), b = v.clientToImage(1, 1);
    return { x: b.x - a.x, y: b.y - a.y };
  });
  assert.ok(Math.abs(Number(depth) - truth.markDepth) <= 1.5 * perPixel.y * truth.depthStep, `readout "${readout}"`);
  assert.ok(Math.abs(Number(azimuth) - truth.markAzimuth) <= 1.5 * perPixel.x / truth.pixelsPerDegree, `readout "${readout}"`);
});

// The two marks either side of the seam, on screen, along a row of the mosaic.
async function seamMarks(shot, y) {
  const row = (await toClient(0, y)).y;
  const seam = (await toClient(0, y)).x;
  const left = brightCentre(seam - 40, seam, (x) => shot.at(x, row));
  const right = brightCentre(seam, seam + 40, (x) => shot.at(x, row));
  return { seam, left, right, row };
}

test('the wrap joins the end of the turn to its start, and a pan across the seam does not jump', async () => {
  await showImageRect(-60, 300, 60, 380);
  let shot = await screenshot();
  const expectLeft = (await toClient(truth.seamMarkLeft + 0.5 - W, 0)).x;
  const expectRight = (await toClient(truth.seamMarkRight + 0.5, 0)).x;
  const marks = await seamMarks(shot, 320.5);
  assert.ok(Math.abs(marks.left - expectLeft) <= 1.5, `end of the turn drawn at ${marks.left}, expected ${expectLeft}`);
  assert.ok(Math.abs(marks.right - expectRight) <= 1.5, `start drawn at ${marks.right}, expected ${expectRight}`);
  // Mosaic on both sides, not the empty background of the view.
  for (const x of [marks.seam - 60, marks.seam + 60]) {
    const p = shot.at(x, marks.row);
    assert.ok(p[0] >= truth.background - 5 && p[0] === p[2], `mosaic grey at x ${x}: ${[...p]}`);
  }
  const level = fs.readdirSync(path.join(viewerDir, 'mosaic_files')).length - 1;
  const lastColumn = Math.ceil(W / truth.tileSize) - 1;
  const drawn = await page.evaluate(() => window.unrollViewer.drawnTiles());
  assert.ok(drawn.some((u) => u.startsWith(`mosaic_files/${level}/${lastColumn}_`)) &&
    drawn.some((u) => u.startsWith(`mosaic_files/${level}/0_`)), `tiles of the last and the first column: ${drawn}`);

  // A drag with the mouse carries both sides along by the same distance.
  const step = 150;
  await page.mouse.move(500, 400);
  await page.mouse.down();
  for (let i = 1; i <= 10; ++i) await page.mouse.move(500 + (step * i) / 10, 400);
  await page.mouse.up();
  await loaded();
  shot = await screenshot();
  const moved = await seamMarks(shot, 320.5);
  assert.ok(Math.abs(moved.left - marks.left - step) <= 2, `end mark moved from ${marks.left} to ${moved.left}`);
  assert.ok(Math.abs(moved.right - marks.right - step) <= 2, `start mark moved from ${marks.right} to ${moved.right}`);
  const around = await ticks('azimuth-ruler');
  for (let i = 2; i < around.length; ++i) {
    assert.equal((around[i].value - around[i - 1].value + 360) % 360, (around[1].value - around[0].value + 360) % 360);
  }
});

test('hovering a footprint names its snapshot, also across the seam and when rolled', async () => {
  await showImageRect(0, 0, W, truth.height, false);
  const byName = Object.fromEntries(truth.footprints.map((f) => [f.name, f]));
  const centre = (f) => [f.column + f.width / 2, f.row + f.height / 2];
  const rolled = byName['snap_rolled.png'];
  const at = (f, u, v) => {
    const t = (f.roll * Math.PI) / 180, [cx, cy] = centre(f);
    return [cx + Math.cos(t) * u - Math.sin(t) * v, cy + Math.sin(t) * u + Math.cos(t) * v];
  };
  const cases = [
    { point: centre(byName['snap_a.png']), name: 'snap_a.png' },
    { point: [330, 150], name: 'snap_b.png' },                       // only b
    { point: [W - 20, 650], name: 'snap_seam.png' },                 // its part past the end
    { point: [20, 650], name: 'snap_seam.png' },                     // and before the start
    { point: at(rolled, 36, -44), name: 'snap_rolled.png' },         // inside only once rolled
    { point: at(rolled, -36, 44), name: 'snap_rolled.png' },
    { point: [rolled.column + 2, rolled.row + 2], name: null },      // a corner the roll left
    { point: [600, 300], name: null },
  ];
  for (const c of cases) {
    const p = await toClient(...c.point);
    await page.mouse.move(p.x, p.y);
    const tip = await page.$eval('#tooltip', (n) => (n.hidden ? null : n.textContent));
    if (c.name === null) assert.equal(tip, null, `no footprint at ${c.point}`);
    else assert.equal(tip && tip.split('\n')[0], c.name, `footprint at ${c.point}`);
  }
  assert.ok(await page.evaluate(() => window.unrollViewer.footprintsDrawn()) >= truth.footprints.length);
});

test('unimaged rows show hatched while the coverage layer is on, black without it; quality toggles', async () => {
  const [top, bottom] = truth.unimaged;
  await showImageRect(0, top - 100, W, bottom + 100);
  const mean = async () => {
    const shot = await screenshot();
    const y = (await toClient(0, (top + bottom) / 2)).y;
    const x0 = (await toClient(400, 0)).x, x1 = (await toClient(700, 0)).x;
    const sum = [0, 0, 0];
    let n = 0;
    for (let x = x0; x < x1; x += 1) for (let dy = -10; dy <= 10; ++dy) {
      const p = shot.at(x, y + dy);
      for (let c = 0; c < 3; ++c) sum[c] += p[c];
      ++n;
    }
    return sum.map((s) => s / n);
  };
  const hatched = await mean();
  assert.ok(hatched[0] > 60 && hatched[0] > hatched[2] + 40, `unimaged rows look ${hatched}`);
  await page.click('#toggle-coverage');
  await loaded();
  const bare = await mean();
  assert.ok(bare.every((c) => c < 25), `without the layer they are black: ${bare}`);
  await page.click('#toggle-coverage');
  await loaded();
  const again = await mean();
  assert.deepEqual(again.map(Math.round), hatched.map(Math.round), 'and hatched again once it is back');

  // The quality picture (red to green down the mosaic, half transparent) tints it while on.
  await page.click('#toggle-quality');
  await loaded();
  const tinted = await mean();
  const change = tinted.reduce((sum, c, i) => sum + Math.abs(c - hatched[i]), 0);
  assert.ok(change > 40, `quality on: ${tinted}, off: ${hatched}`);
  assert.ok(requested.some((u) => u.includes('/viewer/quality_files/')), 'quality tiles loaded');
  await page.click('#toggle-quality');
  await loaded();
});

test('the page is not blank', async () => {
  await showImageRect(0, 0, W, truth.height);
  const shot = await screenshot();
  const seen = new Set();
  let sum = 0, sumSquares = 0, n = 0;
  for (let y = 0; y < shot.height; y += 3) for (let x = 0; x < shot.width; x += 3) {
    const p = shot.at(x, y);
    seen.add((p[0] << 16) | (p[1] << 8) | p[2]);
    const grey = (p[0] + p[1] + p[2]) / 3;
    sum += grey; sumSquares += grey * grey; ++n;
  }
  const deviation = Math.sqrt(sumSquares / n - (sum / n) ** 2);
  assert.ok(seen.size > 40 && deviation > 15, `${seen.size} colours, deviation ${deviation}`);
  assert.deepEqual(pageErrors, []);
});
