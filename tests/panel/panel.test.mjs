// The preview panel in the real window, driven as a user does: a terminal tab running the user's
// shell (typing, and the column count following a resize of the panel), the file tree of a temp
// project four levels deep with rename, copy/paste of a folder and delete checked on disk, a file
// tab showing a real file, the diff tab of the agent's own Write folded as `diff -U2` folds it, a
// browser tab on a loopback static server with its title, back and forward, following a
// link clicked inside its frame (and one of a local page), and a local HTML page whose script
// cannot reach the application's native bridge.
import { describe, it, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { createServer as createHttpServer } from 'node:http';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { lastUserTurn } from '../hub/anthropic_script.mjs';
import { makeProject, openProject, scriptedProgram } from '../chat/harness.mjs';

// "EDIT <path> <hex>": the agent reads the file, then replaces its whole text by the content with
// its Edit tool, whose tool call carries both texts.
function script(body) {
  if (!(body.tools ?? []).length) return { text: 'Side answer.' };
  const asked = (body.messages ?? []).filter((m) => m.role === 'user').map((m) => lastUserTurn({ messages: [m] }).text)
    .reverse().find((t) => /\bEDIT\b/i.test(t));
  const m = /\bEDIT (\S+) ([0-9a-f]+)/i.exec(asked ?? '');
  if (!m) return { text: 'Hello from the scripted model.' };
  const used = (body.messages ?? []).filter((x) => x.role === 'assistant' && Array.isArray(x.content)).flatMap((x) => x.content)
    .filter((b) => b.type === 'tool_use').map((b) => b.name);
  if (!used.includes('Read')) return { toolUse: { name: 'Read', input: { file_path: m[1] } } };
  if (!used.includes('Edit'))
    return { toolUse: { name: 'Edit', input: { file_path: m[1], old_string: readFileSync(m[1], 'utf8'), new_string: Buffer.from(m[2], 'hex').toString('utf8') } } };
  return { text: 'Edit done.' };
}

let rig;
scriptedProgram(script, 'panel', (s) => ({ rig } = s));

const P = '[data-testid=chat-panel][data-visible=true]';
const shotsDir = process.env.QUARN_SHOTS_DIR;
async function shot(name) {
  // The window paints what the page holds on its next frames.
  await sleep(500);
  const file = await rig.shot(name);
  if (shotsDir) {
    mkdirSync(shotsDir, { recursive: true });
    copyFileSync(file, join(shotsDir, `panel-${name}.png`));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

// A real pointer action on the element matching `css`: a right click opens its context menu.
async function rightClick(css, what) {
  const id = await rig.element(css, what);
  await rig.wd('POST', '/actions', {
    actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
      { type: 'pointerMove', origin: { 'element-6066-11e4-a52e-4f735466cecf': id }, x: 0, y: 0 },
      { type: 'pointerDown', button: 2 },
      { type: 'pointerUp', button: 2 },
    ] }],
  });
  await rig.wd('DELETE', '/actions');
}

async function menuItem(label) {
  await rig.waitFor(`() => !!document.querySelector('[data-testid=tree-menu]')`, 'the context menu');
  const ok = await rig.value((l) => {
    const b = [...document.querySelectorAll('[data-testid=tree-menu] button')].find((x) => x.textContent.trim().startsWith(l));
    if (!b) return false;
    b.click();
    return true;
  }, label);
  assert.ok(ok, `no menu item ${label}`);
}

// A real click on the element matching `css`, once it is there (a page that re-renders under
// the pointer gets a few quick tries; a missing element fails after one wait, not fifty).
async function tap(css, what = css) {
  let last;
  for (let i = 0; i < 5; i++) {
    const id = await rig.element(css, what);
    try {
      await rig.wd('POST', `/element/${id}/click`, {});
      return;
    } catch (e) {
      last = e;
      await sleep(200);
    }
  }
  throw last;
}

