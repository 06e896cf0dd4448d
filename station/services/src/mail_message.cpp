/*
 * Builds the in-memory form of a mail message before composition: charset guessing from locale
 * variables and text content, the creation time with its zone offset, body parts, attachments and
 * an ordered header list. Charsets are decided when a part is added, so composition only reads
 * them. Caller text bound for header lines has CR and LF turned into blanks on entry. Headers live
 * as name/value pairs in insertion order, and setHeader moves a name to the end of that order.
 */
#include "station/services/mail_message.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vantry::station::services {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Header values are written between CR LF pairs: a CR or LF inside a caller's text would start
// a header of its own, so they become blanks.
std::string singleLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

} // namespace

std::string defaultCharsetFor(const std::string& localeName)
{
    // The name is lowercased first, so "en_US.UTF-8@euro" gives codeset "utf-8" once the "@euro"
    // modifier is cut, and maps to "utf-8".
    const std::string name = lower(localeName);
    const size_t dot = name.find('.');
    if (dot != std::string::npos) {
        std::string codeset = name.substr(dot + 1);
        codeset = codeset.substr(0, codeset.find('@'));
        if (codeset == "utf-8" || codeset == "utf8")
            return "utf-8";
    }
    // These prefix checks apply only when no UTF-8 codeset matched: "ja_JP.eucJP" gives
    // "shift_jis", while "C" or any other name gives "iso-8859-1".
    if (name.rfind("zh_tw", 0) == 0)
        return "big5";
    if (name.rfind("ja", 0) == 0)
        return "shift_jis";
    return "iso-8859-1";
}

std::string defaultCharset()
{
    // Follows POSIX precedence: the first set and non-empty variable of LC_ALL, LC_CTYPE and LANG
    // decides, and with none set the "C" locale does.
    for (const char* variable : { "LC_ALL", "LC_CTYPE", "LANG" }) {
        const char* value = std::getenv(variable);
        if (value && *value)
            return defaultCharsetFor(value);
    }
    return defaultCharsetFor("C");
}

bool isUtf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        // The second-byte bounds narrow for some leads so only shortest forms within range pass:
        // E0 80 80 fails because E0 needs a second byte from A0, ED A0 80 fails because ED caps it
        // at 9F, and leads C0, C1 and F5 upward fail outright.
        unsigned int low = 0x80, high = 0xBF; // allowed range of the second byte
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0; // overlong
            else if (lead == 0xED)
                high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F; // beyond U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the end of the text makes the whole text invalid.
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF))
                return false;
        }
        i += length;
    }
    return true;
}

std::string charsetForText(std::string_view text)
{
    // Pure ASCII text, or text that is not valid UTF-8, takes the locale default instead of
    // "utf-8".
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && isUtf8(text))
        return "utf-8";
    return defaultCharset();
}

int zoneOffsetHhmm(long secondsEastOfUtc)
{
    // Bias in minutes as local = UTC - bias; truncating division keeps the sign on both parts.
    const long bias = -secondsEastOfUtc / 60;
    // Example: +05:30 is 19800 seconds east, so bias is -330 and the result is 30 + 500 = 530;
    // UTC-5 gives bias 300 and -500.
    return static_cast<int>(-(bias % 60) - (bias / 60) * 100);
}

MailMessage::MailMessage()
    : MailMessage(std::time(nullptr))
{
}

MailMessage::MailMessage(std::time_t creationTime)
{
    ::localtime_r(&creationTime, &creationTime_);
    // tm_gmtoff holds the seconds east of UTC for that local time, daylight saving included.
    zoneOffset_ = zoneOffsetHhmm(creationTime_.tm_gmtoff);
}

void MailMessage::setCreationTime(const std::tm& localTime, int zoneOffset)
{
    // zoneOffset is expected in the same signed HHMM form that zoneOffsetHhmm produces, such as
    // 530 for +05:30.
    creationTime_ = localTime;
    zoneOffset_ = zoneOffset;
}

void MailMessage::addBodyPart(std::string content, std::string contentType, std::string charset, TransferEncoding encoding)
{
    MailBodyPart part;
    part.content = std::move(content);
    part.contentType = singleLine(std::move(contentType));
    // Body content keeps its line breaks; only the type and an explicit charset end up in header
    // lines. An empty charset is detected from the content.
    part.charset = charset.empty() ? charsetForText(part.content) : singleLine(std::move(charset));
    part.encoding = encoding;
    bodyParts_.push_back(std::move(part));
}

void MailMessage::addAttachment(std::string filePath, std::string displayName, bool inlineDisposition, std::string contentType,
                                std::string charset, TransferEncoding encoding)
{
    MailAttachment attachment;
    attachment.filePath = std::move(filePath);
    attachment.displayName = singleLine(std::move(displayName));
    attachment.inlineDisposition = inlineDisposition;
    attachment.contentType = singleLine(std::move(contentType));
    // The file is not read here, so an attachment without a charset gets the locale default rather
    // than one detected from its bytes.
    attachment.charset = charset.empty() ? defaultCharset() : singleLine(std::move(charset));
    attachment.encoding = encoding;
    attachments_.push_back(std::move(attachment));
}

void MailMessage::removeHeader(const std::string& name)
{
    // Removes every pair with exactly this name; the comparison is case-sensitive.
    std::erase_if(headers_, [&](const auto& pair) { return pair.first == name; });
}

void MailMessage::setHeader(const std::string& name, std::string value)
{
    // Removing first keeps one entry per name and places it at the end of the list, which
    // composeMail writes first because it walks the headers backwards.
    removeHeader(name);
    headers_.emplace_back(name, std::move(value));
}

void MailMessage::addHeaderIfAbsent(const std::string& name, std::string value)
{
    if (std::none_of(headers_.begin(), headers_.end(), [&](const auto& pair) { return pair.first == name; }))
        headers_.emplace_back(name, std::move(value));
}

} // namespace vantry::station::services
