import { MAX_STATES, OAuthStateService, STATE_TTL_MS, pkcePair } from '../oauth-state';

describe('sign-in state values', () => {
  let t = 0;
  const make = () => new OAuthStateService(() => t);
  beforeEach(() => {
    t = 1_000_000;
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });

  it('are 32 URL-safe characters and differ each time', () => {
    const s = make();
    const values = Array.from({ length: 20 }, () => s.generateState('tessor-auth'));
    for (const v of values) expect(v).toMatch(/^[A-Za-z0-9_-]{32}$/);
    expect(new Set(values).size).toBe(values.length);
  });

  it.each([
    ['the right kind, in time', 'tessor-auth', STATE_TTL_MS - 1, true],
    ['exactly at expiry', 'tessor-auth', STATE_TTL_MS, false],
    ['after expiry', 'tessor-auth', STATE_TTL_MS + 1, false],
    ['another kind', 'tessor-api-key', 0, false],
  ] as const)('validate: %s', (_n, kind, after, ok) => {
    const s = make();
    const v = s.generateState('tessor-auth');
    t += after;
    expect(s.validateState(v, kind)).toBe(ok);
  });

  it('are accepted once; a value of another kind stays for its own flow; forged ones never', () => {
    const s = make();
    const v = s.generateState('korb-auth');
    expect(s.validateState('A'.repeat(32), 'korb-auth')).toBe(false);
    expect(s.validateState(null, 'korb-auth')).toBe(false);
    expect(s.validateState(v, 'korb-api-key')).toBe(false);
    expect(s.hasPending('korb-auth')).toBe(true);
    expect(s.validateState(v, 'korb-auth')).toBe(true);
    expect(s.validateState(v, 'korb-auth')).toBe(false);
    expect(s.hasPending('korb-auth')).toBe(false);
  });

  it('keep at most 50: the 51st pushes out the oldest; expired ones go first', () => {
    const s = make();
    const values: string[] = [];
    for (let i = 0; i <= MAX_STATES; i++) {
      values.push(s.generateState('tessor-auth'));
      t += 1;
    }
    expect(s.size()).toBe(MAX_STATES);
    expect(s.validateState(values[0], 'tessor-auth')).toBe(false);
    expect(s.validateState(values[1], 'tessor-auth')).toBe(true);
    t += STATE_TTL_MS;
    s.generateState('tessor-auth');
    expect(s.size()).toBe(1);
    expect(s.hasPending('tessor-api-key')).toBe(false);
  });

  it('carry the PKCE verifier of their flow; the challenge is its S256 digest', async () => {
    const s = make();
    const { verifier, challenge } = await pkcePair();
    expect(verifier).toMatch(/^[A-Za-z0-9_-]{64}$/);
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier)));
    expect(Buffer.from(challenge, 'base64url')).toEqual(Buffer.from(digest));
    const v = s.generateState('tessor-auth', verifier);
    expect(s.take(v, 'tessor-auth')?.codeVerifier).toBe(verifier);
  });
});
