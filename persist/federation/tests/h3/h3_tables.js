// Writes h3_cells.json: cells checked by the h3-js library (npm "h3-js", version 4), which the
// directory's own H3 layer (persist/federation/location.hpp) is tested against.
//
//   cd persist/federation/tests/h3 && npm install --no-save h3-js@4 && node h3_tables.js
const h3 = require("h3-js");
const fs = require("fs");

const points = [
  [48.8566, 2.3522],    // Paris
  [-33.8688, 151.2093], // Sydney
  [64.1466, -21.9426],  // Reykjavik
  [0.0, 0.0],
];
const cells = new Map();  // text -> true (texts whose facts are recorded)
function note(text) { cells.set(text, true); }

for (const [lat, lng] of points) {
  for (let res = 0; res <= 15; res++) {
    const c = h3.latLngToCell(lat, lng, res);
    note(c);
    if (res < 15) h3.cellToChildren(c, res + 1).slice(0, 3).forEach(note);
    if (res > 0) {
      const parent = h3.cellToParent(c, res - 1);
      h3.cellToChildren(parent, res).forEach(note);  // siblings
    }
  }
}
// Pentagons at every resolution, with their children.
for (let res = 0; res <= 15; res++) {
  const p = h3.getPentagons(res)[res % 12];
  note(p);
  if (res < 15) h3.cellToChildren(p, res + 1).forEach(note);
}

// Invalid indexes: each bit field broken in turn on a valid resolution-7 cell.
const base = BigInt("0x" + h3.latLngToCell(48.8566, 2.3522, 7));
const broken = [
  base | (1n << 63n),                       // high bit
  (base & ~(0xfn << 59n)) | (2n << 59n),    // directed-edge mode
  base | (1n << 56n),                       // reserved bits
  (base & ~(0x7fn << 45n)) | (122n << 45n), // base cell out of range
  base | (7n << BigInt((15 - 3) * 3)),      // digit 3 is 7
  base & ~(7n << BigInt((15 - 9) * 3)),     // digit 9 (unused) is 0
  0n,
];
const pent = BigInt("0x" + h3.getPentagons(2)[0]);
broken.push((pent & ~(7n << BigInt((15 - 1) * 3))) | (1n << BigInt((15 - 1) * 3)));  // deleted K digit
for (const b of broken) note(b.toString(16));
for (const t of ["", "+", "zz", "0x872830828ffffff", "1872830828ffffff0", "-872830828ffffff"]) note(t);

const rows = [];
for (const text of cells.keys()) {
  const valid = text.length > 0 && /^[0-9a-f]+$/.test(text) && h3.isValidCell(text);
  rows.push({ cell: text, valid, resolution: valid ? h3.getResolution(text) : null });
}
// Upper-case texts of valid cells: the directory refuses them, h3-js reads them.
const upper = rows.filter((r) => r.valid).slice(0, 5).map((r) => r.cell.toUpperCase());

// Containment pairs: every cell against each of its ancestors, against its children's parent
// chain, siblings and unrelated cells.
const valid = rows.filter((r) => r.valid).map((r) => r.cell);
const pairs = [];
function contained(inner, outer) {
  if (!h3.isValidCell(inner) || !h3.isValidCell(outer)) return false;
  const ro = h3.getResolution(outer);
  if (h3.getResolution(inner) < ro) return false;
  return h3.cellToParent(inner, ro) === outer;
}
for (let i = 0; i < valid.length; i += 5) {
  const inner = valid[i];
  const r = h3.getResolution(inner);
  for (let p = 0; p <= r; p++) {
    const outer = h3.cellToParent(inner, p);
    pairs.push({ cell: inner, outer, contained: contained(inner, outer) });
    pairs.push({ cell: outer, outer: inner, contained: contained(outer, inner) });
  }
  const other = valid[(i * 7 + 11) % valid.length];
  pairs.push({ cell: inner, outer: other, contained: contained(inner, other) });
}
fs.writeFileSync("h3_cells.json", JSON.stringify({ cells: rows, upper, pairs }) + "\n");
console.log(`${rows.length} cells, ${pairs.length} pairs`);
