// What the real window shows of a reply, end to end with the real program, its sidecar and the
// Claude Code adapter on a scripted Anthropic endpoint: a streamed reply full of nested Markdown
// is shown as one pass of the renderer over the whole text shows it, and the window carries the
// name task bars and window lists show.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { lastUserTurn } from '../hub/anthropic_script.mjs';
import { makeProject, openProject, scriptedProgram, untilState } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// Cut into blocks by the page: a nested list whose item holds an indented paragraph after a
// blank line, a block quote with a list, a fence with blank lines and lines at the margin, a
// table and math.
const NESTED = [
  'Here is the plan:',
  '',
  '1. Prepare the tools',
  '   - install the compiler',
  '',
  '     The compiler must be version 12 or newer.',
  '   - check the build',
  '',
  '   Both steps run once.',
  '2. Write the code',
  '',
  '> A block quote with **bold** text',
  '>',
  '> - and a list inside it',
  '',
  '```python',
  'def main():',
  '',
  'print("at the margin")',
  '```',
  '',
  '| Step | Time |',
  '|------|------|',
  '| one  | 1 s  |',
  '| two  | 2 s  |',
  '',
  'Euler wrote $e^{i\\pi} + 1 = 0$, and in display:',
  '',
  '$$',
  '\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}',
  '$$',
  '',
  'Done.',
].join('\n');

// All of it and what reaches across blocks: a reference link and a footnote.
const FULL = [
  NESTED,
  '',
  'See [the guide][guide] for more.[^why]',
  '',
  '[guide]: https://example.com/guide "The guide"',
  '',
  '[^why]: One pass over the whole text resolves it.',
].join('\n');

function script(body) {
  const { text } = lastUserTurn(body);
  if (!(body.tools ?? []).length) return { text: 'Side answer.' };
  if (text.includes('NESTED')) return { text: NESTED };
  if (text.includes('FULL')) return { text: FULL };
  return { text: 'Hello.' };
}

