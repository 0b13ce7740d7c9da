#pragma once
// Build-time constants.

namespace _Const {
// The build's CI version text; set by the build (HOV_CI_BUILD_VERSION).
extern const char* const CIBuildVersion;
} // namespace _Const
