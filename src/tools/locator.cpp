#include "tools/locator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace korvax::tools {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kEquatorialRadius = 6378.0;  // km
constexpr double kPolarRadius = 6356.0;       // km
constexpr double kMilesPerKilometre = 0.621371;
constexpr double kDegreesPerRadian = 57.29577951308232;

bool in_range(char c, char first, char last) {
    return c >= first && c <= last;
}

std::string printed(const char* format, auto... values) {
    char text[64];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// The field letter, digit and subsquare letter of one coordinate, counted in digit units (2
// degrees of longitude, 1 of latitude) from the grid's south-west corner.
void grid_characters(double value, char& field, char& digit, char& subsquare) {
    const int whole = static_cast<int>(value);
    field = static_cast<char>('A' + whole / 10);
    digit = static_cast<char>('0' + whole % 10);
    subsquare = static_cast<char>('A' + static_cast<int>((value - whole) * 24));
}

// A subsquare corner counted in whole subsquares from 0/0, each half_minutes_per_step half
// minutes wide. Counted in whole steps because 1/12 of a degree has no exact binary form: in
// floating point a third of the corners would show a minute too few (0 9 West for 0 10 West).
ShownCoordinate shown(int steps, int steps_per_degree, int half_minutes_per_step,
                      const char* positive, const char* negative) {
    const int magnitude = std::abs(steps);
    return ShownCoordinate{printed("%3d", magnitude / steps_per_degree),
                           printed("%2d", magnitude % steps_per_degree * half_minutes_per_step / 2),
                           steps >= 0 ? positive : negative};
}

}  // namespace

int validate_locator(std::string_view locator) {
    if (locator.size() != 6) return 1;
    if (!in_range(locator[0], 'A', 'R') || !in_range(locator[1], 'A', 'R')) return 1;
    if (!in_range(locator[2], '0', '9') || !in_range(locator[3], '0', '9')) return 1;
    if (!in_range(locator[4], 'A', 'X') || !in_range(locator[5], 'A', 'X')) return 1;
    return 0;
}

std::string locator_fault(std::string_view locator) {
    if (locator.size() != 6) return "a locator has 6 characters, as IO91WM";
    if (!in_range(locator[0], 'A', 'R') || !in_range(locator[1], 'A', 'R'))
        return "characters 1 and 2 must be letters A to R";
    if (!in_range(locator[2], '0', '9') || !in_range(locator[3], '0', '9'))
        return "characters 3 and 4 must be digits";
    if (!in_range(locator[4], 'A', 'X') || !in_range(locator[5], 'A', 'X'))
        return "characters 5 and 6 must be letters A to X";
    return {};
}

Position locator_to_position(std::string_view locator) {
    return Position{
        .longitude =
            (locator[0] - 'A') * 20 + (locator[2] - '0') * 2 + (locator[4] - 'A') / 12.0 - 180,
        .latitude = (locator[1] - 'A') * 10 + (locator[3] - '0') + (locator[5] - 'A') / 24.0 - 90,
    };
}

std::string position_to_locator(double longitude_degrees, double longitude_minutes,
                                char longitude_hemisphere, double latitude_degrees,
                                double latitude_minutes, char latitude_hemisphere) {
    double v = longitude_degrees + longitude_minutes / 60;
    v = longitude_hemisphere == 'E' ? v + 180 : 180 - v;
    v /= 2;
    double w = latitude_degrees + latitude_minutes / 60;
    w = latitude_hemisphere == 'N' ? w + 90 : 90 - w;
    if (!(std::fabs(v) <= 1000) || !(std::fabs(w) <= 1000)) return {};
    std::string locator(6, ' ');
    grid_characters(v, locator[0], locator[2], locator[4]);
    grid_characters(w, locator[1], locator[3], locator[5]);
    return locator;
}

std::optional<ShownPosition> show_locator_position(std::string_view locator) {
    if (validate_locator(locator) != 0) return std::nullopt;
    // Subsquares are 5 minutes of longitude and 2.5 minutes of latitude.
    const int longitude_steps =
        ((locator[0] - 'A') * 20 + (locator[2] - '0') * 2) * 12 + (locator[4] - 'A') - 180 * 12;
    const int latitude_steps =
        ((locator[1] - 'A') * 10 + (locator[3] - '0')) * 24 + (locator[5] - 'A') - 90 * 24;
    return ShownPosition{shown(longitude_steps, 12, 10, "East", "West"),
                         shown(latitude_steps, 24, 5, "North", "South")};
}

