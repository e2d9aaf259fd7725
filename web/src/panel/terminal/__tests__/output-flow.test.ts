import { describe, expect, it } from 'vitest';
import { Terminal } from '@xterm/xterm';
import { ACK_STEP, OutputFlow, SLICE_CHARS } from '../output-flow';

// Lines with a running number; every tenth holds a character outside the BMP (a surrogate pair).
function lines(from: number, count: number): string {
  let out = '';
  for (let i = from; i < from + count; i++) out += `${String(i).padStart(8, '0')} ${i % 10 === 0 ? '\u{1F600}' : 'ab'} ${'x'.repeat(80)}\r\n`;
  return out;
}

describe('terminal output flow', () => {
  it('hands a flood to xterm in slices and acknowledges what xterm parsed, in steps', async () => {
    const term = new Terminal({ cols: 100, rows: 10, scrollback: 50 });
    const slices: string[] = [];
    const acks: Array<{ chars: number; backlog: number }> = [];
    let flow: OutputFlow | undefined = undefined;
    flow = new OutputFlow(
      (text, parsed) => {
        slices.push(text);
        term.write(text, parsed);
      },
      (chars) => acks.push({ chars, backlog: flow?.backlog ?? 0 }),
    );
    // The acknowledgement that switches flow control on comes before any output.
    expect(acks).toEqual([{ chars: 0, backlog: 0 }]);
    // About 5 MB in pieces of the size the native side sends.
    let sent = '';
    for (let i = 0; i < 20; i++) {
      const piece = lines(i * 2800, 2800);
      sent += piece;
      flow.push(piece);
    }
    const end = 'END-OF-OUTPUT';
    flow.push(end);
    sent += end;
    // Nothing is acknowledged before xterm has parsed it.
    expect(acks.length).toBe(1);
    expect(flow.backlog).toBe(sent.length);

    await new Promise<void>((resolve) => term.write('', resolve));
    // Every character reached xterm, in order, none in a slice above the cap or split in a pair.
    expect(slices.join('')).toBe(sent);
    for (const s of slices) {
      expect(s.length).toBeLessThanOrEqual(SLICE_CHARS);
      const last = s.charCodeAt(s.length - 1);
      expect(last >= 0xd800 && last <= 0xdbff).toBe(false);
    }
    // Acknowledged in steps while xterm worked through the backlog, never more than it parsed.
    const steps = acks.slice(1);
    expect(steps.length).toBeGreaterThan(10);
    let acknowledged = 0;
    for (const a of steps) {
      expect(a.chars).toBeGreaterThanOrEqual(ACK_STEP);
      expect(a.chars).toBeLessThan(ACK_STEP + SLICE_CHARS);
      acknowledged += a.chars;
      expect(acknowledged + a.backlog).toBeLessThanOrEqual(sent.length);
    }
    expect(sent.length - acknowledged).toBeLessThan(ACK_STEP);
    expect(flow.backlog).toBe(0);
    const buffer = term.buffer.active;
    expect(buffer.getLine(buffer.baseY + buffer.cursorY)?.translateToString(true)).toBe(end);
    expect(buffer.getLine(buffer.baseY + buffer.cursorY - 1)?.translateToString(true)).toContain(`${String(20 * 2800 - 1).padStart(8, '0')} ab`);
    term.dispose();
  });

  it.each([
    ['a keystroke echo', 'x'],
    ['a screenful', lines(0, 40)],
  ])('acknowledges nothing below a step: %s', async (_, text) => {
    const term = new Terminal({ cols: 100, rows: 10 });
    const acks: number[] = [];
    const flow = new OutputFlow((t, parsed) => term.write(t, parsed), (n) => acks.push(n));
    flow.push(text);
    await new Promise<void>((resolve) => term.write('', resolve));
    expect(acks).toEqual([0]);
    expect(flow.backlog).toBe(0);
    term.dispose();
  });
});
