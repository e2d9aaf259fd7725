/*
 * Finds out which GL renderer the machine has by making a throwaway GLES context, and tells
 * software renderers by name. The probe normally runs on its own thread: start_gl_probe() launches
 * it once and leaves a future, and probed_gl_renderer() collects that future into a static that
 * later calls return. finish_gl_probe() waits through the same function. If no thread could be
 * started, the first reader probes on its own thread instead.
 */
#include "quarn/framework/gl_renderer.h"

#include <EGL/egl.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <future>
#include <mutex>
#include <system_error>

#include "quarn/framework/startup_trace.h"

namespace framework {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// GL_RENDERER and glGetString as GLES 2 defines them (no GL headers needed for one call).
constexpr unsigned kGlRenderer = 0x1F01;
using GetString = const unsigned char* (*)(unsigned);

std::optional<std::string> probe() {
  startup_mark("gl-probe");
  // As a destructor, this records the end mark on the early returns too.
  struct Mark {
    ~Mark() { startup_mark("gl-probe-end"); }
  } mark;
  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display == EGL_NO_DISPLAY) return std::nullopt;
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor)) return std::nullopt;
  std::optional<std::string> renderer;
  const std::array<EGLint, 5> config_attributes{EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE,
                                                EGL_PBUFFER_BIT, EGL_NONE};
  const std::array<EGLint, 3> context_attributes{EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  // A 1x1 off-screen pbuffer is enough to make a context current, so no window is needed.
  const std::array<EGLint, 5> surface_attributes{EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (eglBindAPI(EGL_OPENGL_ES_API) && eglChooseConfig(display, config_attributes.data(), &config, 1, &count) &&
      count > 0) {
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes.data());
    EGLSurface surface = eglCreatePbufferSurface(display, config, surface_attributes.data());
    if (context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE && eglMakeCurrent(display, surface, surface, context)) {
      auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
      const unsigned char* name = get_string ? get_string(kGlRenderer) : nullptr;
      // Copied now because the string belongs to GL and the context is about to be destroyed.
      if (name) renderer = std::string(reinterpret_cast<const char*>(name));
      // EGL puts off destroying a surface or context that is still current, so both are released
      // first.
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
  }
  eglTerminate(display);
  eglReleaseThread();
  return renderer;
}

}  // namespace

// Looks for a substring in any letter case, since drivers add details around the name: "LLVMpipe
// (256 bits)" is lowered and then matches "llvmpipe".
bool is_software_gl_renderer(std::string_view renderer) {
  const std::string name = lower(renderer);
  for (const std::string_view software : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
    if (name.find(software) != std::string::npos) return true;
  }
  return false;
}

namespace {

std::once_flag probe_started;
std::future<std::optional<std::string>> pending_probe;
std::atomic<bool> probe_running{false};

}  // namespace

void start_gl_probe() {
  std::call_once(probe_started, [] {
    // The probe's display connection (EGL's own) is used beside GTK's on the main thread.
    XInitThreads();
    try {
      // The explicit async policy forces a real thread; the default policy could defer the probe
      // until someone asks for it.
      pending_probe = std::async(std::launch::async, probe);
      // Set only after the launch succeeded, so finish_gl_probe() does not begin a probe merely to
      // wait for it.
      probe_running = true;
    } catch (const std::system_error&) {
      // No thread to spare: the first probed_gl_renderer() probes on its own thread.
    }
  });
}

void finish_gl_probe() {
  if (probe_running) (void)probed_gl_renderer();
}

const std::optional<std::string>& probed_gl_renderer() {
  // A future can be read only once; the static's one-time initialisation ensures that, and makes
  // concurrent callers wait for the same result.
  static const std::optional<std::string> renderer = [] {
    start_gl_probe();
    return pending_probe.valid() ? pending_probe.get() : probe();
  }();
  return renderer;
}

}  // namespace framework