double signed_degrees(double degrees, double minutes, char hemisphere, char west_or_south) {
    const double value = degrees + minutes / 60;
    return hemisphere == west_or_south ? -value : value;
}

double calculator_atan2(double y, double x) {
    const double ay = std::fabs(y);
    const double ax = std::fabs(x);
    if (ay < 0.000001 && ax < 0.000001) return kPi / 2;
    double r = ay <= ax ? std::atan(ay / ax) : kPi / 2 - std::atan(ax / ay);
    if (x < 0) r = kPi - r;
    if (y < 0) r = -r;
    return r;
}

Distance distance(double longitude1, double latitude1, double longitude2, double latitude2) {
    constexpr double kRatio = kPolarRadius / kEquatorialRadius;
    constexpr double kRatioSquared = kRatio * kRatio;
    constexpr double kRadiansPerDegree = kPi / 180;
    const double lon1 = longitude1 * kRadiansPerDegree;
    const double lat1 = latitude1 * kRadiansPerDegree;
    const double lon2 = longitude2 * kRadiansPerDegree;
    const double lat2 = latitude2 * kRadiansPerDegree;

    const double g1 = calculator_atan2(kRatioSquared * std::sin(lat1), std::cos(lat1));
    const double g2 = calculator_atan2(kRatioSquared * std::sin(lat2), std::cos(lat2));
    // Rounding can carry c a hair past 1 for two equal positions, and the root of a negative
    // number would turn the whole result into NaN.
    const double c = std::clamp(
        std::cos(lon1 - lon2) * std::cos(g1) * std::cos(g2) + std::sin(g1) * std::sin(g2), -1.0,
        1.0);
    const double sigma = calculator_atan2(std::sqrt(1 - c * c), c);

    double bearing = calculator_atan2(std::sin(lon2 - lon1) * std::cos(g2) * std::cos(g1),
                                      std::sin(g2) - std::sin(g1) * std::cos(sigma));
    if (bearing < 0) bearing += 2 * kPi;

    const double ga = g2 <= g1 ? g2 : g1;
    const double gb = g2 <= g1 ? g1 : g2;
    const double big_a = calculator_atan2(std::sin(ga) * std::sin(sigma),
                                          std::sin(gb) - std::sin(ga) * std::cos(sigma));
    const double s1 = std::sin(big_a);
    const double s2 = std::sin(big_a + sigma);
    const double k = std::fabs(s1) <= std::fabs(s2) ? std::sin(gb) / s2 : std::sin(ga) / s1;
    const double beta = calculator_atan2(k, kRatio * std::sqrt(std::fabs(1 - k * k)));
    const double m = (1 - kRatioSquared) * std::sin(beta) * std::sin(beta);
    const double q = 1 / std::sqrt(1 - m);
    const double t1 = calculator_atan2(q * std::sin(big_a), std::cos(big_a));
    double t2 = calculator_atan2(q * std::sin(big_a + sigma), std::cos(big_a + sigma));
    // The arctangent answers within half a turn either way, so when A + sigma passes half a turn
    // (along the equator beyond a quarter of the globe, or pole to pole) t2 comes out a whole turn
    // low and the distance negative; measured forward from t1 it is right. The sines of 2*t2 do
    // not notice the whole turn.
    if (t2 < t1) t2 += 2 * kPi;
    const double kilometres =
        kEquatorialRadius *
        ((t2 - t1) * (1 - 0.25 * m) - (std::sin(2 * t2) - std::sin(2 * t1)) * 0.125 * m);
    return Distance{kilometres, bearing};
}

Distance distance_between_locators(std::string_view locator1, std::string_view locator2) {
    const Position p1 = locator_to_position(locator1);
    const Position p2 = locator_to_position(locator2);
    return distance(p1.longitude, p1.latitude, p2.longitude, p2.latitude);
}

std::string format_kilometres(const Distance& distance) {
    return printed("%8.2lf km", distance.kilometres);
}

std::string format_miles(const Distance& distance) {
    return printed("%8.2lf ml", distance.kilometres * kMilesPerKilometre);
}

std::string format_bearing(const Distance& distance) {
    return printed("%6.2lf deg", distance.bearing * kDegreesPerRadian);
}

}  // namespace korvax::tools
