import { continuePage, cursorAfter, EMPTY_CURSOR, layoutCommits } from '../graph/layout';
import { drawRow, shapesMarkup, GRAPH_PALETTE } from '../graph/draw';
import type { GitGraphRow } from '../types';
import { commit, history } from './fixtures';

// A row as "inputs | node index/colour | outputs | kind", lanes as id+colour.
const lanes = (ls: { id: string; color: number }[]) => ls.map((l) => `${l.id}${l.color}`).join(' ');
const show = (rows: GitGraphRow[]) =>
  rows.map((r) => `${r.commit.hash}: ${lanes(r.inputLanes)} | ${r.nodeIndex}/${r.nodeColor} | ${lanes(r.outputLanes)} | ${r.kind}`);

describe('lane layout', () => {
  it.each([
    [
      'a branch tip beside HEAD',
      'F:A *M:A A:',
      ['F:  | 0/0 | A1 | normal', 'M: A1 | 1/2 | A1 A3 | head', 'A: A1 A3 | 0/1 |  | normal'],
    ],
    [
      'a merge',
      '*M:A,B A:R B:R R:',
      ['M:  | 0/0 | A1 B2 | head', 'A: A1 B2 | 0/1 | R1 B2 | normal', 'B: R1 B2 | 1/2 | R1 R2 | normal', 'R: R1 R2 | 0/1 |  | normal'],
    ],
    [
      'two roots: only the lanes to the first root end there',
      'X:Y A:R Y: R:',
      ['X:  | 0/0 | Y1 | normal', 'A: Y1 | 1/2 | Y1 R3 | normal', 'Y: Y1 R3 | 0/1 | R3 | normal', 'R: R3 | 0/3 |  | normal'],
    ],
    [
      'colours wrap after eight',
      'A:B,C,D,E,F,G,H,I B: C: D: E: F: G: H: I:',
      [
        'A:  | 0/0 | B1 C2 D3 E4 F5 G6 H7 I0 | merge',
        'B: B1 C2 D3 E4 F5 G6 H7 I0 | 0/1 | C2 D3 E4 F5 G6 H7 I0 | normal',
        'C: C2 D3 E4 F5 G6 H7 I0 | 0/2 | D3 E4 F5 G6 H7 I0 | normal',
        'D: D3 E4 F5 G6 H7 I0 | 0/3 | E4 F5 G6 H7 I0 | normal',
        'E: E4 F5 G6 H7 I0 | 0/4 | F5 G6 H7 I0 | normal',
        'F: F5 G6 H7 I0 | 0/5 | G6 H7 I0 | normal',
        'G: G6 H7 I0 | 0/6 | H7 I0 | normal',
        'H: H7 I0 | 0/7 | I0 | normal',
        'I: I0 | 0/0 |  | normal',
      ],
    ],
  ])('%s', (_name, spec, expected) => {
    expect(show(layoutCommits(history(spec)).rows)).toEqual(expected);
  });

  // Paging: the second page continues lanes and colours exactly where the first ended, whether
  // the native side laid the page out afresh or already continued it.
  const full = history('*M:A,B A:C B:D C:E D:E E:F F:');
  const whole = layoutCommits(full).rows;
  it.each([1, 2, 3, 4, 5, 6])('a page cut after %i rows continues as the whole history', (cut) => {
    const first = layoutCommits(full.slice(0, cut)).rows;
    const afresh = layoutCommits(full.slice(cut)).rows;
    const continued = whole.slice(cut);
    const cursor = cursorAfter(first);
    expect(show([...first, ...continuePage(afresh, cursor).rows])).toEqual(show(whole));
    expect(show([...first, ...continuePage(continued, cursor).rows])).toEqual(show(whole));
  });

  it('carries the colour counter through three pages', () => {
    const h = history('A: B: C: D: E: F: G: H: I: J:');
    let cursor = EMPTY_CURSOR;
    const shown: GitGraphRow[] = [];
    for (const page of [h.slice(0, 4), h.slice(4, 7), h.slice(7)]) {
      const next = continuePage(layoutCommits(page).rows, cursor);
      shown.push(...next.rows);
      cursor = next.cursor;
    }
    expect(shown.map((r) => r.nodeColor)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 0, 1]);
    expect(cursor).toEqual({ lanes: [], nextColor: 2 });
  });
});

