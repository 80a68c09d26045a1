// Logical-type conversions. Dates and times are read from and made by ext/date's own objects
// (its fields, and its parser for new objects); decimals are converted digit by digit, so
// that no value passes through a double.
#include "codec/logical.h"

extern "C" {
#include "ext/date/php_date.h"
#include "zend_interfaces.h"
}

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace mirvo_codec {

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (month 1-12).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    // The year is counted from March, so the leap day falls last and the day numbers of the other
    // months don't depend on it. January and February therefore belong to the year before.
    y -= m <= 2;
    // Eras are blocks of 400 years. The 399 makes the division round down for negative years, so
    // year_of_era stays in 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t year_of_era = y - era * 400;
    // (153 * k + 2) / 5 is the number of days before month k, counted from March as 0: April gives
    // 31, May 61 and January 306.
    const int64_t day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 146097 is the days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01. For
    // 1970-01-01 the year is 1969, so era 4 gives 584388 and day_of_era is 135080. They add up to
    // 719468 and the result is 0.
    return era * 146097 + day_of_era - 719468;
}

// The inverse of days_from_civil, with the same March-based years and 400-year eras.
void civil_from_days(int64_t z, int64_t &y, int &m, int &d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t day_of_era = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters only on an era's final
    // day: 146096 gives 145999 / 365 = 399, where without it the year would come out as 400.
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Inverts the month formula: day 306 gives 1532 / 153 = 10, which is January of the following
    // calendar year.
    const int64_t mp = (5 * day_of_year + 2) / 153;
    d = int(day_of_year - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = year_of_era + era * 400 + (m <= 2);
}

// Division in C++ rounds toward zero. Rounding down puts second -1 in day -1, at second 86399 of
// that day, so a time of day is never negative. b must not be zero.
int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The callers take every other annotation as milliseconds, so they must deal with date before
// asking.
bool is_micros(logical annotation)
{
    return annotation == logical::timestamp_micros || annotation == logical::local_timestamp_micros ||
           annotation == logical::time_micros;
}

// value * factor + add, or false on overflow.
bool scaled(int64_t value, int64_t factor, int64_t add, int64_t &out)
{
    // The product and the sum are checked separately because either can overflow. out holds a
    // usable number only when the result is true.
    int64_t product;
    return !__builtin_mul_overflow(value, factor, &product) && !__builtin_add_overflow(product, add, &out);
}

} // namespace

// Tests the class alone. An object that was never initialised passes here and is refused later by
// the conversion itself.
bool takes_object(logical annotation, zval *object)
{
    switch (annotation) {
    case logical::date:
    case logical::time_millis:
    case logical::time_micros:
    case logical::timestamp_millis:
    case logical::timestamp_micros:
    case logical::local_timestamp_millis:
    case logical::local_timestamp_micros:
        return instanceof_function(Z_OBJCE_P(object), php_date_get_interface_ce());
    case logical::duration:
        return instanceof_function(Z_OBJCE_P(object), php_date_get_interval_ce());
    default:
        return false;
    }
}

