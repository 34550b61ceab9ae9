// The mosaic viewer. Everything it shows comes from window.UNROLL_MOSAIC (mosaic.js),
// since a page opened from the file system may not fetch files by script; the tiles are
// plain images, which it may load.
//
// Coordinates: "image" coordinates are the mosaic's pixels, pixel (c, r) covering
// [c, c + 1) x [r, r + 1); column c's centre stands for azimuthColumn0Deg + c / pxPerDeg
// and row r's centre for depthFirstRow + r * depthStep. On a full turn the image repeats
// to either side, so image x runs on past both ends.
(function () {
  'use strict';
  const data = window.UNROLL_MOSAIC;
  if (!data || !window.OpenSeadragon) {
    document.body.innerHTML = '<p id="missing">The viewer\'s files are incomplete: ' +
      (data ? 'openseadragon/' : 'mosaic.js') + ' could not be loaded.</p>';
    return;
  }

  // Tunables of the page.
  const settings = {
    minAzimuthTickPx: 70,    // least screen distance between two azimuth ticks
    minDepthTickPx: 45,      // and between two depth ticks
    maxFootprintsDrawn: 4000, // beyond this many in view, outlines wait for a closer zoom
    pictureOpacity: 0.6,     // of a picture layer over the mosaic
    longMosaic: 20,          // rows per column beyond which the mosaic opens at its top
  };
  const degreeSteps = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 45, 90];

  const W = data.width, H = data.height;
  const pxPerDeg = data.pixelsPerDegree;
  const depthStep = H > 1 && data.depthLastRow !== data.depthFirstRow
    ? (data.depthLastRow - data.depthFirstRow) / (H - 1)
    : 1 / (data.pixelsPerUnit > 0 ? data.pixelsPerUnit : 1);
  const unit = data.unit || 'unit';

  // The mapping between image coordinates and the survey's.
  const azimuthAt = (x) => data.azimuthColumn0Deg + (x - 0.5) / pxPerDeg;  // unwrapped
  const xOfAzimuth = (deg) => 0.5 + (deg - data.azimuthColumn0Deg) * pxPerDeg;
  const depthAt = (y) => data.depthFirstRow + (y - 0.5) * depthStep;
  const yOfDepth = (depth) => 0.5 + (depth - data.depthFirstRow) / depthStep;
  const turn = (deg) => ((deg % 360) + 360) % 360;
  const decimalsFor = (step) => Math.max(0, Math.ceil(-Math.log10(step) - 1e-9));

  function tileSource(p) {
    return {
      width: p.width, height: p.height, tileSize: p.tileSize, tileOverlap: p.overlap,
      minLevel: p.minLevel, maxLevel: p.maxLevel,
      getTileUrl: (level, x, y) => p.folder + (level - p.minLevel) + '/' + x + '_' + y + '.' + p.format,
    };
  }

  const $ = (id) => document.getElementById(id);
  const view = $('view');
  const viewer = OpenSeadragon({
    element: view,
    prefixUrl: 'openseadragon/images/',
    tileSources: [tileSource(data.mosaic)],
    wrapHorizontal: data.fullTurn,
    // The 2D canvas draws images loaded from file: URLs; WebGL refuses them as textures
    // from another origin.
    drawer: 'canvas',
    // The navigator shows the whole mosaic: of use only while that is not a sliver.
    showNavigator: H <= settings.longMosaic * W,
    navigatorPosition: 'BOTTOM_RIGHT',
    visibilityRatio: 0.2,
    minZoomImageRatio: 0.5,
    maxZoomPixelRatio: 8,
    imageSmoothingEnabled: false,
    showRotationControl: false,
    // Tiles come from the local disk: several a frame keep a pan along the mosaic sharp.
    maxTilesPerFrame: 8,
  });

  // Layers over the mosaic, each stretched over the mosaic's own bounds whatever its size.
  const layerItems = {};
  function addLayer(p, index) {
    const label = document.createElement('label');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.id = 'toggle-' + p.id;
    box.checked = p.shown;
    label.append(box, ' ' + p.title);
    $('layers').append(label);
    const opacity = p.kind === 'coverage' ? 1 : settings.pictureOpacity;
    viewer.addTiledImage({
      tileSource: tileSource(p), index: index + 1, x: 0, y: 0, width: 1,
      opacity: p.shown ? opacity : 0,
      success: (event) => { layerItems[p.id] = event.item; },
    });
    box.addEventListener('change', () => {
      const item = layerItems[p.id];
      if (item) item.setOpacity(box.checked ? opacity : 0);
    });
  }

  $('title').textContent = data.imageFile + ' \u2014 ' + W + ' \u00d7 ' + H + ' px, column 0 at ' +
    Number(data.azimuthColumn0Deg.toFixed(4)) + '\u00b0';
  $('corner').textContent = unit + ' / \u00b0';
  $('corner').title = 'column 0 at ' + Number(data.azimuthColumn0Deg.toFixed(4)) + '\u00b0 (azimuth offset applied)';

  // Screen (element) <-> image coordinates through the mosaic's tiled image.
  const mosaicItem = () => viewer.world.getItemAt(0);
  function toImage(ex, ey) {
    return mosaicItem().viewerElementToImageCoordinates(new OpenSeadragon.Point(ex, ey));
  }
  function toElement(ix, iy) {
    return mosaicItem().imageToViewerElementCoordinates(new OpenSeadragon.Point(ix, iy));
  }
  function viewSize() { return { w: view.clientWidth, h: view.clientHeight }; }

  // --- rulers -------------------------------------------------------------------------
  function niceDepthStep(minUnits) {
    const power = Math.pow(10, Math.floor(Math.log10(minUnits)));
    for (const m of [1, 2, 5, 10]) if (m * power >= minUnits) return m * power;
    return 10 * power;
  }
  function niceDegreeStep(minDeg) {
    for (const s of degreeSteps) if (s >= minDeg) return s;
    return 90;
  }
  function placeTicks(ruler, ticks, horizontal) {
    const nodes = ruler.children;
    for (let i = 0; i < ticks.length; ++i) {
      let node = nodes[i];
      if (!node) {
        node = document.createElement('div');
        node.className = 'tick';
        node.append(document.createElement('span'));
        ruler.append(node);
      }
      node.style.display = '';
      node.style[horizontal ? 'left' : 'top'] = ticks[i].at.toFixed(2) + 'px';
      node.dataset.value = String(ticks[i].value);
      node.firstChild.textContent = ticks[i].label;
    }
    for (let i = ticks.length; i < nodes.length; ++i) nodes[i].style.display = 'none';
  }
  function drawRulers() {
    const size = viewSize();
    const a = toImage(0, 0), b = toImage(size.w, size.h);
    const pxPerImageX = size.w / (b.x - a.x), pxPerImageY = size.h / (b.y - a.y);

    // Azimuth: round degrees, labelled within one turn; outside the image only on a turn.
    const degStep = niceDegreeStep(settings.minAzimuthTickPx / (pxPerImageX * pxPerDeg));
    const decimals = decimalsFor(degStep);
    const azimuthTicks = [];
    const lowX = data.fullTurn ? a.x : Math.max(a.x, 0), highX = data.fullTurn ? b.x : Math.min(b.x, W);
    for (let k = Math.ceil(azimuthAt(lowX) / degStep); k * degStep <= azimuthAt(highX); ++k) {
      const deg = k * degStep;
      const value = Number(turn(deg).toFixed(decimals)) % 360;
      azimuthTicks.push({ value, label: value.toFixed(decimals) + '\u00b0',
        at: toElement(xOfAzimuth(deg), 0).x });
    }
    placeTicks($('azimuth-ruler'), azimuthTicks, true);

    // Depth: round values in the unit, within the mosaic's rows.
    const dStep = niceDepthStep(settings.minDepthTickPx / (pxPerImageY / Math.abs(depthStep)));
    const dDecimals = decimalsFor(dStep);
    const d1 = depthAt(Math.max(a.y, 0)), d2 = depthAt(Math.min(b.y, H));
    const depthTicks = [];
    for (let k = Math.ceil(Math.min(d1, d2) / dStep); k * dStep <= Math.max(d1, d2); ++k) {
      const depth = Number((k * dStep).toFixed(dDecimals));
      depthTicks.push({ value: depth, label: depth.toFixed(dDecimals) + ' ' + unit,
        at: toElement(0, yOfDepth(depth)).y });
    }
    placeTicks($('depth-ruler'), depthTicks, false);
  }

  // --- footprints ---------------------------------------------------------------------
  // Sorted by the centre's row, with the largest half-diagonal, so that the ones in a band
  // of rows are found by two binary searches.
  const fields = data.footprintFields;
  // A footprint without a finite place or size (null in the data) is not drawn.
  const footprints = data.footprints.filter((row) => [1, 2, 3, 4].every((i) => Number.isFinite(row[i]))).map((row) => {
    const f = {};
    fields.forEach((name, i) => { f[name] = row[i]; });
    f.cx = f.column + f.width / 2;
    f.cy = f.row + f.height / 2;
    f.radius = Math.hypot(f.width, f.height) / 2;
    const roll = (f.rollDeg || 0) * Math.PI / 180;
    f.cos = Math.cos(roll);
    f.sin = Math.sin(roll);
    return f;
  }).sort((p, q) => p.cy - q.cy);
  const reach = footprints.reduce((r, f) => Math.max(r, f.radius), 0);
  function firstAtOrBelow(cy) {
    let lo = 0, hi = footprints.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (footprints[mid].cy < cy) lo = mid + 1; else hi = mid;
    }
    return lo;
  }
  // Footprints whose centre row lies within [y0 - reach, y1 + reach], as index range.
  function bandOf(y0, y1) { return [firstAtOrBelow(y0 - reach), firstAtOrBelow(y1 + reach + 1e-9)]; }
  // The copies of f (shifted by whole turns) that may touch image x in [x0, x1].
  function turnsOf(f, x0, x1) {
    if (!data.fullTurn) return [0];
    const shifts = [];
    for (let k = Math.ceil((x0 - f.radius - f.cx) / W); k <= Math.floor((x1 + f.radius - f.cx) / W); ++k)
      shifts.push(k * W);
    return shifts;
  }
  function contains(f, shift, x, y) {
    const dx = x - (f.cx + shift), dy = y - f.cy;
    const u = f.cos * dx + f.sin * dy, v = -f.sin * dx + f.cos * dy;
    return Math.abs(u) <= f.width / 2 && Math.abs(v) <= f.height / 2;
  }
  function footprintAtImage(x, y) {
    const [i0, i1] = bandOf(y, y);
    let best = null, bestDistance = Infinity;
    for (let i = i0; i < i1; ++i) {
      const f = footprints[i];
      for (const shift of turnsOf(f, x, x)) {
        if (!contains(f, shift, x, y)) continue;
        const distance = Math.hypot(x - f.cx - shift, y - f.cy);
        if (distance < bestDistance) { best = f; bestDistance = distance; }
      }
    }
    return best;
  }

  const canvas = $('footprints');
  let hovered = null;
  let drawnFootprints = 0;
  function drawFootprints() {
    const size = viewSize();
    const ratio = window.devicePixelRatio || 1;
    if (canvas.width !== Math.round(size.w * ratio) || canvas.height !== Math.round(size.h * ratio)) {
      canvas.width = Math.round(size.w * ratio);
      canvas.height = Math.round(size.h * ratio);
      canvas.style.width = size.w + 'px';
      canvas.style.height = size.h + 'px';
    }
    const g = canvas.getContext('2d');
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, canvas.width, canvas.height);
    drawnFootprints = 0;
    $('note').textContent = '';
    if (!$('toggle-footprints').checked || footprints.length === 0) return;
    const a = toImage(0, 0), b = toImage(size.w, size.h);
    const [i0, i1] = bandOf(a.y, b.y);
    if (i1 - i0 > settings.maxFootprintsDrawn) {
      $('note').textContent = (i1 - i0) + ' footprints in view: zoom in to see them';
      return;
    }
    const scale = size.w / (b.x - a.x);
    g.setTransform(ratio * scale, 0, 0, ratio * scale, -a.x * scale * ratio, -a.y * scale * ratio);
    g.lineWidth = 1 / scale;
    for (let i = i0; i < i1; ++i) {
      const f = footprints[i];
      for (const shift of turnsOf(f, a.x, b.x)) {
        g.save();
        g.translate(f.cx + shift, f.cy);
        g.rotate((f.rollDeg || 0) * Math.PI / 180);
        g.strokeStyle = f === hovered ? '#ffe14d' : 'rgba(90, 209, 230, 0.75)';
        g.lineWidth = (f === hovered ? 2.5 : 1) / scale;
        g.strokeRect(-f.width / 2, -f.height / 2, f.width, f.height);
        g.restore();
        ++drawnFootprints;
      }
    }
  }

  // --- pointer: readout and hover -----------------------------------------------------
  const tooltip = $('tooltip');
  function describePoint(ex, ey) {
    const p = toImage(ex, ey);
    const inside = p.y >= 0 && p.y < H && (data.fullTurn || (p.x >= 0 && p.x < W));
    return { x: p.x, y: p.y, inside, depth: depthAt(p.y), azimuth: turn(azimuthAt(p.x)) };
  }
  function showPointer(ex, ey) {
    const at = describePoint(ex, ey);
    const size = viewSize();
    const a = toImage(0, 0), b = toImage(size.w, size.h);
    // One more decimal than a screen pixel needs.
    const dDec = decimalsFor(Math.abs(depthStep) * (b.y - a.y) / size.h);
    const aDec = decimalsFor((b.x - a.x) / size.w / pxPerDeg);
    $('readout').textContent = at.inside
      ? 'depth ' + at.depth.toFixed(dDec) + ' ' + unit + '   azimuth ' + at.azimuth.toFixed(aDec) + '\u00b0'
      : '\u00a0';
    const f = at.inside ? footprintAtImage(at.x, at.y) : null;
    if (f !== hovered) { hovered = f; drawFootprints(); }
    if (!f) { tooltip.hidden = true; return; }
    tooltip.textContent = f.name + '\nrecorded at ' + f.recordedAngleDeg + '\u00b0, ' + f.recordedDepth + ' ' +
      unit + '\nplaced at ' + turn(azimuthAt(f.cx)).toFixed(2) + '\u00b0, ' + depthAt(f.cy).toFixed(3) + ' ' +
      unit + (f.rollDeg ? ', roll ' + f.rollDeg.toFixed(2) + '\u00b0' : '');
    tooltip.hidden = false;
    tooltip.style.left = (view.offsetLeft + ex + 14) + 'px';
    tooltip.style.top = (view.offsetTop + ey + 14) + 'px';
  }
  let pointer = null;  // where the pointer is over the view, in element pixels
  view.addEventListener('mousemove', (event) => {
    const box = view.getBoundingClientRect();
    pointer = { x: event.clientX - box.left, y: event.clientY - box.top };
    if (viewer.world.getItemCount() > 0) showPointer(pointer.x, pointer.y);
  });
  view.addEventListener('mouseleave', () => {
    pointer = null;
    tooltip.hidden = true;
    $('readout').textContent = '\u00a0';
    if (hovered) { hovered = null; drawFootprints(); }
  });
  $('toggle-footprints').addEventListener('change', drawFootprints);

  function redraw() {
    if (viewer.world.getItemCount() === 0) return;
    drawRulers();
    drawFootprints();
    // What lies under a pointer that stands still changes as the view moves.
    if (pointer) showPointer(pointer.x, pointer.y);
  }
  viewer.addHandler('update-viewport', redraw);
  // Tiles drawn and tiles that could not be loaded, for the hook.
  let tilesLoaded = 0;
  const tileFailures = [];
  viewer.addHandler('tile-loaded', () => { ++tilesLoaded; });
  viewer.addHandler('tile-load-failed', (event) => {
    tileFailures.push(event.tile.level + '/' + event.tile.x + '_' + event.tile.y + ': ' + event.message);
  });
  let animating = false;
  viewer.addHandler('animation-start', () => { animating = true; });
  viewer.addHandler('animation-finish', () => { animating = false; });
  viewer.addHandler('resize', redraw);

  // Opened once the mosaic and every layer are in the world: then the first view is set.
  let opened = false;
  let resolveReady;
  const ready = new Promise((resolve) => { resolveReady = resolve; });
  function openedWhole() {
    if (opened || viewer.world.getItemCount() !== 1 + data.layers.length) return;
    opened = true;
    // A mosaic far longer than wide opens at its top, across its whole width, and the
    // home button comes back there; zooming out still shows it whole.
    const bounds = mosaicItem().getBounds();
    if (H > settings.longMosaic * W) {
      const top = () => {
        const size = viewSize();
        return new OpenSeadragon.Rect(0, 0, bounds.width, (bounds.width * size.h) / size.w);
      };
      viewer.viewport.getHomeBoundsNoRotate = top;
      viewer.viewport.fitBounds(top(), true);
    }
    redraw();
    resolveReady();
  }
  viewer.addHandler('open', () => {
    data.layers.forEach(addLayer);
    openedWhole();
  });
  viewer.world.addHandler('add-item', openedWhole);

  // A hook for scripts and tests: the mapping, the pointer's reading and what is drawn.
  window.unrollViewer = {
    viewer, ready, settings,
    isOpen: () => opened,
    isAnimating: () => animating,
    // All tiled images (mosaic and layers) have loaded every tile the view needs.
    fullyLoaded: () => {
      const n = viewer.world.getItemCount();
      if (!opened || n !== 1 + data.layers.length) return false;
      for (let i = 0; i < n; ++i) {
        const item = viewer.world.getItemAt(i);
        if (item.getOpacity() > 0 && !item.getFullyLoaded()) return false;
      }
      return true;
    },
    // Client (page) coordinates of an image point, and the reverse.
    imageToClient: (x, y) => {
      const box = view.getBoundingClientRect(), p = toElement(x, y);
      return { x: box.left + p.x, y: box.top + p.y };
    },
    clientToImage: (cx, cy) => {
      const box = view.getBoundingClientRect(), p = toImage(cx - box.left, cy - box.top);
      return { x: p.x, y: p.y };
    },
    // Shows image columns x0..x1 and rows y0..y1 (x may run past either end on a turn).
    showImageRect: (x0, y0, x1, y1) => {
      const item = mosaicItem();
      viewer.viewport.fitBounds(item.imageToViewportRectangle(x0, y0, x1 - x0, y1 - y0), true);
      redraw();
    },
    xOfAzimuth, yOfDepth, azimuthAt, depthAt,
    footprintsDrawn: () => drawnFootprints,
    tilesLoaded: () => tilesLoaded,
    // The files of the mosaic's tiles drawn in the current view, relative to the page.
    drawnTiles: () => mosaicItem().getTilesToDraw().map((info) => info.tile.getUrl()),
    tileFailures: () => tileFailures.slice(),
  };
})();
