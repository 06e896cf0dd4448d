/*
 * Turns a MailMessage into MIME mail text ready to follow an SMTP DATA command. composeMail
 * completes the message's headers and writes them, then writes each body part and each attachment
 * read from disk, with boundaries when there is more than one part. Every part passes through
 * encodeContent, which picks a transfer encoding when asked, applies it through wrapLines,
 * quotedPrintable or base64Encode, and dot-stuffs the result. ContentTypes maps file extensions to
 * media types for attachments, and encodeHeaderText and japaneseEncodedWord produce encoded-words
 * for non-ASCII header text. composeMail changes the message's header list, so the message is left
 * holding the completed headers.
 */
#include "station/services/mime_composer.h"

#include <iconv.h>

#include <algorithm>
#include <optional>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vantry::station::services {

namespace {

// Characters after which wrapLines may break a long line; the break falls just after the
// character, which stays on the earlier line.
constexpr std::string_view kBreakCharacters = " -;.,?!";
constexpr const char* kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool startsWithText(std::string_view contentType)
{
    // Compares the first five characters case-insensitively, so "Text/HTML" counts; a type shorter
    // than five characters never matches.
    return lower(contentType.substr(0, 5)) == "text/";
}

// See the header values in mail_message.cpp: no CR or LF from callers reaches the header block.
std::string singleLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// A display name made of encoded-words goes without quotes: inside a quoted string readers
// show the words as they stand instead of decoding them.
std::string displayNameText(const std::string& name)
{
    const std::string line = singleLine(name);
    // Example: "=?UTF-8?B?SGk=?=" is written bare followed by a space, while "Front Desk" becomes
    // "\"Front Desk\" ".
    const bool encodedWords = line.size() >= 4 && line.rfind("=?", 0) == 0 && line.compare(line.size() - 2, 2, "?=") == 0
        && line.find('"') == std::string::npos;
    return encodedWords ? line + " " : "\"" + line + "\" ";
}

std::string formatAddresses(const std::vector<MailAddress>& list)
{
    std::string out;
    for (const MailAddress& address : list) {
        // Entries are separated by a comma and a folded break with a tab, so each further address
        // starts a continuation line; an empty list gives an empty string.
        if (!out.empty())
            out += ",\r\n\t";
        if (!address.displayName.empty())
            out += displayNameText(address.displayName);
        out += "<" + singleLine(address.mailbox) + ">";
    }
    return out;
}

std::string boundaryText(const char* pattern, uint32_t tick)
{
    char text[40] = {};
    // The %8.8X in each pattern prints the tick as eight upper-case hex digits, so tick 255
    // appears as 000000FF; output beyond the 40-byte buffer is truncated.
    std::snprintf(text, sizeof text, pattern, tick);
    return text;
}

const char* encodingName(TransferEncoding encoding)
{
    switch (encoding) {
    case TransferEncoding::SevenBit:
        return "7bit";
    case TransferEncoding::EightBit:
        return "8bit";
    case TransferEncoding::QuotedPrintable:
        return "quoted-printable";
    case TransferEncoding::Base64:
        return "base64";
    // Automatic has no wire name of its own; encodeContent resolves it before asking, and the
    // fallback here gives "7bit".
    case TransferEncoding::Automatic:
        break;
    }
    return "7bit";
}

bool isPrintable(unsigned char c)
{
    // Tab, CR, LF and the visible ASCII range count; DEL and every byte from 0x80 do not.
    return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7e);
}

// Calls line(text, terminated) for each line of text cut at CR; an LF right after the CR
// belongs to the same line break.
template <class LineFunction> void forEachLine(std::string_view text, LineFunction line)
{
    size_t position = 0;
    while (position < text.size()) {
        // Only CR ends a line and a lone LF stays inside it: "a\r\nb\nc" calls line("a", true) and
        // then line("b\nc", false), and text ending in CR gives no empty final call.
        const size_t cr = text.find('\r', position);
        if (cr == std::string_view::npos) {
            line(text.substr(position), false);
            return;
        }
        line(text.substr(position, cr - position), true);
        position = cr + 1;
        if (position < text.size() && text[position] == '\n')
            ++position;
    }
}

bool readWholeFile(const std::string& path, std::string& bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream content;
    content << file.rdbuf();
    // Only a read error fails; an empty file yields empty bytes and true.
    if (file.bad())
        return false;
    bytes = std::move(content).str();
    return true;
}

} // namespace