// not_applicable leaves out and why untouched. refused sets why, except when a PHP exception is
// pending, which then carries the reason. out is to be read only after done.
conversion datetime_to_long(zval *value, logical annotation, int64_t &out, std::string &why)
{
    if (Z_TYPE_P(value) != IS_OBJECT) {
        return conversion::not_applicable;
    }
    // The two classes themselves before the interface check, which walks the class's interfaces.
    zend_class_entry *type = Z_OBJCE_P(value);
    if (type != php_date_get_immutable_ce() && type != php_date_get_date_ce() &&
        !instanceof_function(type, php_date_get_interface_ce())) {
        return conversion::not_applicable;
    }
    // Only DateTime and DateTimeImmutable (and their subclasses) implement the interface.
    timelib_time *time = Z_PHPDATE_P(value)->time;
    // A subclass whose constructor doesn't call the parent's leaves this pointer null, so it has
    // to be tested before any field is read.
    if (!time) {
        why = "the DateTimeInterface object is not initialised";
        return conversion::refused;
    }
    if (annotation == logical::date) {
        // The calendar fields are those of the value's own time zone. 2024-01-01 00:30 at +02:00
        // gives 19723, the day written, although it is still 31 December in UTC.
        int64_t days = days_from_civil(time->y, time->m, time->d);
        if (days < INT32_MIN || days > INT32_MAX) {
            why = "the date is out of the range of an int";
            return conversion::refused;
        }
        out = days;
        return conversion::done;
    }
    int64_t seconds;
    if (annotation == logical::time_millis || annotation == logical::time_micros) {
        // The time of day on the value's own clock, as a local timestamp takes it.
        seconds = time->h * 3600 + time->i * 60 + time->s;
    } else if (annotation == logical::local_timestamp_millis || annotation == logical::local_timestamp_micros) {
        // The value's own clock is read as if it were UTC: the zone's offset is dropped, and two
        // values showing the same wall time in different zones give the same number.
        int64_t days = days_from_civil(time->y, time->m, time->d);
        if (!scaled(days, 86400, time->h * 3600 + time->i * 60 + time->s, seconds)) {
            why = "the time is out of the range of a long";
            return conversion::refused;
        }
    } else {
        // sse, the seconds since the epoch, is a cached field that may lag behind the calendar
        // fields. The method is called for its effect on the object, and its return value is
        // dropped.
        if (!time->sse_uptodate) {
            // Not after any public operation, which all bring it up to date; getTimestamp does.
            zval ignored;
            zend_call_method_with_0_params(Z_OBJ_P(value), Z_OBJCE_P(value), nullptr, "gettimestamp", &ignored);
            zval_ptr_dtor(&ignored);
            // why stays unset here, as the exception raised by the call already tells what went
            // wrong.
            if (EG(exception)) {
                return conversion::refused;
            }
        }
        seconds = time->sse;
    }
    bool micros = is_micros(annotation);
    // The fraction counts forward from the second even before 1970: half a second before the epoch
    // is second -1 with 500000 microseconds, which gives -1000 + 500 = -500 milliseconds. For
    // milliseconds, the digits below one are cut off.
    if (!scaled(seconds, micros ? 1000000 : 1000, micros ? time->us : time->us / 1000, out)) {
        why = std::string("the time is out of the range of ") + (micros ? "microseconds" : "milliseconds") +
              " in a long";
        return conversion::refused;
    }
    return conversion::done;
}

