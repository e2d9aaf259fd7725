// The GL renderer of this machine, as far as the webview's drawing cares.
//
// On a software rasterizer (Mesa's llvmpipe, softpipe or the classic swrast) WebKit's compositing
// costs a large share of a core for every frame it composes, even when a page only shows a caret
// or a spinner; drawing such pages without compositing is far cheaper. A real GPU keeps WebKit's
// default.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace framework {

// True when `renderer` (a GL_RENDERER string) names one of Mesa's software rasterizers.
bool is_software_gl_renderer(std::string_view renderer);

// Starts the probe of probed_gl_renderer() on a thread of its own, so that it runs beside the
// program's other start-up work rather than before the first window; the first window waits for
// its answer. Calls after the first do nothing; any thread, once GTK has opened its display.
void start_gl_probe();

// Waits for the probe start_gl_probe() began, if any: the EGL driver it loads frees its state at the
// process's exit, which must not come while the probe still runs. Whoever started it calls this
// before the program can end (the App's teardown, a failed build).
void finish_gl_probe();

// GL_RENDERER of a GLES context made on the default EGL display, or nothing when no context can be
// made (no display, no EGL driver). Probed once (started by start_gl_probe(), or by the first call
// when nothing started it); any thread.
const std::optional<std::string>& probed_gl_renderer();

}  // namespace framework
