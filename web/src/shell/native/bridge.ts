// The one door to the native side. The desktop framework injects `window.__QUARN__` into every
// application page before its scripts run; everything the UI does outside the page goes through
// `invoke` (a named command or a "plugin:<plugin>|<operation>" call) and `listen` (native events).
// A failing command rejects with the native failure text unchanged.

export interface EventEnvelope<T = unknown> {
  event: string;
  id: number;
  windowLabel: string;
  payload: T;
}

export type UnlistenFn = () => void;

export interface NativeBridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (envelope: EventEnvelope) => void): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  emitTo(target: string, event: string, payload?: unknown): Promise<unknown>;
  windowLabel: string;
  // Carried by the desktop's reports of where a framed page is (see frameReportToken below).
  frameReportToken?: string;
}

// The platform information the framework hands every page synchronously.
export interface PlatformInfo {
  platform: string;
  family?: string;
  type?: string;
  version?: string;
  arch?: string;
}

declare global {
  interface Window {
    __QUARN__?: NativeBridge;
    __QUARN_OS__?: PlatformInfo;
  }
}

export const NO_BRIDGE = 'The native bridge is not available';

function bridge(): NativeBridge {
  const b = window.__QUARN__;
  if (!b) throw new Error(NO_BRIDGE);
  return b;
}

export function hasBridge(): boolean {
  return typeof window !== 'undefined' && window.__QUARN__ !== undefined;
}

// The token of the desktop's frame reports: every frame of the page posts its address and title
// to the page when its document is parsed, from a script the frame's own scripts cannot read, with
// this token in the message. Undefined without the desktop.
export function frameReportToken(): string | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUARN__?.frameReportToken;
}

export async function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return (await bridge().invoke(command, args ?? {})) as T;
}

export async function listen<T = unknown>(
  event: string,
  handler: (envelope: EventEnvelope<T>) => void,
): Promise<UnlistenFn> {
  return bridge().listen(event, handler as (e: EventEnvelope) => void);
}

// Listens for as long as `live` holds: the unlisten function goes into `into`, or is called at
// once when the listener arrives after its owner went away. A failure to listen is logged.
export function listenWhileLive(event: string, handler: (payload: unknown) => void, into: UnlistenFn[], live: () => boolean): void {
  listen(event, ({ payload }) => handler(payload))
    .then((fn) => (live() ? into.push(fn) : fn()))
    .catch((error) => console.error(`[App] Failed to listen to ${event}:`, error));
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await bridge().emit(event, payload);
}

export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await bridge().emitTo(target, event, payload);
}

// The label of this page's own window ("main" for the first window).
export function currentWindowLabel(): string {
  return bridge().windowLabel;
}

export function platformInfo(): PlatformInfo | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUARN_OS__;
}