// Checks the 8-4-4-4-12 layout with hex digits of either case. The version and variant digits are
// not looked at, so any values pass there.
bool is_canonical_uuid(const char *text, size_t length)
{
    if (length != 36) {
        return false;
    }
    for (size_t i = 0; i < 36; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Fills out with months, days and milliseconds, four bytes each and least significant byte first.
// A refusal can come after some parts are written, so out counts only after done.
conversion interval_to_duration(zval *value, unsigned char out[12], std::string &why)
{
    if (Z_TYPE_P(value) != IS_OBJECT || !instanceof_function(Z_OBJCE_P(value), php_date_get_interval_ce())) {
        return conversion::not_applicable;
    }
    php_interval_obj *interval = php_interval_obj_from_obj(Z_OBJ_P(value));
    if (!interval->initialized || !interval->diff) {
        why = "the DateInterval object is not initialised";
        return conversion::refused;
    }
    if (interval->from_string) {
        why = "a DateInterval made from a relative date string has no fixed months, days and time";
        return conversion::refused;
    }
    const timelib_rel_time *diff = interval->diff;
    // An inverted interval keeps positive fields and carries its sign only in this flag, so the
    // range check below would not notice it.
    if (diff->invert) {
        why = "a duration cannot be negative";
        return conversion::refused;
    }
    if (diff->us % 1000 != 0) {
        why = "a duration holds whole milliseconds: the interval's microseconds would need rounding";
        return conversion::refused;
    }
    const char *range = "a duration's months, days and milliseconds must each be from 0 to 4294967295";
    // Each field is bounded before any arithmetic. This keeps the sums below within an int64 (the
    // largest product, the hours, is about 1.5e16), and refuses a negative field even where a
    // larger one would outweigh it.
    const int64_t fields[] = {diff->y, diff->m, diff->d, diff->h, diff->i, diff->s, diff->us};
    for (int64_t field : fields) {
        if (field < 0 || field > int64_t(UINT32_MAX)) {
            why = range;
            return conversion::refused;
        }
    }
    // Years fold into months and the clock fields into milliseconds, while days stay apart because
    // neither months nor days have a fixed length. 1 year 2 months 3 days 04:05:06 gives 14, 3 and
    // 14706000.
    const int64_t parts[3] = {diff->y * 12 + diff->m, diff->d,
                              diff->h * 3600000 + diff->i * 60000 + diff->s * 1000 + diff->us / 1000};
    for (int p = 0; p < 3; p++) {
        // Fields that passed one by one can still be too large together: 1194 hours are 4298400000
        // milliseconds.
        if (parts[p] > int64_t(UINT32_MAX)) {
            why = range;
            return conversion::refused;
        }
        for (int b = 0; b < 4; b++) {
            out[p * 4 + b] = static_cast<unsigned char>(uint64_t(parts[p]) >> (8 * b));
        }
    }
    return conversion::done;
}

namespace {

// A decimal number as written: sign, the digits before and after the point, and the exponent.
struct decimal_text {
    bool negative = false;
    // Both pointers refer to the caller's text, which must outlive this struct. fraction stays
    // null when there is no point.
    const char *whole = nullptr;
    size_t whole_length = 0;
    const char *fraction = nullptr;
    size_t fraction_length = 0;
    int64_t exponent = 0;

    size_t length() const { return whole_length + fraction_length; }
    // Reads both sides of the point as one run of digits: in "12.50", at(2) is '5' and length() is
    // 4.
    char at(size_t k) const { return k < whole_length ? whole[k] : fraction[k - whole_length]; }
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// [+-]digits[.digits][(e|E)[+-]digits], with a digit on at least one side of the point.
bool parse_decimal(const char *s, size_t n, decimal_text &out)
{
    // Every read is bounded by n, so the text needs no terminator. Spaces are not skipped and make
    // the text invalid.
    size_t i = 0;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        out.negative = s[i] == '-';
        i++;
    }
    out.whole = s + i;
    while (i < n && is_digit(s[i])) {
        i++;
    }
    out.whole_length = size_t(s + i - out.whole);
    if (i < n && s[i] == '.') {
        i++;
        out.fraction = s + i;
        while (i < n && is_digit(s[i])) {
            i++;
        }
        out.fraction_length = size_t(s + i - out.fraction);
    }
    // "5." and ".5" pass, while "." and an empty text fail here.
    if (out.length() == 0) {
        return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        bool negative = false;
        if (i < n && (s[i] == '+' || s[i] == '-')) {
            negative = s[i] == '-';
            i++;
        }
        if (i == n) {
            return false;
        }
        int64_t exponent = 0;
        for (; i < n && is_digit(s[i]); i++) {
            // Far beyond any precision: clamped, the outcome (zero, too many digits, or
            // rounding) is the same.
            exponent = exponent < 1000000000 ? exponent * 10 + (s[i] - '0') : exponent;
        }
        out.exponent = negative ? -exponent : exponent;
    }
    // Anything left over makes the text invalid, such as the second point of "1.2.3" or the letter
    // in "1ex".
    return i == n;
}

// Magnitude in base 2^32, least significant limb first.
using limbs = std::vector<uint32_t>;

// Computes value * factor + add in place. A limb's product plus the carry still fits 64 bits, and
// the new carry fits 32. Zero is the empty vector and stays empty when add is 0.
void multiply_add(limbs &value, uint32_t factor, uint32_t add)
{
    uint64_t carry = add;
    for (uint32_t &limb : value) {
        uint64_t x = uint64_t(limb) * factor + carry;
        limb = uint32_t(x);
        carry = x >> 32;
    }
    if (carry) {
        value.push_back(uint32_t(carry));
    }
}

// Divides in place, returning the remainder.
uint32_t divide(limbs &value, uint32_t divisor)
{
    // Long division from the most significant limb down. The remainder is below the divisor, so
    // each quotient fits one limb. The divisor must not be zero.
    uint64_t remainder = 0;
    for (size_t i = value.size(); i-- > 0;) {
        uint64_t x = (remainder << 32) | value[i];
        value[i] = uint32_t(x / divisor);
        remainder = x % divisor;
    }
    // Dropping the zero limbs makes an empty vector mean zero, which is what ends the loop in
    // decimal_to_string.
    while (!value.empty() && value.back() == 0) {
        value.pop_back();
    }
    return uint32_t(remainder);
}

// Big-endian two's complement of the magnitude (negated when negative) in size bytes; the
// magnitude must fit.
void twos_complement(const limbs &magnitude, bool negative, size_t size, std::string &out)
{
    out.assign(size, '\0');
    for (size_t b = 0; b < size; b++) {
        size_t limb = b / 4;
        uint32_t bits = limb < magnitude.size() ? magnitude[limb] : 0;
        out[size - 1 - b] = char(bits >> (8 * (b % 4)));
    }
    if (negative) {
        // Negation flips every byte and adds one from the last byte upward: 256 in two bytes is 01
        // 00, and -256 becomes FF 00.
        unsigned carry = 1;
        for (size_t b = size; b-- > 0;) {
            unsigned x = unsigned(static_cast<unsigned char>(~out[b])) + carry;
            out[b] = char(x);
            carry = x >> 8;
        }
    }
}

// The top limb must not be zero, since __builtin_clz is undefined for 0. Callers trim the
// magnitude first.
size_t bit_length(const limbs &magnitude)
{
    if (magnitude.empty()) {
        return 0;
    }
    return (magnitude.size() - 1) * 32 + (32 - size_t(__builtin_clz(magnitude.back())));
}

} // namespace

conversion decimal_to_bytes(zval *value, const schema_node *node, decimal_bytes &result, std::string &why)
{
    char digits[MAX_LENGTH_OF_LONG + 1];
    const char *text;
    size_t length;
    switch (Z_TYPE_P(value)) {
    case IS_LONG: {
        // The digits are written backwards from the end of the buffer, so the text starts
        // somewhere inside it and its length is measured from the end.
        char *end = digits + sizeof digits - 1;
        text = zend_print_long_to_buf(end, Z_LVAL_P(value));
        length = size_t(end - text);
        break;
    }
    case IS_STRING:
        text = Z_STRVAL_P(value);
        length = Z_STRLEN_P(value);
        break;
    case IS_DOUBLE:
        why = "a decimal needs a numeric string or an int: a float is not exact";
        return conversion::refused;
    default:
        why = std::string("a decimal needs a numeric string or an int, got ") + zend_zval_type_name(value);
        return conversion::refused;
    }
    decimal_text number;
    if (!parse_decimal(text, length, number)) {
        why = "'" + std::string(text, length) + "' is not a decimal number";
        return conversion::refused;
    }
    // The unscaled value's digits are the written ones, without leading zeros, shifted by
    // the exponent and the scale.
    size_t first = 0;
    // Runs on across the point: "0.05" leaves first at 2 and one significant digit. A zero leaves
    // none, and count is then 0.
    while (first < number.length() && number.at(first) == '0') {
        first++;
    }
    size_t count = number.length() - first;
    // The number of zeros to append, or of digits to drop when negative. "12.5" at scale 2 gives 0
    // - 1 + 2 = 1, so 125 becomes 1250.
    int64_t shift = number.exponent - int64_t(number.fraction_length) + node->scale;
    if (count > 0 && shift < 0) {
        // Dropping every significant digit would lose the first one, which is not zero: "0.001" at
        // scale 2 is refused. Past this check, the subtraction in the loop below can't wrap
        // around.
        if (uint64_t(-shift) >= count) {
            why = "'" + std::string(text, length) + "' needs rounding to the scale of " + std::to_string(node->scale);
            return conversion::refused;
        }
        // Dropped digits must all be zeros: at scale 2, "1.500" becomes 150 but "1.505" is
        // refused.
        for (size_t k = number.length() - size_t(-shift); k < number.length(); k++) {
            if (number.at(k) != '0') {
                why = "'" + std::string(text, length) + "' needs rounding to the scale of " +
                      std::to_string(node->scale);
                return conversion::refused;
            }
        }
        count -= size_t(-shift);
    }
    // A zero has no digits here, whatever its exponent. For other values this check must come
    // before the zeros are appended, as it stops an exponent such as 1e1000000000 from driving
    // those loops.
    uint64_t total = count > 0 && shift > 0 ? count + uint64_t(shift) : count;
    if (total > uint64_t(node->precision)) {
        why = "'" + std::string(text, length) + "' has more digits than the precision of " +
              std::to_string(node->precision) + " at the scale of " + std::to_string(node->scale);
        return conversion::refused;
    }
    if (total <= 18) {
        // Most decimals: the unscaled value fits a uint64, with no limbs to make.
        uint64_t small = 0;
        for (size_t k = first; k < first + count; k++) {
            small = small * 10 + uint64_t(number.at(k) - '0');
        }
        for (uint64_t z = count > 0 && shift > 0 ? uint64_t(shift) : 0; z > 0; z--) {
            small *= 10;
        }
        // "-0" counts as plain zero and gives a single 00 byte when the type is not fixed.
        bool negative = number.negative && small != 0;
        size_t bits = small ? 64 - size_t(__builtin_clzll(small)) : 0;
        // One more bit is needed for the sign: 127 has 7 bits and takes one byte, 128 has 8 bits
        // and takes two, 00 80.
        size_t size = bits / 8 + 1;
        if (node->type == kind::fixed) {
            if (size > size_t(node->size)) {
                why = "'" + std::string(text, length) + "' does not fit the fixed size of " +
                      std::to_string(node->size) + " bytes";
                return conversion::refused;
            }
            size = size_t(node->size);
        }
        uint64_t value = negative ? uint64_t(-int64_t(small)) : small;
        char *out = result.small;
        if (size > sizeof result.small) {
            result.large.resize(size);
            out = &result.large[0];
        }
        for (size_t b = 0; b < size; b++) {
            // A shift by 64 or more is undefined, so bytes beyond the eighth are filled with the
            // sign instead. This happens for a fixed type wider than 8 bytes.
            out[size - 1 - b] = char(b < 8 ? uint8_t(value >> (8 * b)) : (negative ? 0xFF : 0));
        }
        result.size = size;
        return conversion::done;
    }
    limbs magnitude;
    // Nine digits go in at a time, as 10^9 still fits 32 bits. The factor follows the digits
    // actually read: 19 digits make two chunks of nine and one of a single digit with factor 10.
    for (size_t k = first; k < first + count;) {
        uint32_t chunk = 0, factor = 1;
        for (int d = 0; d < 9 && k < first + count; d++, k++) {
            chunk = chunk * 10 + uint32_t(number.at(k) - '0');
            factor *= 10;
        }
        multiply_add(magnitude, factor, chunk);
    }
    // Appends the zeros of a positive shift by multiplying with powers of ten, up to nine zeros a
    // step.
    for (uint64_t z = count > 0 && shift > 0 ? uint64_t(shift) : 0; z > 0;) {
        uint32_t step = z >= 9 ? 9 : uint32_t(z);
        uint32_t factor = 1;
        for (uint32_t s = 0; s < step; s++) {
            factor *= 10;
        }
        multiply_add(magnitude, factor, 0);
        z -= step;
    }
    while (!magnitude.empty() && magnitude.back() == 0) {
        magnitude.pop_back();
    }
    bool negative = number.negative && !magnitude.empty();
    // The magnitude's bits and a sign bit, in whole bytes.
    size_t needed = bit_length(magnitude) / 8 + 1;
    size_t size = needed;
    if (node->type == kind::fixed) {
        size = size_t(node->size);
        if (needed > size) {
            why = "'" + std::string(text, length) + "' does not fit the fixed size of " + std::to_string(size) +
                  " bytes";
            return conversion::refused;
        }
    }
    std::string out;
    twos_complement(magnitude, negative, size, out);
    if (size <= sizeof result.small) {
        std::memcpy(result.small, out.data(), size);
    } else {
        result.large = std::move(out);
    }
    result.size = size;
    return conversion::done;
}

// The way back from decimal_to_bytes. The text keeps exactly scale digits after the point: 04 E2
// at scale 2 is "12.50", and FF 38 is "-2.00". No bytes at all read as zero. scale must not be
// negative.
void decimal_to_string(const unsigned char *bytes, size_t length, int32_t scale, zval *out)
{
    bool negative = length > 0 && (bytes[0] & 0x80);
    // The magnitude: the bytes as they are, or negated.
    limbs magnitude((length + 3) / 4, 0);
    // The one added after flipping the bits of a negative value, carried on from the least
    // significant byte.
    unsigned borrow = 1;
    for (size_t b = 0; b < length; b++) {
        unsigned byte = bytes[length - 1 - b];
        if (negative) {
            unsigned x = (~byte & 0xFF) + borrow;
            byte = x & 0xFF;
            borrow = x >> 8;
        }
        magnitude[b / 4] |= uint32_t(byte) << (8 * (b % 4));
    }
    while (!magnitude.empty() && magnitude.back() == 0) {
        magnitude.pop_back();
    }
    std::string digits;
    while (!magnitude.empty()) {
        // Every chunk yields nine digits, including the leading zeros of the topmost one, which
        // are stripped after the loop.
        uint32_t chunk = divide(magnitude, 1000000000);
        for (int d = 0; d < 9; d++) {
            digits.push_back(char('0' + chunk % 10));
            chunk /= 10;
        }
    }
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    if (digits.empty()) {
        digits = "0";
    }
    // Least significant digit first so far: pad to one digit before the point.
    while (digits.size() < size_t(scale) + 1) {
        // The value 5 at scale 2 becomes three digits and is written as "0.05".
        digits.push_back('0');
    }
    size_t size = digits.size() + (scale > 0 ? 1 : 0) + (negative ? 1 : 0);
    zend_string *text = zend_string_alloc(size, false);
    char *p = ZSTR_VAL(text);
    if (negative) {
        *p++ = '-';
    }
    for (size_t k = digits.size(); k-- > 0;) {
        *p++ = digits[k];
        // Digit number scale is the units digit, so the point follows it. At scale 0 there is no
        // point, in step with the size computed above.
        if (k == size_t(scale) && scale > 0) {
            *p++ = '.';
        }
    }
    *p = '\0';
    ZVAL_NEW_STR(out, text);
}

// Makes a DateTimeImmutable in UTC by writing the date as text and parsing it. On false, out has
// already been destroyed and must not be used or released.
bool long_to_datetime(int64_t value, logical annotation, zval *out)
{
    int64_t seconds, micros;
    if (annotation == logical::date) {
        seconds = value * 86400; // an int's days fit
        micros = 0;
    } else {
        // Floor division, without forming seconds * unit (which overflows at the ends).
        int64_t unit = is_micros(annotation) ? 1000000 : 1000;
        seconds = value / unit;
        int64_t rest = value % unit;
        // Moves a negative remainder into the second before: -1 millisecond becomes second -1 and
        // 999 milliseconds, shown as 23:59:59.999000 on 1969-12-31.
        if (rest < 0) {
            seconds--;
            rest += unit;
        }
        micros = rest * (1000000 / unit);
    }
    int64_t days = floor_div(seconds, 86400);
    int64_t in_day = seconds - days * 86400;
    int64_t year;
    int month, day;
    civil_from_days(days, year, month, day);
    // ext/date's parser takes a signed year of more than four digits after an explicit sign.
    char text[96];
    // The sign is printed separately so that the padding applies to the year's digits: year -5
    // becomes "-0005". Naming UTC keeps the default time zone of PHP out of the result.
    int n = std::snprintf(text, sizeof text, "%s%04lld-%02d-%02d %02d:%02d:%02d.%06d UTC",
                          year < 0 ? "-" : year > 9999 ? "+" : "", static_cast<long long>(year < 0 ? -year : year),
                          month, day, int(in_day / 3600), int(in_day / 60 % 60), int(in_day % 60), int(micros));
    php_date_instantiate(php_date_get_immutable_ce(), out);
    if (n <= 0 || size_t(n) >= sizeof text ||
        !php_date_initialize(Z_PHPDATE_P(out), text, size_t(n), nullptr, nullptr, PHP_DATE_INIT_CTOR)) {
        zval_ptr_dtor(out);
        // The failure is reported by the return value alone, so no exception from the parser is
        // left pending for the caller.
        if (EG(exception)) {
            zend_clear_exception();
        }
        return false;
    }
    return true;
}

} // namespace mirvo_codec
