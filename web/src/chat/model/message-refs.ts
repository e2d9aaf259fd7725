// The message elements of one conversation list, by entry id, so that other views (the history,
// the edit review) can bring a message into view.

// The tail number of an id ("user-s1-1700000000123" -> 1700000000123), if it has one.
function tailNumber(id: string): number | undefined {
  const tail = id.slice(id.lastIndexOf('-') + 1);
  return /^\d+$/.test(tail) ? Number(tail) : undefined;
}

// How far apart two tail numbers (time stamps in ms) may be and still name the same message.
const NEAR = 1000;

export class MessageRefs {
  private elements = new Map<string, HTMLElement>();

  // `registerMessageRef`: an element for the message, or null when it left the page.
  register(id: string, element: HTMLElement | null): void {
    if (element) this.elements.set(id, element);
    else this.elements.delete(id);
  }

  // The element of `id`, else of a registered id whose tail number is within 1,000 of its own.
  find(id: string): HTMLElement | undefined {
    const exact = this.elements.get(id);
    if (exact) return exact;
    const wanted = tailNumber(id);
    if (wanted === undefined) return undefined;
    for (const [other, element] of this.elements) {
      const n = tailNumber(other);
      if (n !== undefined && Math.abs(n - wanted) <= NEAR) return element;
    }
    return undefined;
  }

  // `scrollToMessage`: smoothly to the middle of the view; false (and a warning) when it is unknown.
  scrollTo(id: string): boolean {
    const element = this.find(id);
    if (!element) {
      console.warn('[ChatPanel] scrollToMessage: no message element for', id);
      return false;
    }
    element.scrollIntoView({ behavior: 'smooth', block: 'center' });
    return true;
  }
}
