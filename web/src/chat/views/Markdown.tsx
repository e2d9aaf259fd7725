// Markdown of user and agent text. Agent text is untrusted: HTML inside it is shown as text, never
// parsed, and links cannot run script (react-markdown's URL filter). Math and code highlighting
// build their elements as syntax trees (no raw HTML), and KaTeX runs with its untrusted defaults.
//
// A streamed message grows by small pieces; re-parsing all of it per piece would make a long
// answer quadratic. The text is cut into top-level blocks at blank lines outside code fences, and
// each block renders on its own, memoised on its text: a new piece re-parses only the last block.
// A long plain paragraph (a stream of words without blank lines) is cut further into inline
// segments at spaces where no inline markup is open, rendered side by side in one paragraph.
import { memo, useState, type ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import rehypeKatex from 'rehype-katex';
import rehypeHighlight from 'rehype-highlight';
import { Check, Copy, FileCode } from 'lucide-react';
import 'katex/dist/katex.min.css';

export function splitBlocks(text: string): string[] {
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  for (const line of text.split('\n')) {
    const marker = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
    if (marker) {
      if (fence === null) fence = marker[1][0];
      else if (marker[1][0] === fence) fence = null;
    }
    if (fence === null && line.trim() === '' && current.length > 0) {
      blocks.push(current.join('\n'));
      current = [];
      continue;
    }
    if (fence === null && line.trim() === '') continue;
    current.push(line);
  }
  if (current.length > 0) blocks.push(current.join('\n'));
  return blocks;
}

const BLOCK_START = /^\s{0,3}([#>*+\-|=~`]|\d+[.)]\s)|^\s{4}/;
const SEGMENT = 1024;

// Whether the text leaves no inline construct open, so that it can end a segment.
function balanced(t: string): boolean {
  const count = (c: string) => t.split(c).length - 1;
  return (
    count('`') % 2 === 0 &&
    count('*') % 2 === 0 &&
    count('_') % 2 === 0 &&
    count('~') % 2 === 0 &&
    count('$') % 2 === 0 &&
    count('[') === count(']') &&
    count('(') === count(')') &&
    !t.includes('<') &&
    !t.endsWith('\\')
  );
}

// Inline segments of a long plain paragraph, or null for any other block. The cut points depend
// only on the text before them, so a growing paragraph keeps its earlier segments.
export function paragraphSegments(block: string): string[] | null {
  if (block.length <= 2 * SEGMENT) return null;
  if (block.split('\n').some((line) => BLOCK_START.test(line))) return null;
  const segments: string[] = [];
  let start = 0;
  let at = start + SEGMENT;
  while (at < block.length) {
    const space = block.indexOf(' ', at);
    if (space < 0) break;
    const piece = block.slice(start, space);
    if (balanced(piece)) {
      segments.push(piece);
      start = space + 1;
      at = start + SEGMENT;
    } else {
      at = space + 1;
    }
  }
  segments.push(block.slice(start));
  return segments;
}

// The code's nodes without the line break Markdown keeps after a fenced block's last line.
function withoutFinalBreak(nodes: ReactNode): ReactNode {
  if (typeof nodes === 'string') return nodes.replace(/\n$/, '');
  if (Array.isArray(nodes) && typeof nodes[nodes.length - 1] === 'string') {
    const last = (nodes[nodes.length - 1] as string).replace(/\n$/, '');
    return last ? [...nodes.slice(0, -1), last] : nodes.slice(0, -1);
  }
  return nodes;
}

function textOf(node: ReactNode): string {
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  if (Array.isArray(node)) return node.map(textOf).join('');
  if (node && typeof node === 'object' && 'props' in node) return textOf((node.props as { children?: ReactNode }).children);
  return '';
}

// The language's icon, or a plain file icon when there is none for it.
function LanguageIcon({ language }: { language: string }) {
  const [missing, setMissing] = useState(false);
  if (!language || missing) return <FileCode size={12} className="code-block-icon" data-testid="code-block-file-icon" />;
  return <img className="code-block-icon" src={`/material-icons/${language}.svg`} alt="" onError={() => setMissing(true)} />;
}

function CodeBlock({ language, code, children }: { language: string; code: string; children?: ReactNode }) {
  const [copied, setCopied] = useState(false);
  const copy = () => {
    void navigator.clipboard
      ?.writeText(code)
      .then(() => {
        setCopied(true);
        setTimeout(() => setCopied(false), 2000);
      })
      .catch((error) => console.error('Copy failed:', error));
  };
  return (
    <div className="code-block">
      <div className="code-block-head">
        <span className="code-block-lang">
          <LanguageIcon language={language} />
          {language ? language.toUpperCase() : 'text'}
        </span>
        <button type="button" className="link-button" data-testid="code-copy" onClick={copy}>
          {copied ? <Check size={12} /> : <Copy size={12} />} {copied ? 'Copied!' : 'Copy'}
        </button>
      </div>
      <pre>
        <code className={language ? `hljs language-${language}` : undefined}>{children ?? code}</code>
      </pre>
    </div>
  );
}

const components: Components = {
  pre({ children }) {
    const child = Array.isArray(children) ? children[0] : children;
    const props = child && typeof child === 'object' && 'props' in child ? (child.props as { className?: string; children?: ReactNode }) : {};
    const language = /language-([\w+-]+)/.exec(props.className ?? '')?.[1] ?? '';
    return (
      <CodeBlock language={language} code={textOf(children).replace(/\n$/, '')}>
        {withoutFinalBreak(props.children)}
      </CodeBlock>
    );
  },
  code({ className, children }) {
    return <code className={className ? `${className} inline-code` : 'inline-code'}>{children}</code>;
  },
  a({ href, children }) {
    return (
      <a href={href} target="_blank" rel="noreferrer noopener">
        {children}
      </a>
    );
  },
};

const plugins = [remarkGfm, remarkMath];
// Code without a language, or in one the highlighter does not know, is left plain rather than guessed.
const rehypePlugins = [rehypeKatex, [rehypeHighlight, { detect: false }]] as NonNullable<Parameters<typeof ReactMarkdown>[0]['rehypePlugins']>;

const inlineComponents: Components = { ...components, p: ({ children }) => <>{children}</> };

const InlineSegment = memo(function InlineSegment({ text }: { text: string }) {
  return (
    <ReactMarkdown remarkPlugins={plugins} rehypePlugins={rehypePlugins} components={inlineComponents}>
      {text}
    </ReactMarkdown>
  );
});

const MarkdownBlock = memo(function MarkdownBlock({ text }: { text: string }) {
  const segments = paragraphSegments(text);
  if (segments)
    return (
      <p>
        {segments.map((seg, i) => (
          <span key={i}>
            {i > 0 ? ' ' : ''}
            <InlineSegment text={seg} />
          </span>
        ))}
      </p>
    );
  return (
    <ReactMarkdown remarkPlugins={plugins} rehypePlugins={rehypePlugins} components={components}>
      {text}
    </ReactMarkdown>
  );
});

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  const blocks = splitBlocks(text);
  return (
    <div className="markdown" data-testid="markdown">
      {blocks.map((b, i) => (
        <MarkdownBlock key={i} text={b} />
      ))}
    </div>
  );
});
