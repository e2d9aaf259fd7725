// One round of the edit agent (edit_agent.js) over many files, watched from the page: the project's
// files, the page's monitors, the summary card and the review's multi-file diff. Shared by the
// edit review's load test and its benchmark.
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { makeProject, openProject } from './harness.mjs';

export const EVERY = 50;
const P = '[data-testid=chat-panel][data-visible=true]';

export const fileName = (i) => `f${String(i).padStart(4, '0')}.txt`;

export function fillProject(dir, FILES, LINES) {
  for (let f = 0; f < FILES; f++) {
    const lines = [];
    for (let l = 0; l < LINES; l++) lines.push(`line ${l} of file ${f}: the quick brown fox jumps over the lazy dog`);
    writeFileSync(path.join(dir, fileName(f)), `${lines.join('\n')}\n`);
  }
}

// Installed before a round: the frame-gap monitor (two phases: the round, then the review from the
// click on; the gap the click falls into is also kept whole) and the time the round's last text
// reaches the bridge.
function installMonitors(sessionId) {
  const b = (window.__reviewBench = {
    cards: document.querySelectorAll('[data-testid=chat-panel][data-visible=true] [data-testid=edit-summary]').length,
    phase: 'round', gaps: { round: 0, review: 0, click: 0 }, last: 0, running: true, t0: 0, doneAt: 0, long: [],
  });
  const frame = (t) => {
    // The gap the click falls into is split at the click: its part before belongs to the round's
    // end, its part after to the review; whole, it is kept as the click's gap.
    if (b.t0 && b.last && b.phase === 'review' && b.last < b.clicked) {
      b.gaps.click = t - b.last;
      b.gaps.round = Math.max(b.gaps.round, b.clicked - b.last);
      b.gaps.review = Math.max(b.gaps.review, t - b.clicked);
    } else if (b.t0 && b.last) b.gaps[b.phase] = Math.max(b.gaps[b.phase], t - b.last);
    // The review's long gaps, each as [ms after the click at its start, ms long].
    if (b.phase === 'review' && b.clicked && b.last && t - b.last > 50) b.long.push([Math.round(b.last - b.clicked), Math.round(t - b.last)]);
    b.last = t;
    if (b.running) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !b.t0) b.t0 = performance.now();
  }, { capture: true });
  return window.__QUARN__.listen('agent-session-update', (e) => {
    const n = e.payload?.response;
    if (n?.sessionId === sessionId && n.update?.sessionUpdate === 'agent_message_chunk' &&
        n.update.content?.text === 'Round done.') b.doneAt = performance.now();
  }).then((unlisten) => {
    b.unlisten = unlisten;
    return true;
  });
}

// Resolves once the round's card lists every file, with its rows; after `waitMs` of this call
// with {pending: true} (a WebDriver call must not outlast the client's own time-out), and after
// `limitMs` from the round's start with what the panel shows.
function awaitCard(files, waitMs, limitMs) {
  const b = window.__reviewBench;
  const called = performance.now();
  return new Promise((resolve) => {
    const check = () => {
      const cards = document.querySelectorAll('[data-testid=chat-panel][data-visible=true] [data-testid=edit-summary]');
      const card = cards.length > b.cards ? cards[cards.length - 1] : null;
      // The card lists its rows a few frames at a time: it is there once every row is.
      const listed = card ? card.querySelectorAll('[data-testid=edit-summary-file]') : [];
      if (card && Number(card.dataset.fileCount) === files && listed.length === files && b.doneAt) {
        const at = performance.now();
        const rows = [...listed].map((f) => [Number(f.dataset.additions), Number(f.dataset.deletions)]);
        resolve({ summaryMs: at - b.doneAt, roundMs: at - b.t0, rows });
        return;
      }
      if (performance.now() - called > waitMs) {
        resolve({ pending: true });
        return;
      }
      if (b.t0 && performance.now() - b.t0 > limitMs) {
        const panel = document.querySelector('[data-testid=chat-panel][data-visible=true]');
        resolve({ stuck: `no summary card of ${files} files; the panel shows: ${panel?.innerText.slice(-1000)}` });
        return;
      }
      setTimeout(check, 10);
    };
    check();
  });
}