// Puts `text` into the input matching `css` the way typing does for React (the value setter and
// an input event), then presses Enter on it: WebDriver key strokes do not reach inputs of this
// page reliably under Xvfb (capitals arrive in lower case), while the terminal's text area takes
// the plain commands typed into it.
async function fill(css, text, { enter = true } = {}) {
  await rig.element(css, css);
  await rig.value((sel, value, enterKey) => {
    const input = document.querySelector(sel);
    input.focus();
    const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    if (enterKey) input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', keyCode: 13, bubbles: true }));
  }, css, text, enter);
}

const row = (rel) => `[data-testid=tree-row][data-path$="/${rel}"]`;
const activeView = '[data-testid=tab-view]:not([hidden])';

// The text of the visible terminal's rows.
const terminalText = () => document.querySelector('[data-testid=tab-view]:not([hidden]) .xterm-rows')?.innerText ?? '';

// Markers typed into the terminal are lower case: under load a key stroke can lose its shift.
async function typeInTerminal(text) {
  await rig.type(`${activeView} .xterm-helper-textarea`, text, 'the terminal');
}

// Types a command line and waits for `fn` to answer; under load a key stroke can be lost on its
// way to the window (the screen then shows "ech ..."), so the line is typed again a few times.
async function runInTerminal(line, fn, what, { ms = 30_000, tries = 4 } = {}) {
  for (let i = 1; ; i++) {
    await typeInTerminal(`${line}\uE007`);
    try {
      return await rig.waitForValue(fn, what, { ms });
    } catch (error) {
      if (i >= tries) throw error;
      // A line whose Enter was lost would take the next one in: end it first.
      await typeInTerminal('\uE007');
    }
  }
}

async function colsAfter(marker) {
  const text = await runInTerminal(
    `echo ${marker}=$(tput cols)`,
    `() => { const t = (${terminalText})(); const m = /${marker}=(\\d+)/.exec(t.split('\\n').filter((l) => !l.includes('tput')).join('\\n')); return m && m[1]; }`,
    `the columns (${marker})`,
  );
  return Number(text);
}

