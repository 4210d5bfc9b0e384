/*
 * Builds the boxed filename prompt. The box is three rows high, wide enough for the prompt and the
 * field, and is destroyed right after the edit. Only then is the key and the answer judged, so
 * every outcome returns with the box gone.
 */
#include "terminal/filename_prompt.h"

#include "console/light_bar.h"
#include "console/screen.h"
#include "console/text_window.h"

namespace korvax::terminal {

std::optional<std::string> ask_filename(std::string_view title, bool* left_empty) {
    static constexpr std::string_view kPrompt = "Enter Filename > ";
    // The prompt plus two columns before it, the 42-character field and three columns after it: 2
    // + 17 + 42 + 3 = 64 columns.
    const int width = 2 + static_cast<int>(kPrompt.size()) + kFilenameFieldLength + 3;
    TextWindowPtr box = create_menu_box(3, width);
    write_centred(*box, title, 1, colour(kColourMenuHeader));
    write_string(*box, kPrompt, 2, 3, colour(kColourMenuText));
    show_centred(*box);
    std::string answer;
    const int key = edit(*box, answer, 2, 3 + static_cast<int>(kPrompt.size()),
                         kFilenameFieldLength, true, FieldStart::cursor_at_end, left_empty == nullptr);
    destroy_window(box);
    // Key 13 is Return. The flag is set only for Return on an empty field, so Esc, or Return on a
    // typed name, leaves it false.
    if (left_empty != nullptr) *left_empty = key == 13 && answer.empty();
    if (key != 13 || answer.empty() || answer.find_first_of("*?") != std::string::npos)
        return std::nullopt;
    return answer;
}

}  // namespace korvax::terminal
