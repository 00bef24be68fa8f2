// tests/support/ComValueText.h
// A value written as its text form ("UUID(...)", "U8(7)", ...), for tests that build messages
// and points from readable values.
#pragma once
#include <gtest/gtest.h>

#include "Libs/Communication/ComValue.h"

// The value of text; a text that does not parse fails the test and gives an empty value.
inline ComValue ParsedComValue(const char* text)
{
    ComValue v;
    ComValue_Clear(&v);
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
}
