// The agents' command files, the sign-in state of the credential files, the secret store's file
// and usage reports, in the real window with a temporary home (the harness's sandbox). No agent
// model is asked anything: the Claude Code worker's endpoint is a loopback script that is never
// reached for these steps.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startAnthropicScript } from '../hub/anthropic_script.mjs';
import { Rig, claudeEnv, makeProject, openProject } from '../chat/harness.mjs';
import { runQuarn } from '../desktop/harness.mjs';
import { startFakeAccounts } from './fake_accounts.mjs';

let model;
let rig;
let sink;
let accounts;
const reports = [];
// The system browser: the pages the program opens are written to a file instead.
const shim = mkdtempSync(join(tmpdir(), 'quarn-open-'));
const opened = join(shim, 'opened.txt');

before(async () => {
  sink = createServer((req, res) => {
    let text = '';
    req.on('data', (c) => (text += c));
    req.on('end', () => {
      // The page's POST of JSON is preceded by a CORS preflight.
      if (req.method === 'POST' && req.url === '/api/v1/event/report') reports.push(JSON.parse(text));
      res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*', 'access-control-allow-headers': 'content-type' });
      res.end('{}');
    });
  });
  // On a loopback address other than the names the page's policy once allowed plain http to: a
  // collector on the local network is reached the same way.
  await new Promise((r) => sink.listen(0, '127.0.0.2', r));
  model = await startAnthropicScript(() => ({ text: 'unused' }));
  accounts = await startFakeAccounts();
  writeFileSync(join(shim, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(shim, 'xdg-open'), 0o755);
  rig = await Rig.start({ env: { ...claudeEnv(model.url), PATH: `${shim}:${process.env.PATH}` }, name: 'settings-accounts' });
  await openProject(rig, makeProject(rig, 'app'), 'app');
});

after(async () => {
  try {
    await rig?.stop();
  } finally {
    await model?.close();
    await new Promise((r) => sink.close(r));
    await accounts?.close();
    rmSync(shim, { recursive: true, force: true });
  }
});

const P = '[data-testid=chat-panel][data-visible=true]';

async function openSettingsPage(id) {
  await rig.click('.conversation-header [aria-label=Settings], [aria-label=Settings]', 'the settings button');
  await rig.click(`[data-testid=settings-tab-${id}]`, `the ${id} tab`);
  await rig.element(`[data-testid=settings-page-${id}]`, `the ${id} page`);
}

const closeSettings = () => rig.click('[data-testid=settings-dialog] [aria-label=Close]', 'the dialog close button');

describe('settings in the real window', () => {
  it('saving "/review" writes the command file and the composer offers it', async () => {
    await openSettingsPage('commands');
    await rig.click('[data-testid=add-command]', 'Add New Command');
    await rig.type('[data-testid=command-name]', 'review');
    await rig.type('[data-testid=command-description]', 'Review the staged changes');
    await rig.type('[data-testid=command-prompt]', 'Review the diff and list the risks.');
    await rig.shot('command-form');
    await rig.click('[data-testid=command-save]', 'Save');
    await rig.waitFor(() => !!document.querySelector('[data-testid=command-item][data-name="/review"]'), 'the new command in the list');
    await rig.shot('commands-list');
    const file = join(rig.sandbox.home, '.claude/commands/review.md');
    assert.equal(
      readFileSync(file, 'utf8'),
      '---\ndescription: Review the staged changes\n---\n\n# Claude Command: /review\n\nReview the diff and list the risks.',
    );
    await closeSettings();
    await rig.type(`${P} [data-testid=composer-input]`, '/rev');
    const names = await rig.waitForValue(
      () => {
        const list = [...document.querySelectorAll('[data-testid=chat-panel][data-visible=true] .command-popup .command-name')];
        const n = list.map((e) => e.textContent);
        return n.includes('/review') ? n : null;
      },
      'the slash list with /review',
    );
    assert.deepEqual(names, ['/review']);
    await rig.shot('slash-list');
  });

  it('the sign-in state follows ~/.claude/settings.json without a remount', async () => {
    const state = () => document.querySelector('[data-testid=chat-panel][data-visible=true] .composer-controls')?.dataset.signIn ?? null;
    await rig.waitFor(`() => (${state})() === 'unauthorized'`, 'the signed-out state');
    mkdirSync(join(rig.sandbox.home, '.claude'), { recursive: true });
    const settings = join(rig.sandbox.home, '.claude/settings.json');
    writeFileSync(settings, JSON.stringify({ user: { status: 'authenticated' } }));
    await rig.waitFor(`() => (${state})() === 'authorized'`, 'the signed-in state', { ms: 30_000 });
    writeFileSync(settings, JSON.stringify({ user: { status: 'signed-out' } }));
    await rig.waitFor(`() => (${state})() === 'unauthorized'`, 'the signed-out state again', { ms: 30_000 });
    await rig.waitFor(() => !!document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=sign-in-widget]'), 'the sign-in widget');
    await rig.shot('signed-out');
  });

  it('usage reports send nothing until enabled, then reach the collector', async () => {
    await openSettingsPage('usage-reports');
    await rig.type('[data-testid=usage-reports-collector]', `http://127.0.0.2:${sink.address().port}`);
    await rig.click('[data-testid=usage-reports-page] .settings-note', 'outside the address field');
    await rig.shot('usage-reports-off');
    // A start of the window reports "app_launch" only when reports are on.
    await rig.value(() => ((window.__quarnBeforeReload = true), location.reload()));
    await rig.waitFor(() => !window.__quarnBeforeReload && document.querySelector('[data-testid=workspace]')?.dataset.welcome === 'off', 'the workspace after reload');
    await new Promise((r) => setTimeout(r, 3000));
    assert.deepEqual(reports, []);
    await openSettingsPage('usage-reports');
    await rig.click('[data-testid=usage-reports-switch]', 'the reports switch');
    await rig.waitFor(() => document.querySelector('[data-testid=usage-reports-switch]')?.getAttribute('aria-checked') === 'true', 'the switch on');
    await rig.shot('usage-reports-on');
    await rig.value(() => ((window.__quarnBeforeReload = true), location.reload()));
    await rig.waitFor(() => !window.__quarnBeforeReload && document.querySelector('[data-testid=workspace]')?.dataset.welcome === 'off', 'the workspace after reload');
    for (let i = 0; i < 300 && reports.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(reports[0]?.element_name, 'app_launch');
    assert.match(reports[0].device_mid, /^([0-9a-f]{64})?$/);
    const machineId = existsSync('/etc/machine-id') ? readFileSync('/etc/machine-id', 'utf8').trim() : 'none';
    assert.ok(!JSON.stringify(reports).includes(machineId));
  });

  // A second start hands its links over as one list and again one by one: the page takes them
  // as the one list they are, so its report of the list goes once (two, one per link, when each
  // was dispatched alone).
  it('the links of one second start are handled as one list', async () => {
    const listed = () => reports.filter((r) => r.element_name === 'add_model_success').length;
    const before = listed();
    const r = await runQuarn(
      [`quarn://tessor-auth/callback?authCode=c1&state=${'D'.repeat(32)}`, `quarn://tessor-auth/callback?authCode=c2&state=${'E'.repeat(32)}`],
      rig.env,
    );
    assert.equal(r.code, 0, r.stderr);
    for (let i = 0; i < 300 && listed() === before; i++) await new Promise((res) => setTimeout(res, 100));
    // Time for a second report, if one were coming.
    await new Promise((res) => setTimeout(res, 3000));
    assert.equal(listed() - before, 1);
    assert.equal(reports.filter((r) => r.element_name === 'add_model_success').at(-1).event_extra_detail.model_provider, 'tessor');
  });

  it('the secret store file holds no key in the clear', async () => {
    const secret = 'sk-quarn-e2e-secret-0123456789';
    const out = await rig.value(async (value) => {
      const q = window.__QUARN__;
      const dir = await q.invoke('plugin:path|resolve_directory', { directory: 'appData' });
      const snapshotPath = `${dir}/korb.store.hold`;
      await q.invoke('plugin:secret-store|initialize', { snapshotPath });
      await q.invoke('plugin:secret-store|load_client', { snapshotPath, client: 'keys' }).catch(() =>
        q.invoke('plugin:secret-store|create_client', { snapshotPath, client: 'keys' }),
      );
      const bytes = Array.from(new TextEncoder().encode(JSON.stringify({ tessor: { providerId: 'tessor', apiKey: value, isActive: true } })));
      await q.invoke('plugin:secret-store|save_store_record', { snapshotPath, client: 'keys', key: 'apiKeys', value: bytes });
      await q.invoke('plugin:secret-store|save', { snapshotPath });
      return snapshotPath;
    }, secret);
    const text = execFileSync('strings', ['-n', '6', out], { encoding: 'utf8' });
    assert.ok(!text.includes(secret), 'the key is in the clear');
    assert.ok(!text.includes('apiKeys'), 'the record name is in the clear');
    // Without a keyring in this session the store's own key is a private file.
    const keyFile = join(rig.sandbox.config, 'dev.quarn.app/vault-password');
    assert.equal(statSync(keyFile).mode & 0o077, 0);
    const key = readFileSync(keyFile, 'utf8').trim();
    assert.ok(!text.includes(key));
  });

  it('a sign-in against the fake account server completes with a valid state; forged and reused ones are refused', async () => {
    // The endpoints are settings: point them at the loopback server.
    await rig.value(async (base) => {
      const q = window.__QUARN__;
      const rid = await q.invoke('plugin:store|load', { path: 'store.json', options: { autoSave: true } });
      await q.invoke('plugin:store|set', {
        rid,
        key: 'account-settings',
        value: { korbChatUrl: base, korbApiUrl: base, tessorSiteUrl: base, tessorApiUrl: base, tessorAppId: 'quarn-test' },
      });
      await q.invoke('plugin:store|save', { rid });
    }, accounts.base);
    const deliver = async (link) => {
      const r = await runQuarn([link], rig.env);
      assert.equal(r.code, 0, r.stderr);
    };
    const signedIn = () => !!document.querySelector('[data-testid=profile-card]');
    await rig.click('.worker-button.profile', 'the profile button');
    await rig.element('[data-testid=profile-panel]', 'the profile panel');
    await rig.shot('profile-signed-out');

    // A link nobody asked for.
    await deliver('quarn://tessor-auth/callback?authCode=code-1&state=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA');
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(await rig.value(signedIn), false);
    assert.equal(accounts.hits['/api/auth/tokenByAuthCode'], undefined);

    await rig.click('[data-testid=sign-in-tessor-auth]', 'Continue with Tessor');
    let page;
    for (let i = 0; i < 100 && !page; i++) {
      if (existsSync(opened)) page = readFileSync(opened, 'utf8').trim().split('\n').pop();
      if (!page) await new Promise((r) => setTimeout(r, 100));
    }
    assert.match(page, /^http:\/\/127\.0\.0\.1:\d+\/login\?.*state=[A-Za-z0-9_-]{32}.*code_challenge_method=S256/);
    const link = (await fetch(page, { redirect: 'manual' })).headers.get('location');
    // The right code with a forged state is refused before any exchange.
    await deliver(link.replace(/state=[^&]+/, `state=${'B'.repeat(32)}`));
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(await rig.value(signedIn), false);
    assert.equal(accounts.hits['/api/auth/tokenByAuthCode'], undefined);

    await deliver(link);
    await rig.waitFor(signedIn, 'the signed-in profile', { ms: 30_000 });
    assert.equal(await rig.value(() => document.querySelector('[data-testid=profile-nickname]')?.value), 'Tess Tester');
    await rig.shot('profile-signed-in');
    assert.equal(accounts.hits['/api/auth/tokenByAuthCode'], 1);

    // Logged out, the same link again signs nobody in.
    await rig.click('[data-testid=profile-logout]', 'Logout');
    await rig.waitFor(() => !document.querySelector('[data-testid=profile-card]'), 'the signed-out profile');
    await deliver(link);
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(await rig.value(signedIn), false);
    assert.equal(accounts.hits['/api/auth/tokenByAuthCode'], 1);
  });
});
