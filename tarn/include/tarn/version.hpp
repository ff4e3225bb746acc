/*
 * Makes the program's version text available as one compile-time constant.
 */
#pragma once

namespace tarn {
inline constexpr const char* kVersion = "0.1.0";
}
