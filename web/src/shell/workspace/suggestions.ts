// Starter suggestions under an empty chat: three entries drawn at random from the list.
export type SuggestionCategory = 'game' | 'app' | 'analysis' | 'progress';

export interface StarterSuggestion {
  id: string;
  category: SuggestionCategory;
  emoji: string;
  title: string;
  description: string;
  prompt: string;
}

type Row = [id: string, emoji: string, title: string, description: string, prompt: string];

const game: Row[] = [
  ['game_snake', '🐍', 'Snake Game', 'A classic pixel snake game with movement, food collection, and collision detection.', 'Create a simple Snake game using HTML + JS that can run directly in the browser.'],
  ['game_bricks', '🧱', 'Brick Breaker', 'Bounce a ball off a paddle to clear rows of bricks.', 'Create a brick breaker game with a paddle, a ball and several rows of bricks using HTML + JS.'],
  ['game_gomoku', '⚫', 'Gomoku', 'Five in a row on a 15×15 board for two players.', 'Build a two-player Gomoku game on a 15x15 board that detects five in a row.'],
  ['game_go', '⚪', 'Go Board', 'A Go board with stone placement and capture rules.', 'Create a 19x19 Go board in the browser that places stones and removes captured groups.'],
  ['game_tetris', '🟦', 'Tetris', 'Falling blocks with rotation, line clearing and scoring.', 'Create a Tetris game with rotation, line clearing, levels and a score display.'],
  ['game_shooter', '🚀', 'Space Shooter', 'Dodge and shoot waves of enemies in space.', 'Build a simple space shooter game with a player ship, enemies and bullets in a canvas.'],
  ['game_flappy', '🐦', 'Flappy Bird', 'Tap to fly between pipes without touching them.', 'Create a Flappy Bird style game with gravity, pipes and a score counter.'],
  ['game_2048', '🔢', '2048', 'Slide and merge tiles to reach 2048.', 'Build the 2048 puzzle game with keyboard controls and a best-score record.'],
  ['game_maze', '🌀', 'Maze Runner', 'A generated maze to escape with the arrow keys.', 'Create a random maze generator and let the player walk from the start to the exit.'],
  ['game_platformer', '🍄', 'Platformer', 'Run and jump across platforms to reach the goal.', 'Build a small side-scrolling platformer with jumping, platforms and a goal flag.'],
  ['game_sudoku', '🧩', 'Sudoku', 'Generate, play and check Sudoku puzzles.', 'Create a Sudoku game that generates puzzles, validates input and shows conflicts.'],
  ['game_chess', '♟️', 'Chess', 'A chess board with legal moves for two players.', 'Build a two-player chess game in the browser that only allows legal moves.'],
];

const app: Row[] = [
  ['app_todo', '✅', 'Todo List', 'Add, complete and filter tasks, saved in the browser.', 'Build a todo list app with add, complete, delete and filter, saved to localStorage.'],
  ['app_finance', '💰', 'Expense Tracker', 'Record income and expenses with a monthly summary.', 'Create an expense tracker that records income and expenses and charts the monthly balance.'],
  ['app_pomodoro', '🕒', 'Pomodoro Timer', 'Focus timer with start, pause, and reset functions.', 'Build a Pomodoro timer app with 25-minute focus and 5-minute break cycles.'],
  ['app_chatbot', '💬', 'Chat Interface', 'A chat window with message bubbles and history.', 'Create a chat interface with message bubbles, timestamps and a scrolling history.'],
  ['app_weather', '🌤️', 'Weather Card', 'Show the forecast for a city in a tidy card.', 'Build a weather card app that shows the current weather and a 5-day forecast for a city.'],
  ['app_habit', '📅', 'Habit Tracker', 'Track daily habits and streaks.', 'Create a habit tracker that marks daily check-ins and shows streaks for each habit.'],
  ['app_markdown', '📝', 'Markdown Editor', 'Write Markdown with a live preview.', 'Build a Markdown editor with a side-by-side live preview.'],
  ['app_calendar', '🗓️', 'Calendar', 'A month view with events you can add.', 'Create a calendar app with a month view where events can be added and edited.'],
  ['app_music', '🎵', 'Music Player', 'Play local audio files with a playlist.', 'Build a music player with a playlist, play/pause, seek and volume controls.'],
  ['app_translator', '🌐', 'Translator UI', 'A two-pane translation interface.', 'Create a translator interface with source and target panes and a language switcher.'],
  ['app_whiteboard', '🖊️', 'Whiteboard', 'Draw freehand with colours and an eraser.', 'Build a whiteboard app with freehand drawing, colours, an eraser and export to PNG.'],
  ['app_news', '📰', 'News Reader', 'Read articles from a feed in a clean layout.', 'Create a news reader that lists articles from an RSS feed and shows them in a reading view.'],
  ['app_gallery', '🖼️', 'Photo Gallery', 'A responsive grid of images with a lightbox.', 'Build a photo gallery with a responsive grid and a lightbox viewer.'],
  ['app_notes', '🗒️', 'Notes', 'Quick notes with search and tags.', 'Create a notes app with tags, search and local persistence.'],
  ['app_ai_draw', '🎨', 'Drawing Board', 'Sketch shapes and text on a canvas.', 'Build a canvas drawing board with shapes, text and undo/redo.'],
  ['app_filemanager', '📁', 'File Browser', 'Browse folders and files in a tree.', 'Create a file browser UI with a folder tree, a file list and breadcrumbs.'],
];

