/*
 * Masks a password as a dash-separated list of decimal numbers and recovers it again. maskPassword
 * pads or cuts the password to kMaskedPasswordLength and reads its first 16 bytes as four
 * little-endian words. It then prints a key followed by the key minus each word. unmaskPassword
 * reads the key with readNumber and subtracts each later number from it, all modulo 2^32.
 */
#include "common/mask_data.h"

#include <algorithm>
#include <array>

namespace vantry::common {

namespace {

// Reads a signed decimal at pos (optional '-', then digits, wrapping modulo 2^32); anything up
// to the next separator that is not a digit is skipped, as a plain decimal reader would.
uint32_t readNumber(std::string_view text, std::size_t& pos)
{
    bool negative = false;
    if (pos < text.size() && text[pos] == '-') {
        negative = true;
        ++pos;
    }
    uint32_t value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        value = value * 10u + static_cast<uint32_t>(text[pos] - '0');
    // Example: at "123x-45" the digits give 123 and pos stops on the dash, which the caller steps
    // over as the separator.
    while (pos < text.size() && text[pos] != '-')
        ++pos;
    return negative ? 0u - value : value;
}

} // namespace

uint32_t maskRandom(uint32_t seed)
{
    // Yields a value from 0 to 32767, the top 15 bits of one linear congruential step.
    return ((seed * 214013u + 2531011u) >> 16) & 0x7FFFu;
}

std::string maskPassword(std::string_view password, uint32_t nowSeconds)
{
    std::array<uint8_t, kMaskedPasswordLength> bytes;
    bytes.fill(' ');
    const std::size_t length = std::min(password.size(), kMaskedPasswordLength);
    std::copy_n(password.begin(), length, bytes.begin());

    std::array<uint32_t, 4> words {};
    for (std::size_t w = 0; w < words.size(); ++w)
        for (std::size_t b = 0; b < 4; ++b)
            words[w] |= static_cast<uint32_t>(bytes[w * 4 + b]) << (8 * b);

    const uint32_t largest = *std::max_element(words.begin(), words.end());
    // The key is the larger of the current time and the largest word, plus a pseudo-random offset
    // derived from the time, so no difference is negative unless that sum wraps. Any wrap is
    // undone by the matching subtraction when unmasking.
    const uint32_t base = nowSeconds >= largest ? nowSeconds : largest;
    const uint32_t key = base + maskRandom(nowSeconds);

    // Numbers are printed as signed 32-bit, so a difference of 2^31 or more appears with a minus
    // sign, and readNumber wraps it back. Example: key 10 and word 3 give "10-7", and unmasking
    // computes 10 - 7 = 3.
    std::string text = std::to_string(static_cast<int32_t>(key));
    for (const uint32_t word : words) {
        text += '-';
        text += std::to_string(static_cast<int32_t>(key - word));
    }
    return text;
}

std::optional<std::string> unmaskPassword(std::string_view text)
{
    // An empty text stands for an empty password, while a non-empty text with no dash at all is
    // refused.
    if (text.empty())
        return std::string();
    if (text.find('-') == std::string_view::npos)
        return std::nullopt;

    std::size_t pos = 0;
    const uint32_t key = readNumber(text, pos);
    std::string password;
    // Fewer than four numbers give fewer words, because the loop stops when the text runs out.
    for (int w = 0; w < 4 && pos < text.size(); ++w) {
        ++pos; // the separator
        const uint32_t word = key - readNumber(text, pos);
        for (int b = 0; b < 4; ++b)
            password.push_back(static_cast<char>((word >> (8 * b)) & 0xFFu));
    }
    const std::size_t nul = password.find('\0');
    if (nul != std::string::npos)
        password.resize(nul);
    // Trailing spaces are removed, both the padding and any the password itself ended with.
    while (!password.empty() && password.back() == ' ')
        password.pop_back();
    return password;
}

} // namespace vantry::common
