// The program's window icon, compiled in.
#pragma once

#include <cstdint>
#include <span>

namespace tesselin::desktop {

// A 32 x 32 PNG.
std::span<const std::uint8_t> app_icon_png();

}  // namespace tesselin::desktop