// Clicks the newest card's review button (on the first call) and resolves once the first file's
// diff is on screen, every file's header is listed, and the last file's diff is drawn after the
// view was scrolled to it (the view draws the bodies of files near the visible part only); after
// `waitMs` of this call with {pending: true}, after `limitMs` from the click with how far the
// review got.
function openReview(files, waitMs, limitMs, profile) {
  const b = window.__reviewBench;
  if (!b.clicked) {
    if (profile && window.__dumpAndClearSamplingProfilerSamples) {
      // What was sampled before goes to a dump of its own, left out.
      window.__dumpAndClearSamplingProfilerSamples();
      window.__enableSamplingProfiler();
    }
    b.phase = 'review';
    b.gaps.review = 0;
    b.gaps.click = 0;
    const all = document.querySelectorAll('[data-testid=chat-panel][data-visible=true] [data-testid=edit-summary-review]');
    b.clicked = performance.now();
    b.first = 0;
    all[all.length - 1].click();
  }
  const clicked = b.clicked;
  const called = performance.now();
  return new Promise((resolve) => {
    const check = () => {
      if (performance.now() - called > waitMs) {
        resolve({ pending: true });
        return;
      }
      if (performance.now() - clicked > limitMs) {
        resolve({ stuck: `the review shows ${document.querySelectorAll('[data-testid=multi-diff-file] [data-testid=diff-body]').length} of ${files} diffs` });
        return;
      }
      // The view of this round: review tabs of earlier rounds may stay in the page, hidden.
      const view = [...document.querySelectorAll('[data-testid=multi-diff][data-file-count]')].find((v) => !v.closest('[hidden]'));
      const bodies = view ? view.querySelectorAll('[data-testid=multi-diff-file] [data-testid=diff-body]').length : 0;
      if (bodies > 0 && !b.first && !b.firstAsked) {
        b.firstAsked = true;
        requestAnimationFrame(() => { b.first = performance.now(); });
      }
      const first = b.first;
      const rows = view ? view.querySelectorAll('[data-testid=multi-diff-file]') : [];
      if (first && rows.length === files) {
        const last = rows[rows.length - 1];
        if (!last.querySelector('[data-testid=diff-body]')) {
          if (!b.scrolled) {
            b.scrolled = true;
            b.before = bodies;
            last.scrollIntoView({ block: 'end' });
          }
        } else {
          const done = performance.now();
          b.running = false;
          b.unlisten?.();
          if (profile && window.__dumpAndClearSamplingProfilerSamples) {
            window.__dumpAndClearSamplingProfilerSamples();
            window.__disableSamplingProfiler();
          }
          const heads = [...rows].map((f) => [Number(f.dataset.additions), Number(f.dataset.deletions)]);
          resolve({ firstDiffMs: first - clicked, lastDiffMs: done - clicked, bodies: b.before ?? bodies, gaps: b.gaps, longGaps: b.long, heads });
          return;
        }
      }
      setTimeout(check, 5);
    };
    check();
  });
}

// Opens a project of `files` files of `lines` lines in a new chat of its own, once the chat's watch
// has copied the files.
export async function openEditProject(rig, files, lines) {
  const project = makeProject(rig, 'bench');
  fillProject(project, files, lines);
  await openProject(rig, project, 'bench');
  // A new chat of the project's worker: a session made before the project was open has another
  // folder.
  const idleSession = `() => {
    const s = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=session-status]');
    return s?.dataset.status === 'available' && s.dataset.sessionId;
  }`;
  const before = await rig.waitFor(idleSession, 'the first chat session', { ms: 300_000 });
  await rig.click('[data-testid=conversation-header] .conversation-header-right button.button.small', 'the New Chat button');
  await rig.waitFor(`() => { const id = (${idleSession})(); return id && id !== ${JSON.stringify(before)}; }`,
    'the new chat session', { ms: 300_000 });
  // The session's watch copies the project first and ignores what happens in its first moments.
  await sleep(3000);
  return project;
}

// Runs one round of `files` edits (every EVERY-th line of each file changed) and opens its review;
// throws when a card row or a diff header counts other than the changed lines, or when the card or
// the review takes longer than `limitMs`. With `profile`, the page's engine samples while the
// review opens (it must run with JSC_useSamplingProfiler=1 and JSC_exposeProfilersOnGlobalObject=1).
export async function editRound(rig, FILES, LINES, limitMs = 240_000, { profile = false } = {}) {
  const CHANGED = Math.ceil(LINES / EVERY);
  const sessionId = await rig.waitFor(
    () => {
      const s = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=session-status]');
      return s?.dataset.status === 'available' && s.dataset.sessionId;
    },
    'an idle chat session',
    { ms: 300_000 },
  );
  await rig.value(installMonitors, sessionId);
  await rig.type(`${P} [data-testid=composer-input]`, `touch ${FILES} ${EVERY}\uE007`, 'the composer');
  const untilDone = async (fn) => {
    for (;;) {
      const r = await rig.value(fn, FILES, 60_000, limitMs, profile);
      if (r.stuck) throw new Error(r.stuck);
      if (!r.pending) return r;
    }
  };
  const card = await untilDone(awaitCard);
  const review = await untilDone(openReview);
  const wrong = (rows) => rows.filter(([a, d]) => a !== CHANGED || d !== CHANGED).length;
  if (card.rows.length !== FILES || wrong(card.rows) || review.heads.length !== FILES || wrong(review.heads)) {
    throw new Error(`counts: ${card.rows.length} card rows (${wrong(card.rows)} wrong), ${review.heads.length} diff heads ` +
      `(${wrong(review.heads)} wrong); each file should count +${CHANGED} -${CHANGED}`);
  }
  // Close the review tab again (in the workspace panel's tab strip, or the review's own tabs
  // where no panel takes them), so the next round opens a fresh one and the old view leaves the page.
  await rig.value(() => {
    const close = '[data-testid=panel-tab][data-tab-type=multi-diff] button[aria-label^=Close], [data-testid=review-tab] button[aria-label^=Close]';
    for (const b of document.querySelectorAll(close)) b.click();
    return true;
  });
  await rig.waitFor(() => !document.querySelector('[data-testid=multi-diff]'), 'the closed review tab', { ms: 120_000 });
  return { ...card, ...review };
}
