#include "quarn/framework/gl_renderer.h"

#include <gtest/gtest.h>

#include <string_view>

namespace framework {
namespace {

struct Case {
  std::string_view renderer;
  bool software;
};

// GL_RENDERER strings as Mesa's software drivers and real GPUs' drivers give them.
TEST(GlRenderer, MesaSoftwareRasterizersAreSoftwareAndGpusAreNot) {
  constexpr Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"LLVMPIPE (LLVM 19.1.7, 128 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa X11 swrast", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (Mesa 22.3.6)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_software_gl_renderer(c.renderer), c.software) << c.renderer;
}

// The probe answers the same on every call (it runs once) and, when it finds a renderer, names one.
TEST(GlRenderer, ProbeRunsOnceAndNamesARenderer) {
  const auto& first = probed_gl_renderer();
  const auto& second = probed_gl_renderer();
  EXPECT_EQ(&first, &second);
  if (first) {
    EXPECT_FALSE(first->empty());
  }
}

}  // namespace
}  // namespace framework
