// The Git panel in the real window, over a repository made by the git CLI with fixed dates: the
// uncommitted files with their letters and line counts (checked against `git status --porcelain
// -z` and `git diff --numstat`), a commit made from the panel (read back with `git log -1`), and
// the history graph with a merge (its row order checked against `git log --date-order`).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Session, cleanup, makeSandbox, quarnBinary, sandboxEnv, startDriver, startXvfb, wd as wdAt } from '../desktop/harness.mjs';

let xvfb;
let driver;
let sandbox;
let session;
let repo;

const outputDirs = [process.env.QUARN_TEST_OUTPUT, process.env.QUARN_SHOTS_DIR].filter(Boolean);

const wd = (method, path, body) => wdAt(driver.base, method, `/session/${session.id}${path}`, body);

function git(args, { env = {}, input } = {}) {
  return execFileSync('git', args, {
    cwd: repo,
    input,
    encoding: 'utf8',
    env: { ...process.env, HOME: sandbox.home, GIT_CONFIG_NOSYSTEM: '1', ...env },
  });
}

// A commit at a fixed time, so the history is the same on every run.
let clock = 1700000000;
function commit(message) {
  clock += 60;
  const date = `${clock} +0000`;
  git(['commit', '-q', '-m', message], { env: { GIT_AUTHOR_DATE: date, GIT_COMMITTER_DATE: date } });
}

function write(name, text) {
  mkdirSync(join(repo, name, '..'), { recursive: true });
  writeFileSync(join(repo, name), text);
}

// main: base, STEPS commits, a topic branch merged back with --no-ff beside one more commit on
// main; then working changes.
const STEPS = 60;
function makeRepository() {
  repo = join(sandbox.home, 'projects', 'gitproj');
  mkdirSync(repo, { recursive: true });
  git(['init', '-q', '-b', 'main']);
  git(['config', 'user.name', 'Ada Tester']);
  git(['config', 'user.email', 'ada@example.com']);
  write('README.md', 'hello\n');
  write('src/app.ts', 'one\ntwo\nthree\n');
  write('old name.txt', 'moved\n');
  write('gone.txt', 'a\nb\nc\n');
  git(['add', '-A']);
  commit('base');
  // Enough history for a second page of the graph.
  for (let i = 1; i <= STEPS; i++) {
    clock += 60;
    const date = `${clock} +0000`;
    git(['commit', '-q', '--allow-empty', '-m', `step ${i}`], { env: { GIT_AUTHOR_DATE: date, GIT_COMMITTER_DATE: date } });
  }
  git(['checkout', '-q', '-b', 'topic']);
  write('topic.txt', 'topic\n');
  git(['add', '-A']);
  commit('topic work');
  git(['checkout', '-q', 'main']);
  write('README.md', 'hello\nmain\n');
  git(['add', '-A']);
  commit('main work');
  clock += 60;
  const date = `${clock} +0000`;
  git(['merge', '-q', '--no-ff', '-m', 'merge topic', 'topic'], { env: { GIT_AUTHOR_DATE: date, GIT_COMMITTER_DATE: date } });
  // Working changes: modified (two lines), deleted, untracked with a blank, staged new, renamed.
  write('src/app.ts', 'one\nTWO\nthree\nfour\n');
  rmSync(join(repo, 'gone.txt'));
  write('notes today.md', 'n\n');
  write('staged.txt', 'x\ny\n');
  git(['add', 'staged.txt']);
  git(['mv', 'old name.txt', 'new name.txt']);
}

// The letters and counts git itself gives for the working copy.
const LETTER = { '?': 'U', A: 'A', D: 'D', R: 'R', C: 'C', M: 'M', T: 'M' };
function expectedRows() {
  const parts = git(['status', '--porcelain', '-z', '--untracked-files=all']).split('\0');
  const rows = new Map();
  for (let i = 0; i < parts.length; i++) {
    const rec = parts[i];
    if (rec.length < 4) continue;
    const [x, y] = rec;
    const code = ['?', 'A', 'D', 'R', 'C', 'M', 'T'].find((c) => x === c || y === c);
    rows.set(rec.slice(3), { letter: LETTER[code], counts: '' });
    if ('RC'.includes(x) || 'RC'.includes(y)) i++;
  }
  const counts = (args) => {
    for (const line of git(args).split('\n')) {
      const [a, d, path] = line.split('\t');
      if (!path || !rows.has(path)) continue;
      const text = `${Number(a) > 0 ? `+${a}` : ''}${Number(d) > 0 ? `-${d}` : ''}`;
      rows.get(path).counts = text;
    }
  };
  counts(['diff', '--numstat']);
  counts(['diff', '--cached', '--numstat']);
  return [...rows].map(([path, r]) => [path, r.letter, r.counts]);
}

// A real pointer click on the first element matching `css`; tried again while the page
// re-renders under the pointer.
async function click(css) {
  await session.waitFor(`() => !!document.querySelector(${JSON.stringify(css)})`, { tries: 200 });
  let last;
  for (let i = 0; i < 20; i++) {
    try {
      const el = await wd('POST', '/element', { using: 'css selector', value: css });
      await wd('POST', `/element/${Object.values(el)[0]}/click`, {});
      return;
    } catch (e) {
      last = e;
      await sleep(100);
    }
  }
  throw last;
}

