// Deep merge of settings objects: nested plain objects merge key by key, lists and other values
// are replaced by the later value, and a key given as undefined removes the earlier value.
export type JsonObject = Record<string, unknown>;

export const isPlainObject = (v: unknown): v is JsonObject => typeof v === 'object' && v !== null && !Array.isArray(v);

export function deepMerge(...layers: (JsonObject | null | undefined)[]): JsonObject {
  const out: JsonObject = {};
  for (const layer of layers) {
    if (!layer) continue;
    for (const [key, value] of Object.entries(layer)) {
      if (value === undefined) delete out[key];
      else if (isPlainObject(value) && isPlainObject(out[key])) out[key] = deepMerge(out[key] as JsonObject, value);
      else if (isPlainObject(value)) out[key] = deepMerge(value);
      else out[key] = Array.isArray(value) ? [...value] : value;
    }
  }
  return out;
}
