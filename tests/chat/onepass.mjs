// One pass of the chat's Markdown renderer over a whole text, as static HTML: the page's own
// module (its plugins and components), loaded from the web sources through Vite's server-side
// module loader, without any cutting into blocks.
//
//   node onepass.mjs <web folder>   (the text on standard input, the HTML on standard output)
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const web = path.resolve(process.argv[2]);
const from = createRequire(path.join(web, 'package.json'));
const load = async (name) => import(pathToFileURL(from.resolve(name)).href);

let text = '';
for await (const piece of process.stdin) text += piece;
const { createServer } = await load('vite');
const server = await createServer({
  root: web,
  logLevel: 'silent',
  server: { middlewareMode: true, hmr: false, ws: false },
  appType: 'custom',
});
try {
  const { OnePass, loadRichMarkdown } = await server.ssrLoadModule('/src/chat/views/Markdown.tsx');
  // Math and highlighting are a chunk the page loads on first need; one pass renders with them.
  const rehype = await loadRichMarkdown();
  const { createElement } = await load('react');
  const { renderToStaticMarkup } = await load('react-dom/server');
  process.stdout.write(renderToStaticMarkup(createElement(OnePass, { text, rehype })));
} finally {
  await server.close();
}
