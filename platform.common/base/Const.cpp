/*
 * Exposes the build's version macro as a constant, and stops compilation without it.
 */
#include "Const.h"

#ifndef HOV_CI_BUILD_VERSION
#error "the build defines HOV_CI_BUILD_VERSION"
#endif

namespace _Const {
const char* const CIBuildVersion = HOV_CI_BUILD_VERSION;
} // namespace _Const
