// Which side of the composer a popup opens on, inside the area that clips it.
import { popupSide } from '../popup-side';

describe('popup side', () => {
  const clip = { top: 0, bottom: 800 };
  it.each([
    { name: 'room above: above, as drawn by default', height: 300, anchor: { top: 500, bottom: 580 }, side: 'above' },
    { name: 'an empty chat’s composer near the top: below', height: 300, anchor: { top: 250, bottom: 330 }, side: 'below' },
    { name: 'exactly room above with its gap: above', height: 300, anchor: { top: 304, bottom: 384 }, side: 'above' },
    { name: 'room on neither side: the roomier one, below', height: 700, anchor: { top: 200, bottom: 280 }, side: 'below' },
    { name: 'room on neither side: the roomier one, above', height: 700, anchor: { top: 500, bottom: 580 }, side: 'above' },
  ])('$name', ({ height, anchor, side }) => {
    expect(popupSide(height, anchor, clip)).toBe(side);
  });

  it('measures from the clipping area’s own top, not the window’s', () => {
    expect(popupSide(300, { top: 500, bottom: 580 }, { top: 300, bottom: 1000 })).toBe('below');
  });
});
