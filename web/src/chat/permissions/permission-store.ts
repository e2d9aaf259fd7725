// The permission requests of the page's agents, keyed by tool call id. A request stays open until
// it is answered from a view or its session is stopped (stopping the session answers every open
// request of it with "cancelled" on the native side). An agent may ask again for the same tool
// call: the new request reopens the record with a new `seq`, so that views that answered the
// earlier one offer their buttons again.
import { create } from 'zustand';
import type { PermissionOption } from '../model/types';

export interface PermissionRecord {
  toolCallId: string;
  sessionId?: string;
  options: PermissionOption[];
  isOpen: boolean;
  timestamp: number;
  // Counts the requests made for this tool call; a view's answer belongs to one of them.
  seq: number;
}

interface PermissionState {
  permissions: Record<string, PermissionRecord>;
  addPermission: (toolCallId: string, options: PermissionOption[], sessionId?: string) => void;
  closePermission: (toolCallId: string) => void;
  closeSession: (sessionId: string) => void;
  getPermission: (toolCallId: string) => PermissionRecord | undefined;
  hasPermission: (toolCallId: string) => boolean;
  clearAll: () => void;
}

export const usePermissionStore = create<PermissionState>()((set, get) => ({
  permissions: {},
  addPermission: (toolCallId, options, sessionId) =>
    set((s) => {
      const old = s.permissions[toolCallId];
      // The same request delivered twice changes nothing.
      if (old?.isOpen) return s;
      const record: PermissionRecord = {
        toolCallId,
        sessionId,
        options,
        isOpen: true,
        timestamp: Date.now(),
        seq: (old?.seq ?? 0) + 1,
      };
      return { permissions: { ...s.permissions, [toolCallId]: record } };
    }),
  closePermission: (toolCallId) =>
    set((s) => {
      const old = s.permissions[toolCallId];
      if (!old || !old.isOpen) return s;
      return { permissions: { ...s.permissions, [toolCallId]: { ...old, isOpen: false } } };
    }),
  closeSession: (sessionId) =>
    set((s) => {
      let changed = false;
      const permissions = { ...s.permissions };
      for (const [id, r] of Object.entries(permissions))
        if (r.isOpen && r.sessionId === sessionId) {
          permissions[id] = { ...r, isOpen: false };
          changed = true;
        }
      return changed ? { permissions } : s;
    }),
  getPermission: (toolCallId) => get().permissions[toolCallId],
  hasPermission: (toolCallId) => toolCallId in get().permissions,
  clearAll: () => set({ permissions: {} }),
}));

export interface PermissionRequestPayload {
  agentId?: string;
  sessionId?: string;
  toolCallId?: string;
  toolCall?: Record<string, unknown>;
  options?: { optionId?: string; name?: string; kind?: string; id?: string }[];
}

export const keptOptions = (raw: PermissionRequestPayload['options']): PermissionOption[] =>
  (raw ?? []).map((o) => ({ id: o.id ?? '', optionId: o.optionId ?? '', name: o.name ?? '', kind: o.kind ?? '' }));

// The rule an "allow always" answer adds to the agent's settings, or none for kinds without one.
// The rule names exactly what was approved (the whole command, the one file or web host), never a
// whole tool or every command that starts with the same word.
export function permissionRule(
  kind: string,
  toolCall: { rawInput?: Record<string, unknown>; filePath?: string; command?: string },
): string | undefined {
  const input = toolCall.rawInput ?? {};
  const str = (v: unknown) => (typeof v === 'string' && v ? v : undefined);
  const path = str(input.abs_path) ?? str(input.path) ?? str(input.file_path) ?? str(toolCall.filePath);
  const command = str(input.command) ?? str(toolCall.command);
  switch (kind) {
    case 'read':
      return path ? `Read(${path})` : undefined;
    case 'edit':
    case 'multiedit':
      return path ? `Edit(${path})` : undefined;
    case 'write':
      return path ? `Write(${path})` : undefined;
    case 'execute':
      return command && !command.includes('\n') ? `Bash(${command.trim()})` : undefined;
    case 'fetch': {
      const url = str(input.url);
      try {
        return url ? `WebFetch(domain:${new URL(url).hostname})` : undefined;
      } catch {
        return undefined;
      }
    }
    case 'delete':
      return path ? `Delete(${path})` : undefined;
    case 'move': {
      const from = str(input.from_path) ?? str(input.fromPath);
      const to = str(input.to_path) ?? str(input.toPath);
      return from && to ? `Move(${from}, ${to})` : undefined;
    }
    default:
      return undefined;
  }
}

