// Callsign fields from text for tests; a bad callsign fails the test that asked for it.
#pragma once

#include <gtest/gtest.h>

#include "ax25/callsign.h"

namespace korvax::ax25::testing {

inline CallsignField call(const char* text) {
    CallsignField field{};
    EXPECT_EQ(text_to_field(field, text), 0) << text;
    return field;
}

}  // namespace korvax::ax25::testing
