// Generates internal/winart's data: art_gen.cpp (icons, flags, names, both grids as Base64),
// testdata/art_facts.txt (counts a decoder is checked against) and art_gen_licences.txt.
// Usage: node gen.mjs NODE_MODULES ISO_3166_1_JSON OUTDIR
// Everything is sorted and formatted by fixed rules, so a rerun writes the same bytes.
import fs from 'node:fs';
import path from 'node:path';

const [modules, isoJson, outDir] = process.argv.slice(2);
if (!modules || !isoJson || !outDir) {
  console.error('usage: node gen.mjs NODE_MODULES ISO_3166_1_JSON OUTDIR');
  process.exit(2);
}
const fail = (msg) => { console.error('winartgen: ' + msg); process.exit(1); };
const read = (p) => fs.readFileSync(path.join(modules, p), 'utf8');

// ---- the code set: the five region lists hold every code once ----
const REGIONS = {
  eu: 'ad al at ax ba be bg by ch cz de dk ee es fi fo fr gb gg gr hr hu ie im is it je li lt lu lv mc md me mk mt nl no pl pt ro rs ru se si sk sm ua va xk',
  as: 'ae af am az bd bh bn bt cn cy ge hk id il in iq ir jo jp kg kh kp kr kw kz la lb lk mm mn mo mv my np om ph pk ps qa sa sg sy th tj tl tm tr tw uz vn ye',
  af: 'ao bf bi bj bw cd cf cg ci cm cv dj dz eg eh er et ga gh gm gn gq gw io ke km lr ls ly ma mg ml mr mu mw mz na ne ng rw sc sd sh sl sn so ss st sz td tf tg tn tz ug za zm zw',
  am: 'ag ai ar aw bb bl bm bo br bs bz ca cl co cr cu cw dm do ec fk gd gl gs gt gy hn ht jm kn ky lc mf ms mx ni pa pe pm pr py sr sv sx tc tt us uy vc ve vg vi',
  oc: 'aq as au ck fj fm gu hm ki mh mp nc nf nr nu nz pf pg pn pw sb to tv vu wf ws',
};
const codes = Object.values(REGIONS).flatMap((s) => s.split(' ')).sort();
if (new Set(codes).size !== codes.length || codes.length !== 237) fail('region lists do not hold 237 distinct codes');
const codeSet = new Set(codes);

// ---- numbers and path text ----
function num(v, decimals) {
  let s = v.toFixed(decimals);
  if (s.includes('.')) s = s.replace(/0+$/, '').replace(/\.$/, '');
  if (s === '-0') s = '0';
  return s;
}

