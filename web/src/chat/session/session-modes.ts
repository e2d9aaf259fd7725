// The session's modes: the list the agent offers, the one in force, and the user's choice.
import { AgentService } from '../../shell/native/agent-service';
import type { ModeInfo } from '../model/types';
import type { ChatCore } from './chat-core';

export class SessionModes {
  // Counts the modes the agent reported by itself, so that an older answer does not win.
  private reports = 0;

  constructor(private readonly c: ChatCore) {}

  // The agent reported its mode in a session update.
  noteReported(modeId?: string): void {
    this.reports++;
    if (modeId) this.c.state = { ...this.c.state, currentModeId: modeId };
    void this.refresh();
  }

  async refresh(): Promise<void> {
    const sessionId = this.c.state.session?.id;
    if (!sessionId) return;
    const asked = this.reports;
    try {
      const reply = (await AgentService.getSessionModes({ sessionId })) as {
        currentModeId?: string;
        availableModes?: ModeInfo[];
      } | null;
      if (!reply || this.c.state.session?.id !== sessionId) return;
      // A mode the agent reported after this question was asked is newer than the answer.
      const current = asked === this.reports ? (reply.currentModeId ?? this.c.state.currentModeId) : this.c.state.currentModeId;
      this.c.patch({ currentModeId: current, availableModes: reply.availableModes ?? this.c.state.availableModes });
    } catch (error) {
      console.warn('[ChatPanel] Failed to refresh session modes:', error);
    }
  }

  async choose(modeId: string): Promise<void> {
    const sessionId = this.c.state.sessionDetail?.sessionId ?? this.c.state.session?.id;
    const previous = this.c.state.currentModeId;
    if (modeId === previous) return;
    this.c.patch({ currentModeId: modeId });
    if (!sessionId) return;
    try {
      await AgentService.setSessionMode({ sessionId, modeId });
    } catch (error) {
      console.error('[ChatPanel] Failed to set the session mode:', error);
      // The agent kept its mode: show the one that is in force.
      if (this.c.state.currentModeId === modeId) this.c.patch({ currentModeId: previous });
    }
  }

  next(): void {
    const modes = this.c.state.availableModes;
    if (modes.length < 2) return;
    const i = modes.findIndex((m) => m.id === (this.c.state.currentModeId ?? modes[0].id));
    void this.choose(modes[(i + 1) % modes.length].id);
  }
}