// ----- content types --------------------------------------------------------------------

ContentTypes::ContentTypes(const std::string& mimeTypesPath)
{
    std::ifstream file(mimeTypesPath);
    std::string line;
    // A missing file leaves the stream failed, so nothing is read and the built-in table below
    // takes over.
    while (file && std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string type, extension;
        if (!(fields >> type))
            continue;
        // Each extension after the type on a line maps to that type, lowercased; a later duplicate
        // is stored but never found, as lookup returns the first match.
        while (fields >> extension)
            table_.emplace_back(lower(extension), type);
    }
    if (!table_.empty())
        return;
    // The types a station mail carries, for systems without a mime.types file.
    static constexpr std::array<std::pair<const char*, const char*>, 14> kBuiltIn { {
        { "jpg", "image/jpeg" },
        { "jpeg", "image/jpeg" },
        { "jpe", "image/jpeg" },
        { "bmp", "image/bmp" },
        { "png", "image/png" },
        { "gif", "image/gif" },
        { "txt", "text/plain" },
        { "htm", "text/html" },
        { "html", "text/html" },
        { "avi", "video/x-msvideo" },
        { "wav", "audio/x-wav" },
        { "pdf", "application/pdf" },
        { "zip", "application/zip" },
        { "ini", "text/plain" },
    } };
    // The built-in entries are used only when the file gave no entries at all; they are never
    // merged with a file's entries.
    for (const auto& [extension, type] : kBuiltIn)
        table_.emplace_back(extension, type);
}

std::string ContentTypes::lookup(std::string_view extension) const
{
    // One leading dot is dropped and the key lowercased, so ".JPG" and "jpg" both find
    // "image/jpeg" in the built-in table; an unknown extension gives an empty string.
    if (!extension.empty() && extension[0] == '.')
        extension.remove_prefix(1);
    const std::string key = lower(extension);
    for (const auto& [known, type] : table_) {
        if (known == key)
            return type;
    }
    return {};
}

const ContentTypes& ContentTypes::system()
{
    // Built once, on the first call; C++ runs this static initialization only once even with
    // concurrent callers.
    static const ContentTypes types;
    return types;
}

// ----- encodings ------------------------------------------------------------------------

std::string base64Encode(std::string_view bytes)
{
    std::string out;
    // The output holds four characters for each started group of three bytes.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8)
            | static_cast<uint8_t>(bytes[i + 2]);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    // A tail of one or two bytes is padded with '=' to four characters; "Ma" gives "TWE=".
    if (rest) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2)
            v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64Decode(std::string_view text)
{
    std::string out;
    uint32_t accumulator = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '\r' || c == '\n')
            continue;
        // strchr would find the alphabet's own terminator for a NUL byte, so NUL is treated as not
        // found.
        const char* at = c ? std::strchr(kBase64Alphabet, c) : nullptr;
        // CR and LF were skipped above; '=' padding or any other character stops decoding, and the
        // bytes completed so far are returned.
        if (!at)
            break; // '=' or a stranger ends the data
        // Each character adds six bits and once eight are pending the top eight are emitted; older
        // bits shift out of the 32-bit value or are masked off, so its wrap-around does no harm.
        accumulator = (accumulator << 6) | static_cast<uint32_t>(at - kBase64Alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((accumulator >> bits) & 0xff);
        }
    }
    return out;
}

TransferEncoding chooseEncoding(std::string_view content)
{
    // Empty content is answered before the percentage below, which would divide by zero.
    if (content.empty())
        return TransferEncoding::SevenBit;
    size_t printable = 0;
    size_t longLines = 0;
    size_t segmentStart = 0;
    bool sawCr = false;
    for (size_t i = 0; i < content.size(); ++i) {
        const auto c = static_cast<unsigned char>(content[i]);
        if (isPrintable(c))
            ++printable;
        if (c == '\r') {
            // Counts each CR-ended line of 78 or more characters; text with no CR counts as one
            // long line when its whole length exceeds kMailLineLimit.
            if (i - segmentStart >= 78)
                ++longLines;
            segmentStart = i + 1;
            sawCr = true;
        }
    }
    if (!sawCr && content.size() > kMailLineLimit)
        ++longLines;
    const size_t other = content.size() - printable;
    // Checks run in order: under 90 percent printable means Base64, for example 12 non-printable
    // bytes in 100 give 88; otherwise any long line means quoted-printable, any remaining
    // non-printable byte means 8bit, and everything else is 7bit.
    if (printable * 100 / content.size() < 90)
        return TransferEncoding::Base64;
    if (longLines > 0)
        return TransferEncoding::QuotedPrintable;
    if (other > 0)
        return TransferEncoding::EightBit;
    return TransferEncoding::SevenBit;
}