// Parses SVG path data into absolute M/L/C/Z commands: [{op, pts:[x,y,...]}].
function svgPath(d) {
  const toks = d.match(/[a-zA-Z]|[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?/g) || [];
  let i = 0;
  const out = [];
  let cx = 0, cy = 0, sx = 0, sy = 0, lastC = null, lastQ = null, cmd = null;
  const n = () => { if (i >= toks.length || /[a-zA-Z]/.test(toks[i])) fail('bad path data: ' + d); return parseFloat(toks[i++]); };
  const flag = () => {
    // Arc flags may be written without separators ("a.5.5 0 1 0 .66-.74" is fine, "0 10" too).
    const t = toks[i];
    if (t === '0' || t === '1') { i++; return +t; }
    if (/^[01]/.test(t)) { toks[i] = t.slice(1); return +t[0]; }
    return n();
  };
  while (i < toks.length) {
    if (/[a-zA-Z]/.test(toks[i])) cmd = toks[i++];
    else if (cmd === null) fail('bad path data: ' + d);
    const rel = cmd === cmd.toLowerCase();
    const ox = rel ? cx : 0, oy = rel ? cy : 0;
    switch (cmd.toUpperCase()) {
      case 'M': {
        cx = ox + n(); cy = oy + n(); sx = cx; sy = cy;
        out.push({ op: 'M', pts: [cx, cy] });
        cmd = rel ? 'l' : 'L';
        lastC = lastQ = null;
        break;
      }
      case 'L': cx = ox + n(); cy = oy + n(); out.push({ op: 'L', pts: [cx, cy] }); lastC = lastQ = null; break;
      case 'H': cx = ox + n(); out.push({ op: 'L', pts: [cx, cy] }); lastC = lastQ = null; break;
      case 'V': cy = oy + n(); out.push({ op: 'L', pts: [cx, cy] }); lastC = lastQ = null; break;
      case 'C': {
        const p = [ox + n(), oy + n(), ox + n(), oy + n(), ox + n(), oy + n()];
        out.push({ op: 'C', pts: p }); lastC = [p[2], p[3]]; lastQ = null; cx = p[4]; cy = p[5];
        break;
      }
      case 'S': {
        const r = lastC ? [2 * cx - lastC[0], 2 * cy - lastC[1]] : [cx, cy];
        const p = [r[0], r[1], ox + n(), oy + n(), ox + n(), oy + n()];
        out.push({ op: 'C', pts: p }); lastC = [p[2], p[3]]; lastQ = null; cx = p[4]; cy = p[5];
        break;
      }
      case 'Q': case 'T': {
        const q = cmd.toUpperCase() === 'Q' ? [ox + n(), oy + n()] : (lastQ ? [2 * cx - lastQ[0], 2 * cy - lastQ[1]] : [cx, cy]);
        const x = ox + n(), y = oy + n();
        out.push({ op: 'C', pts: [cx + 2 / 3 * (q[0] - cx), cy + 2 / 3 * (q[1] - cy), x + 2 / 3 * (q[0] - x), y + 2 / 3 * (q[1] - y), x, y] });
        lastQ = q; lastC = null; cx = x; cy = y;
        break;
      }
      case 'A': {
        const rx = n(), ry = n(), rot = n(), large = flag(), sweep = flag();
        const x = ox + n(), y = oy + n();
        for (const c of arcToCubics(cx, cy, rx, ry, rot, large, sweep, x, y)) out.push({ op: 'C', pts: c });
        cx = x; cy = y; lastC = lastQ = null;
        break;
      }
      case 'Z': out.push({ op: 'Z', pts: [] }); cx = sx; cy = sy; lastC = lastQ = null; break;
      default: fail('unknown path command ' + cmd);
    }
  }
  return out;
}

// Endpoint arc to cubic Beziers (the centre parameterisation of SVG 1.1, appendix F.6).
function arcToCubics(x1, y1, rx, ry, rotDeg, large, sweep, x2, y2) {
  if (x1 === x2 && y1 === y2) return [];
  rx = Math.abs(rx); ry = Math.abs(ry);
  if (rx === 0 || ry === 0) return [[x1, y1, x2, y2, x2, y2]];
  const phi = rotDeg * Math.PI / 180, cos = Math.cos(phi), sin = Math.sin(phi);
  const dx = (x1 - x2) / 2, dy = (y1 - y2) / 2;
  const x1p = cos * dx + sin * dy, y1p = -sin * dx + cos * dy;
  const lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
  if (lambda > 1) { rx *= Math.sqrt(lambda); ry *= Math.sqrt(lambda); }
  const num2 = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
  const den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
  let coef = Math.sqrt(Math.max(0, num2 / den));
  if (large === sweep) coef = -coef;
  const cxp = coef * rx * y1p / ry, cyp = -coef * ry * x1p / rx;
  const ccx = cos * cxp - sin * cyp + (x1 + x2) / 2, ccy = sin * cxp + cos * cyp + (y1 + y2) / 2;
  const ang = (ux, uy, vx, vy) => Math.atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  const th1 = ang(1, 0, (x1p - cxp) / rx, (y1p - cyp) / ry);
  let dth = ang((x1p - cxp) / rx, (y1p - cyp) / ry, (-x1p - cxp) / rx, (-y1p - cyp) / ry);
  if (!sweep && dth > 0) dth -= 2 * Math.PI;
  if (sweep && dth < 0) dth += 2 * Math.PI;
  const segs = Math.max(1, Math.ceil(Math.abs(dth) / (Math.PI / 2) - 1e-9));
  const delta = dth / segs, t = 4 / 3 * Math.tan(delta / 4);
  const pt = (a) => [ccx + rx * Math.cos(a) * cos - ry * Math.sin(a) * sin, ccy + rx * Math.cos(a) * sin + ry * Math.sin(a) * cos];
  const der = (a) => [-rx * Math.sin(a) * cos - ry * Math.cos(a) * sin, -rx * Math.sin(a) * sin + ry * Math.cos(a) * cos];
  const out = [];
  for (let k = 0; k < segs; k++) {
    const a0 = th1 + k * delta, a1 = a0 + delta;
    const p0 = pt(a0), p1 = k === segs - 1 ? [x2, y2] : pt(a1), d0 = der(a0), d1 = der(a1);
    out.push([p0[0] + t * d0[0], p0[1] + t * d0[1], p1[0] - t * d1[0], p1[1] - t * d1[1], p1[0], p1[1]]);
  }
  return out;
}

function circlePath(cx, cy, r) {
  return svgPath(`M${cx + r} ${cy} A${r} ${r} 0 0 1 ${cx} ${cy + r} A${r} ${r} 0 0 1 ${cx - r} ${cy} A${r} ${r} 0 0 1 ${cx} ${cy - r} A${r} ${r} 0 0 1 ${cx + r} ${cy} Z`);
}
function rectPath(x, y, w, h, rx, ry) {
  if (!rx && !ry) return svgPath(`M${x} ${y} H${x + w} V${y + h} H${x} Z`);
  rx = Math.min(rx || ry, w / 2); ry = Math.min(ry || rx, h / 2);
  return svgPath(`M${x + rx} ${y} H${x + w - rx} A${rx} ${ry} 0 0 1 ${x + w} ${y + ry} V${y + h - ry} A${rx} ${ry} 0 0 1 ${x + w - rx} ${y + h} H${x + rx} A${rx} ${ry} 0 0 1 ${x} ${y + h - ry} V${y + ry} A${rx} ${ry} 0 0 1 ${x + rx} ${y} Z`);
}
const pathText = (cmds, decimals) => cmds.map((c) => c.op + c.pts.reduce((acc, v, k) => acc + (k ? ',' : '') + num(v, decimals), '')).join(' ');

const attrs = (tag) => Object.fromEntries([...tag.matchAll(/([a-zA-Z:-]+)="([^"]*)"/g)].map((m) => [m[1], m[2]]));
// The shapes of an SVG in paint order, outside <mask> and <defs>: [{fill, cmds}].
function shapesOf(svg, file) {
  const body = svg.replace(/<mask[\s\S]*?<\/mask>/g, '').replace(/<defs[\s\S]*?<\/defs>/g, '');
  if (/transform=|<use|<image|<text|Gradient|<polygon|<polyline|<ellipse|<line/.test(body)) fail(file + ': element or attribute the generator does not convert');
  const out = [];
  for (const m of body.matchAll(/<(path|circle|rect)\b[^>]*>/g)) {
    const a = attrs(m[0]);
    let cmds;
    if (m[1] === 'path') cmds = svgPath(a.d);
    else if (m[1] === 'circle') cmds = circlePath(+a.cx || 0, +a.cy || 0, +a.r);
    else cmds = rectPath(+a.x || 0, +a.y || 0, +a.width, +a.height, +(a.rx || 0), +(a.ry || 0));
    out.push({ fill: a.fill, cmds });
  }
  return out;
}

// ---- icons ----
const ICONS = [
  ['back', 16, 'ic_fluent_arrow_left_16_regular.svg'], ['check', 12, 'ic_fluent_checkmark_12_filled.svg'],
  ['check20', 20, 'ic_fluent_checkmark_20_regular.svg'], ['chev', 12, 'ic_fluent_chevron_right_12_regular.svg'],
  ['chev20', 20, 'ic_fluent_chevron_right_20_regular.svg'], ['chevdown', 12, 'ic_fluent_chevron_down_12_regular.svg'],
  ['clock', 20, 'ic_fluent_clock_20_regular.svg'], ['dismiss', 16, 'ic_fluent_dismiss_16_regular.svg'],
  ['download', 20, 'ic_fluent_arrow_download_20_regular.svg'], ['ext', 16, 'ic_fluent_open_16_regular.svg'],
  ['globe', 20, 'ic_fluent_globe_20_regular.svg'], ['home', 20, 'ic_fluent_home_20_regular.svg'],
  ['idcard', 20, 'ic_fluent_contact_card_20_regular.svg'], ['info', 20, 'ic_fluent_info_20_regular.svg'],
  ['lang', 20, 'ic_fluent_translate_20_regular.svg'], ['laptop', 20, 'ic_fluent_laptop_20_regular.svg'],
  ['list', 20, 'ic_fluent_text_bullet_list_20_regular.svg'], ['mail', 20, 'ic_fluent_mail_20_regular.svg'],
  ['palette', 20, 'ic_fluent_color_20_regular.svg'], ['power', 20, 'ic_fluent_power_20_regular.svg'],
  ['route', 20, 'ic_fluent_directions_20_regular.svg'], ['speaker', 20, 'ic_fluent_speaker_2_20_regular.svg'],
  ['speed', 20, 'ic_fluent_top_speed_20_regular.svg'], ['swap', 20, 'ic_fluent_arrow_swap_20_regular.svg'],
  ['timer', 20, 'ic_fluent_timer_20_regular.svg'], ['tune', 20, 'ic_fluent_options_20_regular.svg'],
  ['warn', 20, 'ic_fluent_warning_20_regular.svg'], ['warnf', 20, 'ic_fluent_warning_20_filled.svg'],
  ['wifi', 20, 'ic_fluent_wifi_1_20_regular.svg'],
];
const icons = ICONS.map(([name, size, source]) => {
  const file = '@fluentui/svg-icons/icons/' + source.replace(/^ic_fluent_/, '');
  const svg = read(file);
  const vb = /viewBox="0 0 (\d+) (\d+)"/.exec(svg);
  if (!vb || +vb[1] !== size || +vb[2] !== size) fail(file + ': design box is not ' + size);
  const shapes = shapesOf(svg, file);
  if (shapes.length === 0) fail(file + ': no shape');
  // One path per icon: every shape of the published icon fills with the same ink.
  return { name, size, source, d: pathText(shapes.flatMap((s) => s.cmds), 3) };
});

// ---- flags ----
const PALETTE = [0xEEEEEE, 0xD80027, 0xFFDA44, 0x0052B4, 0x6DA544, 0x333333, 0x338AF3, 0x496E2D, 0xA2001D, 0xFF9811, 0xACABB1, 0x751A46, 0x002266];
function colour(fill, file) {
  let h = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(fill || '');
  if (!h) fail(file + ': fill ' + fill + ' is not a colour');
  let s = h[1].length === 3 ? [...h[1]].map((c) => c + c).join('') : h[1];
  const v = parseInt(s, 16);
  if (!PALETTE.includes(v)) fail(file + ': colour #' + s + ' is outside the palette');
  return v;
}
const flags = codes.map((code) => {
  const file = 'circle-flags/flags/' + code + '.svg';
  const svg = read(file);
  if (!/viewBox="0 0 512 512"/.test(svg)) fail(file + ': design box is not 512');
  const paths = shapesOf(svg, file).map((s) => ({ rgb: colour(s.fill, file), d: pathText(s.cmds, 1) }));
  if (paths.length < 2 || paths.length > 12) fail(file + ': ' + paths.length + ' paths, not 2 to 12');
  return { code, paths };
});

// ---- names: CLDR's short forms where it has them, these rows over them ----
const NAME_ROWS = {
  ae: ['ОАЭ', 'UAE'], us: ['США', 'United States'], za: ['ЮАР', 'South Africa'], gb: ['Великобритания', 'United Kingdom'],
  kp: ['КНДР', 'North Korea'], kr: ['Южная Корея', 'South Korea'], tr: ['Турция', 'Türkiye'], cz: ['Чехия', 'Czechia'],
  by: ['Беларусь', 'Belarus'], kg: ['Киргизия', 'Kyrgyzstan'], md: ['Молдова', 'Moldova'], mk: ['Северная Македония', 'North Macedonia'],
  hk: ['Гонконг', 'Hong Kong'], mo: ['Макао', 'Macao'], tw: ['Тайвань', 'Taiwan'], ps: ['Палестина', 'Palestine'],
  va: ['Ватикан', 'Vatican City'], xk: ['Косово', 'Kosovo'], cd: ['Конго - Киншаса', 'Congo - Kinshasa'],
  cg: ['Конго - Браззавиль', 'Congo - Brazzaville'], ci: ['Кот-д’Ивуар', 'Côte d’Ivoire'], pg: ['Папуа — Новая Гвинея', 'Papua New Guinea'],
  cv: ['Кабо-Верде', 'Cape Verde'], sz: ['Эсватини', 'Eswatini'], tl: ['Восточный Тимор', 'Timor-Leste'], mm: ['Мьянма', 'Myanmar'],
  ax: ['Аландские острова', 'Åland Islands'], bl: ['Сен-Бартелеми', 'St. Barthélemy'], kn: ['Сент-Китс и Невис', 'St. Kitts and Nevis'],
  vc: ['Сент-Винсент и Гренадины', 'St. Vincent and Grenadines'], sh: ['Остров Святой Елены', 'St. Helena'],
  hm: ['Острова Херд и Макдональд', 'Heard and McDonald Islands'], io: ['Британская территория в Индийском океане', 'British Indian Ocean Territory'],
  vg: ['Виргинские острова (Великобритания)', 'British Virgin Islands'], vi: ['Виргинские острова (США)', 'U.S. Virgin Islands'],
};
const territories = (lang) => JSON.parse(read(`cldr-localenames-full/main/${lang}/territories.json`)).main[lang].localeDisplayNames.territories;
const ruT = territories('ru'), enT = territories('en');
const cldrName = (t, code) => t[code.toUpperCase() + '-alt-short'] ?? t[code.toUpperCase()];
const names = codes.map((code) => {
  const [ru, en] = NAME_ROWS[code] ?? [cldrName(ruT, code), cldrName(enT, code)];
  if (!ru || !en) fail('no CLDR name for ' + code);
  return { code, ru, en };
});

// ---- geography: world-atlas features to codes ----
const iso = JSON.parse(fs.readFileSync(isoJson, 'utf8'))['3166-1'];
const byNumeric = new Map(iso.map((e) => [e.numeric, e.alpha_2.toLowerCase()]));
const BY_NAME = { Kosovo: 'xk' };
// Features without an ISO numeric id that have no code of ours: left off the raster (Somaliland
// and Siachen as areas without a code of their own, Northern Cyprus as such an area too, and
// Australia's Indian Ocean territories, whose codes cx and cc our set leaves out).
const LEFT_OUT_NAMES = new Set(['Somaliland', 'N. Cyprus', 'Siachen Glacier', 'Indian Ocean Ter.']);

function decodeTopo(topo) {
  const { scale, translate } = topo.transform;
  const arcs = topo.arcs.map((arc) => {
    let x = 0, y = 0;
    return arc.map(([dx, dy]) => { x += dx; y += dy; return [x * scale[0] + translate[0], y * scale[1] + translate[1]]; });
  });
  const ring = (idx) => idx.flatMap((i) => (i >= 0 ? arcs[i] : arcs[~i].slice().reverse()));
  const rings = (g) => {
    if (g.type === 'Polygon') return g.arcs.map(ring);
    if (g.type === 'MultiPolygon') return g.arcs.flatMap((p) => p.map(ring));
    return [];
  };
  return { rings };
}

// Cells whose centre lies inside the rings (even-odd), by horizontal scan lines through the centres.
// A ring that crosses the 180° meridian jumps by 360° there: it is unwrapped into one continuous
// ring (when it closes that way) and its spans wrap around the columns.
function unwrap(ring) {
  const out = [ring[0]];
  let shift = 0;
  for (let k = 1; k < ring.length; k++) {
    const d = ring[k][0] - ring[k - 1][0];
    if (d > 180) shift -= 360; else if (d < -180) shift += 360;
    out.push([ring[k][0] + shift, ring[k][1]]);
  }
  return shift === 0 ? out : ring;
}
function scanFill(rings, rows, cols, cell, visit) {
  const perRow = Array.from({ length: rows }, () => []);
  for (const r of rings.map(unwrap)) {
    for (let k = 0; k < r.length; k++) {
      const [x1, y1] = r[k], [x2, y2] = r[(k + 1) % r.length];
      if (y1 === y2) continue;
      const lo = Math.min(y1, y2), hi = Math.max(y1, y2);
      // rows whose centre latitude c satisfies lo <= c < hi
      const rFirst = Math.max(0, Math.ceil((84 - hi) / cell - 0.5));
      const rLast = Math.min(rows - 1, Math.floor((84 - lo) / cell - 0.5));
      for (let row = rFirst; row <= rLast; row++) {
        const c = 84 - (row + 0.5) * cell;
        if (c < lo || c >= hi) continue;
        perRow[row].push(x1 + (c - y1) * (x2 - x1) / (y2 - y1));
      }
    }
  }
  for (let row = 0; row < rows; row++) {
    const xs = perRow[row].sort((a, b) => a - b);
    for (let k = 0; k + 1 < xs.length; k += 2) {
      const cFirst = Math.ceil((xs[k] + 180) / cell - 0.5);
      const cLast = Math.min(cFirst + cols - 1, Math.ceil((xs[k + 1] + 180) / cell - 0.5) - 1);
      for (let col = cFirst; col <= cLast; col++) visit(row, ((col % cols) + cols) % cols);
    }
  }
}

const countriesTopo = JSON.parse(read('world-atlas/countries-50m.json'));
const ct = decodeTopo(countriesTopo);
const featureCodes = [];
const leftOut = new Set();
for (const g of countriesTopo.objects.countries.geometries) {
  const name = g.properties?.name;
  let code = g.id !== undefined ? byNumeric.get(String(g.id).padStart(3, '0')) : BY_NAME[name];
  if (code === undefined && LEFT_OUT_NAMES.has(name)) { leftOut.add(name); continue; }
  if (code === undefined) fail(`feature ${g.id ?? '(no id)'} ${name} maps to no code`);
  if (!codeSet.has(code)) fail(`feature ${name} maps to ${code}, which is not one of ours`);
  featureCodes.push({ code, rings: ct.rings(g) });
}
for (const name of LEFT_OUT_NAMES) if (!leftOut.has(name)) fail(`left-out feature ${name} is not in the map any more`);
const CODE_LIST = ['', ...codes.map((c) => c.toUpperCase())];
const indexOf = new Map(codes.map((c, k) => [c, k + 1]));
// A centre inside two features keeps the earlier code of the list.
featureCodes.sort((a, b) => indexOf.get(a.code) - indexOf.get(b.code));
const raster = new Uint8Array(400 * 1000);
for (const f of featureCodes) {
  const idx = indexOf.get(f.code);
  scanFill(f.rings, 400, 1000, 0.36, (row, col) => { if (raster[row * 1000 + col] === 0) raster[row * 1000 + col] = idx; });
}
const landTopo = JSON.parse(read('world-atlas/land-50m.json'));
const lt = decodeTopo(landTopo);
const land = new Uint8Array(800 * 2000);
const landRings = landTopo.objects.land.geometries ? landTopo.objects.land.geometries.flatMap(lt.rings) : lt.rings(landTopo.objects.land);
scanFill(landRings, 800, 2000, 0.18, (row, col) => { land[row * 2000 + col] = 1; });

// ---- run encoding and Base64 ----
function varint(out, v) { while (v >= 0x80) { out.push((v & 0x7f) | 0x80); v >>>= 7; } out.push(v); }
let pairs = 0;
const cBytes = [];
for (let row = 0; row < 400; row++) {
  for (let col = 0; col < 1000;) {
    const v = raster[row * 1000 + col];
    let end = col;
    while (end < 1000 && raster[row * 1000 + end] === v) end++;
    cBytes.push(v); varint(cBytes, end - col); pairs++; col = end;
  }
}
let runs = 0, zeroRuns = 0;
const lBytes = [];
for (let row = 0; row < 800; row++) {
  let want = 0;
  for (let col = 0; col < 2000;) {
    let end = col;
    while (end < 2000 && land[row * 2000 + end] === want) end++;
    varint(lBytes, end - col); runs++; if (end === col) zeroRuns++;
    col = end; want ^= 1;
  }
}
function b64Text(bytes) {
  const b = Buffer.from(bytes).toString('base64');
  let t = '\n';
  for (let k = 0; k < b.length; k += 96) t += b.slice(k, k + 96) + '\n';
  return t;
}
const cText = b64Text(cBytes), lText = b64Text(lBytes);

// ---- facts ----
const owners = new Set(raster);
const without = CODE_LIST.slice(1).filter((c, k) => !owners.has(k + 1));
const b64chars = (t) => t.replace(/\n/g, '').length;
const lines = (t) => (t.match(/\n/g) || []).length;
const facts = [
  '# Counts of the generated map data; tests check the decoders against them.',
  `country_text_chars ${cText.length}`, `country_text_breaks ${lines(cText)}`, `country_base64_chars ${b64chars(cText)}`,
  `country_bytes ${cBytes.length}`, `country_pairs ${pairs}`, `country_cells ${raster.reduce((s, v) => s + (v ? 1 : 0), 0)}`,
  `land_text_chars ${lText.length}`, `land_text_breaks ${lines(lText)}`, `land_base64_chars ${b64chars(lText)}`,
  `land_bytes ${lBytes.length}`, `land_runs ${runs}`, `land_zero_runs ${zeroRuns}`, `land_cells ${land.reduce((s, v) => s + v, 0)}`,
  `codes_with_cells ${CODE_LIST.length - 1 - without.length}`, `codes_without_cells ${without.join(' ')}`,
  `flags ${flags.length}`, `flag_paths ${flags.reduce((s, f) => s + f.paths.length, 0)}`, `icons ${icons.length}`,
  '',
].join('\n');

// ---- C++ ----
const cstr = (s) => {
  let o = '"';
  for (const ch of Buffer.from(s, 'utf8')) {
    if (ch === 0x22 || ch === 0x5c) o += '\\' + String.fromCharCode(ch);
    else if (ch >= 0x20 && ch < 0x7f) o += String.fromCharCode(ch);
    else o += '\\' + ch.toString(8).padStart(3, '0');
  }
  return o + '"';
};
const rawText = (t) => t.split('\n').map((l, k, a) => (k < a.length - 1 ? `    "${l}\\n"` : null)).filter(Boolean).join('\n');
let cpp = `// Generated by tools/winartgen; do not edit. Sources and licences: art_gen_licences.txt.
#include "internal/winart/art_gen.h"

namespace numir::winart::gen {

const IconRow kIcons[] = {
${icons.map((i) => `    {${cstr(i.name)}, ${i.size}, ${cstr(i.source)}, ${cstr(i.d)}},`).join('\n')}
};
const std::size_t kIconCount = sizeof kIcons / sizeof kIcons[0];

const FlagPathRow kFlagPaths[] = {
${flags.flatMap((f) => f.paths.map((p) => `    {0x${p.rgb.toString(16).toUpperCase().padStart(6, '0')}, ${cstr(p.d)}},`)).join('\n')}
};
`;
let at = 0;
cpp += `const FlagRow kFlags[] = {\n${flags.map((f) => { const r = `    {${cstr(f.code)}, ${at}, ${f.paths.length}},`; at += f.paths.length; return r; }).join('\n')}\n};\nconst std::size_t kFlagCount = sizeof kFlags / sizeof kFlags[0];\n\n`;
cpp += `const NameRow kNames[] = {\n${names.map((n) => `    {${cstr(n.code)}, ${cstr(n.ru)}, ${cstr(n.en)}},`).join('\n')}\n};\nconst std::size_t kNameCount = sizeof kNames / sizeof kNames[0];\n\n`;
cpp += `const char kCountryText[] =\n${rawText(cText)};\n\nconst char kLandText[] =\n${rawText(lText)};\n\n}  // namespace numir::winart::gen\n`;

// ---- licences ----
const lic = (title, file) => `==== ${title} ====\n\n${read(file).trim()}\n`;
const licences = [
  'Data in art_gen.cpp comes from these packages (npm, pinned by tools/winartgen/package-lock.json)',
  'and from Debian\'s iso-codes (numeric codes only, to match map features to country codes).',
  '',
  'world-atlas ' + JSON.parse(read('world-atlas/package.json')).version + ': Natural Earth country and land shapes (public domain), packaged under:',
  lic('world-atlas LICENSE', 'world-atlas/LICENSE'),
  lic('circle-flags ' + JSON.parse(read('circle-flags/package.json')).version + ' LICENSE.md', 'circle-flags/LICENSE.md'),
  '==== @fluentui/svg-icons ' + JSON.parse(read('@fluentui/svg-icons/package.json')).version + ' ====\n\nLicence: ' + JSON.parse(read('@fluentui/svg-icons/package.json')).license + '\n' +
    (fs.existsSync(path.join(modules, '@fluentui/svg-icons/LICENSE')) ? '\n' + read('@fluentui/svg-icons/LICENSE').trim() + '\n' : ''),
  lic('cldr-localenames-full ' + JSON.parse(read('cldr-localenames-full/package.json')).version + ' LICENSE', 'cldr-localenames-full/LICENSE'),
].join('\n');

fs.mkdirSync(path.join(outDir, 'testdata'), { recursive: true });
fs.writeFileSync(path.join(outDir, 'art_gen.cpp'), cpp);
fs.writeFileSync(path.join(outDir, 'testdata', 'art_facts.txt'), facts);
fs.writeFileSync(path.join(outDir, 'art_gen_licences.txt'), licences);
console.log(facts);
