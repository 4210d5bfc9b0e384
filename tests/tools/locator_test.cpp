#include "tools/locator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>
#include <string>
#include <string_view>

namespace korvax::tools {

void PrintTo(const ShownCoordinate& c, std::ostream* out) {
    *out << '"' << c.degrees << "\" \"" << c.minutes << "\" " << c.hemisphere;
}

namespace {

constexpr double kDegree = std::numbers::pi / 180;

TEST(LocatorTest, ValidationTakesOnlyUpperCaseFieldsDigitsAndSubsquares) {
    for (std::string_view valid : {"JJ00AA", "AA00AA", "RR99XX", "IO91WM"})
        EXPECT_EQ(validate_locator(valid), 0) << valid;
    for (std::string_view invalid :
         {"jj00aa", "JJ00Aa", "iO91WM", "SJ00AA", "JS00AA", "JJ00YA", "JJ00AY", "@J00AA", "JJA0AA",
          "JJ0:AA", "JJ00A", "JJ00AAA", "", "JJ 00AA"})
        EXPECT_NE(validate_locator(invalid), 0) << invalid;
}

TEST(LocatorTest, LocatorGivesTheSouthWestCornerOfItsSubsquare) {
    struct Case {
        std::string_view locator;
        double longitude, latitude;
    };
    const Case cases[] = {
        {"JJ00AA", 0, 0},
        {"AA00AA", -180, -90},
        {"RR99XX", 180 - 1.0 / 12, 90 - 1.0 / 24},
        {"IO91WM", -1.0 / 6, 51.5},
        {"QF56OD", 151 + 1.0 / 6, -33.875},
    };
    for (const Case& c : cases) {
        const Position p = locator_to_position(c.locator);
        EXPECT_NEAR(p.longitude, c.longitude, 1e-9) << c.locator;
        EXPECT_NEAR(p.latitude, c.latitude, 1e-9) << c.locator;
    }
}

TEST(LocatorTest, ShownAsWholeDegreesAndMinutesWithHemisphere) {
    struct Case {
        std::string_view locator;
        ShownCoordinate longitude, latitude;
    };
    // The corners at 10 and 55 minutes are the ones a floating-point truncation shows a minute
    // short; half minutes of latitude are cut off.
    const Case cases[] = {
        {"JJ00AA", {"  0", " 0", "East"}, {"  0", " 0", "North"}},
        {"IO91WM", {"  0", "10", "West"}, {" 51", "30", "North"}},
        {"AA00BA", {"179", "55", "West"}, {" 90", " 0", "South"}},
        {"RR99XX", {"179", "55", "East"}, {" 89", "57", "North"}},
        {"QF56OD", {"151", "10", "East"}, {" 33", "52", "South"}},
    };
    for (const Case& c : cases) {
        const auto shown = show_locator_position(c.locator);
        ASSERT_TRUE(shown) << c.locator;
        EXPECT_EQ(shown->longitude, c.longitude) << c.locator;
        EXPECT_EQ(shown->latitude, c.latitude) << c.locator;
    }
    EXPECT_FALSE(show_locator_position("jj00aa"));
    EXPECT_FALSE(show_locator_position("JJ00AY"));
}

TEST(LocatorTest, PositionToLocator) {
    struct Case {
        double lon_degrees, lon_minutes;
        char lon_letter;
        double lat_degrees, lat_minutes;
        char lat_letter;
        std::string_view locator;
    };
    const Case cases[] = {
        {0, 0, 'E', 0, 0, 'N', "JJ00AA"},
        {72, 43.6, 'W', 41, 42.9, 'N', "FN31PR"},
        {151, 12.5, 'E', 33, 52.0, 'S', "QF56OD"},
        {2, 21, 'E', 48, 52, 'N', "JN18EU"},
        // Only the upper-case letters E and N mean east and north.
        {72, 43.6, 'w', 41, 42.9, 'N', "FN31PR"},
        {151, 12.5, 'e', 33, 52.0, 's', "BF46JD"},
        {72, 43.6, 'W', 41, 42.9, 'n', "FE38PG"},
        // Off the grid: 180 degrees east is a field beyond R.
        {180, 0, 'E', 0, 0, 'N', "SJ00AA"},
        {1e9, 0, 'E', 0, 0, 'N', ""},
        {0, 0, 'E', NAN, 0, 'N', ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(position_to_locator(c.lon_degrees, c.lon_minutes, c.lon_letter, c.lat_degrees,
                                      c.lat_minutes, c.lat_letter),
                  c.locator)
            << c.lon_degrees << c.lon_letter << " " << c.lat_degrees << c.lat_letter;
    }
}

TEST(LocatorTest, PositionComesBackInsideTheSubsquareOfItsLocator) {
    for (double longitude = -179.97; longitude < 180; longitude += 2.3719) {
        for (double latitude = -89.98; latitude < 90; latitude += 1.1173) {
            const double lon = std::fabs(longitude);
            const double lat = std::fabs(latitude);
            const std::string locator = position_to_locator(
                std::floor(lon), (lon - std::floor(lon)) * 60, longitude < 0 ? 'W' : 'E',
                std::floor(lat), (lat - std::floor(lat)) * 60, latitude < 0 ? 'S' : 'N');
            ASSERT_EQ(validate_locator(locator), 0) << longitude << " " << latitude;
            const Position corner = locator_to_position(locator);
            EXPECT_LE(corner.longitude, longitude + 1e-9) << locator;
            EXPECT_LT(longitude, corner.longitude + 1.0 / 12) << locator;
            EXPECT_LE(corner.latitude, latitude + 1e-9) << locator;
            EXPECT_LT(latitude, corner.latitude + 1.0 / 24) << locator;
        }
    }
}

TEST(LocatorTest, SignedDegreesNegateOnlyTheUpperCaseWestOrSouthLetter) {
    EXPECT_DOUBLE_EQ(signed_degrees(72, 43.5, 'W', 'W'), -72.725);
    EXPECT_DOUBLE_EQ(signed_degrees(72, 43.5, 'w', 'W'), 72.725);
    EXPECT_DOUBLE_EQ(signed_degrees(72, 43.5, 'E', 'W'), 72.725);
    EXPECT_DOUBLE_EQ(signed_degrees(33, 52.5, 'S', 'S'), -33.875);
    EXPECT_DOUBLE_EQ(signed_degrees(33, 52.5, 's', 'S'), 33.875);
}

TEST(LocatorTest, CalculatorArctangent) {
    // Both near zero: a quarter turn, whatever the signs.
    for (auto [y, x] : {std::pair{0.0, 0.0}, {9e-7, -9e-7}, {-9e-7, 9e-7}})
        EXPECT_DOUBLE_EQ(calculator_atan2(y, x), std::numbers::pi / 2) << y << " " << x;
    // Elsewhere the usual four-quadrant arctangent, including on the axes.
    for (double y : {-3.0, -1.0, -1e-6, 0.0, 2e-6, 0.5, 1.0, 7.0}) {
        for (double x : {-5.0, -1.0, -1e-6, 0.0, 2e-6, 0.25, 1.0, 4.0}) {
            if (std::fabs(y) < 1e-6 && std::fabs(x) < 1e-6) continue;
            EXPECT_NEAR(calculator_atan2(y, x), std::atan2(y, x), 1e-12) << y << " " << x;
        }
    }
}

void expect_shown(const Distance& d, std::string_view km, std::string_view miles,
                  std::string_view bearing) {
    EXPECT_EQ(format_kilometres(d), km);
    EXPECT_EQ(format_miles(d), miles);
    EXPECT_EQ(format_bearing(d), bearing);
}

TEST(LocatorDistanceTest, IdenticalLocatorsAreZeroKilometresAtNinetyDegrees) {
    // Every field pair with a spread of squares and subsquares: for most of them rounding
    // carries the cosine of the central angle just past 1.
    for (char field_lon = 'A'; field_lon <= 'R'; ++field_lon) {
        for (char field_lat = 'A'; field_lat <= 'R'; ++field_lat) {
            for (const char* rest : {"00AA", "55MM", "99XX", "37CP", "82WE"}) {
                const std::string locator = std::string{field_lon, field_lat} + rest;
                SCOPED_TRACE(locator);
                expect_shown(distance_between_locators(locator, locator), "    0.00 km",
                             "    0.00 ml", " 90.00 deg");
            }
        }
    }
}

// Each reference is the geodesic on the same ellipsoid (a = 6378 km, b = 6356 km) between the
// subsquares' south-west corners, by Vincenty's inverse method, or by closed forms:
// - along the equator the geodesic is the equator itself, a * difference of longitude;
// - an arc of 1/24 degree from the equator northward has the meridian's radius of curvature
//   there, b^2 / a = 6334.13 km: 6334.13 * pi / 4320 = 4.6063 km;
// - a meridian quadrant is pi/4 * (a + b) * (1 + n^2/4) with n = (a - b) / (a + b): 10001.298 km.
// The calculator's formula is an approximation good to a few parts in a million.
TEST(LocatorDistanceTest, AgreesWithTheGeodesicOnTheSameEllipsoid) {
    struct Case {
        std::string_view from, to;
        double kilometres;
    };
    const Case cases[] = {
        {"IO91WM", "JN18EU", 346.1915},    // London to Paris
        {"FN31PR", "IO91WM", 5431.9035},   // Newington CT to London
        {"QF56OD", "FN31PR", 16101.3518},  // Sydney to Newington CT
        {"JJ00AA", "JJ00AB", 4.6063},
        {"JJ00AA", "RJ00AA", 6378 * 160 * kDegree},
        {"RJ00AA", "JJ00AA", 6378 * 160 * kDegree},
        {"JJ00AA", "BJ00AA", 6378 * 160 * kDegree},
    };
    for (const Case& c : cases) {
        const Distance d = distance_between_locators(c.from, c.to);
        EXPECT_NEAR(d.kilometres, c.kilometres, 1e-5 * c.kilometres + 0.001)
            << c.from << " " << c.to;
        const Distance back = distance_between_locators(c.to, c.from);
        EXPECT_NEAR(back.kilometres, d.kilometres, 1e-6 * d.kilometres) << c.to << " " << c.from;
    }
    EXPECT_NEAR(distance(0, 0, 0, 90).kilometres, 10001.298, 0.02);
    EXPECT_NEAR(distance(0, -90, 0, 90).kilometres, 2 * 10001.298, 0.04);
}

TEST(LocatorDistanceTest, BearingIsTheInitialCourseFromTheFirstPosition) {
    struct Case {
        double lon1, lat1, lon2, lat2;
        double degrees;
        double tolerance;
    };
    // The cardinal courses are exact. Between towns the calculator steers by geocentric
    // latitudes, which differs from the geodetic azimuth (Vincenty: 147.976 and 52.255) by
    // less than a tenth of a degree at these ranges.
    const Case cases[] = {
        {0, 10, 0, 20, 0, 1e-9},
        {0, 20, 0, 10, 180, 1e-9},
        {0, 0, 100, 0, 90, 1e-9},
        {0, 0, -100, 0, 270, 1e-9},
        {0, -10, 0, 20, 0, 1e-9},
        {-1.0 / 6, 51.5, 2 + 1.0 / 3, 48 + 5.0 / 6, 147.976, 0.1},
        {-72.75, 41 + 17.0 / 24, -1.0 / 6, 51.5, 52.255, 0.1},
    };
    for (const Case& c : cases) {
        const Distance d = distance(c.lon1, c.lat1, c.lon2, c.lat2);
        EXPECT_NEAR(d.bearing / kDegree, c.degrees, c.tolerance)
            << c.lon1 << "," << c.lat1 << " to " << c.lon2 << "," << c.lat2;
        EXPECT_GE(d.bearing, 0);
        EXPECT_LT(d.bearing, 2 * std::numbers::pi);
    }
}

TEST(LocatorDistanceTest, ShownInKilometresMilesAndDegrees) {
    expect_shown(distance_between_locators("IO91WM", "JN18EU"), "  346.19 km", "  215.11 ml",
                 "147.98 deg");
    expect_shown(Distance{19999.999, std::numbers::pi}, "20000.00 km", "12427.42 ml", "180.00 deg");
}

}  // namespace
}  // namespace korvax::tools