async function shot(name) {
  const png = await session.screenshot();
  for (const dir of outputDirs) {
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `git-${name}.png`), png);
  }
}

const shownRows = () =>
  session.run(() =>
    [...document.querySelectorAll('[data-testid=git-file-row]')].map((r) => [
      r.dataset.path,
      r.querySelector('[data-testid=git-file-letter]').textContent,
      r.querySelector('[data-testid=git-file-counts]')?.textContent ?? '',
    ]),
  );

before(async () => {
  try {
    await openPanel();
  } catch (error) {
    if (session) await shot('failed-start').catch(() => {});
    throw error;
  }
});

async function openPanel() {
  xvfb = await startXvfb();
  sandbox = makeSandbox();
  makeRepository();
  driver = await startDriver(sandboxEnv(sandbox, xvfb.display));
  session = await Session.create(driver.base, quarnBinary);
  await session.waitFor(() => !!document.querySelector('[data-testid=workspace]'), { tries: 200 });
  // Open the repository as a recent project, then the file-tree column's Commit section.
  await session.run((path) => {
    const entry = { id: '1', name: 'gitproj', path, isGitRepo: true, lastOpened: 1 };
    localStorage.setItem('recent-projects-storage', JSON.stringify({ state: { recentProjects: [entry] }, version: 1 }));
    // Marks this page, so that the waits below see the reloaded one.
    window.__quarnBeforeReload = true;
    location.reload();
  }, repo);
  await session.waitFor(() => !window.__quarnBeforeReload && !!document.querySelector('.recent-item'), { tries: 300 });
  // While the freshly loaded page still moves, a click can land where the entry was: it is made
  // again until the project opens.
  const opened = () => document.querySelector('[data-testid=workspace]')?.dataset.welcome === 'off';
  for (let i = 0; i < 5 && !(await session.run(opened)).ok; i++) {
    await click('.recent-item').catch(() => {});
    await session.waitFor(opened, { tries: 60, pause: 100 }).catch(() => {});
  }
  await session.waitFor(opened, { tries: 200 });
  // The preview side starts collapsed.
  if (!(await session.run(() => !!document.querySelector('[data-testid=preview-side]'))).ok) await click('[title="Toggle Preview"]');
  await click('[title="Show File Tree"]');
  await session.waitFor(() => !!document.querySelector('[data-testid=file-tree-panel]'));
  await showCommitView();
}

// Chooses the Commit section when the column shows another one.
const chooseCommit = () =>
  session.run(() => {
    if (document.querySelector('[data-testid=git-commit-tab]')) return true;
    [...document.querySelectorAll('[data-testid=file-tree-panel] [role=tab]')].find((b) => b.textContent === 'Commit')?.click();
    return false;
  });

// Waits until `fn` holds in the Commit section, choosing it again whenever the column shows
// another one (a worker that start-up adds late gets a column state of its own).
async function waitInCommitView(fn, { tries = 200, pause = 100 } = {}) {
  let last;
  for (let i = 0; i < tries; i++) {
    if ((await chooseCommit()).ok) {
      last = await session.run(fn);
      if (last.ok) return last.ok;
    }
    await sleep(pause);
  }
  throw new Error(`condition never held in the Commit section: ${fn} (last ${JSON.stringify(last)})`);
}

// The column's section belongs to the current worker, which start-up may still change (the file
// tree keeps one state per worker): the Commit section is chosen again until it and the current
// worker (once there is one) have stayed put for three seconds.
async function showCommitView() {
  const state = () =>
    session.run(() => ({
      worker: document.querySelector('[data-worker-view]:not([hidden])')?.dataset.workerView ?? null,
      commit: !!document.querySelector('[data-testid=git-commit-tab]'),
    }));
  let last = null;
  let steady = 0;
  for (let i = 0; i < 60 && steady < 3; i++) {
    const now = (await state()).ok;
    if (!now.commit) {
      await chooseCommit();
      steady = 0;
    } else steady = now.worker !== null && last && last.worker === now.worker ? steady + 1 : 0;
    last = now;
    await sleep(1000);
  }
  if (steady < 3) throw new Error('the commit view never stayed');
}

after(async () => {
  await session?.delete();
  driver?.stop();
  xvfb?.stop();
  // The agent the window started may still write into the home folder for a moment.
  if (sandbox) await cleanup(sandbox);
});