const analysis: Row[] = [
  ['analysis_structure', '🏗️', 'Explain Project Structure', 'Summarise the folders, modules and how they fit together.', 'Analyze the project structure and explain the main modules and how they depend on each other.'],
  ['analysis_bug', '🐞', 'Find Potential Bugs', 'Scan code for logical errors, uncaught exceptions, and type issues.', 'Scan the entire project code to identify potential bugs or logic issues that may cause crashes.'],
  ['analysis_optimize', '⚡', 'Suggest Optimizations', 'Spot slow or wasteful code paths.', 'Review the code and suggest concrete optimizations for speed and memory use.'],
  ['analysis_style', '🎯', 'Review Code Style', 'Check naming, formatting and consistency.', 'Review the code style of this project and list inconsistencies with suggested fixes.'],
  ['analysis_learn', '📚', 'Learn This Codebase', 'A guided tour for a newcomer.', 'Give me a guided tour of this codebase for a new contributor, starting from the entry points.'],
  ['analysis_testgen', '🧪', 'Generate Tests', 'Write unit tests for untested code.', 'Find functions without tests and write unit tests for the most important ones.'],
  ['analysis_coverage', '📊', 'Test Coverage Gaps', 'Find which areas lack tests.', 'Analyze which parts of the project lack test coverage and propose what to test first.'],
  ['analysis_docs', '📖', 'Write Documentation', 'Document modules and public functions.', 'Write documentation for the main modules and public functions of this project.'],
  ['analysis_performance', '🚦', 'Performance Review', 'Find hot paths and bottlenecks.', 'Identify likely performance bottlenecks in this project and how to measure them.'],
  ['analysis_dependencies', '🔗', 'Dependency Audit', 'Check dependencies for age and necessity.', 'Audit the project dependencies: which are outdated, unused or risky.'],
  ['analysis_security', '🔒', 'Security Review', 'Look for injection, secrets and unsafe input handling.', 'Review the project for security issues such as injection, leaked secrets and unsafe input handling.'],
];

const progress: Row[] = [
  ['progress_overview', '⏳', 'View Project Progress', 'Analyze recent Git commits to summarize work progress.', 'Analyze Git commit history and summarize recent development progress and key feature updates.'],
  ['progress_trend', '📈', 'Commit Trend', 'How the pace of work changed over time.', 'Analyze the Git history and describe how commit activity changed over the last months.'],
  ['progress_changelog', '🧾', 'Draft a Changelog', 'Turn recent commits into release notes.', 'Draft a changelog from the commits since the last tag, grouped by type.'],
  ['progress_uncommitted', '✏️', 'Uncommitted Changes', 'Summarise what is changed but not committed.', 'Summarize the uncommitted changes in the working tree and suggest commit messages.'],
  ['progress_bugfixes', '🩹', 'Recent Bug Fixes', 'List the fixes made recently.', 'List the bug fixes from the recent Git history with a one-line summary each.'],
  ['progress_contributors', '👥', 'Contributors', 'Who worked on what.', 'Summarize who contributed to which parts of the project according to the Git history.'],
  ['progress_ci', '🔁', 'CI Status', 'Review the CI configuration and recent failures.', 'Review the CI configuration of this project and explain what each job checks.'],
  ['progress_releases', '🏷️', 'Release History', 'Summarise the tags and what each release brought.', 'Summarize the release tags of this repository and the main changes of each release.'],
  ['progress_activity', '🔥', 'Hot Spots', 'Files that change most often.', 'Find the files that changed most often recently and explain why they might be hot spots.'],
  ['progress_issues', '📌', 'TODOs and FIXMEs', 'Collect open TODO and FIXME notes.', 'Collect all TODO and FIXME comments in the code and group them by area.'],
  ['progress_tasks', '🗂️', 'Next Tasks', 'Suggest what to work on next.', 'Based on the code and recent commits, suggest the next tasks worth doing.'],
  ['progress_compare', '🔀', 'Compare Branches', 'What differs between two branches.', 'Compare the current branch with the main branch and summarize the differences.'],
  ['progress_history', '🕰️', 'File History', 'How an important file evolved.', 'Pick the most central file of this project and explain how it evolved in the Git history.'],
];

const rows = (category: SuggestionCategory, list: Row[]): StarterSuggestion[] =>
  list.map(([id, emoji, title, description, prompt]) => ({ id, category, emoji, title, description, prompt }));

export const STARTER_SUGGESTIONS: StarterSuggestion[] = [
  ...rows('game', game),
  ...rows('app', app),
  ...rows('analysis', analysis),
  ...rows('progress', progress),
];

// Three distinct entries: every entry gets a fresh random key, the list is sorted by it.
export function drawSuggestions(count = 3, random: () => number = Math.random): StarterSuggestion[] {
  return STARTER_SUGGESTIONS.map((s) => ({ s, k: random() }))
    .sort((a, b) => a.k - b.k)
    .slice(0, count)
    .map(({ s }) => s);
}