std::string wrapLines(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / kMailLineLimit * 2 + 2);
    forEachLine(text, [&](std::string_view line, bool terminated) {
        while (line.size() > kMailLineLimit) {
            size_t cut = kMailLineLimit;
            // Searches backwards from just below kMailLineLimit for the last break character;
            // without one the piece is cut hard at kMailLineLimit. An LF inside a CR-cut line is
            // treated as an ordinary character here.
            for (size_t i = kMailLineLimit; i-- > 0;) {
                if (kBreakCharacters.find(line[i]) != std::string_view::npos) {
                    cut = i + 1;
                    break;
                }
            }
            out.append(line.substr(0, cut));
            out += "\r\n";
            line.remove_prefix(cut);
        }
        out.append(line);
        if (terminated)
            out += "\r\n";
    });
    return out;
}

std::string quotedPrintable(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size() * 3 / 2);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Every printable character except '=' passes through; '=' and all other bytes become '='
        // and two upper-case hex digits, so '=' itself is written "=3D".
        if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x3c) || (c >= 0x3e && c <= 0x7e)) {
            escaped += ch;
        } else {
            escaped += '=';
            escaped += kHex[c >> 4];
            escaped += kHex[c & 15];
        }
    }
    std::string out;
    out.reserve(escaped.size() + escaped.size() / 25);
    forEachLine(escaped, [&](std::string_view view, bool terminated) {
        std::string line(view);
        for (;;) {
            size_t start = 0;
            while (line.size() - start > kMailLineLimit) {
                // Never cut inside a three-character escape.
                size_t cut = 75;
                // Each piece is at most 75 characters plus the soft-break '=', keeping lines
                // within 76; when an escape starts at offset 74 or 73 of the piece, the cut moves
                // back to just before it so "=XX" stays whole.
                if (line[start + 74] == '=')
                    cut = 74;
                else if (line[start + 73] == '=')
                    cut = 73;
                out.append(line, start, cut);
                out += "=\r\n";
                start += cut;
            }
            // The remainder now fits, but escaping a trailing blank below can push it past the
            // limit again, which is why the outer loop repeats.
            line.erase(0, start);
            // A blank at the end of a line may be dropped on the way: it travels escaped.
            if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
                // Only the final blank is escaped: after the swap the line ends in a digit, so the
                // next round breaks out.
                const char* escape = line.back() == ' ' ? "=20" : "=09";
                line.pop_back();
                line += escape;
                continue;
            }
            break;
        }
        out += line;
        if (terminated)
            out += "\r\n";
    });
    return out;
}

std::string dotStuff(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    // SMTP ends the data at a line holding a single dot, so every line starting with '.' gets a
    // second one; the first line is checked here and the others wherever CR LF is followed by '.'.
    if (!text.empty() && text[0] == '.')
        out += '.';
    size_t position = 0;
    for (;;) {
        const size_t found = text.find("\r\n.", position);
        if (found == std::string_view::npos) {
            out.append(text.substr(position));
            return out;
        }
        // Example: "a\r\n.b" becomes "a\r\n..b".
        out.append(text.substr(position, found + 3 - position));
        out += '.';
        position = found + 3;
    }
}

EncodedContent encodeContent(std::string_view content, TransferEncoding encoding)
{
    if (encoding == TransferEncoding::Automatic)
        encoding = chooseEncoding(content);
    EncodedContent result;
    result.encodingName = encodingName(encoding);
    switch (encoding) {
    // 7bit keeps bytes below 0x7F and turns DEL and every 8-bit byte into '?', losing them.
    case TransferEncoding::SevenBit: {
        std::string seven(content);
        for (char& c : seven) {
            if (static_cast<unsigned char>(c) >= 0x7f)
                c = '?';
        }
        result.text = wrapLines(seven);
        break;
    }
    case TransferEncoding::EightBit:
        result.text = wrapLines(content);
        break;
    case TransferEncoding::QuotedPrintable:
        result.text = quotedPrintable(content);
        break;
    case TransferEncoding::Base64:
        // Base64 text contains no break characters, so wrapLines cuts it into hard pieces of
        // kMailLineLimit characters.
        result.text = wrapLines(base64Encode(content));
        break;
    case TransferEncoding::Automatic:
        break;
    }
    // Dot-stuffing comes last so that it sees the final line layout of every encoding.
    result.text = dotStuff(result.text);
    return result;
}

