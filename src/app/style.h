#pragma once

// Colours, sizes and fonts of the main window.
namespace ostrelle::style {

inline constexpr const char* BUTTON_TEXT_COLOR = "#007bff";
inline constexpr const char* BUTTON_BG_COLOR = "#ffffff";
inline constexpr const char* WINDOW_COLOR = "#ffffff";
inline constexpr const char* BUTTON_HOVER_COLOR = WINDOW_COLOR;

// The colours of one kind of button: its text, its background, and the
// background while hovered and while pressed, which must never be the text's.
struct ButtonColors {
    const char* text;
    const char* background;
    const char* hover;
    const char* pressed;
};

inline constexpr ButtonColors BUTTON_COLORS{BUTTON_TEXT_COLOR, BUTTON_BG_COLOR, BUTTON_HOVER_COLOR,
                                            "#e6f0ff"};
// The Create button wears the accent colour on Windows, white text on blue.
inline constexpr ButtonColors WINDOWS_CREATE_MOCKUPS_COLORS{"#ffffff", "#007bff", "#0069d9",
                                                            "#0056b3"};
#ifdef _WIN32
inline constexpr ButtonColors CREATE_MOCKUPS_COLORS = WINDOWS_CREATE_MOCKUPS_COLORS;
#else
inline constexpr ButtonColors CREATE_MOCKUPS_COLORS = BUTTON_COLORS;
#endif
inline constexpr const char* BUTTON_CREATE_MOCKUPS_TEXT_COLOR = CREATE_MOCKUPS_COLORS.text;
inline constexpr const char* BUTTON_CREATE_MOCKUPS_BG_COLOR = CREATE_MOCKUPS_COLORS.background;
inline constexpr int BUTTON_WIDTH = 25;
inline constexpr int BORDER_WIDTH = 1;
inline constexpr const char* LABEL_TEXT_COLOR = "#333333";
inline constexpr const char* LABEL_BG_COLOR = WINDOW_COLOR;
inline constexpr int TEXT_SIZE = 11;
inline constexpr const char* FONT_FAMILY = "Arial";

}  // namespace ostrelle::style
