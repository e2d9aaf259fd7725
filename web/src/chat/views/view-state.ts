// The view flags of one conversation list, by entry id: a long user message expanded, its
// attachments all shown, a thought block, a tool-call card or a tool call opened or closed. The list
// lets rounds out of view go and mounts them again as the user scrolls back; their views read their
// flags from here when they mount, so a round comes back as the user left it. The holder is the
// list's own (like its grouping): the panel drops the list when its entries are emptied (a new
// chat, a stored session loaded), and the flags go with it. The list forgets the flags of entries
// cut from it, whose ids the entries that come after the cut may take again.
import { createContext, useCallback, useContext, useRef, useState } from 'react';

export type ViewFlag = 'expanded' | 'showAll' | 'thought' | 'card' | 'open';

export class ViewFlags {
  private flags = new Map<string, boolean>();

  get(id: string, flag: ViewFlag): boolean | undefined {
    return this.flags.get(`${flag}\n${id}`);
  }

  set(id: string, flag: ViewFlag, value: boolean): void {
    this.flags.set(`${flag}\n${id}`, value);
  }

  // Forgets every flag of the entries `ids`, with those of their parts (kept under
  // `<entry id>:<part>`, as a message's thought blocks are).
  forget(ids: Iterable<string>): void {
    const gone = new Set(ids);
    if (gone.size === 0) return;
    const owned = (id: string) => {
      if (gone.has(id)) return true;
      for (let c = id.indexOf(':'); c >= 0; c = id.indexOf(':', c + 1)) if (gone.has(id.slice(0, c))) return true;
      return false;
    };
    for (const key of this.flags.keys()) if (owned(key.slice(key.indexOf('\n') + 1))) this.flags.delete(key);
  }
}

// Views outside a list (none given) keep their flags for as long as they are mounted.
export const ViewFlagsContext = createContext<ViewFlags | null>(null);

export type FlagSetter = (v: boolean | ((o: boolean) => boolean)) => void;

export function useViewFlags(): ViewFlags | null {
  return useContext(ViewFlagsContext);
}

// A view flag of entry `id` (none: not kept): the kept value when there is one, else `initial`;
// every change is kept. A change renders only the view that holds the flag.
export function useViewFlag(id: string | undefined, flag: ViewFlag, initial: boolean): [boolean, FlagSetter] {
  const flags = useViewFlags();
  const [value, setValue] = useState(() => (id !== undefined ? flags?.get(id, flag) : undefined) ?? initial);
  const latest = useRef({ id, value });
  latest.current.id = id;
  const set = useCallback<FlagSetter>(
    (v) => {
      const l = latest.current;
      l.value = typeof v === 'function' ? v(l.value) : v;
      if (l.id !== undefined) flags?.set(l.id, flag, l.value);
      setValue(l.value);
    },
    [flags, flag],
  );
  return [value, set];
}
