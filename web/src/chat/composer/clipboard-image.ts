// A clipboard image as an attachment. Encoded images (PNG, JPEG, GIF) are kept as they are; raw
// pixels are drawn at the width and height the clipboard reports, never at a guessed size: a
// wrongly guessed width shears the picture into noise.
import type { AttachmentItem } from '../model/types';

export type ImageKind = 'image/png' | 'image/jpeg' | 'image/gif';

export function encodedImageKind(bytes: Uint8Array): ImageKind | null {
  if (bytes.length < 8) return null;
  if (bytes[0] === 137 && bytes[1] === 80 && bytes[2] === 78 && bytes[3] === 71) return 'image/png';
  if (bytes[0] === 255 && bytes[1] === 216) return 'image/jpeg';
  if (bytes[0] === 71 && bytes[1] === 73 && bytes[2] === 70) return 'image/gif';
  return null;
}

// What the native clipboard answers: encoded bytes, or raw RGBA pixels with their size.
export type ClipboardImage = Uint8Array | { width: number; height: number; bytes: Uint8Array };

export interface PixelCanvas {
  // Draws width × height RGBA pixels and answers the PNG data URL.
  toPngDataUrl(pixels: Uint8ClampedArray, width: number, height: number): string;
}

export const domCanvas: PixelCanvas = {
  toPngDataUrl(pixels, width, height) {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('Failed to get canvas context');
    const image = new ImageData(new Uint8ClampedArray(pixels), width, height);
    ctx.putImageData(image, 0, 0);
    return canvas.toDataURL('image/png');
  },
};

export function clipboardImageAttachment(
  image: ClipboardImage,
  options: { now?: number; canvas?: PixelCanvas; makeObjectUrl?: (blob: Blob) => string } = {},
): AttachmentItem {
  const now = options.now ?? Date.now();
  const name = `clipboard-image-${now}.png`;
  const id = crypto.randomUUID();
  const bytes = image instanceof Uint8Array ? image : image.bytes;
  const kind = encodedImageKind(bytes);
  if (kind) {
    const makeUrl = options.makeObjectUrl ?? ((b: Blob) => URL.createObjectURL(b));
    const path = makeUrl(new Blob([new Uint8Array(bytes)], { type: kind }));
    return { id, path, name, type: 'image', isClipboardImage: true, imageData: bytes };
  }
  if (image instanceof Uint8Array) throw new Error('Clipboard image without its size');
  const { width, height } = image;
  if (!Number.isInteger(width) || !Number.isInteger(height) || width <= 0 || height <= 0 || bytes.length !== width * height * 4)
    throw new Error(`Clipboard image of ${bytes.length} bytes does not match ${width} × ${height} pixels`);
  const canvas = options.canvas ?? domCanvas;
  const path = canvas.toPngDataUrl(new Uint8ClampedArray(bytes), width, height);
  return { id, path, name, type: 'image', isClipboardImage: true };
}
