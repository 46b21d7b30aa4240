// Decimal text to int as atoi reads it (leading blanks and a sign, digits up
// to the first other character), with values outside the int range
// saturating instead of overflowing.
#pragma once

#include <climits>
#include <cstdlib>

static inline int text_to_int(const char* text)
{
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}