describe('the Git panel in the window', () => {
  it('lists the uncommitted files with the letters and counts git gives', async () => {
    const expected = expectedRows();
    assert.deepEqual(
      expected.map((r) => r[0]).sort(),
      ['new name.txt', 'gone.txt', 'notes today.md', 'src/app.ts', 'staged.txt'].sort(),
    );
    await waitInCommitView(() => document.querySelectorAll('[data-testid=git-file-row]').length >= 5, { tries: 300 }).catch(async (e) => {
      await shot('failed-list');
      console.log('the file-tree column shows:', JSON.stringify((await session.run(() => document.querySelector('[data-testid=file-tree-panel]')?.innerText)).ok));
      throw e;
    });
    assert.deepEqual((await shownRows()).ok, expected);
    const byPath = Object.fromEntries(expected.map((r) => [r[0], r.slice(1)]));
    assert.deepEqual(byPath['src/app.ts'], ['M', '+2-1']);
    assert.deepEqual(byPath['gone.txt'], ['D', '-3']);
    assert.deepEqual(byPath['notes today.md'], ['U', '']);
    assert.equal((await session.run(() => document.querySelector('[data-testid=git-branch]').textContent)).ok, 'main');
    await shot('panel');
  });

  it('draws the history with the merge, in the order git walks it', async () => {
    await showCommitView();
    const rows = await waitInCommitView(
      () => {
        const r = [...document.querySelectorAll('[data-testid=git-history-row]')].filter((e) => e.style.display !== 'none');
        return r.length >= 4 && r.map((e) => ({ hash: e.dataset.hash, top: parseInt(e.style.top, 10), radii: [...e.querySelectorAll('circle')].map((c) => c.getAttribute('r')), paths: e.querySelectorAll('path').length, text: e.textContent }));
      },
      { tries: 200 },
    );
    rows.sort((a, b) => a.top - b.top);
    // libgit2's topological-and-time walk: no parent before its children, else newest first.
    const walk = git(['log', '--date-order', '--format=%H']).trim().split('\n');
    assert.deepEqual(rows.map((r) => r.hash), walk.slice(0, rows.length));
    assert.ok(walk.length > 50);
    const [merge] = rows;
    assert.equal(merge.text, 'merge topic');
    // HEAD is the merge: its ring; its second parent's line curves off the node into a lane.
    assert.deepEqual(merge.radii, ['7', '4']);
    assert.equal(merge.paths, 2);
    // Two lanes run through the row below the merge.
    const below = await session.run((hash) => document.querySelector(`[data-hash="${hash}"] svg`).getAttribute('width'), rows[1].hash);
    assert.equal(below.ok, '48');
    await shot('graph');
  });

  it('pages on at the end of the history, the lanes running on from the page above', async () => {
    await showCommitView();
    const total = Number(git(['rev-list', '--count', 'HEAD']).trim());
    assert.ok(total > 50);
    // Scrolling to the end fetches the second page; the list then holds every commit.
    await session
      .waitFor(
        `() => {
          const list = document.querySelector('[data-testid=git-history]');
          list.scrollTop = list.scrollHeight;
          return list.firstElementChild.style.height === '${total * 28}px';
        }`,
        { tries: 200 },
      )
      .catch(async (e) => {
        await shot('failed-paging');
        throw e;
      });
    await session.waitFor(`() => document.querySelectorAll('[data-testid=git-history-row]').length > 0 && !document.body.innerText.includes('Loading more...')`);
    const walk = git(['log', '--date-order', '--format=%H']).trim().split('\n');
    // The first row of the second page: its lane enters from the top as on every other row.
    const first = await session.waitFor(
      `() => { const list = document.querySelector('[data-testid=git-history]'); list.scrollTop = 45 * 28; const el = document.querySelector('[data-hash="${walk[50]}"]'); return el && el.style.display !== 'none' && [...el.querySelectorAll('path')].map((p) => p.getAttribute('d')); }`,
    );
    assert.ok(first.includes('M 16 0 L 16 14'), JSON.stringify(first));
    assert.ok(first.includes('M 16 14 L 16 28'), JSON.stringify(first));
    await shot('paged');
    await session.run(() => (document.querySelector('[data-testid=git-history]').scrollTop = 0));
  });

  it('commits everything from the panel', async () => {
    await showCommitView();
    const box = await wd('POST', '/element', { using: 'css selector', value: '[data-testid=git-message]' });
    await wd('POST', `/element/${Object.values(box)[0]}/value`, { text: 'feat: from the panel' });
    await click('[data-testid=git-commit]');
    await waitInCommitView(() => document.body.innerText.includes('No uncommitted changes')).catch(async (e) => {
      await shot('failed-commit');
      console.log('last commit:', git(['log', '-1', '--format=%s']), 'status:', JSON.stringify(git(['status', '--porcelain'])));
      throw e;
    });
    assert.equal(git(['log', '-1', '--format=%s']).trim(), 'feat: from the panel');
    assert.equal(git(['status', '--porcelain']), '');
    const stat = git(['log', '-1', '--stat', '--format=']);
    for (const path of ['src/app.ts', 'gone.txt', 'notes today.md', 'staged.txt']) assert.match(stat, new RegExp(path.replace('.', '\\.')));
    // The history shows the new commit on top.
    const head = git(['rev-parse', 'HEAD']).trim();
    await session.waitFor(`() => document.querySelector('[data-testid=git-history-row][data-hash="${head}"]')?.style.top === '0px'`, { tries: 200 });
    assert.equal((await session.run(() => document.querySelector('[data-testid=git-message]').value)).ok, '');
    await shot('committed');
  });
});