// ----- date -----------------------------------------------------------------------------

std::string mailDateText(const std::tm& t, int zoneOffset)
{
    static constexpr const char* kDays[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static constexpr const char* kMonths[] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"
    };
    // An out-of-range weekday or month falls back to the first name instead of indexing outside
    // the tables.
    const int day = t.tm_wday >= 0 && t.tm_wday < 7 ? t.tm_wday : 0;
    const int month = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
    char text[64] = {};
    // The offset is written as a sign and four digits: 530 gives "+0530", -500 gives "-0500", and
    // zero gives "-0000".
    std::snprintf(text, sizeof text, "%s, %d %s %d %d:%02d:%02d %c%4.4d", kDays[day], t.tm_mday, kMonths[month], t.tm_year + 1900,
                  t.tm_hour, t.tm_min, t.tm_sec, zoneOffset > 0 ? '+' : '-', zoneOffset < 0 ? -zoneOffset : zoneOffset);
    return text;
}

// ----- compose --------------------------------------------------------------------------

std::string composeMail(MailMessage& message, uint32_t tickMs, const ContentTypes& types)
{
    const size_t bodyCount = message.bodyParts().size();
    const size_t attachmentCount = message.attachments().size();
    std::string outerBoundary;
    std::string innerBoundary;

    // Header completion. Setting a header replaces it; the priority lines are only added when
    // absent, so that a caller's own values stay.
    message.removeHeader("Content-Type");
    // Boundaries are used only with more than one part in total; with a single body part or
    // attachment there are no boundaries and that part's headers continue the message header
    // block.
    if (bodyCount + attachmentCount > 1) {
        // An automatic kind becomes mixed when there are attachments and alternative otherwise;
        // related is used only when the caller chose it.
        if (message.multipartKind() == MultipartKind::Automatic)
            message.setMultipartKind(attachmentCount > 0 ? MultipartKind::Mixed : MultipartKind::Alternative);
        // Both boundaries derive from the same tick and differ only in their fixed prefix.
        outerBoundary = boundaryText("Vantry_000_%8.8X", tickMs);
        const char* kind = message.multipartKind() == MultipartKind::Mixed ? "mixed"
            : message.multipartKind() == MultipartKind::Related            ? "related"
                                                                           : "alternative";
        message.headers().emplace_back("Content-Type",
                                       std::string("multipart/") + kind + ";\r\n\tboundary=\"" + outerBoundary + "\"");
    }
    message.setHeader("MIME-Version", "1.0");
    // Content-Type and Message-ID are removed before being added again and the other completed
    // headers are replaced or added only when absent, so composing the same message twice does not
    // add a second copy.
    message.removeHeader("Message-ID");
    if (!message.messageId().empty())
        message.headers().emplace_back("Message-ID", "<" + singleLine(message.messageId()) + ">");
    message.addHeaderIfAbsent("X-Priority", "3 (Normal)");
    message.addHeaderIfAbsent("X-MSMail-Priority", "Normal");
    message.addHeaderIfAbsent("X-Mailer", kMailerName);
    message.addHeaderIfAbsent("Importance", "Normal");
    message.setHeader("Date", mailDateText(message.creationTime(), message.zoneOffset()));
    message.setHeader("Subject", singleLine(message.subject()));
    std::string to = formatAddresses(message.to());
    // The Cc line is folded into the To header's value so that it is written right after To; with
    // no To addresses no Cc line is written.
    if (!to.empty())
        to += "\r\nCc:" + formatAddresses(message.cc());
    message.setHeader("To", to);
    std::string from;
    if (!message.sender().displayName.empty())
        from = displayNameText(message.sender().displayName);
    from += "<" + singleLine(message.sender().mailbox) + ">";
    message.setHeader("From", from);

    std::string out;
    const auto& headers = message.headers();
    // Headers are written last-added first, so From, To, Subject and Date, set last, lead the
    // block and the multipart Content-Type comes near its end.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        out += it->first + ": " + it->second + "\r\n";

    if (!outerBoundary.empty())
        out += "\r\nThis is a multipart message in MIME format\r\n";
    // With attachments and several body parts, the bodies are nested in a multipart/alternative
    // section whose boundary is closed before the attachments follow on the outer boundary.
    if (attachmentCount > 0 && bodyCount > 1 && !outerBoundary.empty()) {
        innerBoundary = boundaryText("Vantry_001_%8.8X", tickMs);
        out += "\r\n--" + outerBoundary + "\r\nContent-Type: multipart/alternative;\r\n\tboundary=\"" + innerBoundary + "\"\r\n";
    }

    for (const MailBodyPart& part : message.bodyParts()) {
        if (!outerBoundary.empty())
            out += "\r\n--" + (innerBoundary.empty() ? outerBoundary : innerBoundary) + "\r\n";
        out += "Content-Type: " + part.contentType;
        // Only text types get a charset parameter.
        if (startsWithText(part.contentType))
            out += ";\r\n\tcharset=\"" + part.charset + "\"";
        out += "\r\n";
        const EncodedContent encoded = encodeContent(part.content, part.encoding);
        out += "Content-Transfer-Encoding: " + encoded.encodingName;
        if (!part.contentId.empty())
            out += "\r\nContent-ID: <" + singleLine(part.contentId) + ">";
        out += "\r\n\r\n" + encoded.text;
    }
    if (!innerBoundary.empty())
        out += "\r\n--" + innerBoundary + "--\r\n";

    for (const MailAttachment& attachment : message.attachments()) {
        std::string bytes;
        // An attachment whose file cannot be read is skipped entirely, with no boundary or headers
        // written for it.
        if (!readWholeFile(attachment.filePath, bytes))
            continue; // a picture that vanished leaves the rest of the mail to be sent
        if (!outerBoundary.empty())
            out += "\r\n--" + outerBoundary + "\r\n";
        std::string name = attachment.displayName;
        if (name.empty()) {
            const size_t slash = attachment.filePath.rfind('/');
            name = slash == std::string::npos ? attachment.filePath : attachment.filePath.substr(slash + 1);
        }
        name = singleLine(name);
        std::string type = "application/octet-stream";
        // Everything from the first dot is the lookup key, so "photo.jpg" looks up "jpg"; an
        // unknown key leaves application/octet-stream, and a content type given by the caller
        // overrides both.
        const size_t dot = name.find('.');
        if (dot != std::string::npos) {
            const std::string known = types.lookup(std::string_view(name).substr(dot));
            if (!known.empty())
                type = known;
        }
        if (!attachment.contentType.empty())
            type = attachment.contentType;
        out += "Content-Type: " + type;
        if (startsWithText(type))
            out += ";\r\n\tcharset=\"" + attachment.charset + "\"";
        out += ";\r\n\tname=\"" + name + "\"\r\n";
        const EncodedContent encoded = encodeContent(bytes, attachment.encoding);
        out += "Content-Transfer-Encoding: " + encoded.encodingName + "\r\n";
        out += std::string("Content-Disposition: ") + (attachment.inlineDisposition ? "inline" : "attachment")
            + ";\r\n\tfilename=\"" + name + "\"";
        if (!attachment.contentId.empty())
            out += "\r\nContent-ID: <" + singleLine(attachment.contentId) + ">";
        out += "\r\n\r\n" + encoded.text;
    }
    if (!outerBoundary.empty())
        out += "\r\n--" + outerBoundary + "--\r\n";
    return out;
}