// The names of the windows on the display: those the window manager lists, and every named
// window of the tree (should the window manager not have come up on a busy machine).
function windowNames(env) {
  const x = (...args) => {
    try {
      return execFileSync(args[0], args.slice(1), { env, stdio: ['ignore', 'pipe', 'ignore'] }).toString();
    } catch {
      return '';
    }
  };
  const listed = x('xprop', '-root', '_NET_CLIENT_LIST').match(/0x[0-9a-f]+/gi) ?? [];
  const named = [...x('xwininfo', '-root', '-tree').matchAll(/^\s*(0x[0-9a-f]+) "/gim)].map((m) => m[1]);
  return [...new Set([...listed, ...named])].map((id) => {
    const props = x('xprop', '-id', id, '_NET_WM_NAME', 'WM_NAME');
    const value = (name) => new RegExp(`^${name}\\([A-Z0-9_]+\\) = "(.*)"$`, 'm').exec(props)?.[1] ?? null;
    return { id, net: value('_NET_WM_NAME'), wm: value('WM_NAME') };
  });
}

async function waitForName(rig, name) {
  const deadline = Date.now() + 120_000;
  let names;
  while (!(names = windowNames(rig.env)).some((w) => w.net === name && w.wm === name)) {
    const shown = names.filter((w) => w.net !== null || w.wm !== null);
    assert.ok(Date.now() < deadline, `no window named ${JSON.stringify(name)}: ${JSON.stringify(shown)}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

const onePass = (text) =>
  execFileSync(process.execPath, [join(here, 'onepass.mjs'), join(here, '..', '..', 'web')], { input: text }).toString();

// In the page: the last assistant message's Markdown against `html`, element by element, after
// the same normalisation of both (the line breaks one pass leaves between blocks, the image
// preload hints of server rendering, the spelling of style attributes, and the code blocks'
// language icons, which depend on whether the icon file loads).
function compareWithOnePass(html) {
  const messages = [...document.querySelectorAll('[data-testid=chat-panel][data-visible=true] [data-testid=message][data-role=assistant]')];
  const body = messages.pop()?.querySelector('[data-testid=markdown]');
  if (!body) return { error: 'no assistant Markdown' };
  const template = document.createElement('template');
  template.innerHTML = html;
  const parts = (root) => {
    const copy = root.cloneNode(true);
    copy.querySelectorAll('link[rel=preload]').forEach((l) => l.remove());
    // A language without an icon file shows the file icon once the image failed to load.
    copy.querySelectorAll('.code-block-lang > .code-block-icon').forEach((i) => i.replaceWith(document.createElement('i')));
    copy.querySelectorAll('[style]').forEach((e) => e.setAttribute('style', e.style.cssText));
    return [...copy.childNodes]
      .filter((n) => !(n.nodeType === Node.TEXT_NODE && n.textContent.trim() === ''))
      .map((n) => (n.nodeType === Node.TEXT_NODE ? n.textContent : n.outerHTML));
  };
  const page = parts(body);
  const whole = parts(template.content);
  const first = page.findIndex((p, i) => p !== whole[i]);
  return {
    same: page.length === whole.length && first === -1,
    blocks: page.length,
    pageBlock: first >= 0 ? page[first]?.slice(0, 600) : null,
    wholeBlock: first >= 0 ? whole[first]?.slice(0, 600) : null,
    nestedParagraph: !!body.querySelector('ol > li > ul > li > p'),
    quoteList: !!body.querySelector('blockquote ul > li'),
    table: body.querySelectorAll('table tr').length,
    code: body.querySelector('pre code')?.textContent ?? null,
    math: body.querySelectorAll('.katex').length,
    link: body.querySelector('a[href="https://example.com/guide"]')?.textContent ?? null,
    footnote: !!body.querySelector('section[data-footnotes] li p'),
  };
}

let model;
let rig;
scriptedProgram(script, 'render', (s) => ({ model, rig } = s));

const P = '[data-testid=chat-panel][data-visible=true]';

async function reply(prompt, last) {
  await rig.type(`${P} [data-testid=composer-input]`, prompt, 'the composer');
  await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
  await rig.waitFor(
    `() => [...document.querySelectorAll(${JSON.stringify(`${P} [data-testid=message][data-role=assistant]`)})].some((m) => m.innerText.includes(${JSON.stringify(last)}))
      && !!document.querySelector(${JSON.stringify(`${P} [data-testid=send-button]`)})`,
    `the reply to ${prompt}`,
    { ms: 180_000 },
  );
}

describe('the window', () => {
  it('is named after the program, and after the project once one is open', async () => {
    await waitForName(rig, 'Quarn');
    const project = makeProject(rig, 'demo');
    await openProject(rig, project, 'demo');
    await waitForName(rig, 'demo - Quarn');
  });

  it('shows a streamed reply of nested Markdown as one pass over the whole text does', async () => {
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    await rig.waitFor(
      `() => document.querySelector(${JSON.stringify(`${P} [data-testid=session-status]`)})?.dataset.status === 'available'`,
      'a ready Claude Code session',
      { ms: 180_000 },
    );
    for (const [prompt, text, last] of [
      ['Answer NESTED please', NESTED, 'Done.'],
      ['Answer FULL please', FULL, 'resolves it'],
    ]) {
      await reply(prompt, last);
      // Math and highlighting come in a chunk of the page's own, loaded through the app scheme
      // when the first text needs them.
      await rig.waitFor(
        `() => [...document.querySelectorAll(${JSON.stringify(`${P} [data-testid=message][data-role=assistant]`)})].pop()?.querySelectorAll('.katex').length === 2`,
        'the math of the reply, rendered',
        { ms: 30_000 },
      );
      // Blocks may render a frame or two apart (the page spreads mounting work over frames).
      const expected = onePass(text);
      const got = await untilState(rig, () => rig.value(compareWithOnePass, expected), (g) => g.same, 'the reply rendered as one pass', 30_000);
      assert.equal(got.same, true, JSON.stringify(got, null, 2));
      assert.equal(got.nestedParagraph, true);
      assert.equal(got.quoteList, true);
      assert.equal(got.table, 3);
      assert.equal(got.code, 'def main():\n\nprint("at the margin")');
      assert.equal(got.math, 2);
      if (text === FULL) {
        assert.equal(got.link, 'the guide');
        assert.equal(got.footnote, true);
      }
      await rig.value((sel) => {
        const m = [...document.querySelectorAll(sel)].pop();
        m.scrollIntoView({ block: 'start' });
        return true;
      }, `${P} [data-testid=message][data-role=assistant]`);
      await rig.shot(text === FULL ? 'markdown-full' : 'markdown-nested');
    }
  });
});
