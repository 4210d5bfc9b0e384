/*
 * Runs the locator calculator's four boxes on the console. A menu picks one, and run_box draws its
 * labelled fields, edits them one at a time and, after Enter on the last field, hands them to that
 * box's calculation. Each calculation reads the typed text as numbers or letters, calls the
 * arithmetic in locator.h, and returns up to three result lines, plus the field to edit next when
 * it refused a locator. A calculation may rewrite the fields, so run_box redraws them all after
 * each one.
 */
#include "tools/locator_boxes.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/light_bar.h"
#include "console/screen.h"
#include "console/text_window.h"
#include "tools/locator.h"

namespace korvax::tools {

namespace {

// Result lines are cut or padded to kBoxWidth - 4 = 56 columns.
constexpr int kBoxWidth = 60;
// Labels start at column 3, so the longest label, "1: Longitude degrees" (20 characters), ends at
// column 22, just clear of the fields.
constexpr int kFieldColumn = 24;

// max_length is both the editor's limit and the width the value is shown in.
struct Field {
    const char* label;
    std::string value;
    int max_length;
};

// What a calculation gives: the result lines, and the field to go back to when it refused a
// value (the lines then say why).
struct Outcome {
    // -1 means the values were accepted; otherwise it is the index of the refused field.
    int refocus = -1;
    std::vector<std::string> lines;
};

// A calculation may tidy what was typed (a locator is upper-cased); the box shows it so.
using Calculation = std::function<Outcome(std::vector<Field>&)>;

// An empty field gives a space. position_to_locator then counts it as west or south, while
// signed_degrees counts it as east or north.
char letter(const std::string& text) {
    return text.empty() ? ' ' : text[0];
}

// Nothing checks where the number ends: "12abc" reads as 12, and text that is not a number at all
// reads as 0.
double number(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

// A box of fields under a title with room for three result lines; runs until Escape.
void run_box(const std::string& title, std::vector<Field> fields, const Calculation& calculate) {
    // Fields take rows 2 to n+1, then a blank row. With one field, results fill rows 4 to 6 and
    // the footer sits on row 8.
    const int result_row = static_cast<int>(fields.size()) + 3;
    const int height = result_row + 4;
    const std::uint8_t text = colour(kColourMenuText);
    TextWindowPtr box = create_menu_box(height, kBoxWidth);
    write_centred(*box, " " + title + " ", 1, colour(kColourMenuHeader));
    write_centred(*box, " ESC To Exit ", height, colour(kColourMenuFooter));
    const std::uint8_t field_colour = swap_nibbles(text);
    auto show_field = [&](std::size_t i) {
        std::string shown = fields[i].value;
        // Padding to the full width clears what is left of a longer value shown before.
        shown.resize(static_cast<std::size_t>(fields[i].max_length), ' ');
        write_string(*box, shown, static_cast<int>(i) + 2, kFieldColumn, field_colour);
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
        write_string(*box, fields[i].label, static_cast<int>(i) + 2, 3, text);
        show_field(i);
    }
    // Centred on the screen, but never above row 1 on a screen shorter than the box.
    show_window(*box, std::max(1, (screen().rows() - height) / 2 + 1),
                (kScreenColumns - kBoxWidth) / 2 + 1);

    std::size_t current = 0;
    for (;;) {
        Field& field = fields[current];
        std::string edited = field.value;
        // Each field starts with its text selected: what is typed replaces it.
        const int key = edit(*box, edited, static_cast<int>(current) + 2, kFieldColumn,
                             field.max_length, false, FieldStart::text_selected);
        show_field(current);
        // Any key other than Enter (13) closes the box and drops what was typed in the current
        // field.
        if (key != 13) break;
        field.value = edited;
        // Enter on any field but the last only moves on; the calculation runs after the last one.
        if (++current < fields.size()) continue;
        const Outcome outcome = calculate(fields);
        for (std::size_t i = 0; i < fields.size(); ++i) show_field(i);
        if (outcome.refocus >= 0) current = static_cast<std::size_t>(outcome.refocus);
        // All three rows are always written, with blanks for missing lines, so a shorter result
        // clears the previous one.
        for (int line = 0; line < 3; ++line) {
            std::string shown = static_cast<std::size_t>(line) < outcome.lines.size()
                                    ? outcome.lines[static_cast<std::size_t>(line)]
                                    : std::string();
            shown.resize(kBoxWidth - 4, ' ');
            write_string(*box, shown, result_row + line, 3, text);
        }
        // After an accepted calculation, editing starts again at the first field and keeps the
        // typed values.
        if (outcome.refocus < 0) current = 0;
    }
    destroy_window(box);
}

// Fields are in one_position's order. This is never refused: when position_to_locator gives an
// empty text, the line shows no locator.
Outcome to_locator(std::vector<Field>& f) {
    const std::string locator =
        position_to_locator(number(f[0].value), number(f[1].value), letter(f[2].value),
                            number(f[3].value), number(f[4].value), letter(f[5].value));
    return {-1, {"Locator     " + locator}};
}

std::string shown_coordinate(const ShownCoordinate& c) {
    return c.degrees + " deg " + c.minutes + " min " + c.hemisphere;
}

// Lower case is taken as meant; anything else wrong is refused with the reason.
std::optional<Outcome> refused_locator(std::vector<Field>& f, std::size_t i) {
    // Upper-cased in place, so the box shows "jj00aa" as "JJ00AA" once the calculation has run.
    for (char& c : f[i].value)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const std::string fault = locator_fault(f[i].value);
    if (fault.empty()) return std::nullopt;
    return Outcome{static_cast<int>(i), {std::string(f[i].label) + " refused:", fault}};
}

Outcome to_position(std::vector<Field>& f) {
    if (std::optional<Outcome> refused = refused_locator(f, 0)) return *refused;
    const std::optional<ShownPosition> shown = show_locator_position(f[0].value);
    // A locator that locator_fault accepted but show_locator_position still rejects sends editing
    // back to the field, with no lines.
    if (!shown) return {0, {}};
    return {-1,
            {"Longitude  " + shown_coordinate(shown->longitude),
             "Latitude   " + shown_coordinate(shown->latitude)}};
}

std::vector<std::string> distance_lines(const Distance& d) {
    return {"Distance   " + format_kilometres(d), "           " + format_miles(d),
            "Bearing    " + format_bearing(d)};
}

// The first refused locator wins, so a bad Locator 2 is reported only once Locator 1 is good.
Outcome between_locators(std::vector<Field>& f) {
    for (std::size_t i = 0; i < 2; ++i)
        if (std::optional<Outcome> refused = refused_locator(f, i)) return *refused;
    return {-1, distance_lines(distance_between_locators(f[0].value, f[1].value))};
}

// Fields 0-5 are the first position and 6-11 the second. Only 'W' or 'S' makes a coordinate
// negative.
Outcome between_positions(std::vector<Field>& f) {
    const double longitude1 =
        signed_degrees(number(f[0].value), number(f[1].value), letter(f[2].value), 'W');
    const double latitude1 =
        signed_degrees(number(f[3].value), number(f[4].value), letter(f[5].value), 'S');
    const double longitude2 =
        signed_degrees(number(f[6].value), number(f[7].value), letter(f[8].value), 'W');
    const double latitude2 =
        signed_degrees(number(f[9].value), number(f[10].value), letter(f[11].value), 'S');
    return {-1, distance_lines(distance(longitude1, latitude1, longitude2, latitude2))};
}

// Only numbered boxes use number_of_position to pick label row 1 or 2; unnumbered ones use row 0.
std::vector<Field> one_position(bool numbered, int number_of_position) {
    static const char* const kLabels[3][6] = {
        {"Longitude degrees", "Longitude minutes", "Longitude E/W", "Latitude degrees",
         "Latitude minutes", "Latitude N/S"},
        {"1: Longitude degrees", "1: Longitude minutes", "1: Longitude E/W", "1: Latitude degrees",
         "1: Latitude minutes", "1: Latitude N/S"},
        {"2: Longitude degrees", "2: Longitude minutes", "2: Longitude E/W", "2: Latitude degrees",
         "2: Latitude minutes", "2: Latitude N/S"},
    };
    const char* const* labels = kLabels[numbered ? number_of_position : 0];
    return {{labels[0], "0", 4}, {labels[1], "0.0", 5}, {labels[2], "W", 1},
            {labels[3], "0", 4}, {labels[4], "0.0", 5}, {labels[5], "N", 1}};
}

}  // namespace

void run_locator_calculator() {
    for (;;) {
        const int choice = pick(" Locator Calculations ",
                                {"Convert long/lat to locator", "Convert locator to long/lat",
                                 "Distance between locators", "Distance between long/lat"});
        switch (choice) {
            case 0:
                run_box("Convert long/lat to locator", one_position(false, 0), to_locator);
                break;
            case 1:
                run_box("Convert locator to long/lat",
                        {{"Locator", std::string(kDefaultLocator), 9}}, to_position);
                break;
            case 2:
                run_box("Distance between locators",
                        {{"Locator 1", std::string(kDefaultLocator), 9},
                         {"Locator 2", std::string(kDefaultLocator), 9}},
                        between_locators);
                break;
            case 3: {
                std::vector<Field> fields = one_position(true, 1);
                // Position 2's fields go after position 1's, which gives the indices
                // between_positions reads.
                for (Field& field : one_position(true, 2)) fields.push_back(field);
                run_box("Distance between long/lat", fields, between_positions);
                break;
            }
            // Any other choice from the menu ends the calculator.
            default:
                return;
        }
    }
}

}  // namespace korvax::tools
