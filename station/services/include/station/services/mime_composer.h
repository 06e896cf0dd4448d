// Turns a mail message into the exact text sent after DATA: header block, MIME structure,
// encoded parts and attachments, made transparent for SMTP (lines starting with a period are
// doubled). Also the encoders other services reuse: Base64 and the Japanese encoded-word.
#pragma once

#include "station/services/mail_message.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::station::services {

inline constexpr const char* kMailerName = "Ravovi RUVI Zuvaza";
inline constexpr size_t kMailLineLimit = 76;

// Content types by file extension: /etc/mime.types when it can be read, else a built-in table.
class ContentTypes {
public:
    // Reads the table from path; an unreadable file leaves the built-in table.
    explicit ContentTypes(const std::string& mimeTypesPath = "/etc/mime.types");
    // extension with or without its leading period, compared without regard to case.
    // Empty when unknown.
    std::string lookup(std::string_view extension) const;
    static const ContentTypes& system();

private:
    std::vector<std::pair<std::string, std::string>> table_; // lower-case extension, type
};

// The complete message text without the final "\r\n.\r\n". Completes the header list and
// fixes an automatic multipart kind in the message. tickMs numbers the boundaries.
std::string composeMail(MailMessage& message, uint32_t tickMs, const ContentTypes& types = ContentTypes::system());
// The same, numbered with the process's millisecond clock.
std::string composeMail(MailMessage& message);

// "Tue, 9 Dec 2008 7:05:09 +0800", English names in every locale.
std::string mailDateText(const std::tm& localTime, int zoneOffset);

// The transfer encoding of one content: encoding name and the encoded, SMTP-transparent text.
struct EncodedContent {
    std::string encodingName;
    std::string text;
};
EncodedContent encodeContent(std::string_view content, TransferEncoding encoding);
TransferEncoding chooseEncoding(std::string_view content);
// Cuts lines longer than the limit after the last of " -;.,?!" among their first 76
// characters, or after the 76th.
std::string wrapLines(std::string_view text);
std::string quotedPrintable(std::string_view text);
// Doubles a period that starts the text or a line.
std::string dotStuff(std::string_view text);

std::string base64Encode(std::string_view bytes);
// Stops at '=' or at the first character outside the alphabet; line breaks are skipped.
std::string base64Decode(std::string_view text);

// "=?ISO-2022-JP?B?...?=" of a text in fromCharset (Shift-JIS by default, or "UTF-8").
// A CR becomes LF and the byte after it is dropped; the text ends at a NUL.
std::string japaneseEncodedWord(std::string_view text, const char* fromCharset = "SHIFT_JIS");

// A header text (subject, display name) given in UTF-8, as mail readers expect it: printable
// ASCII as it is; anything else as encoded-words, ISO-2022-JP for a Japanese user interface
// when the whole text has a form there, else UTF-8 words of at most 75 characters that never
// split a character.
std::string encodeHeaderText(std::string_view utf8, bool japanese);

} // namespace vantry::station::services