// Shapes as "path d @colour" and "circle r fill/stroke".
const shapes = (row: GitGraphRow) =>
  drawRow(row).shapes.map((s) =>
    s.kind === 'path' ? `${s.d} @${GRAPH_PALETTE.indexOf(s.color)}` : `circle ${s.cx},${s.cy} r${s.r} ${s.fill === null ? 'ring' : s.fill.startsWith('var') ? 'bg' : 'filled'}`,
  );

describe('row drawing', () => {
  const rowsOf = (spec: string) => layoutCommits(history(spec)).rows;

  it('draws a linear history as one lane, halves at the page start and at the root', () => {
    const [top, mid, root] = rowsOf('A:B B:C C:');
    expect(shapes(top)).toEqual(['M 16 14 L 16 28 @1', 'circle 16,14 r5 filled']);
    expect(shapes(mid)).toEqual(['M 16 0 L 16 14 @1', 'M 16 14 L 16 28 @1', 'circle 16,14 r5 filled']);
    expect(shapes(root)).toEqual(['M 16 0 L 16 14 @1', 'circle 16,14 r5 filled']);
    expect(drawRow(mid).width).toBe(32);
  });

  it('draws a merge with a curve into the second parent lane and a larger dot', () => {
    const [m] = rowsOf('M:A,B A:R B:R R:');
    expect(shapes(m)).toEqual(['M 16 14 Q 32 14 32 28 @2', 'M 16 14 L 16 28 @1', 'circle 16,14 r6 filled']);
    expect(drawRow(m).width).toBe(48);
  });

  it('joins two lanes into one node and shifts the lanes to their right', () => {
    // Row R has lanes R, R, X entering: the second R curves into the node, X shifts left.
    const rows = rowsOf('M:A,B,X A:R B:R R:Z X:Z Z:');
    const r = rows.find((row) => row.commit.hash === 'R')!;
    expect(lanes(r.inputLanes)).toBe('R1 R2 X3');
    expect(shapes(r)).toEqual([
      'M 16 0 L 16 14 @1',
      'M 32 0 Q 32 14 16 14 @2',
      'M 48 0 L 48 5 Q 48 14 32 14 Q 32 14 32 23 L 32 28 @3',
      'M 16 14 L 16 28 @1',
      'circle 16,14 r5 filled',
    ]);
  });

  it('keeps the lanes right of a root that ends a lane', () => {
    const rows = rowsOf('X:Y A:R Y: R:');
    const y = rows.find((row) => row.commit.hash === 'Y')!;
    expect(shapes(y)).toEqual(['M 16 0 L 16 14 @1', 'M 32 0 L 32 5 Q 32 14 16 14 Q 16 14 16 23 L 16 28 @3', 'circle 16,14 r5 filled']);
  });

  it('rings the HEAD commit around a background-filled centre', () => {
    const [m] = rowsOf('*M:A A:');
    expect(shapes(m).slice(-2)).toEqual(['circle 16,14 r7 ring', 'circle 16,14 r4 bg']);
    expect(shapesMarkup(drawRow(m).shapes)).toContain('style="fill:var(--bg, #000);stroke:#EAB308;stroke-width:2"');
  });

  it('draws a branch tip that opens a lane right of the others', () => {
    const rows = rowsOf('F:A *M:A A:');
    expect(shapes(rows[1])).toEqual([
      'M 16 0 L 16 28 @1',
      'M 32 14 L 32 28 @3',
      'circle 32,14 r7 ring',
      'circle 32,14 r4 bg',
    ]);
  });

  it('draws a lone parentless commit without lines', () => {
    const [row] = layoutCommits([commit('Z')]).rows;
    expect(shapes(row)).toEqual(['circle 16,14 r5 filled']);
    expect(drawRow(row).width).toBe(32);
  });
});
