// What the window manager gets as the program's icon, and the icon files of a tree.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

function xprop(display, args) {
  const r = spawnSync('xprop', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`xprop ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// The images of the _NET_WM_ICON property of the top-level window whose WM_CLASS holds `wmClass`,
// each { width, height, argb } (argb: one 0xAARRGGBB number per pixel, rows from the top); empty
// when the window has no such property.
export function windowIcons(display, wmClass = 'quarn') {
  const ids = xprop(display, ['-root', '-notype', '_NET_CLIENT_LIST']).match(/0x[0-9a-f]+/g) ?? [];
  const id = ids.find((w) => xprop(display, ['-id', w, '-notype', 'WM_CLASS']).includes(`"${wmClass}"`));
  if (!id) throw new Error(`no window of class ${wmClass} among ${ids.join(', ')}`);
  // The numbers as they are (xprop draws icons as text otherwise), without xprop's length cap.
  const text = xprop(display, ['-len', String(64 << 20), '-id', id, '-notype', '-f', '_NET_WM_ICON', '32c', '=$0+', '_NET_WM_ICON']);
  const eq = text.indexOf('=');
  if (eq < 0) return [];
  const values = text.slice(eq + 1).split(',').map(Number);
  const images = [];
  for (let i = 0; i + 2 <= values.length; ) {
    const [width, height] = [values[i], values[i + 1]];
    images.push({ width, height, argb: values.slice(i + 2, i + 2 + width * height) });
    i += 2 + width * height;
  }
  return images;
}

// The width and height a PNG file declares in its header.
export function pngSize(file) {
  const b = readFileSync(file);
  if (b.toString('latin1', 1, 4) !== 'PNG' || b.toString('latin1', 12, 16) !== 'IHDR') throw new Error(`${file} is no PNG`);
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
}

// A data URL of the PNG of an icon image, drawn by the page of `rig`.
export function iconDataUrl(rig, image) {
  return rig.value(
    (width, height, argb) => {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const g = canvas.getContext('2d');
      const data = g.createImageData(width, height);
      argb.forEach((p, i) => data.data.set([(p >>> 16) & 255, (p >>> 8) & 255, p & 255, p >>> 24], i * 4));
      g.putImageData(data, 0, 0);
      return canvas.toDataURL('image/png');
    },
    image.width,
    image.height,
    image.argb,
  );
}
