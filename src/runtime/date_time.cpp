/*
 * Formats a time as date and clock text, swapping day and month for the USA order.
 */
#include "runtime/date_time.h"

#include <cstdio>

#include "platform/clock.h"

namespace korvax::ax25 {

std::string date_time_text(std::time_t t, int bst_hours, bool usa_order) {
    const std::tm tm = platform::local_time_less_bst(t, bst_hours);
    // tm_mon counts from 0, hence +1: 9 March gives "09-03-.." by default and "03/09/.." in the
    // USA order.
    const int first = usa_order ? tm.tm_mon + 1 : tm.tm_mday;
    const int second = usa_order ? tm.tm_mday : tm.tm_mon + 1;
    char text[32];
    std::snprintf(text, sizeof text,
                  usa_order ? "%02d/%02d/%02d  %02d:%02d:%02d" : "%02d-%02d-%02d  %02d:%02d:%02d",
                  first, second, tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace korvax::ax25
