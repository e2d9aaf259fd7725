// The drawing of one history row: the lanes entering from above, the lanes leaving downwards, the
// merge lines and the node, as SVG shapes. Pure; the list view turns the shapes into markup.
import type { GitGraphRow } from '../types';

export const SWIMLANE_HEIGHT = 28;
export const SWIMLANE_WIDTH = 16;
export const CURVE_RADIUS = 5;
export const CIRCLE_RADIUS = 4;
export const LINE_STROKE_WIDTH = 2;

export const GRAPH_PALETTE = ['#0EA5E9', '#EAB308', '#EC4899', '#10B981', '#B66DFF', '#F97316', '#14B8A6', '#8B5CF6'];

// The page background inside the head node's ring.
const BACKGROUND = 'var(--bg, #000)';

export type Shape =
  | { kind: 'path'; d: string; color: string }
  | { kind: 'circle'; cx: number; cy: number; r: number; fill: string | null; stroke: string | null };

export interface RowDrawing {
  width: number;
  height: number;
  column: number; // the node's lane column
  shapes: Shape[]; // in drawing order; the node comes last
}

export const laneColor = (color: number) => GRAPH_PALETTE[((color % 8) + 8) % 8];

const H = SWIMLANE_HEIGHT;
const W = SWIMLANE_WIDTH;
const h = H / 2;
const x = (k: number) => W * (k + 1);

export function drawRow(row: GitGraphRow): RowDrawing {
  const { commit, inputLanes, outputLanes } = row;
  const shapes: Shape[] = [];
  const path = (d: string, color: number) => shapes.push({ kind: 'path', d, color: laneColor(color) });
  const own = inputLanes.findIndex((l) => l.id === commit.hash);
  const c = own >= 0 ? own : inputLanes.length;
  const hasParents = commit.parents.length > 0;
  const nodeColor = hasParents
    ? (outputLanes[c]?.color ?? row.nodeColor)
    : c < inputLanes.length
      ? inputLanes[c].color
      : row.nodeColor;

  // Lanes from above. `u` is the output lane that continues the input lane being looked at; the
  // node's own lane continues only when the commit has a parent to lead on to.
  let u = 0;
  inputLanes.forEach((lane, e) => {
    if (lane.id === commit.hash) {
      if (e === c) {
        path(`M ${x(e)} 0 L ${x(e)} ${h}`, lane.color);
        if (hasParents) u++;
      } else {
        path(`M ${x(e)} 0 Q ${x(e)} ${h} ${x(c)} ${h}`, lane.color);
      }
      return;
    }
    if (u < outputLanes.length && outputLanes[u].id === lane.id) {
      if (e === u) path(`M ${x(e)} 0 L ${x(e)} ${H}`, lane.color);
      else
        path(
          `M ${x(e)} 0 L ${x(e)} ${CURVE_RADIUS} Q ${x(e)} ${h} ${x(u)} ${h} Q ${x(u)} ${h} ${x(u)} ${H - CURVE_RADIUS} L ${x(u)} ${H}`,
          lane.color,
        );
      u++;
    }
  });

  // Further parents: a line leaving the node sideways and turning down into the parent's lane
  // (the one this row opened for it, rightmost).
  for (const parent of commit.parents.slice(1)) {
    let n = -1;
    for (let i = outputLanes.length - 1; i >= 0; i--)
      if (outputLanes[i].id === parent) {
        n = i;
        break;
      }
    if (n >= 0) path(`M ${x(c)} ${h} Q ${x(n)} ${h} ${x(n)} ${H}`, outputLanes[n].color);
  }

  if (hasParents) path(`M ${x(c)} ${h} L ${x(c)} ${H}`, nodeColor);

  const stroke = laneColor(nodeColor);
  if (row.kind === 'head' || commit.isHead) {
    shapes.push({ kind: 'circle', cx: x(c), cy: h, r: CIRCLE_RADIUS + 3, fill: null, stroke });
    shapes.push({ kind: 'circle', cx: x(c), cy: h, r: CIRCLE_RADIUS, fill: BACKGROUND, stroke });
  } else {
    const r = row.kind === 'merge' ? CIRCLE_RADIUS + 2 : CIRCLE_RADIUS + 1;
    shapes.push({ kind: 'circle', cx: x(c), cy: h, r, fill: stroke, stroke: null });
  }

  return { width: W * (Math.max(inputLanes.length, outputLanes.length, 1) + 1), height: H, column: c, shapes };
}

// The drawing as the markup inside its <svg> element.
export function shapesMarkup(shapes: Shape[]): string {
  return shapes
    .map((s) => {
      if (s.kind === 'path')
        return `<path d="${s.d}" stroke="${s.color}" stroke-width="${LINE_STROKE_WIDTH}" fill="none"/>`;
      const fill = s.fill === null ? 'fill:none' : `fill:${s.fill}`;
      const stroke = s.stroke === null ? '' : `;stroke:${s.stroke};stroke-width:${LINE_STROKE_WIDTH}`;
      return `<circle cx="${s.cx}" cy="${s.cy}" r="${s.r}" style="${fill}${stroke}"/>`;
    })
    .join('');
}
