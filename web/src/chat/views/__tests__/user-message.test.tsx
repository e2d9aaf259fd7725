// A sent user message on its own: the signed-in user's picture beside it (the program's own
// picture when there is none or it does not load), and a text taller than the 72 px it is clipped
// to fading at its edge, with the round Expand button in view without hovering.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { frameAccount, type FrameUser } from '../../../shell/workspace/frame-account';
import { UserMessage } from '../Messages';
import { layOutUserTexts } from '../../../test/resize-observers';

let user: FrameUser | null = null;
const savedAccount = frameAccount.useAccount;
let textHeight = 0;
let restoreLayout: () => void;
beforeEach(() => {
  user = null;
  frameAccount.useAccount = () => ({ user, loading: false });
  // The page lays the text out at `textHeight` and tells the message at once.
  restoreLayout = layOutUserTexts(() => textHeight);
});
afterEach(() => {
  cleanup();
  frameAccount.useAccount = savedAccount;
  restoreLayout();
});

const message = (content = 'hello') => <UserMessage entry={{ type: 'user_message', id: 'u1', content, timestamp: 1 }} />;
const avatar = () => screen.getByTestId('message-avatar').getAttribute('src');

describe("the user message's avatar", () => {
  it("is the signed-in user's picture, and the program's own when it fails to load", () => {
    user = { username: 'ada', avatar_url: 'https://example.invalid/ada.png' };
    render(message());
    expect(avatar()).toBe('https://example.invalid/ada.png');
    fireEvent.error(screen.getByTestId('message-avatar'));
    expect(avatar()).toBe('/user-avatar.png');
  });

  it.each([
    { name: 'nobody signed in', signedIn: null },
    { name: 'a user without a picture', signedIn: { username: 'ada', avatar_url: '' } },
  ])("is the program's own picture for $name", ({ signedIn }) => {
    user = signedIn;
    render(message());
    expect(avatar()).toBe('/user-avatar.png');
  });

  it('a picture that comes after one failed is tried', () => {
    user = { username: 'ada', avatar_url: 'https://example.invalid/old.png' };
    const { rerender } = render(message());
    fireEvent.error(screen.getByTestId('message-avatar'));
    user = { username: 'ada', avatar_url: 'https://example.invalid/new.png' };
    rerender(message('hello again'));
    expect(avatar()).toBe('https://example.invalid/new.png');
  });
});

describe('the clipped text of a user message', () => {
  const view = () => {
    const text = document.querySelector('.user-text')!;
    const button = screen.queryByTestId('message-expand');
    return {
      fades: text.classList.contains('clipped'),
      expanded: text.classList.contains('expanded'),
      button: button?.textContent ?? null,
      // The hover actions are out of view until the pointer is over the message; the button is not among them.
      buttonHidden: button ? button.closest('.message-actions') !== null : null,
    };
  };

  it('taller than 72 px: fades at its edge with the Expand button in view; expanded it neither fades nor clips', () => {
    textHeight = 200;
    render(message('a long text'));
    expect(view()).toEqual({ fades: true, expanded: false, button: 'Expand', buttonHidden: false });
    fireEvent.click(screen.getByTestId('message-expand'));
    expect(view()).toEqual({ fades: false, expanded: true, button: 'Collapse', buttonHidden: false });
    fireEvent.click(screen.getByTestId('message-expand'));
    expect(view()).toEqual({ fades: true, expanded: false, button: 'Expand', buttonHidden: false });
  });

  it('that fits: no fade and no button', () => {
    textHeight = 40;
    render(message('short'));
    expect(view()).toEqual({ fades: false, expanded: false, button: null, buttonHidden: null });
  });

  // The clip's edge: a text of exactly 72 px fits, one more pixel is clipped.
  it.each([
    [40, false],
    [72, false],
    [73, true],
    [200, true],
  ])('a text of %i px is clipped: %s', (height, clipped) => {
    textHeight = height;
    render(message('a text'));
    expect(view()).toEqual(
      clipped
        ? { fades: true, expanded: false, button: 'Expand', buttonHidden: false }
        : { fades: false, expanded: false, button: null, buttonHidden: null },
    );
  });

  it('a text that grows past 72 px starts to fade', () => {
    textHeight = 40;
    let tell!: () => void;
    globalThis.ResizeObserver = class {
      constructor(callback: ResizeObserverCallback) {
        tell = () => callback([], this as unknown as ResizeObserver);
      }
      observe() {}
      unobserve() {}
      disconnect() {}
    } as unknown as typeof ResizeObserver;
    render(message('short'));
    expect(view().fades).toBe(false);
    textHeight = 120;
    act(() => tell());
    expect(view()).toEqual({ fades: true, expanded: false, button: 'Expand', buttonHidden: false });
  });
});
