// The starter suggestions the chat shows under its composer while it is empty; a click submits the
// suggestion's prompt as if it had been typed.
import { useState } from 'react';
import { RefreshCw } from 'lucide-react';
import { drawSuggestions } from './suggestions';

export function StarterSuggestions({ onSubmit, narrow }: { onSubmit: (input: { text: string }) => void; narrow?: boolean }) {
  const [shown, setShown] = useState(() => drawSuggestions());
  return (
    <section className={narrow ? 'suggestions narrow' : 'suggestions'}>
      <div className="suggestions-head">
        <span>SUGGESTION</span>
        <button className="link-button" onClick={() => setShown(drawSuggestions())}>
          <RefreshCw size={12} /> Refresh
        </button>
      </div>
      <div className="suggestions-list">
        {shown.map((s) => (
          <button key={s.id} className="suggestion" onClick={() => onSubmit({ text: s.prompt })}>
            <span className="suggestion-emoji">{s.emoji}</span>
            <span className="suggestion-title">{s.title}</span>
            <span className="suggestion-description">{s.description}</span>
          </button>
        ))}
      </div>
    </section>
  );
}