std::string composeMail(MailMessage& message)
{
    const auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    // Milliseconds of the steady clock, cut to 32 bits, feed the boundary texts, so two mails
    // composed in the same millisecond share their boundaries.
    return composeMail(message, static_cast<uint32_t>(tick.count()));
}

// ----- Japanese encoded-word ------------------------------------------------------------

std::string japaneseEncodedWord(std::string_view text, const char* fromCharset)
{
    // Line ends first: a CR becomes one LF and the byte after it is dropped; NUL ends the text.
    std::string source;
    for (size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
        if (text[i] == '\r') {
            source += '\n';
            ++i;
            continue;
        }
        source += text[i];
    }
    std::string converted;
    iconv_t converter = ::iconv_open("ISO-2022-JP", fromCharset);
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        // When iconv cannot convert from fromCharset, the text goes into the word unconverted.
        converted = source;
    } else {
        char* in = source.data();
        size_t inLeft = source.size();
        // Each round restarts at the front of this buffer and appends what it produced, so E2BIG
        // only costs another round.
        std::string buffer(source.size() * 4 + 16, '\0');
        for (;;) {
            char* outStart = buffer.data();
            char* out = outStart;
            size_t outLeft = buffer.size();
            const size_t result =
                inLeft ? ::iconv(converter, &in, &inLeft, &out, &outLeft) : ::iconv(converter, nullptr, nullptr, &out, &outLeft);
            converted.append(outStart, static_cast<size_t>(out - outStart));
            if (result != static_cast<size_t>(-1)) {
                // A null in marks that the flush round has been scheduled; the success that
                // follows it ends the loop.
                if (inLeft == 0 && in != nullptr) {
                    in = nullptr; // one more call with no input closes an open run
                    continue;
                }
                break;
            }
            if (errno == E2BIG)
                continue;
            // A byte that is not in the source charset is copied as it is, as the converter
            // of the original system did with bytes outside double-byte runs.
            if (inLeft == 0)
                break;
            // On an invalid or incomplete sequence iconv stops at the offending byte, so in points
            // at it here.
            converted += *in;
            ++in;
            --inLeft;
        }
        ::iconv_close(converter);
    }
    // The result is always a single encoded-word, whatever its length.
    return "=?ISO-2022-JP?B?" + base64Encode(converted) + "?=";
}

