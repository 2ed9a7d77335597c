#pragma once

// Colours, sizes and fonts of the main window.
namespace ostrelle::style {

inline constexpr const char* BUTTON_TEXT_COLOR = "#007bff";
inline constexpr const char* BUTTON_BG_COLOR = "#ffffff";
#ifdef _WIN32
inline constexpr const char* BUTTON_CREATE_MOCKUPS_TEXT_COLOR = "#ffffff";
inline constexpr const char* BUTTON_CREATE_MOCKUPS_BG_COLOR = "#007bff";
#else
inline constexpr const char* BUTTON_CREATE_MOCKUPS_TEXT_COLOR = "#007bff";
inline constexpr const char* BUTTON_CREATE_MOCKUPS_BG_COLOR = "#ffffff";
#endif
inline constexpr const char* WINDOW_COLOR = "#ffffff";
inline constexpr const char* BUTTON_HOVER_COLOR = WINDOW_COLOR;
inline constexpr int BUTTON_WIDTH = 25;
inline constexpr int BORDER_WIDTH = 1;
inline constexpr const char* LABEL_TEXT_COLOR = "#333333";
inline constexpr const char* LABEL_BG_COLOR = WINDOW_COLOR;
inline constexpr int TEXT_SIZE = 11;
inline constexpr const char* FONT_FAMILY = "Arial";

}  // namespace ostrelle::style
