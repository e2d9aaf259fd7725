// The lane layout of the history graph, continued across pages. The native side lays out each
// page it answers; a further page must start with the lanes and the colour counter where the
// previous page ended, so the store keeps a cursor (the last row's output lanes and the counter)
// and lays each further page out from it. The first page is shown as the native side laid it out.
// The rules are the native ones: a lane per expected commit, colours 0 to 7 handed out in turn.
import type { GitCommit, GitGraphLane, GitGraphRow, GraphNodeKind } from '../types';

export const LANE_COLORS = 8;

export interface LayoutCursor {
  lanes: GitGraphLane[]; // the output lanes of the last row laid out
  nextColor: number; // the colour the next new lane takes
}

export const EMPTY_CURSOR: LayoutCursor = { lanes: [], nextColor: 0 };

function kindOf(commit: GitCommit): GraphNodeKind {
  if (commit.isHead) return 'head';
  return commit.parents.length >= 2 ? 'merge' : 'normal';
}

// Lays out commits in walk order, starting from the cursor.
export function layoutCommits(commits: GitCommit[], start: LayoutCursor = EMPTY_CURSOR): { rows: GitGraphRow[]; cursor: LayoutCursor } {
  let counter = start.nextColor % LANE_COLORS;
  const take = () => {
    const c = counter;
    counter = (counter + 1) % LANE_COLORS;
    return c;
  };
  let lanes = start.lanes.map((l) => ({ ...l }));
  const rows: GitGraphRow[] = [];
  for (const commit of commits) {
    const inputLanes = lanes;
    const own = inputLanes.findIndex((l) => l.id === commit.hash);
    const nodeIndex = own >= 0 ? own : inputLanes.length;
    const nodeColor = own >= 0 ? inputLanes[own].color : take();
    const outputLanes: GitGraphLane[] = [];
    let replaced = false;
    for (const lane of inputLanes) {
      if (lane.id !== commit.hash) outputLanes.push({ ...lane });
      else if (!replaced && commit.parents.length > 0) {
        outputLanes.push({ id: commit.parents[0], color: lane.color });
        replaced = true;
      }
    }
    if (commit.parents.length > 0) {
      for (const parent of commit.parents.slice(replaced ? 1 : 0)) outputLanes.push({ id: parent, color: take() });
    }
    rows.push({ commit, inputLanes, outputLanes, nodeIndex, nodeColor, kind: kindOf(commit) });
    lanes = outputLanes;
  }
  return { rows, cursor: { lanes: lanes.map((l) => ({ ...l })), nextColor: counter } };
}

// How many colours a laid-out row handed out: one for a node without a lane of its own, one per
// lane it opened.
function colorsTaken(row: GitGraphRow): number {
  const own = row.inputLanes.some((l) => l.id === row.commit.hash);
  const parents = row.commit.parents.length;
  return (own ? 0 : 1) + (parents === 0 ? 0 : parents - (own ? 1 : 0));
}

// The cursor after rows that were laid out from `start` (by either side).
export function cursorAfter(rows: GitGraphRow[], start: LayoutCursor = EMPTY_CURSOR): LayoutCursor {
  if (rows.length === 0) return start;
  const taken = rows.reduce((n, r) => n + colorsTaken(r), 0);
  return { lanes: rows[rows.length - 1].outputLanes.map((l) => ({ ...l })), nextColor: (start.nextColor + taken) % LANE_COLORS };
}

// The rows of a further page after the rows already held, whose end is `cursor`. The rows are
// laid out again from the cursor; for a page the native side already continued this gives the
// same rows.
export function continuePage(rows: GitGraphRow[], cursor: LayoutCursor): { rows: GitGraphRow[]; cursor: LayoutCursor } {
  if (rows.length === 0) return { rows, cursor };
  return layoutCommits(
    rows.map((r) => r.commit),
    cursor,
  );
}
