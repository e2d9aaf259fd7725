// appEvents: the page's own event bus, for news that crosses areas of the page (never windows).
type Handler = (detail: unknown) => void;

const handlers = new Map<string, Set<Handler>>();

export const appEvents = {
  on(name: string, handler: Handler): () => void {
    let set = handlers.get(name);
    if (!set) handlers.set(name, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  },
  emit(name: string, detail?: unknown): void {
    for (const handler of [...(handlers.get(name) ?? [])]) {
      try {
        handler(detail);
      } catch (error) {
        console.error(`[appEvents] handler of ${name} failed:`, error);
      }
    }
  },
};
