// src/tools: the station's small tools (the locator calculator) and `korvax-codec`, the
// coders from a shell.
//
// The locator calculator's arithmetic: six-character Maidenhead locators, positions in degrees,
// and the distance and initial bearing between two positions on the station's Earth model.
// The dialog boxes read their fields and show these results; nothing here keeps state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvax::tools {

inline constexpr std::string_view kDefaultLocator = "JJ00AA";

// 0 for two field letters A-R, two digits and two subsquare letters A-X (upper case only);
// non-zero for anything else.
int validate_locator(std::string_view locator);
// Why validate_locator() refuses a locator, for the sysop; empty for a valid one.
std::string locator_fault(std::string_view locator);

// Signed degrees: east and north positive.
struct Position {
    double longitude = 0;
    double latitude = 0;
};

// The south-west corner of the subsquare of a valid locator.
Position locator_to_position(std::string_view locator);

// Degrees and minutes as typed with their hemisphere letters. Only 'E' counts as east and only
// 'N' as north: any other letter, lower case included, counts as west or south. A position just
// off the globe gives whatever the arithmetic gives (180 degrees east has the field letter 'S');
// one far off it, beyond a thousand degrees, or not a number gives an empty text.
std::string position_to_locator(double longitude_degrees, double longitude_minutes,
                                char longitude_hemisphere, double latitude_degrees,
                                double latitude_minutes, char latitude_hemisphere);

// One coordinate as "Convert locator to long/lat" shows it.
struct ShownCoordinate {
    std::string degrees;     // "%3d" of the whole degrees of the absolute value
    std::string minutes;     // "%2d" of the whole minutes left over
    std::string hemisphere;  // "East"/"West" or "North"/"South"

    bool operator==(const ShownCoordinate&) const = default;
};

struct ShownPosition {
    ShownCoordinate longitude;
    ShownCoordinate latitude;
};

// The south-west corner of a locator's subsquare as shown; nullopt for an invalid locator.
std::optional<ShownPosition> show_locator_position(std::string_view locator);

// The signed degrees of a coordinate typed into "Distance between long/lat": negative only for
// the letter given as west_or_south ('W' or 'S'); every other letter, "w" included, counts as
// east or north.
double signed_degrees(double degrees, double minutes, char hemisphere, char west_or_south);

struct Distance {
    double kilometres = 0;
    double bearing = 0;  // initial course from the first position, radians 0 to 2*pi
};

// From position 1 to position 2, all in degrees, on the ellipsoid of equatorial radius 6378 km
// and polar radius 6356 km.
Distance distance(double longitude1, double latitude1, double longitude2, double latitude2);

// Both locators must be valid; the distance between the south-west corners of their subsquares.
Distance distance_between_locators(std::string_view locator1, std::string_view locator2);

// The calculator's own arctangent of y/x, which answers pi/2 when both are within 0.000001 of
// zero; two identical positions therefore have a bearing of 90 degrees.
double calculator_atan2(double y, double x);

// "%8.2lf km", "%8.2lf ml" (miles) and "%6.2lf deg".
std::string format_kilometres(const Distance& distance);
std::string format_miles(const Distance& distance);
std::string format_bearing(const Distance& distance);

}  // namespace korvax::tools
