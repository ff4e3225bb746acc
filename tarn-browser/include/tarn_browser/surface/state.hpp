#pragma once
// One Chromium browser surface as the engine keeps it. Shared by reference
// count between the engine's surface table and the tasks working on it.

#include <atomic>
#include <string>

namespace tarn_browser::surface {

struct SurfaceState {
  explicit SurfaceState(std::string surface_id) : id(std::move(surface_id)) {}

  const std::string id;  // "surface:{}"
  // Set once the engine has given the surface up; tasks still holding it
  // stop touching its page.
  std::atomic<bool> closed{false};
};

}  // namespace tarn_browser::surface
