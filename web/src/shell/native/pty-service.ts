// PtyService: integrated terminals. Every operation swallows its failure after logging it, since
// the terminal views must keep rendering.
import { invoke, listen, type EventEnvelope, type UnlistenFn } from './bridge';

type Args = Record<string, unknown>;

async function quietly(command: string, args: Args, failure: string): Promise<void> {
  try {
    await invoke(command, args);
  } catch (error) {
    console.error(failure, error);
  }
}

export class PtyService {
  static create = (args: Args) =>
    quietly('pty_create_terminal', { cols: 80, rows: 24, ...args }, '[PtyService] Failed to create PTY:');
  static write = (args: Args) => quietly('pty_write_to_terminal', args, '[PtyService] Failed to write to PTY:');
  static resize = (args: Args) => quietly('pty_resize_terminal', args, '[PtyService] Failed to resize PTY:');
  static ackOutput = (args: Args) => quietly('pty_ack_output', args, '[PtyService] Failed to acknowledge PTY output:');
  static close = (args: Args) => quietly('pty_close_terminal', args, '[PtyService] Failed to close PTY:');

  static async listen({
    terminalId,
    handler,
  }: {
    terminalId: string;
    handler: (event: EventEnvelope<string>) => void;
  }): Promise<UnlistenFn | undefined> {
    try {
      return await listen<string>(`pty-output-${terminalId}`, handler);
    } catch (error) {
      console.error('[PtyService] Failed to listen to PTY:', error);
      return undefined;
    }
  }
}
