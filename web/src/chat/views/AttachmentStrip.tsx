// The composer's strip of attachments: a sideways-scrolling row of previews whose edges fade where
// more lies beyond. A vertical wheel movement scrolls it sideways; a new attachment scrolls it to
// the end. Images show as tiles (read from disk when they are paths), other files as their icon,
// name and extension.
import { memo, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { FileText, ImageIcon, X } from 'lucide-react';
import { HostService } from '../../shell/native/host-service';
import type { AttachmentItem } from '../model/types';

const IMAGE_TYPES: Record<string, string> = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', bmp: 'image/bmp', webp: 'image/webp', svg: 'image/svg+xml',
};
const extensionOf = (name: string) => (name.includes('.') ? (name.split('.').pop() ?? '') : '');

// Whether an object URL still loads (it is gone once revoked or after a reload).
function loads(url: string): Promise<boolean> {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    img.src = url;
  });
}

// The address an image attachment is shown from, or null when it cannot be shown.
export async function imageSource(a: AttachmentItem, readBase64: (path: string) => Promise<string> = (p) => HostService.readFileAsBase64(p)): Promise<string | null> {
  if (a.path.startsWith('data:')) return a.path;
  const type = IMAGE_TYPES[extensionOf(a.name).toLowerCase()] ?? 'image/jpeg';
  if (a.path.startsWith('blob:')) {
    if (await loads(a.path)) return a.path;
    return a.imageData ? URL.createObjectURL(new Blob([a.imageData as BlobPart], { type })) : null;
  }
  try {
    return `data:${type};base64,${await readBase64(a.path)}`;
  } catch (error) {
    console.warn('[Attachments] Failed to read an image:', a.path, error);
    return null;
  }
}

const ImageTile = memo(function ImageTile({ item }: { item: AttachmentItem }) {
  const [src, setSrc] = useState<string | null | undefined>(item.path.startsWith('data:') ? item.path : undefined);
  useEffect(() => {
    let live = true;
    void imageSource(item).then((s) => live && setSrc(s));
    return () => {
      live = false;
    };
  }, [item]);
  if (src) return <img className="attachment-tile" src={src} alt={item.name} />;
  return (
    <span className="attachment-tile attachment-tile-missing" aria-label={item.name}>
      <ImageIcon size={20} />
    </span>
  );
});

export function AttachmentStrip({ items, onRemove }: { items: AttachmentItem[]; onRemove: (id: string) => void }) {
  const row = useRef<HTMLDivElement>(null);
  const [edges, setEdges] = useState({ left: false, right: false });
  const count = useRef(items.length);

  const measure = () => {
    const el = row.current;
    if (!el) return;
    setEdges({ left: el.scrollLeft > 0, right: el.scrollLeft + el.clientWidth < el.scrollWidth - 1 });
  };

  useLayoutEffect(() => {
    const el = row.current;
    if (el && items.length > count.current) el.scrollLeft = el.scrollWidth;
    count.current = items.length;
    measure();
  }, [items.length]);

  // React's wheel listener is passive; this one may take the movement over.
  useEffect(() => {
    const el = row.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
      e.preventDefault();
      el.scrollLeft += e.deltaY * 0.8;
      measure();
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, []);

  const fade = [edges.left && 'fade-left', edges.right && 'fade-right'].filter(Boolean).join(' ');
  return (
    <div className={`attachment-strip ${fade}`} ref={row} onScroll={measure} data-testid="attachment-strip">
      {items.map((a) => (
        <span key={a.id} className="attachment-chip" title={a.path} data-testid="attachment" data-type={a.type}>
          {a.type === 'image' ? (
            <ImageTile item={a} />
          ) : (
            <>
              <FileText size={12} />
              <span className="attachment-ext">{extensionOf(a.name).toUpperCase()}</span>
            </>
          )}
          <span className="attachment-name">{a.name}</span>
          <button type="button" className="link-button" aria-label="Remove" onClick={() => onRemove(a.id)}>
            <X size={10} />
          </button>
        </span>
      ))}
    </div>
  );
}
