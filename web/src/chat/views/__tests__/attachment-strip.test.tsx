// The composer's attachment strip: where each image preview comes from, the file previews, the
// sideways wheel and the scroll to a new attachment.
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { AttachmentStrip, imageSource } from '../AttachmentStrip';
import type { AttachmentItem } from '../../model/types';

afterEach(cleanup);

const img = (path: string, name = 'shot.png', extra: Partial<AttachmentItem> = {}): AttachmentItem => ({ id: name + path, path, name, type: 'image', ...extra });

describe('attachment previews', () => {
  it.each([
    { name: 'a data URL is shown as it is', item: img('data:image/png;base64,AAA'), read: 'x', expected: 'data:image/png;base64,AAA' },
    { name: 'a path is read with the media type of its extension', item: img('/p/a.webp', 'a.webp'), read: 'QUJD', expected: 'data:image/webp;base64,QUJD' },
    { name: 'an unknown extension is taken as JPEG', item: img('/p/a.heic', 'a.heic'), read: 'QUJD', expected: 'data:image/jpeg;base64,QUJD' },
    { name: 'an unreadable path shows nothing', item: img('/p/gone.png'), read: null, expected: null },
  ])('$name', async ({ item, read, expected }) => {
    const readBase64 = async () => {
      if (read === null) throw new Error('ENOENT');
      return read;
    };
    expect(await imageSource(item, readBase64)).toBe(expected);
  });

  it('shows files with their extension and an image it cannot read as an icon', async () => {
    const items: AttachmentItem[] = [
      { id: '1', path: '/p/notes.md', name: 'notes.md', type: 'file' },
      { id: '2', path: '/p/missing.png', name: 'missing.png', type: 'image' },
    ];
    render(<AttachmentStrip items={items} onRemove={() => {}} />);
    const [file, image] = screen.getAllByTestId('attachment');
    expect(file.querySelector('.attachment-ext')?.textContent).toBe('MD');
    await waitFor(() => expect(image.querySelector('.attachment-tile-missing')).toBeTruthy());
    expect(image.querySelector('img')).toBeNull();
  });

  it('turns a vertical wheel into a sideways scroll and scrolls to a new attachment', () => {
    const items: AttachmentItem[] = [{ id: '1', path: '/p/a.txt', name: 'a.txt', type: 'file' }];
    const view = render(<AttachmentStrip items={items} onRemove={() => {}} />);
    const strip = screen.getByTestId('attachment-strip');
    Object.defineProperty(strip, 'scrollWidth', { value: 900, configurable: true });
    Object.defineProperty(strip, 'clientWidth', { value: 300, configurable: true });
    fireEvent.wheel(strip, { deltaY: 100, deltaX: 0 });
    expect(strip.scrollLeft).toBe(80);
    expect(strip.className).toContain('fade-left');
    view.rerender(<AttachmentStrip items={[...items, { id: '2', path: '/p/b.txt', name: 'b.txt', type: 'file' }]} onRemove={() => {}} />);
    expect(strip.scrollLeft).toBe(900);
  });
});
