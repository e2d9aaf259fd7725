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

// GL_RENDERER of a GLES context made on the default EGL display, or nothing when no context can be
// made (no display, no EGL driver). Probed on the first call only; any thread.
const std::optional<std::string>& probed_gl_renderer();

}  // namespace framework
