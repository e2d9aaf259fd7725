// The starter suggestions the chat shows under its composer while it is empty; a click submits the
// suggestion's prompt as if it had been typed.
import { useState } from 'react';
import {
  Bandage, Bird, Book, BookOpen, BrickWall, Brush, Bug, Building2, Calendar, CalendarCheck, ChartColumn, Circle, CircleCheck,
  CircleDot, CloudSun, Crown, Flame, FlaskConical, Folder, GitCompare, Grid2x2, Grid3x3, Hourglass, History, Images, Languages,
  Link, ListTodo, Lock, MessageSquare, Music, Newspaper, NotebookPen, Palette, Pencil, Pin, Puzzle, RefreshCw, Repeat, Rocket,
  Route, ScrollText, Sparkles, StickyNote, Tag, Target, Timer, TrendingUp, Users, Wallet, Worm, Zap, Gauge, Footprints,
  type LucideIcon,
} from 'lucide-react';
import { canDrawEmoji } from './emoji-probe';
import { drawSuggestions, type StarterSuggestion, type SuggestionCategory } from './suggestions';

// Each card shows its emoji; where no font of the desktop draws it, an icon drawn from shipped
// SVG in its place.
const ICONS: Record<string, LucideIcon> = {
  game_snake: Worm, game_bricks: BrickWall, game_gomoku: CircleDot, game_go: Circle, game_tetris: Grid3x3,
  game_shooter: Rocket, game_flappy: Bird, game_2048: Grid2x2, game_maze: Route, game_platformer: Footprints,
  game_sudoku: Puzzle, game_chess: Crown,
  app_todo: CircleCheck, app_finance: Wallet, app_pomodoro: Timer, app_chatbot: MessageSquare, app_weather: CloudSun,
  app_habit: CalendarCheck, app_markdown: NotebookPen, app_calendar: Calendar, app_music: Music, app_translator: Languages,
  app_whiteboard: Brush, app_news: Newspaper, app_gallery: Images, app_notes: StickyNote, app_ai_draw: Palette,
  app_filemanager: Folder,
  analysis_structure: Building2, analysis_bug: Bug, analysis_optimize: Zap, analysis_style: Target, analysis_learn: BookOpen,
  analysis_testgen: FlaskConical, analysis_coverage: ChartColumn, analysis_docs: Book, analysis_performance: Gauge,
  analysis_dependencies: Link, analysis_security: Lock,
  progress_overview: Hourglass, progress_trend: TrendingUp, progress_changelog: ScrollText, progress_uncommitted: Pencil,
  progress_bugfixes: Bandage, progress_contributors: Users, progress_ci: Repeat, progress_releases: Tag, progress_activity: Flame,
  progress_issues: Pin, progress_tasks: ListTodo, progress_compare: GitCompare, progress_history: History,
};
const BY_CATEGORY: Record<SuggestionCategory, LucideIcon> = { game: Puzzle, app: Sparkles, analysis: Target, progress: TrendingUp };

export function SuggestionIcon({ suggestion }: { suggestion: StarterSuggestion }) {
  if (canDrawEmoji(suggestion.emoji))
    return (
      <span className="suggestion-icon suggestion-emoji" aria-hidden="true" data-testid="suggestion-emoji">
        {suggestion.emoji}
      </span>
    );
  const Icon = ICONS[suggestion.id] ?? BY_CATEGORY[suggestion.category];
  return <Icon size={16} className="suggestion-icon" aria-hidden="true" data-testid="suggestion-icon" />;
}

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
            <SuggestionIcon suggestion={s} />
            <span className="suggestion-title">{s.title}</span>
            <span className="suggestion-description">{s.description}</span>
          </button>
        ))}
      </div>
    </section>
  );
}