describe('the preview panel in the window', () => {
  let project;
  let server;
  let site;
  let port;

  before(async () => {
    port = await freePort();
    site = join(process.env.QUARN_TEST_OUTPUT ?? '/tmp', 'panel-site');
    mkdirSync(site, { recursive: true });
    writeFileSync(join(site, 'one.html'), '<!doctype html><html><head><title>Page One</title></head><body><h1>first page</h1><p><a id="to-two" href="two.html">to the second page</a></p></body></html>');
    writeFileSync(join(site, 'two.html'), '<!doctype html><html><head><title>Page Two</title></head><body><h1>second page</h1></body></html>');
    // A plain static server of the site's two pages.
    server = createHttpServer((req, res) => {
      const name = new URL(req.url, 'http://x').pathname.slice(1);
      if (!['one.html', 'two.html'].includes(name)) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(readFileSync(join(site, name)));
    });
    await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  });
  after(() => server?.close());

  it('opens the project and a terminal tab that runs the shell', async () => {
    project = makeProject(rig, 'proj');
    mkdirSync(join(project, 'a', 'b', 'c', 'd'), { recursive: true });
    writeFileSync(join(project, 'a', 'b', 'c', 'd', 'deep.txt'), 'deep\n');
    writeFileSync(join(project, 'a', 'b', 'c', 'level4.txt'), 'four\n');
    mkdirSync(join(project, 'src', 'lib'), { recursive: true });
    writeFileSync(join(project, 'src', 'main.js'), 'export function main() {\n  return 42;\n}\n');
    writeFileSync(join(project, 'src', 'lib', 'util.js'), 'export const util = 1;\n');
    writeFileSync(join(project, 'README.md'), '# proj\n');
    await openProject(rig, project, 'proj');
    await tap('[data-testid=open-terminal]', 'the Terminal button');
    await rig.waitFor(`() => !!document.querySelector('${activeView} .xterm-helper-textarea')`, 'the terminal view');
    await runInTerminal('echo hi', `() => (${terminalText})().split('\\n').some((l) => l.trim() === 'hi')`, 'hi in the terminal');
    await shot('terminal');
  });

  it('keeps every character in its column whatever the font ligates', async () => {
    // The monospace fonts found on Linux ligate "ff": a row of them must be as wide as a row of
    // as many digits, and drawn as one run.
    const f = 'f'.repeat(24);
    const d = '0'.repeat(24);
    const rows = await runInTerminal(
      `echo ${f}; echo ${d}`,
      `() => {
        const rows = [...document.querySelectorAll('${activeView} .xterm-rows > div')];
        const width = (text) => {
          const row = rows.find((r) => r.textContent.trim() === text);
          if (!row) return null;
          const range = document.createRange();
          range.selectNodeContents(row);
          return { width: range.getBoundingClientRect().width, spans: row.children.length };
        };
        const a = width('${f}');
        const b = width('${d}');
        return a && b && { f: a, digits: b };
      }`,
      'the two rows',
    );
    assert.ok(Math.abs(rows.f.width - rows.digits.width) < 1, `a row of "f" is ${rows.f.width} px wide, one of digits ${rows.digits.width} px`);
    assert.equal(rows.f.spans, 1, 'a row of "f" is drawn as one run');
  });

  it('follows a resize of the panel with the shell column count', async () => {
    const before = await colsAfter('colsa');
    await tap('button[aria-label="Toggle Conversation"]', 'the conversation toggle');
    await sleep(500);
    const wider = await colsAfter('colsb');
    assert.ok(wider > before + 10, `the shell saw ${before} then ${wider} columns`);
    await tap('button[aria-label="Toggle Conversation"]', 'the conversation toggle');
    await sleep(500);
    const back = await colsAfter('colsc');
    assert.ok(back < wider - 10, `narrower again: ${back} after ${wider}`);
    // Dragging the separator: the panel's content follows its slot.
    const boxes = () => rig.value(() => {
      const box = (sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
      };
      return { slot: box('[data-testid=preview-side]'), host: box(document.querySelector('[data-testid=preview-host]') ? '[data-testid=preview-host]' : '[data-testid=preview-side]') };
    });
    const start = await boxes();
    const handle = await rig.element('.panel-handle', 'the separator');
    await rig.wd('POST', '/actions', {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
        { type: 'pointerMove', origin: { 'element-6066-11e4-a52e-4f735466cecf': handle }, x: 0, y: 0 },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerMove', origin: 'pointer', x: -120, y: 0, duration: 200 },
        { type: 'pointerUp', button: 0 },
      ] }],
    });
    await rig.wd('DELETE', '/actions');
    await sleep(300);
    const dragged = await boxes();
    assert.ok(dragged.slot[2] > start.slot[2] + 60, `the drag widened the panel: ${JSON.stringify([start, dragged])}`);
    assert.deepEqual(dragged.host, dragged.slot);
  });

  it('shows the end of a flood of output and the shell answers after it', async () => {
    // About 4.9 MB: the view falls far behind, pauses the shell's output and resumes it.
    await runInTerminal(
      'seq 1 700000; echo flood-$((5*5))',
      `() => { const l = (${terminalText})().split('\\n').map((x) => x.trim()); const i = l.indexOf('flood-25'); return i > 1 && l[i - 1] === '700000' && l[i - 2] === '699999'; }`,
      'the last lines of the flood',
      { ms: 300_000, tries: 2 },
    );
    await runInTerminal('echo after-$((1+2))', `() => (${terminalText})().split('\\n').some((l) => l.trim() === 'after-3')`, 'the answer after the flood');
  });

  it('shows the project four levels deep and renames, pastes and deletes on disk', async () => {
    await tap('button[aria-label="Show File Tree"]', 'the file tree button');
    for (const dir of ['a', 'a/b', 'a/b/c']) await tap(row(dir), dir);
    await rig.element(row('a/b/c/level4.txt'), 'the fourth level');
    await tap(row('a/b/c/d'), 'the fourth-level folder');
    await rig.element(row('a/b/c/d/deep.txt'), 'the fifth level, read on expansion');
    await shot('file-tree');

    await rightClick(row('README.md'), 'README.md');
    await menuItem('Rename');
    await sleep(400);
    await fill('[data-testid=tree-rename-input]', 'NOTES.md');
    await rig.element(row('NOTES.md'), 'the renamed row');
    assert.deepEqual([existsSync(join(project, 'NOTES.md')), existsSync(join(project, 'README.md'))], [true, false]);

    await rightClick(row('src'), 'src');
    await menuItem('Copy');
    await rightClick(row('a'), 'a');
    await menuItem('Paste');
    for (let i = 0; i < 300 && !existsSync(join(project, 'a', 'src', 'lib', 'util.js')); i++) await sleep(100);
    assert.equal(readFileSync(join(project, 'a', 'src', 'lib', 'util.js'), 'utf8'), 'export const util = 1;\n');
    assert.ok(existsSync(join(project, 'src', 'main.js')), 'the copied folder stays');
    // The pasted folder's row pushes the rows below it down once the tree reloads; a right-click
    // aimed before that lands on another row.
    await rig.element(row('a/src'), 'the pasted folder in the tree');

    await rightClick(row('NOTES.md'), 'NOTES.md');
    await menuItem('Delete');
    await rig.waitFor(`() => document.querySelector('[data-testid=tree-delete-dialog] h3')?.textContent === 'Delete NOTES.md?'`, 'the delete dialog naming NOTES.md');
    await tap('[data-testid=tree-delete-dialog] button.destructive', 'the Delete button');
    // On a loaded machine the delete can take more than a few seconds to reach the disk.
    for (let i = 0; i < 300 && existsSync(join(project, 'NOTES.md')); i++) await sleep(100);
    assert.equal(existsSync(join(project, 'NOTES.md')), false);
    await rig.waitFor(`() => !document.querySelector('${row('NOTES.md')}')`, 'the deleted row gone');
  });

  it('shows a real file in a file tab', async () => {
    await tap(row('src'), 'src');
    await tap(row('src/main.js'), 'main.js');
    const text = await rig.waitForValue(
      `() => { const v = document.querySelector('${activeView} [data-testid=file-preview] [data-testid=code-view]'); return v && v.innerText.includes('return 42') && v.innerText; }`,
      'the file preview',
    );
    assert.match(text, /export function main\(\)/);
    await shot('file');
  });

  it("folds the agent's edit in its diff tab as diff -U2 does", async () => {
    const file = join(project, 'long.txt');
    const old = Array.from({ length: 30 }, (_, i) => `line ${i + 1}`).join('\n') + '\n';
    const next = old.replace('line 15\n', 'line fifteen\n');
    writeFileSync(file, old);
    await tap('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    await rig.waitFor(
      `() => { const s = document.querySelector('${P} [data-testid=session-status]'); return s && s.dataset.status === 'available' && !!s.dataset.sessionId && !!document.querySelector('${P} [data-testid=send-button]'); }`,
      'a ready Claude Code session',
      { ms: 300_000 },
    );
    await fill(`${P} [data-testid=composer-input]`, `Please EDIT ${file} ${Buffer.from(next).toString('hex')}`, { enter: false });
    await tap(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
    const deadline = Date.now() + 240_000;
    while (readFileSync(file, 'utf8') !== next) {
      await rig.value(() => document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=permission-option][data-kind=allow_once]')?.click());
      assert.ok(Date.now() < deadline, 'the agent never wrote the file');
      await sleep(200);
    }
    // The card may sit in a folded group of steps: its button is pressed where it is.
    await rig.waitFor(`() => !!document.querySelector('${P} [data-testid=tool-call][data-kind=edit] [data-testid=tool-call-expand]')`, 'the Edit card');
    await rig.value((sel) => document.querySelector(sel).click(), `${P} [data-testid=tool-call][data-kind=edit] [data-testid=tool-call-expand]`);
    const rows = await rig.waitForValue(
      `() => { const v = document.querySelector('${activeView} [data-testid=code-view][data-mode=diff]'); return v && [...v.querySelectorAll('.diff-row')].map((r) => r.dataset.kind === 'omitted' ? r.querySelector('.diff-omitted').innerText.trim() : r.dataset.kind[0] + ' ' + r.querySelector('.code-line').innerText.replace(/\\u00a0/g, ' ').trim()); }`,
      'the diff tab',
    );
    // What diff -U2 keeps of the same change: its hunk lines; the rest are the folded runs.
    writeFileSync(join(project, 'old.tmp'), old);
    writeFileSync(join(project, 'new.tmp'), next);
    let unified = '';
    try {
      execFileSync('diff', ['-U2', join(project, 'old.tmp'), join(project, 'new.tmp')], { encoding: 'utf8' });
    } catch (e) {
      unified = e.stdout;
    }
    const hunk = unified.split('\n').slice(3).filter((l) => l !== '').map((l) => ({ ' ': 'c', '-': 'r', '+': 'a' })[l[0]] + ' ' + l.slice(1));
    assert.deepEqual(rows, ['⋯ 12 unmodified lines ⋯', ...hunk, '⋯ 13 unmodified lines ⋯']);
    await shot('diff');
  });

  it('shows a loopback page with its title, and back and forward work', async () => {
    const one = `http://127.0.0.1:${port}/one.html`;
    // The page title comes from the desktop's fetch_page_title; without it the tab keeps the host.
    const probe = await rig.run((u) => window.__QUARN__.invoke('fetch_page_title', { url: u }), one);
    const title = probe.err && /not found/.test(probe.err) ? '127.0.0.1' : 'Page One';
    if (title !== 'Page One') console.log('# fetch_page_title is not there yet: the tab keeps the host name');
    await rig.value((u) => window.__QUARN__.emit('open-browser-url', u), one);
    await rig.waitFor(
      `() => [...document.querySelectorAll('[data-testid=panel-tab][data-tab-type=browser]')].some((t) => t.innerText.includes(${JSON.stringify(title)}))`,
      'the browser tab titled by the page',
    );
    await rig.element(`${activeView} iframe[src="${one}"]`, 'the frame of page one');
    await fill(`${activeView} [data-testid=browser-address]`, `127.0.0.1:${port}/two.html`);
    await rig.element(`${activeView} iframe[src="http://127.0.0.1:${port}/two.html"]`, 'the frame of page two');
    // Back and Forward follow the history once the frame has loaded.
    await tap(`${activeView} button[aria-label=Back]:not([disabled])`, 'Back');
    await rig.element(`${activeView} iframe[src="${one}"]`, 'page one again');
    await tap(`${activeView} button[aria-label=Forward]:not([disabled])`, 'Forward');
    await rig.element(`${activeView} iframe[src="http://127.0.0.1:${port}/two.html"]`, 'page two again');
    // The frame really shows the server's page.
    const id = await rig.element(`${activeView} iframe`, 'the frame');
    await rig.wd('POST', '/frame', { id: { 'element-6066-11e4-a52e-4f735466cecf': id } });
    const heading = await rig.value(() => document.querySelector('h1')?.textContent);
    await rig.wd('POST', '/frame', { id: null });
    assert.equal(heading, 'second page');
    await shot('browser');
    // A page that paints no background of its own shows on a browser's white, not on the window's
    // black (where its black text could not be read): a pixel of the frame below the heading.
    const png = await rig.session.screenshot();
    const pixel = await rig.value(async (b64, sel) => {
      const frame = document.querySelector(sel).getBoundingClientRect();
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.width;
      canvas.height = img.height;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      const scale = img.width / window.innerWidth;
      return [...g.getImageData(Math.round((frame.left + frame.width / 2) * scale), Math.round((frame.top + frame.height * 0.75) * scale), 1, 1).data];
    }, Buffer.from(png).toString('base64'), `${activeView} iframe`);
    assert.deepEqual(pixel, [255, 255, 255, 255]);

    // The panel collapsed and opened again: the page is still the one loaded, not loaded anew.
    const inFrame = async (fn) => {
      await rig.wd('POST', '/frame', { id: { 'element-6066-11e4-a52e-4f735466cecf': await rig.element(`${activeView} iframe`, 'the frame') } });
      try {
        return await rig.value(fn);
      } finally {
        await rig.wd('POST', '/frame', { id: null });
      }
    };
    await inFrame(() => (window.__kept = 'still this page'));
    await tap('[title="Toggle Preview"]', 'the preview toggle');
    await rig.waitFor(() => !document.querySelector('[data-testid=preview-side]'), 'the collapsed panel');
    // Both sides collapsed for a moment as well.
    await tap('button[aria-label="Toggle Conversation"]', 'the conversation toggle');
    await rig.waitFor(() => !!document.querySelector('[data-testid=no-panels]'), 'no panels shown');
    await tap('button[aria-label="Toggle Conversation"]', 'the conversation toggle');
    await rig.waitFor(() => !document.querySelector('[data-testid=no-panels]'), 'the conversation back');
    await tap('[title="Toggle Preview"]', 'the preview toggle');
    await rig.waitFor(() => !!document.querySelector('[data-testid=preview-side]'), 'the panel open again');
    assert.equal(await inFrame(() => window.__kept ?? 'loaded again'), 'still this page');
  });

  // Where the frame is, as the bar and the tab show it.
  const browserState = () => {
    const view = document.querySelector('[data-testid=tab-view]:not([hidden])');
    const tab = document.querySelector('[data-testid=panel-tab][data-active=true]');
    return {
      address: view?.querySelector('[data-testid=browser-address]')?.value,
      label: tab?.innerText.trim(),
      back: !view?.querySelector('button[aria-label=Back]')?.disabled,
      forward: !view?.querySelector('button[aria-label=Forward]')?.disabled,
    };
  };
  async function untilBrowser(want, what) {
    const deadline = Date.now() + 30_000;
    let seen;
    for (;;) {
      seen = await rig.value(browserState);
      if (Object.entries(want).every(([k, v]) => seen[k] === v)) return seen;
      assert.ok(Date.now() < deadline, `${what}: ${JSON.stringify(seen)} is not ${JSON.stringify(want)}`);
      await sleep(100);
    }
  }
  // A real click on the element matching `css` inside the visible tab's frame.
  async function clickInFrame(css) {
    const frame = await rig.element(`${activeView} iframe`, 'the frame');
    await rig.wd('POST', '/frame', { id: { 'element-6066-11e4-a52e-4f735466cecf': frame } });
    try {
      const link = await rig.element(css, css);
      await rig.wd('POST', `/element/${link}/click`, {});
    } finally {
      await rig.wd('POST', '/frame', { id: null });
    }
  }

  it('follows a link clicked inside the frame: the address, the title, Back and Forward', async () => {
    const one = `http://127.0.0.1:${port}/one.html?nav`;
    const two = `http://127.0.0.1:${port}/two.html`;
    await rig.value((u) => window.__QUARN__.emit('open-browser-url', u), one);
    await untilBrowser({ address: one, label: 'Page One', back: false, forward: false }, 'the first page');
    await clickInFrame('#to-two');
    await untilBrowser({ address: two, label: 'Page Two', back: true, forward: false }, 'the page the link led to');
    await shot('browser-followed');
    await tap(`${activeView} button[aria-label=Back]:not([disabled])`, 'Back');
    await untilBrowser({ address: one, label: 'Page One', back: false, forward: true }, 'Back to the first page');
    await rig.element(`${activeView} iframe[src="${one}"]`, 'the frame of the first page');
    await tap(`${activeView} button[aria-label=Forward]:not([disabled])`, 'Forward');
    await untilBrowser({ address: two, label: 'Page Two', back: true, forward: false }, 'Forward to the second page');

    // A local page: the page reached inside the frame is shown as its file.
    const folder = join(project, 'pages');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'start.html'), '<!doctype html><html><head><title>Local Start</title><link rel="icon" href="fav.svg"></head><body><a id="next" href="next.html">next</a></body></html>');
    writeFileSync(join(folder, 'fav.svg'), '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" rx="3" fill="#e11d48"/></svg>');
    writeFileSync(join(folder, 'next.html'), '<!doctype html><html><head><title>Local Next</title></head><body><p>the next page</p></body></html>');
    await rig.value((u) => window.__QUARN__.emit('open-browser-url', u), `file://${join(folder, 'start.html')}`);
    await untilBrowser({ address: `file://${join(folder, 'start.html')}`, label: 'Local Start', back: false }, 'the local start page');
    // The page's own icon link is the tab's favicon, and it loads.
    await rig.waitFor(
      `() => { const i = document.querySelector('[data-testid=panel-tab][data-active=true] [data-testid=tab-favicon]'); return i && i.complete && i.naturalWidth > 0 && i.src.startsWith('data:image/svg+xml;base64,'); }`,
      'the favicon of the local page',
    );
    await clickInFrame('#next');
    await untilBrowser({ address: `file://${join(folder, 'next.html')}`, label: 'Local Next', back: true, forward: false }, 'the local page the link led to');
    await shot('browser-local-followed');
    // The strip has scrolled to the active tab: its highlight is under it.
    const under = await rig.value(() => {
      const tab = document.querySelector('[data-testid=panel-tab][data-active=true]').getBoundingClientRect();
      const bar = document.querySelector('.tab-highlight').getBoundingClientRect();
      return { scrolled: document.querySelector('.tab-strip').scrollLeft, tab: [tab.left, tab.width], bar: [bar.left, bar.width] };
    });
    assert.ok(under.scrolled > 0, JSON.stringify(under));
    assert.ok(Math.abs(under.tab[0] - under.bar[0]) < 1 && Math.abs(under.tab[1] - under.bar[1]) < 1, JSON.stringify(under));
    await tap(`${activeView} button[aria-label=Back]:not([disabled])`, 'Back');
    await untilBrowser({ address: `file://${join(folder, 'start.html')}`, label: 'Local Start', forward: true }, 'Back to the local start page');
    await tap(`${activeView} button[aria-label=Forward]:not([disabled])`, 'Forward');
    await untilBrowser({ address: `file://${join(folder, 'next.html')}`, label: 'Local Next' }, 'Forward to the local next page');
  });

  it('keeps a local page away from the native bridge', async () => {
    const page = join(project, 'site', 'index.html');
    mkdirSync(join(project, 'site', 'js'), { recursive: true });
    writeFileSync(join(project, 'site', 'js', 'probe.js'), `
      const out = {};
      try { out.parent = typeof window.parent.__QUARN__; } catch (e) { out.parent = 'blocked: ' + e.name; }
      try { out.top = typeof window.top.__QUARN__; } catch (e) { out.top = 'blocked: ' + e.name; }
      out.own = typeof window.__QUARN__;
      out.origin = String(window.origin);
      document.getElementById('result').textContent = JSON.stringify(out);
    `);
    writeFileSync(page, '<!doctype html><html><head><title>Local Probe</title><link rel="stylesheet" href="/style.css"></head><body><p id="result">not run</p><script src="js/probe.js"></script></body></html>');
    writeFileSync(join(project, 'site', 'style.css'), 'body { background: rgb(1, 2, 3); color: white; }');
    await rig.value((u) => window.__QUARN__.emit('open-browser-url', u), `file://${page}`);
    await rig.waitFor(
      `() => [...document.querySelectorAll('[data-testid=panel-tab][data-tab-type=browser]')].some((t) => t.innerText.includes('Local Probe'))`,
      'the local page tab',
    );
    const id = await rig.element(`${activeView} iframe[src^="quarn-page://"]`, 'the local page frame');
    const sandbox = await rig.value(() => document.querySelector('[data-testid=tab-view]:not([hidden]) iframe').getAttribute('sandbox'));
    assert.ok(!sandbox.includes('allow-same-origin'), sandbox);
    await rig.wd('POST', '/frame', { id: { 'element-6066-11e4-a52e-4f735466cecf': id } });
    const seen = await rig.waitForValue(
      () => {
        const t = document.getElementById('result')?.textContent;
        return t && t !== 'not run' ? { result: JSON.parse(t), bg: getComputedStyle(document.body).backgroundColor } : null;
      },
      'the probe script',
    );
    await rig.wd('POST', '/frame', { id: null });
    assert.match(seen.result.parent, /^blocked/);
    assert.match(seen.result.top, /^blocked/);
    assert.equal(seen.result.own, 'undefined');
    assert.equal(seen.bg, 'rgb(1, 2, 3)', 'a "/" reference resolves against the page folder');
    await shot('local-page');
    // The application's own page still holds the bridge.
    assert.equal(await rig.value(() => typeof window.__QUARN__?.invoke), 'function');
  });
});
