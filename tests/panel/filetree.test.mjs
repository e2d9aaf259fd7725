// The file tree's keyboard and the mention picker's file search in the real window, on a project
// under a long absolute path: the picker's search "src/app" finds src/app.ts by its path below the
// workspace, and real key presses move the focus through the tree, open and close folders and
// open a file in a file tab.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { makeProject, openProject, scriptedProgram } from '../chat/harness.mjs';

let rig;
scriptedProgram(() => ({ text: 'Hello from the scripted model.' }), 'filetree', (s) => ({ rig } = s));

const P = '[data-testid=chat-panel][data-visible=true]';
const row = (rel) => `[data-testid=tree-row][data-path$="/${rel}"]`;
const activeView = '[data-testid=tab-view]:not([hidden])';
const shotsDir = process.env.QUARN_SHOTS_DIR;

async function shot(name) {
  // The window paints what the page holds on its next frames.
  await sleep(500);
  const file = await rig.shot(name);
  if (shotsDir) {
    mkdirSync(shotsDir, { recursive: true });
    copyFileSync(file, join(shotsDir, `filetree-${name}.png`));
  }
}

// A real key press (WebDriver's key codes: "\uE015" Down) on whatever holds the focus.
async function press(key) {
  await rig.wd('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
  });
  await rig.wd('DELETE', '/actions');
}
const KEY = { down: '\uE015', up: '\uE013', right: '\uE014', left: '\uE012', enter: '\uE007' };

// The project path of the row holding the page's focus, once it is `rel`.
const focusOn = (rel) =>
  rig.waitFor(
    `() => { const p = document.activeElement?.dataset?.path; return p && p.endsWith(${JSON.stringify(`/${rel}`)}); }`,
    `the focus on ${rel}`,
    { ms: 30_000 },
  );

describe('the file tree and the mention picker in the window', () => {
  let project;

  it('finds src/app.ts by "src/app" in a workspace under a long path', async () => {
    project = makeProject(rig, join('clients', 'acme-corporation', 'long-running-engagements', 'website-redesign-2026'));
    mkdirSync(join(project, 'src', 'lib'), { recursive: true });
    mkdirSync(join(project, 'docs'), { recursive: true });
    writeFileSync(join(project, 'src', 'app.ts'), 'export const app = "the app";\n');
    writeFileSync(join(project, 'src', 'main.ts'), 'import { app } from "./app";\n');
    writeFileSync(join(project, 'src', 'lib', 'util.ts'), 'export const util = 1;\n');
    writeFileSync(join(project, 'docs', 'guide.md'), '# guide\n');
    writeFileSync(join(project, 'README.md'), '# website\n');
    assert.ok(project.length > 100, `a long workspace path: ${project}`);
    await openProject(rig, project, 'website-redesign-2026');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    await rig.click(`${P} [data-testid=mention-button]`, 'the mention button');
    // The picker places itself above or below the composer after its first frame, so a click that
    // came before that can land beside the category: it is clicked until the category is open.
    const files = '[data-testid=mention-picker] [data-testid=mention-category][data-category=files]';
    for (let i = 0; i < 10; i++) {
      await rig.click(files, 'the Files & Folders category');
      if (await rig.value((css) => document.querySelector(css)?.getAttribute('aria-current') === 'true', files)) break;
      await sleep(200);
    }
    await rig.waitFor(() => document.querySelectorAll('[data-testid=mention-option]').length === 8, 'the eight workspace entries');
    // The search field takes the text as typing does for React (WebDriver key strokes into this
    // page's inputs can lose their shift under Xvfb).
    await rig.value((text) => {
      const input = document.querySelector('[data-testid=mention-search]');
      input.focus();
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, text);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, 'src/app');
    const want = join(project, 'src', 'app.ts');
    // The search's answer: fewer rows than the whole listing of the eight entries, or none.
    const options = await rig.waitForValue(
      `() => { const o = [...document.querySelectorAll('[data-testid=mention-option]')].map((b) => ({ id: b.dataset.mentionId, shown: b.querySelector('.muted')?.textContent })); return (o.length < 8 || document.querySelector('.mention-empty')) && { o }; }`,
      'the answer to the search',
      { ms: 30_000 },
    ).then((x) => x.o);
    assert.ok(options.some((o) => o.id === want), `src/app.ts is among ${JSON.stringify(options)}`);
    // The row shows the path below the workspace.
    assert.equal(options.find((o) => o.id === want).shown, 'src/app.ts');
    assert.ok(!options.some((o) => o.id.endsWith('/README.md')), JSON.stringify(options));
    await shot('mention-search');
    await rig.click(`${P} [data-testid=mention-button]`, 'the mention button');
    await rig.waitFor(() => !document.querySelector('[data-testid=mention-picker]'), 'the picker closed');
  });

  it('moves through the tree by keyboard and opens a file with Enter', async () => {
    // A fresh window shows the conversation alone.
    if (!(await rig.value(() => !!document.querySelector('[data-testid=preview-side]')))) await rig.click('[title="Toggle Preview"]', 'the preview toggle');
    await rig.click('button[aria-label="Show File Tree"]', 'the file tree button');
    // A click on a folder opens it and gives it the focus; from there on only keys.
    await rig.click(row('src'), 'src');
    await rig.element(row('src/lib'), 'src opened by the click');
    await focusOn('src');
    await press(KEY.left);
    await rig.waitFor(`() => !document.querySelector('${row('src/lib')}')`, 'src closed by Left', { ms: 30_000 });
    await press(KEY.right);
    await rig.element(row('src/lib'), 'src opened by Right', { ms: 30_000 });
    await press(KEY.right);
    await focusOn('src/lib');
    await press(KEY.right);
    await rig.element(row('src/lib/util.ts'), 'lib opened by Right', { ms: 30_000 });
    await press(KEY.down);
    await focusOn('src/lib/util.ts');
    await press(KEY.down);
    await focusOn('src/app.ts');
    await press(KEY.up);
    await focusOn('src/lib/util.ts');
    // Nothing opened yet: moving the focus opens no file.
    assert.equal(await rig.value(() => document.querySelectorAll('[data-testid=panel-tab][data-tab-type=file]').length), 0);
    await press(KEY.enter);
    const text = await rig.waitForValue(
      `() => { const v = document.querySelector('${activeView} [data-testid=file-preview] [data-testid=code-view]'); return v && v.innerText.includes('util') && v.innerText; }`,
      'util.ts in a file tab',
    );
    assert.match(text, /export const util = 1;/);
    // The focus stays in the tree, and Left steps out to the folder.
    await focusOn('src/lib/util.ts');
    await press(KEY.left);
    await focusOn('src/lib');
    await shot('tree-keyboard');
  });
});