namespace {

// The text in ISO-2022-JP, or nothing when a character has no form there.
std::optional<std::string> strictIso2022Jp(std::string_view utf8)
{
    iconv_t converter = ::iconv_open("ISO-2022-JP", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string source(utf8);
    std::string converted;
    char* in = source.data();
    size_t inLeft = source.size();
    char buffer[256];
    bool ok = true;
    // Any error other than a full buffer, such as a character with no ISO-2022-JP form, ends the
    // loop and leads to an empty result.
    while (ok && inLeft > 0) {
        char* out = buffer;
        size_t outLeft = sizeof buffer;
        const size_t result = ::iconv(converter, &in, &inLeft, &out, &outLeft);
        converted.append(buffer, static_cast<size_t>(out - buffer));
        ok = result != static_cast<size_t>(-1) || errno == E2BIG;
    }
    if (ok) {
        // Closes a run of double-byte characters.
        char* out = buffer;
        size_t outLeft = sizeof buffer;
        ::iconv(converter, nullptr, nullptr, &out, &outLeft);
        converted.append(buffer, static_cast<size_t>(out - buffer));
    }
    ::iconv_close(converter);
    if (!ok)
        return std::nullopt;
    return converted;
}

} // namespace

std::string encodeHeaderText(std::string_view utf8, bool japanese)
{
    // Text made only of space and visible ASCII is returned unchanged; a tab or any other control
    // byte forces encoding.
    const bool plain = std::all_of(utf8.begin(), utf8.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F;
    });
    if (plain)
        return std::string(utf8);
    // ISO-2022-JP is tried only for valid UTF-8, and the code falls through to UTF-8 words when
    // some character has no form there.
    if (japanese && isUtf8(utf8)) {
        if (const auto converted = strictIso2022Jp(utf8))
            return "=?ISO-2022-JP?B?" + base64Encode(*converted) + "?=";
    }
    // 45 bytes give 60 Base64 characters, which with "=?UTF-8?B?" and "?=" stay within 75.
    constexpr size_t kWordBytes = 45;
    std::string out;
    size_t start = 0;
    while (start < utf8.size()) {
        // Example: with a three-byte character at bytes 44 to 46, byte 45 is a continuation byte,
        // so end moves back to 44 and the next word starts with that character. The end > start +
        // 1 bound keeps every word at least one byte long.
        size_t end = std::min(utf8.size(), start + kWordBytes);
        // Back to the start of a character, so that every word decodes on its own.
        while (end < utf8.size() && end > start + 1 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
            --end;
        // Adjacent encoded-words are joined by a space, which decoders drop between encoded-words.
        if (!out.empty())
            out += ' ';
        out += "=?UTF-8?B?" + base64Encode(utf8.substr(start, end - start)) + "?=";
        start = end;
    }
    return out;
}

} // namespace vantry::station::services
