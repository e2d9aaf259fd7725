// The way of a shell's output into its xterm.js view. xterm parses one `write` without a break, so
// a big piece of output is handed on in slices: xterm then parses a few of them at a time and
// lets the page draw in between. What xterm has parsed is acknowledged to the native side in
// steps of `ACK_STEP` characters; the native side stops reading the terminal while too much of
// what it sent is unacknowledged, and the kernel then holds the program back. So a `cat` of a
// huge file runs at the pace of the view, and nothing piles up on the way or is dropped.
export const SLICE_CHARS = 64 * 1024;
export const ACK_STEP = 256 * 1024;

export type SliceWriter = (text: string, parsed: () => void) => void;

export class OutputFlow {
  private waiting = 0;
  private parsedSinceAck = 0;

  // `acknowledge(0)` at once switches the native side's flow control on.
  constructor(
    private readonly write: SliceWriter,
    private readonly acknowledge: (chars: number) => void,
  ) {
    acknowledge(0);
  }

  // Characters handed to the view and not parsed yet.
  get backlog(): number {
    return this.waiting;
  }

  push(text: string): void {
    let at = 0;
    while (at < text.length) {
      let end = Math.min(text.length, at + SLICE_CHARS);
      // A surrogate pair stays in one slice.
      if (end < text.length && isHighSurrogate(text.charCodeAt(end - 1))) end -= 1;
      const slice = text.slice(at, end);
      at = end;
      this.waiting += slice.length;
      this.write(slice, () => this.parsed(slice.length));
    }
  }

  private parsed(n: number): void {
    this.waiting -= n;
    this.parsedSinceAck += n;
    if (this.parsedSinceAck >= ACK_STEP) {
      const chars = this.parsedSinceAck;
      this.parsedSinceAck = 0;
      this.acknowledge(chars);
    }
  }
}

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}
