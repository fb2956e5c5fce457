#pragma once
// The two decimal forms of a double: plain (value texts in error messages) and the JSON
// number form. Both use the fewest significant digits that read back to the same value.

#include <string>

namespace karvel::base {

// Plain notation, never an exponent, with ".0" added when there is no point ("1.5", "3.0",
// "0.0000001", "100000000000000000000.0", "-0.0"); "NaN", "inf", "-inf" when not finite.
std::string format_float_plain(double value);

// The JSON number text: plain with at least one fraction digit when 1e-5 <= |v| < 1e16
// ("1.0", "0.00012", "-0.0"), otherwise exponent form ("1e+16", "2.5e-7"). Non-finite
// values give "NaN", "inf" or "-inf" (the JSON writers put null instead).
std::string format_float_json(double value);

}  // namespace karvel::base
