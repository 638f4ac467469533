#pragma once

namespace galvony {

// The product name: window titles, message boxes, folder names.
inline constexpr const char* k_product_name = "Galvony";

const char* app_version();

}  // namespace galvony
