// Sign-in state values: every account callback must bring back a value this window made for a
// sign-in it started. A value is 32 characters of the URL-safe base64 alphabet drawn from the
// CSPRNG, lives 600 s, is accepted once and only for the flow it was made for; at most 50 are
// kept (the oldest go first). Each value may carry the PKCE verifier of its flow.

export type StateTag = 'korb-auth' | 'korb-api-key' | 'tessor-auth' | 'tessor-api-key';

export interface OAuthStateEntry {
  state: string;
  createdAt: number;
  expiresAt: number;
  provider: StateTag;
  codeVerifier?: string;
}

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
export const STATE_LENGTH = 32;
export const STATE_TTL_MS = 600_000;
export const MAX_STATES = 50;

// `length` characters, each one random byte modulo 64 (unbiased: 256 is a multiple of 64).
export function randomToken(length: number): string {
  const bytes = new Uint8Array(length);
  crypto.getRandomValues(bytes);
  let out = '';
  for (const b of bytes) out += ALPHABET[b % 64];
  return out;
}

export class OAuthStateService {
  private entries: OAuthStateEntry[] = [];

  constructor(private readonly now: () => number = () => Date.now()) {}

  private dropExpired(): void {
    const t = this.now();
    this.entries = this.entries.filter((e) => e.expiresAt > t);
  }

  generateState(provider: StateTag, codeVerifier?: string): string {
    this.dropExpired();
    const createdAt = this.now();
    const entry: OAuthStateEntry = { state: randomToken(STATE_LENGTH), createdAt, expiresAt: createdAt + STATE_TTL_MS, provider };
    if (codeVerifier) entry.codeVerifier = codeVerifier;
    this.entries.push(entry);
    if (this.entries.length > MAX_STATES) {
      this.entries.sort((a, b) => a.createdAt - b.createdAt);
      this.entries.splice(0, this.entries.length - MAX_STATES);
    }
    return entry.state;
  }

  // The entry when the value is on record, not expired and made for `provider`; it is used up.
  take(state: string | null | undefined, provider: StateTag): OAuthStateEntry | null {
    if (!state) return null;
    const i = this.entries.findIndex((e) => e.state === state);
    if (i < 0) {
      console.error('❌ OAuth state not found:', provider);
      return null;
    }
    const entry = this.entries[i];
    if (entry.expiresAt <= this.now()) {
      this.entries.splice(i, 1);
      console.error('❌ OAuth state expired:', provider);
      return null;
    }
    if (entry.provider !== provider) {
      console.error('❌ OAuth state provider mismatch:', entry.provider, provider);
      return null;
    }
    this.entries.splice(i, 1);
    return entry;
  }

  validateState(state: string | null | undefined, provider: StateTag): boolean {
    return this.take(state, provider) !== null;
  }

  // Whether a sign-in of this kind started here is still waiting for its callback.
  hasPending(provider: StateTag): boolean {
    this.dropExpired();
    return this.entries.some((e) => e.provider === provider);
  }

  size(): number {
    return this.entries.length;
  }
}

export const oauthStateService = new OAuthStateService();

// PKCE (RFC 7636): a verifier of 64 characters and its S256 challenge.
export async function pkcePair(): Promise<{ verifier: string; challenge: string }> {
  const verifier = randomToken(64);
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier)));
  let binary = '';
  for (const b of digest) binary += String.fromCharCode(b);
  const challenge = btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  return { verifier, challenge };
}
